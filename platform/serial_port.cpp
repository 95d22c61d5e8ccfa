// Serial ports over termios. The descriptor is non-blocking throughout and
// every wait has a time-out: opening must not hang on a missing carrier, reads
// wait at most what the caller allows, and a byte held back by CTS gives up
// after the write time-out instead of waiting for ever.
//
// CTS output flow control is done here, byte by byte, rather than with
// CRTSCTS: on Linux CRTSCTS is flow control in both directions, and with it
// many drivers (USB adapters above all) drive RTS themselves, while RTS is the
// line that carries the MIDIator's output selection.
#include "platform/serial_port.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/ioctl.h>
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
    termios saved;  // the port's settings as we found them
    bool have_saved = false;
    bool changed = false;  // set_state wrote ours
};

static_assert(serial_path_size == PATH_MAX, "room for a path is PATH_MAX");

SerialPort::~SerialPort() {
    close();
    delete settings_;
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
    if (settings_ != nullptr) settings_->have_saved = settings_->changed = false;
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
    settings_->saved = settings_->tio;
    settings_->have_saved = true;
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
    if (settings_ != nullptr && settings_->have_saved) {
        // Leave the port as we found it. A line that is gone refuses both;
        // there is nothing left to put back then.
        if (settings_->changed) {
            int dtr = TIOCM_DTR;
            ioctl(fd_, TIOCMBIC, &dtr);
        }
        tcsetattr(fd_, TCSANOW, &settings_->saved);
        settings_->have_saved = settings_->changed = false;
    }
    ioctl(fd_, TIOCNXCL);
    int result = ::close(fd_);
    fd_ = -1;
    return result == 0;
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
    int64_t deadline = monotonic_ns() + int64_t(write_timeout_ms) * 1000000;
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
        if (wait_ms <= 0) return 0;
        pollfd p{fd_, POLLIN, 0};
        int ready = poll(&p, 1, wait_ms);
        if (ready < 0) return errno == EINTR ? 0 : -1;
        if (ready == 0) return 0;
        if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 && (p.revents & POLLIN) == 0) {
            lost_.store(true, std::memory_order_relaxed);
            return -1;
        }
        waited = true;
    }
}
