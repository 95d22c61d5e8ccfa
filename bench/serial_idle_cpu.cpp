// CPU taken by an open MIDIator input with no traffic: the reader thread waits
// for the port in short polls, so that it sees a stop request quickly; this
// measures what those polls cost. A pseudo-terminal stands in for the serial
// line (ZINDO_COM9 points at its slave side). The second case is a reader on a
// port that never opened, which waits for its stop without polling at all.
// Target: well under 1% of one core (the exit status is 1 when it is missed).
//
//   serial_idle_cpu [seconds]     (default 3 per case)
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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

// Percent of one core used by the whole process while the main thread sleeps.
double idle_cpu_percent(double seconds) {
    text_win* no_window = nullptr;   // reports go to standard error
    SerialInterface si("COM9", ignore_input, &no_window);
    si.open_input(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int64_t cpu0 = process_cpu_ns();
    int64_t wall0 = monotonic_ns();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    int64_t cpu = process_cpu_ns() - cpu0;
    int64_t wall = monotonic_ns() - wall0;
    return 100.0 * double(cpu) / double(wall);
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
    double open_port = idle_cpu_percent(seconds);
    std::printf("serial idle CPU, open port, no traffic: %.3f%% of a core over %.1f s "
                "(poll %d ms)\n",
                open_port, seconds, SerialInterface::reader_poll_ms);

    setenv("ZINDO_COM9", "/nonexistent/serial", 1);
    double dead_port = idle_cpu_percent(seconds);
    std::printf("serial idle CPU, port that never opened: %.3f%% of a core over %.1f s\n",
                dead_port, seconds);
    close(master);
    return open_port < 1.0 && dead_port < 1.0 ? 0 : 1;
}
