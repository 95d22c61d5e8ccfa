// Latency of MIDIator input: from a three-byte note written on the far side
// of a pseudo-terminal (standing in for the serial line; ZINDO_COM9 points at
// its slave side) to the call of the input callback on the reader thread. The
// notes are spaced irregularly so that they land at every point of the
// reader's poll. Beside it, the same measurement with a bare reader (raw
// termios, one blocking poll() per wait, default priority) shows what the
// pseudo-terminal itself costs: the kernel hands its bytes over on a worker
// thread, which dominates the tail.
//
//   serial_latency [samples]     (default 2000 per case)
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "midi/serial_interface.h"
#include "platform/timer.h"

namespace {

std::atomic<int> arrivals{0};
std::atomic<int64_t> arrival_ns{0};

void note_arrived(MidiHandle*, unsigned, uintptr_t, uintptr_t, uintptr_t) {
    arrival_ns.store(monotonic_ns());
    arrivals.fetch_add(1);
}

int open_master() {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        std::perror("posix_openpt");
        std::exit(1);
    }
    return master;
}

// Writes notes into master and collects the latencies until each arrival.
std::vector<int64_t> measure(int master, int samples, int* lost) {
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> gap_us(500, 7000);
    std::vector<int64_t> latency;
    latency.reserve(size_t(samples));
    const unsigned char note[3] = {0x90, 0x3C, 0x40};
    *lost = 0;
    for (int i = 0; i < samples; ++i) {
        int before = arrivals.load();
        int64_t sent = monotonic_ns();
        if (write(master, note, sizeof note) != ssize_t(sizeof note)) {
            std::perror("write");
            std::exit(1);
        }
        int64_t deadline = sent + 1000000000;
        while (arrivals.load() == before && monotonic_ns() < deadline) std::this_thread::yield();
        if (arrivals.load() == before)
            ++*lost;
        else
            latency.push_back(arrival_ns.load() - sent);
        std::this_thread::sleep_for(std::chrono::microseconds(gap_us(random)));
    }
    std::sort(latency.begin(), latency.end());
    return latency;
}

void print(const char* what, const std::vector<int64_t>& latency, int lost) {
    if (latency.empty()) {
        std::printf("%s: no note arrived\n", what);
        return;
    }
    auto at = [&](double q) { return double(latency[size_t(q * double(latency.size() - 1))]) / 1e3; };
    std::printf("%s, %zu notes: p50 %.1f us, p99 %.1f us, max %.1f us, lost %d\n", what,
                latency.size(), at(0.5), at(0.99), double(latency.back()) / 1e3, lost);
}

}  // namespace

int main(int argc, char** argv) {
    int samples = argc > 1 ? atoi(argv[1]) : 2000;
    if (samples <= 0) samples = 2000;
    int lost = 0;

    int master = open_master();
    setenv("ZINDO_COM9", ptsname(master), 1);
    text_win* no_window = nullptr;
    auto* si = new SerialInterface("COM9", note_arrived, &no_window);
    si->open_input(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<int64_t> driver = measure(master, samples, &lost);
    delete si;   // before the far side goes away, which the reader would report
    close(master);
    print("serial latency, pty write to input callback", driver, lost);

    master = open_master();
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    tcsetattr(slave, TCSANOW, &t);
    std::atomic<bool> stop{false};
    std::thread bare([&] {
        unsigned char b;
        int got = 0;
        while (!stop.load()) {
            if (read(slave, &b, 1) == 1) {
                if (++got == 3) {
                    got = 0;
                    note_arrived(nullptr, 0, 0, 0, 0);
                }
                continue;
            }
            pollfd p{slave, POLLIN, 0};
            poll(&p, 1, 100);
        }
    });
    std::vector<int64_t> baseline = measure(master, samples, &lost);
    stop.store(true);
    bare.join();
    close(slave);
    close(master);
    print("baseline, pty write to a bare poll() reader", baseline, lost);
    return 0;
}
