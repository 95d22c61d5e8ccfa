// zindo_stamps: the arrival stamps of the device layer, as every input message
// gets them, for the tests and benchmarks that compare them with a sender's
// frame-accurate times. It opens one input of the layer (by default Zindo's
// own JACK port "in") and prints one line per message received:
// "<µs> <hex bytes>", µs of the monotonic clock (the instant midi_in_arrival_ns()
// gives), until it has COUNT messages or SECONDS pass.
//
//   zindo_stamps [-d DEVICE_NAME] [-n COUNT] [-t SECONDS]
//
// "zindo_stamps: ready" on standard error once the input is started. Use
// ZINDO_MIDI to pick the backend and ZINDO_CLIENT_NAME the client's name.
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "devices/midi_bytes.h"
#include "devices/midi_device.h"
#include "platform/sync.h"
#include "platform/timer.h"

namespace {

struct Stamp {
    int64_t ns;
    uint32_t word;
};

constexpr size_t most = 1 << 16;
Stamp stamps[most];
std::atomic<size_t> count{0};

void callback(MidiHandle*, unsigned msg, uintptr_t, uintptr_t word, uintptr_t) {
    if (msg != MIM_DATA) return;
    size_t i = count.load(std::memory_order_relaxed);
    if (i >= most) return;
    stamps[i] = {midi_in_arrival_ns(), uint32_t(word)};
    count.store(i + 1, std::memory_order_release);
}

}  // namespace

int main(int argc, char** argv) {
    std::string device = "in";  // the end of the device's name
    size_t wanted = most;
    double seconds = 30;
    for (int a = 1; a + 1 < argc; a += 2) {
        if (std::strcmp(argv[a], "-d") == 0)
            device = argv[a + 1];
        else if (std::strcmp(argv[a], "-n") == 0)
            wanted = std::strtoul(argv[a + 1], nullptr, 10);
        else if (std::strcmp(argv[a], "-t") == 0)
            seconds = std::strtod(argv[a + 1], nullptr);
    }
    midi_devices_refresh();
    unsigned chosen = ~0u;
    for (unsigned i = 0; i < midiInGetNumDevs(); ++i) {
        MIDIINCAPS caps{};
        if (midiInGetDevCapsA(i, &caps, sizeof caps) != MMSYSERR_NOERROR) continue;
        std::string name = caps.product_name;
        if (name.size() >= device.size() && name.compare(name.size() - device.size(), device.size(), device) == 0)
            chosen = i;
    }
    if (chosen == ~0u) {
        std::fprintf(stderr, "zindo_stamps: no input device named ...%s\n", device.c_str());
        return 1;
    }
    HMIDIIN h = nullptr;
    if (midiInOpen(&h, chosen, callback, 0, CALLBACK_FUNCTION) != MMSYSERR_NOERROR || midiInStart(h) != 0) {
        std::fprintf(stderr, "zindo_stamps: cannot open the input\n");
        return 1;
    }
    std::fprintf(stderr, "zindo_stamps: ready\n");
    int64_t end = monotonic_ns() + int64_t(seconds * 1e9);
    while (count.load(std::memory_order_acquire) < wanted && monotonic_ns() < end) sleep_ms(5);
    midiInStop(h);
    midiInClose(h);
    size_t n = count.load(std::memory_order_acquire);
    for (size_t i = 0; i < n; ++i) {
        std::printf("%.3f", double(stamps[i].ns) / 1000.0);  // µs, to the ns
        int len = midi_status_length(uint8_t(stamps[i].word));
        for (int k = 0; k < len; ++k) std::printf(" %02X", unsigned(stamps[i].word >> (8 * k)) & 0xFF);
        std::printf("\n");
    }
    return 0;
}
