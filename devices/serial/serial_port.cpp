// Serial ports over termios. The descriptor is non-blocking throughout and
// every wait has a time-out: opening must not hang on a missing carrier, reads
// wait at most what the caller allows, and a byte held back by CTS gives up
// after the write time-out instead of waiting for ever.
//
// CTS output flow control is done here, byte by byte, rather than with
// CRTSCTS: on Linux CRTSCTS is flow control in both directions, and with it
// many drivers (USB adapters above all) drive RTS themselves, while RTS is the
// line that carries the MIDIator's output selection.
//
// Each of the port's two threads sleeps until there is something to do: the
// reader in poll on the port and an eventfd that wake_reader writes, the
// writer in poll on an eventfd of its own and, while the port is missing, an
// inotify watch on the directory its path lives in.
#include "devices/serial/serial_port.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/sync.h"
#include "platform/timer.h"

struct SerialPortSettings {
    termios tio;  // the settings being made
    termios saved;  // the port's settings as the first opening found them
    bool have_saved = false;
    bool took = false;  // this opening read the settings: close puts them back
    bool changed = false;  // set_state wrote ours
};

static_assert(serial_path_size == PATH_MAX, "room for a path is PATH_MAX");

SerialPort::SerialPort() {
    // Without them the waits fall back to short time-outs (see read_byte).
    reader_wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    writer_wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

SerialPort::~SerialPort() {
    close();
    unwatch_path();
    if (reader_wake_ >= 0) ::close(reader_wake_);
    if (writer_wake_ >= 0) ::close(writer_wake_);
    delete settings_;
}

static void signal_fd(int fd) {
    uint64_t one = 1;
    if (fd >= 0) (void)!::write(fd, &one, sizeof one);
}

static void clear_fd(int fd) {
    uint64_t count;
    if (fd >= 0) (void)!::read(fd, &count, sizeof count);
}

// Copies text into path when it fits, terminating NUL included.
static bool copy_path(const char* text, char* path, size_t size) {
    size_t n = std::strlen(text);
    if (n >= size) {
        path[0] = '\0';
        return false;
    }
    std::memcpy(path, text, n + 1);
    return true;
}

bool resolve_serial_port(const char* port_name, char* path, size_t size) {
    if (size == 0) return false;
    // Environment variable names are letters, digits and underscores; any
    // other name cannot have one.
    bool env_name = port_name[0] != '\0';
    for (const char* p = port_name; *p != '\0'; ++p)
        if (!std::isalnum(static_cast<unsigned char>(*p)) && *p != '_') env_name = false;
    if (env_name) {
        char variable[64];
        std::snprintf(variable, sizeof variable, "ZINDO_%s", port_name);
        const char* value = std::getenv(variable);
        if (value != nullptr && value[0] != '\0') return copy_path(value, path, size);
    }
    if (std::strncmp(port_name, "COM", 3) == 0 && port_name[3] != '\0') {
        char* end = nullptr;
        long n = std::strtol(port_name + 3, &end, 10);
        if (*end == '\0' && n >= 1 && std::isdigit(static_cast<unsigned char>(port_name[3]))) {
            char device[32];
            std::snprintf(device, sizeof device, "/dev/ttyS%ld", n - 1);
            return copy_path(device, path, size);
        }
    }
    return copy_path(port_name, path, size);
}

bool SerialPort::open(const char* port_name) {
    if (fd_ >= 0) return false;
    char path[serial_path_size];
    path_too_long_ = !resolve_serial_port(port_name, path, sizeof path);
    if (path_too_long_) return false;
    int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    lost_.store(false, std::memory_order_relaxed);
    if (settings_ != nullptr) settings_->took = settings_->changed = false;
    // The port is ours alone while we hold it, as an unshared open would make
    // it. A descriptor that is no terminal refuses this; get_state will say so.
    ioctl(fd, TIOCEXCL);
    fd_ = fd;
    return true;
}

bool SerialPort::get_state() {
    if (fd_ < 0) return false;
    if (settings_ == nullptr) settings_ = new (std::nothrow) SerialPortSettings;
    if (settings_ == nullptr) return false;
    if (tcgetattr(fd_, &settings_->tio) != 0) return false;
    if (!settings_->have_saved) settings_->saved = settings_->tio;
    settings_->have_saved = settings_->took = true;
    return true;
}

bool SerialPort::set_state() {
    if (fd_ < 0 || settings_ == nullptr) return false;
    termios& t = settings_->tio;
    // Raw bytes in both directions: no line editing, no end-of-file character,
    // no echo, no output processing, no NUL or break handling, no parity
    // checking or stripping, no XON/XOFF either way.
    t.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR |
                           IGNCR | ICRNL | IXON | IXOFF | IXANY);
    t.c_oflag &= ~tcflag_t(OPOST);
    t.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // 8N1, receiver on, carrier ignored, RTS ours (see the top of the file).
    // HUPCL drops DTR when the port is closed, so that DTR is raised only
    // while the port is open (the open itself raises it).
    t.c_cflag &= ~tcflag_t(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    t.c_cflag |= tcflag_t(CS8 | CREAD | CLOCAL | HUPCL);
    if (cfsetispeed(&t, B38400) != 0 || cfsetospeed(&t, B38400) != 0) return false;
    settings_->changed = true;
    if (tcsetattr(fd_, TCSANOW, &t) != 0) return false;
    // tcsetattr succeeds when any part of the request was taken: check that the
    // part that matters was.
    termios now{};
    if (tcgetattr(fd_, &now) != 0) return false;
    return cfgetospeed(&now) == B38400 && (now.c_cflag & CSIZE) == CS8 &&
           (now.c_cflag & PARENB) == 0 && (now.c_lflag & ICANON) == 0;
}

bool SerialPort::set_timeouts() {
    if (fd_ < 0) return false;
    termios t{};
    if (tcgetattr(fd_, &t) != 0) return false;
    // A read returns at once with what is waiting. The write time-out lives in
    // transmit, since termios has none.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    return tcsetattr(fd_, TCSANOW, &t) == 0;
}

bool SerialPort::close() {
    if (fd_ < 0) return true;
    if (settings_ != nullptr && settings_->took) {
        // Leave the port as we found it, once the last bytes are out: new
        // settings or a lowered DTR would cut them. A line that is gone
        // refuses all three; there is nothing left to put back then.
        if (!lost() && !drain()) {
            // What the line would not take is let go: a driver's close would
            // otherwise wait for it (for half a minute on a serial port).
            tcflush(fd_, TCOFLUSH);
        }
        if (settings_->changed) {
            int dtr = TIOCM_DTR;
            ioctl(fd_, TIOCMBIC, &dtr);
        }
        tcsetattr(fd_, TCSANOW, &settings_->saved);
        settings_->took = settings_->changed = false;
    }
    ioctl(fd_, TIOCNXCL);
    int result = ::close(fd_);
    fd_ = -1;
    return result == 0;
}

void SerialPort::give_up_at(int64_t ns) { give_up_ns_.store(ns, std::memory_order_relaxed); }

int64_t SerialPort::limited(int64_t deadline) const {
    int64_t limit = give_up_ns_.load(std::memory_order_relaxed);
    return limit != 0 && limit < deadline ? limit : deadline;
}

bool SerialPort::drain() {
    if (fd_ < 0) return false;
    // First the driver's queue, watched so that a line held back for good
    // cannot hold the caller for ever; then the transmitter itself.
    int last = -1;
    int64_t stalled_at = 0;
    for (;;) {
        int queued = 0;
        if (ioctl(fd_, TIOCOUTQ, &queued) != 0 || queued <= 0) break;
        int64_t now = monotonic_ns();
        if (queued != last) {
            last = queued;
            stalled_at = limited(now + int64_t(write_timeout_ms) * 1000000);
        }
        if (now >= stalled_at) return false;
        sleep_ms(1);
    }
    while (tcdrain(fd_) != 0) {
        if (errno == EINTR) continue;
        note_failure(errno);
        return false;
    }
    return true;
}

int SerialPort::baud() const {
    termios t{};
    if (fd_ < 0 || tcgetattr(fd_, &t) != 0) return 0;
    static const struct {
        speed_t code;
        int bits;
    } speeds[] = {{B1200, 1200},     {B2400, 2400},     {B4800, 4800},    {B9600, 9600},
                  {B19200, 19200},   {B38400, 38400},   {B57600, 57600},  {B115200, 115200},
                  {B230400, 230400}, {B460800, 460800}, {B921600, 921600}};
    speed_t code = cfgetospeed(&t);
    for (const auto& s : speeds)
        if (s.code == code) return s.bits;
    return 0;
}

bool SerialPort::has_modem_lines() const {
    int bits = 0;
    return fd_ >= 0 && ioctl(fd_, TIOCMGET, &bits) == 0;
}

void SerialPort::wake_reader() { signal_fd(reader_wake_); }

void SerialPort::wake_writer() { signal_fd(writer_wake_); }

// A name within a directory: no longer than a name may be (a longer part
// names nothing that could exist).
static void copy_name(char* name, const char* text) {
    size_t n = std::strlen(text);
    if (n > NAME_MAX) n = NAME_MAX;
    std::memcpy(name, text, n);
    name[n] = '\0';
}

// The directory part and the last part of a path ("." for a bare name).
static void split_path(const char* path, char* dir, char* name) {
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        std::strcpy(dir, ".");
        copy_name(name, path);
        return;
    }
    size_t n = size_t(slash - path);
    if (n == 0) n = 1;  // the root
    std::memcpy(dir, path, n);
    dir[n] = '\0';
    copy_name(name, slash + 1);
}

void SerialPort::watch_path(const char* port_name) {
    if (watch_fd_ < 0) watch_fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch_fd_ < 0) return;
    if (port_name != nullptr && !resolve_serial_port(port_name, watched_path_, sizeof watched_path_)) return;
    if (watched_path_[0] == '\0') return;
    // The nearest directory on the way to the path that exists: a folder of
    // links such as /dev/serial/by-id goes with the last adapter and comes
    // back with the next one.
    char dir[serial_path_size];
    char name[NAME_MAX + 1];
    char next[serial_path_size];
    split_path(watched_path_, dir, name);
    struct stat st {};
    while (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
        if (std::strcmp(dir, "/") == 0 || std::strcmp(dir, ".") == 0) return;
        std::memcpy(next, dir, std::strlen(dir) + 1);
        split_path(next, dir, name);
    }
    std::memcpy(watched_name_, name, std::strlen(name) + 1);
    // The same directory keeps its watch (and its number); another one
    // replaces it. The old watch's IN_IGNORED then names a number no longer
    // ours, which wait_writer passes over.
    int wd = inotify_add_watch(watch_fd_, dir,
                               IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    if (watch_wd_ >= 0 && watch_wd_ != wd) inotify_rm_watch(watch_fd_, watch_wd_);
    watch_wd_ = wd;
}

void SerialPort::unwatch_path() {
    if (watch_fd_ >= 0) ::close(watch_fd_);
    watch_fd_ = watch_wd_ = -1;
}

int SerialPort::wait_writer(int64_t timeout_ns) {
    pollfd p[2] = {{writer_wake_, POLLIN, 0}, {watch_fd_, POLLIN, 0}};
    timespec limit{};
    if (writer_wake_ < 0 && (timeout_ns < 0 || timeout_ns > 10000000)) timeout_ns = 10000000;
    if (timeout_ns >= 0) {
        limit.tv_sec = time_t(timeout_ns / 1000000000);
        limit.tv_nsec = long(timeout_ns % 1000000000);
    }
    int ready = ppoll(p, watch_fd_ >= 0 ? 2 : 1, timeout_ns >= 0 ? &limit : nullptr, nullptr);
    if (ready <= 0) return 0;
    int seen = 0;
    if (p[0].revents & POLLIN) {
        clear_fd(writer_wake_);
        seen |= serial_woken;
    }
    if (watch_fd_ >= 0 && (p[1].revents & POLLIN)) {
        alignas(inotify_event) char events[4096];
        bool ours = false;
        for (;;) {
            ssize_t n = ::read(watch_fd_, events, sizeof events);
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                auto* e = reinterpret_cast<inotify_event*>(events + at);
                if ((e->wd == watch_wd_ && (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) ||
                    (e->len > 0 && std::strcmp(e->name, watched_name_) == 0))
                    ours = true;
                at += ssize_t(sizeof(inotify_event) + e->len);
            }
        }
        if (ours) {
            // Watch again from the nearest directory that exists now.
            watch_path(nullptr);
            seen |= serial_path_event;
        }
    }
    return seen;
}

bool SerialPort::note_failure(int error) {
    // EIO: the line hung up (or a pseudo-terminal's far side closed); ENXIO
    // and ENODEV: the device is no more.
    bool gone = error == EIO || error == ENXIO || error == ENODEV;
    if (gone) lost_.store(true, std::memory_order_relaxed);
    return gone;
}

static bool set_line(int fd, int line, bool on) {
    if (fd < 0) return false;
    int bits = line;
    return ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bits) == 0;
}

bool SerialPort::set_rts(bool on) {
    if (set_line(fd_, TIOCM_RTS, on)) return true;
    note_failure(errno);
    return false;
}

bool SerialPort::set_dtr(bool on) {
    if (set_line(fd_, TIOCM_DTR, on)) return true;
    note_failure(errno);
    return false;
}

// True when the far side lets us send: CTS raised, or a line without modem
// signals (a pseudo-terminal). Waits for CTS until the deadline, except after
// a wait that already ran out: until CTS comes back, further bytes fail at
// once instead of holding their sender for the whole time-out each.
bool SerialPort::clear_to_send(int64_t deadline) {
    for (;;) {
        int bits = 0;
        if (ioctl(fd_, TIOCMGET, &bits) != 0) return true;
        if (bits & TIOCM_CTS) {
            cts_timed_out_ = false;
            return true;
        }
        if (cts_timed_out_ || monotonic_ns() >= deadline) {
            cts_timed_out_ = true;
            return false;
        }
        sleep_ms(1);
    }
}

// The byte goes into the port's output queue like any other: termios has no
// way to put a byte ahead of queued data, and nothing else writes to the
// port, so there is never queued data to overtake.
bool SerialPort::transmit(uint8_t byte) {
    if (fd_ < 0) return false;
    int64_t deadline = limited(monotonic_ns() + int64_t(write_timeout_ms) * 1000000);
    if (!clear_to_send(deadline)) return false;
    for (;;) {
        ssize_t n = ::write(fd_, &byte, 1);
        if (n == 1) return true;
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            note_failure(errno);
            return false;
        }
        int64_t left_ms = (deadline - monotonic_ns() + 999999) / 1000000;
        if (left_ms <= 0) return false;
        pollfd p{fd_, POLLOUT, 0};
        if (poll(&p, 1, int(left_ms)) < 0 && errno != EINTR) return false;
    }
}

int SerialPort::read_byte(uint8_t* byte, int wait_ms) {
    if (fd_ < 0) return -1;
    // With no eventfd to end it, a wait without limit could never be ended.
    if (reader_wake_ < 0 && (wait_ms < 0 || wait_ms > 10)) wait_ms = 10;
    bool waited = false;
    for (;;) {
        // With VMIN and VTIME 0 an empty line reads as 0 bytes (or EAGAIN).
        ssize_t n = ::read(fd_, byte, 1);
        if (n == 1) return 1;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) {
            note_failure(errno);
            return -1;
        }
        // Readable, yet nothing to read: the line hung up (a tty then reads
        // as empty for ever), or this is no terminal at all. Calling that a
        // failure keeps the reader from spinning on it.
        if (waited) {
            lost_.store(true, std::memory_order_relaxed);
            return -1;
        }
        if (wait_ms == 0) return 0;
        pollfd ps[2] = {{fd_, POLLIN, 0}, {reader_wake_, POLLIN, 0}};
        int ready = poll(ps, reader_wake_ >= 0 ? 2 : 1, wait_ms < 0 ? -1 : wait_ms);
        reader_wakeups_.fetch_add(1, std::memory_order_relaxed);
        if (ready < 0) return errno == EINTR ? 0 : -1;
        if (ready == 0) return 0;
        if (reader_wake_ >= 0 && (ps[1].revents & POLLIN) != 0) {
            clear_fd(reader_wake_);
            return 0;
        }
        const pollfd& p = ps[0];
        if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 && (p.revents & POLLIN) == 0) {
            lost_.store(true, std::memory_order_relaxed);
            return -1;
        }
        waited = true;
    }
}
