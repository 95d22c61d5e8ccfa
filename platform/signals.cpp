// Stop signals and the interruptible read of standard input.
#include "platform/signals.h"

#include "platform/wake_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int stop_signal_count = sizeof stop_signals / sizeof stop_signals[0];

// Lock-free atomics are safe to use from a signal handler.
std::atomic<int> first_signal{0};
std::atomic<int> pipe_read{-1};
std::atomic<int> pipe_write{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the handler needs lock-free atomics");

struct sigaction previous[stop_signal_count];
bool installed[stop_signal_count] = {};
struct sigaction previous_xfsz;
bool xfsz_installed = false;

void on_stop_signal(int signal) {
    int saved_errno = errno;
    int expected = 0;
    if (!first_signal.compare_exchange_strong(expected, signal)) {
        if (signal != SIGHUP) {
            static const char text[] = "\nInterrupted again: Zindo Pelkwin ends at once.\n";
            ssize_t ignored = write(STDERR_FILENO, text, sizeof text - 1);
            (void)ignored;
            // Blocked while this handler runs, the signal raised again takes
            // its default action as soon as the handler returns.
            struct sigaction action = {};
            action.sa_handler = SIG_DFL;
            sigemptyset(&action.sa_mask);
            if (sigaction(signal, &action, nullptr) != 0 || raise(signal) != 0) _exit(128 + signal);
        }
        errno = saved_errno;
        return;
    }
    int fd = pipe_write.load();
    if (fd >= 0) {
        char byte = 1;
        ssize_t ignored = write(fd, &byte, 1);
        (void)ignored;
    }
    errno = saved_errno;
}

void make_pipe() {
    if (pipe_read.load() >= 0) return;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    pipe_read.store(fds[0]);
    pipe_write.store(fds[1]);
}

void drain_pipe() {
    int fd = pipe_read.load();
    if (fd < 0) return;
    char bytes[64];
    while (read(fd, bytes, sizeof bytes) > 0) {
    }
}

}  // namespace

void stop_signals_install() {
    make_pipe();
    drain_pipe();
    first_signal.store(0);
    for (int i = 0; i < stop_signal_count; ++i) {
        if (installed[i]) continue;
        struct sigaction current;
        if (sigaction(stop_signals[i], nullptr, &current) != 0) continue;
        if (current.sa_handler == SIG_IGN) continue;
        struct sigaction action = {};
        action.sa_handler = on_stop_signal;
        sigemptyset(&action.sa_mask);
        for (int s : stop_signals) sigaddset(&action.sa_mask, s);
        action.sa_flags = SA_RESTART;
        if (sigaction(stop_signals[i], &action, &previous[i]) == 0) installed[i] = true;
    }
    if (!xfsz_installed) {
        struct sigaction current;
        if (sigaction(SIGXFSZ, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
            struct sigaction action = {};
            action.sa_handler = SIG_IGN;
            sigemptyset(&action.sa_mask);
            if (sigaction(SIGXFSZ, &action, &previous_xfsz) == 0) xfsz_installed = true;
        }
    }
}

void stop_signals_restore() {
    for (int i = 0; i < stop_signal_count; ++i) {
        if (installed[i] && sigaction(stop_signals[i], &previous[i], nullptr) == 0) installed[i] = false;
    }
    if (xfsz_installed && sigaction(SIGXFSZ, &previous_xfsz, nullptr) == 0) xfsz_installed = false;
}

int stop_signal_received() { return first_signal.load(); }

void end_by_stop_signal() {
    int signal = first_signal.load();
    if (signal == 0) return;
    // No flush here: the menu and the text window flush as they write, and a
    // standard output that nobody reads must not hold the end up.
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);
    // Still here: end with the status a shell gives a program so ended.
    std::_Exit(128 + signal);
}

InputResult read_input_line(char* buffer, int size, const WakeFd* wake) {
    if (size <= 0) return InputResult::end;
    int n = 0;
    buffer[0] = '\0';
    // One byte per read, so that nothing past the line is taken from the
    // descriptor: the rest stays there for the next read, as with fgets.
    while (n < size - 1) {
        if (first_signal.load() != 0) {
            buffer[0] = '\0';
            return InputResult::stopped;
        }
        int stop_fd = pipe_read.load();
        int wake_fd = wake != nullptr && n == 0 ? wake->fd() : -1;
        pollfd fds[3] = {{STDIN_FILENO, POLLIN, 0}, {stop_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        int ready = poll(fds, 3, -1);  // a negative descriptor is left out
        if (ready < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            break;
        }
        if (stop_fd >= 0 && (fds[1].revents & POLLIN) != 0) continue;  // seen at the top
        if (wake_fd >= 0 && (fds[2].revents & POLLIN) != 0) return InputResult::woken;
        if ((fds[0].revents & POLLNVAL) != 0) break;
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        char c;
        ssize_t got = read(STDIN_FILENO, &c, 1);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            break;
        }
        if (got == 0) break;
        buffer[n++] = c;
        if (c == '\n') break;
    }
    buffer[n] = '\0';
    return n > 0 ? InputResult::line : InputResult::end;
}
