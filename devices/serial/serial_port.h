// Serial ports for the MIDIator driver: termios on a device path, with RTS and
// DTR through the modem-control ioctls. "COMn" names resolve to /dev/ttyS<n-1>
// unless the environment variable ZINDO_COMn names another path.
//
// The operations stand where the driver's Windows calls stood, one for one, so
// that each failure keeps its own Warning: open (CreateFileA), get_state
// (GetCommState), set_state (SetCommState), set_timeouts (SetCommTimeouts),
// close (CloseHandle), set_rts / set_dtr (EscapeCommFunction), transmit
// (TransmitCommChar) and read_byte (ReadFile of one byte). Beside them: drain
// (the output has left the line), the waits of the two threads that use a
// port (the reader in read_byte, the writer in wait_writer) with a wake for
// each, and a watch on the port's path for a device that comes back. They are
// virtual so that tests can stand a fake port in the real one's place.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct SerialPortSettings;  // the saved termios settings, private to the source

// Room for a device path, the terminating NUL included (PATH_MAX).
constexpr size_t serial_path_size = 4096;

// What wait_writer saw (bits).
constexpr int serial_woken = 1;  // wake_writer was called
constexpr int serial_path_event = 2;  // something changed where the watched path lives

class SerialPort {
public:
    SerialPort();
    virtual ~SerialPort();   // closes the port if it is still open
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Each returns true on success.
    // Opens the named port ("COM1", or a device path) for reading and writing,
    // for this process alone. A path longer than serial_path_size allows is
    // refused, never cut (path_too_long() then says so).
    virtual bool open(const char* port_name);
    // Reads the port's current settings, which set_state then changes. The
    // settings found the first time are kept for the life of the object and
    // put back whenever the port is closed: a port opened again after a
    // hang-up may still hold ours, which are not the user's.
    virtual bool get_state();
    // 38400 baud, 8 data bits, no parity, one stop bit, raw bytes, no XON/XOFF,
    // DTR raised while open, RTS under our control.
    virtual bool set_state();
    // Reads return at once with whatever byte is waiting; a byte that cannot be
    // written within 500 ms is a failure.
    virtual bool set_timeouts();
    // Lets the output drain, puts back the settings get_state first found
    // (lowering DTR first, which is raised only while the port is ours), then
    // closes. Closing a port that is not open succeeds: there is nothing to
    // close.
    virtual bool close();
    // Waits until every byte written has left the line (tcdrain), so that a
    // change of the lines or of the settings cannot catch the tail of a
    // message. Gives up, false, when the output queue stops moving for the
    // write time-out (a line held back by flow control).
    virtual bool drain();
    virtual bool set_rts(bool on);
    virtual bool set_dtr(bool on);
    // Sends one byte once CTS allows it (CTS output flow control).
    virtual bool transmit(uint8_t byte);
    // Reads one byte if one arrives within wait_ms milliseconds (negative: no
    // limit): 1 when a byte was read, 0 when none came or wake_reader was
    // called, -1 on a failure (also when the port is not open).
    virtual int read_byte(uint8_t* byte, int wait_ms);
    // Ends a wait in read_byte, or the next one if none is going on. Any thread.
    virtual void wake_reader();
    // The writer's wait: until wake_writer, an event on the watched path, or
    // timeout_ns nanoseconds (negative: no limit). Returns the serial_* bits
    // of what happened, 0 when the time ran out.
    virtual int wait_writer(int64_t timeout_ns);
    // Ends a wait in wait_writer, or the next one. Any thread.
    virtual void wake_writer();
    // Watches where the port's path lives (the nearest directory of it that
    // exists) so that wait_writer says when the device or a link to it may
    // have come back; unwatch_path stops. The writer's thread only.
    virtual void watch_path(const char* port_name);
    virtual void unwatch_path();
    // Times read_byte has returned from waiting in poll: an idle reader
    // should not wake at all.
    uint64_t reader_wakeups() const { return reader_wakeups_.load(std::memory_order_relaxed); }
    // The line's speed in bits per second, and whether it has modem lines (a
    // serial line has; a pseudo-terminal has not). Only while open.
    virtual int baud() const;
    virtual bool has_modem_lines() const;
    virtual bool is_open() const { return fd_ >= 0; }
    // True once the line hung up or the device went away (an unplugged USB
    // adapter): nothing more will pass until the port is closed and opened
    // again. Either thread may ask; cleared by open.
    virtual bool lost() const { return lost_.load(std::memory_order_relaxed); }
    // The last open failed because the path was longer than a path may be.
    bool path_too_long() const { return path_too_long_; }

    static constexpr int write_timeout_ms = 500;
    // From the monotonic instant ns on (0: never), a byte not yet written and
    // a drain not yet done are failures at once, and close lets go of what
    // the line has not taken: the end of a closing that may wait no longer.
    // Any thread.
    void give_up_at(int64_t ns);

protected:
    bool clear_to_send(int64_t deadline_ns);
    // deadline, or the give-up instant if that comes first.
    int64_t limited(int64_t deadline_ns) const;
    // Notes a failure of the descriptor: true (and lost) when it says the line
    // or the device is gone.
    bool note_failure(int error);

    int fd_ = -1;
    int reader_wake_ = -1;  // eventfds
    int writer_wake_ = -1;
    int watch_fd_ = -1;  // inotify, while watching
    int watch_wd_ = -1;
    char watched_path_[serial_path_size] = "";  // the path watched for, and the name of
    char watched_name_[256] = "";  // its part that lives in the watched directory
    std::atomic<uint64_t> reader_wakeups_{0};
    SerialPortSettings* settings_ = nullptr;
    bool cts_timed_out_ = false;
    bool path_too_long_ = false;
    std::atomic<bool> lost_{false};
    std::atomic<int64_t> give_up_ns_{0};
};

// Where "COMn" (or any other name) leads: writes the device path. ZINDO_COMn in
// the environment wins; else COMn with n from 1 is /dev/ttyS<n-1>; any other
// name is taken as the path itself. False, with path empty, when the path does
// not fit in size bytes: a cut path would name some other file.
bool resolve_serial_port(const char* port_name, char* path, size_t size);
