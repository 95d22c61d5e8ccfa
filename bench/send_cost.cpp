// The cost of send for a short message to the virtual output: the big lock,
// the node checks, the device layer and the loopback's queueing, as a parser's
// handler pays it. The mean comes from a batch; the spread from timing single
// calls (each timing adds the clock's own cost, about 20 ns). A batch can
// outrun the loopback's delivery thread: what its ring then drops is counted.
//
//   send_cost [messages]     (default 1000000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "core/zindo.h"
#include "devices/midi_backend.h"
#include "platform/thread.h"
#include "platform/timer.h"

namespace {

int quiet(const char*, int) { return 0; }

class Sender : public Parser {
public:
    explicit Sender(Zindo* r) { r->midi.open_output(); }
};

}  // namespace

int main(int argc, char** argv) {
    long n = argc > 1 ? std::atol(argv[1]) : 1000000;
    setenv("ZINDO_MIDI", "virtual", 1);
    Settings settings;
    settings.output_hook = quiet;
    settings.log_statistics = 0;
    copy_setting_name(settings.input_name, "zindo virtual");
    copy_setting_name(settings.output_name, "zindo virtual");
    Zindo z(settings);
    z.install_parser(ParserHandle(new Sender(&z)), "Sender");
    set_current_thread_priority(ThreadPriority::time_critical);

    Message m;
    m.set_short(int(MessageKind::note_on), 0, 60, 64, 0);
    for (int running : {0, 1}) {
        z.settings.running_status = running;
        uint64_t dropped_before = virtual_midi_dropped();
        int64_t start = monotonic_ns();
        for (long i = 0; i < n; ++i) {
            m.data1 = uint8_t(i & 0x7F);
            z.midi.send(&m);
        }
        double mean = double(monotonic_ns() - start) / double(n);
        uint64_t dropped = virtual_midi_dropped() - dropped_before;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));

        // Single calls, paced so that the loopback keeps up.
        std::vector<int64_t> one;
        one.reserve(100000);
        for (int i = 0; i < 100000; ++i) {
            int64_t t = monotonic_ns();
            z.midi.send(&m);
            one.push_back(monotonic_ns() - t);
            if (i % 64 == 63) std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        std::sort(one.begin(), one.end());
        std::printf("send of a note on to the virtual output, running status %s: mean %.0f ns over %ld "
                    "(%llu dropped by the loopback's ring); single calls p50 %lld ns, p99 %lld ns, max %lld ns\n",
                    running ? "on " : "off", mean, n, static_cast<unsigned long long>(dropped),
                    static_cast<long long>(one[one.size() / 2]), static_cast<long long>(one[one.size() * 99 / 100]),
                    static_cast<long long>(one.back()));
    }
    z.install_parser(ParserHandle(), "");
    return 0;
}
