// Latency of MIDIator input: from a three-byte note written on the far side
// of a pseudo-terminal (standing in for the serial line; ZINDO_COM9 points at
// its slave side) to the call of the input callback on the reader thread. The
// notes are spaced irregularly so that they land at every point of the
// reader's poll.
//
//   serial_latency [samples]     (default 2000)
#include <fcntl.h>
#include <stdlib.h>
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

double us(int64_t ns) { return double(ns) / 1000.0; }

}  // namespace

int main(int argc, char** argv) {
    int samples = argc > 1 ? atoi(argv[1]) : 2000;
    if (samples <= 0) samples = 2000;

    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        std::perror("posix_openpt");
        return 1;
    }
    setenv("ZINDO_COM9", ptsname(master), 1);
    text_win* no_window = nullptr;
    auto* si = new SerialInterface("COM9", note_arrived, &no_window);
    si->open_input(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    std::mt19937 random(12345);
    std::uniform_int_distribution<int> gap_us(500, 7000);
    std::vector<int64_t> latency;
    latency.reserve(size_t(samples));
    const unsigned char note[3] = {0x90, 0x3C, 0x40};
    int lost = 0;
    for (int i = 0; i < samples; ++i) {
        int before = arrivals.load();
        int64_t sent = monotonic_ns();
        if (write(master, note, sizeof note) != ssize_t(sizeof note)) {
            std::perror("write");
            return 1;
        }
        int64_t deadline = sent + 1000000000;
        while (arrivals.load() == before && monotonic_ns() < deadline) std::this_thread::yield();
        if (arrivals.load() == before) {
            ++lost;
        } else {
            latency.push_back(arrival_ns.load() - sent);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(gap_us(random)));
    }
    delete si;   // before the far side goes away, which the reader would report
    close(master);
    if (latency.empty()) {
        std::printf("serial latency: no note arrived\n");
        return 1;
    }
    std::sort(latency.begin(), latency.end());
    auto at = [&](double q) { return latency[size_t(q * double(latency.size() - 1))]; };
    std::printf("serial latency, pty write to input callback, %zu notes: p50 %.1f us, "
                "p99 %.1f us, max %.1f us, lost %d\n",
                latency.size(), us(at(0.5)), us(at(0.99)), us(latency.back()), lost);
    return 0;
}
