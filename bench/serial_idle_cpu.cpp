// CPU taken by an open MIDIator input with no traffic: the reader thread
// sleeps in poll on the port and its wake eventfd, with no time-out, so an idle
// line should cost nothing and wake it never. A pseudo-terminal stands in for
// the serial line (ZINDO_COM9 points at its slave side). Beside it, measured
// in the same run, a bare thread polling the same kind of line every 5 ms (the
// reader as it was): the figure to compare with. The third case is a reader
// on a port that never opened, which waits for its stop without polling.
// Target: well under 1% of one core (the exit status is 1 when it is missed).
//
//   serial_idle_cpu [seconds]     (default 3 per case)
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <atomic>
#include <thread>

#include "midi/serial_interface.h"
#include "platform/timer.h"

namespace {

void ignore_input(MidiHandle*, unsigned, uintptr_t, uintptr_t, uintptr_t) {}

int64_t process_cpu_ns() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (int64_t(u.ru_utime.tv_sec) + u.ru_stime.tv_sec) * 1000000000 +
           (int64_t(u.ru_utime.tv_usec) + u.ru_stime.tv_usec) * 1000;
}

struct Idle {
    double cpu_percent;
    unsigned long long wakeups;
};

// Percent of one core used by the whole process while the main thread sleeps.
template <typename Start, typename Wakeups>
Idle measure(double seconds, Start start, Wakeups wakeups) {
    start();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    unsigned long long w0 = wakeups();
    int64_t cpu0 = process_cpu_ns();
    int64_t wall0 = monotonic_ns();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    int64_t cpu = process_cpu_ns() - cpu0;
    int64_t wall = monotonic_ns() - wall0;
    return Idle{100.0 * double(cpu) / double(wall), wakeups() - w0};
}

Idle reader_idle(double seconds) {
    text_win* no_window = nullptr;  // reports go to standard error
    SerialInterface si("COM9", ignore_input, &no_window);
    return measure(
        seconds, [&] { si.open_input(0); }, [&] { return (unsigned long long)si.port->reader_wakeups(); });
}

// The old reader's wait: poll on the line with a 5 ms time-out.
Idle polling_baseline(double seconds, const char* path) {
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    std::atomic<bool> stop{false};
    std::atomic<unsigned long long> wakeups{0};
    std::thread poller;
    Idle idle = measure(
        seconds,
        [&] {
            poller = std::thread([&] {
                while (!stop.load()) {
                    pollfd p{fd, POLLIN, 0};
                    poll(&p, 1, 5);
                    wakeups.fetch_add(1);
                }
            });
        },
        [&] { return wakeups.load(); });
    stop.store(true);
    poller.join();
    close(fd);
    return idle;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? atof(argv[1]) : 3.0;
    if (seconds <= 0) seconds = 3.0;

    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        std::perror("posix_openpt");
        return 1;
    }
    setenv("ZINDO_COM9", ptsname(master), 1);
    Idle baseline = polling_baseline(seconds, ptsname(master));
    std::printf("baseline, bare 5 ms poll on the line: %.3f%% of a core over %.1f s (wake-ups %llu)\n",
                baseline.cpu_percent, seconds, baseline.wakeups);
    Idle open_port = reader_idle(seconds);
    std::printf(
        "serial idle CPU, open port, no traffic: %.3f%% of a core over %.1f s (reader wake-ups %llu); "
        "%.3f of the baseline\n",
        open_port.cpu_percent, seconds, open_port.wakeups,
        baseline.cpu_percent > 0 ? open_port.cpu_percent / baseline.cpu_percent : 0.0);

    setenv("ZINDO_COM9", "/nonexistent/serial", 1);
    Idle dead_port = reader_idle(seconds);
    std::printf("serial idle CPU, port that never opened: %.3f%% of a core over %.1f s\n", dead_port.cpu_percent,
                seconds);
    close(master);
    return open_port.cpu_percent < 1.0 && dead_port.cpu_percent < 1.0 ? 0 : 1;
}
