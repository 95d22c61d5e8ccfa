// Serial ports for the MIDIator driver: termios on a device path, with RTS and
// DTR through the modem-control ioctls. "COMn" names resolve to /dev/ttyS<n-1>
// unless the environment variable ZINDO_COMn names another path.
//
// The operations stand where the driver's Windows calls stood, one for one, so
// that each failure keeps its own Warning: open (CreateFileA), get_state
// (GetCommState), set_state (SetCommState), set_timeouts (SetCommTimeouts),
// close (CloseHandle), set_rts / set_dtr (EscapeCommFunction), transmit
// (TransmitCommChar) and read_byte (ReadFile of one byte). They are virtual so
// that tests can stand a fake port in the real one's place.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct SerialPortSettings;  // the saved termios settings, private to the source

class SerialPort {
public:
    SerialPort() = default;
    virtual ~SerialPort();   // closes the port if it is still open
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Each returns true on success.
    // Opens the named port ("COM1", or a device path) for reading and writing,
    // for this process alone. A path longer than serial_path_size allows is
    // refused, never cut (path_too_long() then says so).
    virtual bool open(const char* port_name);
    // Reads the port's current settings, which set_state then changes. They
    // are kept, and put back when the port is closed.
    virtual bool get_state();
    // 38400 baud, 8 data bits, no parity, one stop bit, raw bytes, no XON/XOFF,
    // DTR raised while open, RTS under our control.
    virtual bool set_state();
    // Reads return at once with whatever byte is waiting; a byte that cannot be
    // written within 500 ms is a failure.
    virtual bool set_timeouts();
    // Puts back the settings get_state found (lowering DTR first, which is
    // raised only while the port is ours), then closes. Closing a port that
    // is not open succeeds: there is nothing to close.
    virtual bool close();
    virtual bool set_rts(bool on);
    virtual bool set_dtr(bool on);
    // Sends one byte once CTS allows it (CTS output flow control).
    virtual bool transmit(uint8_t byte);
    // Reads one byte if one arrives within wait_ms milliseconds: 1 when a byte
    // was read, 0 when none came, -1 on a failure (also when the port is not
    // open).
    virtual int read_byte(uint8_t* byte, int wait_ms);
    virtual bool is_open() const { return fd_ >= 0; }
    // True once the line hung up or the device went away (an unplugged USB
    // adapter): nothing more will pass until the port is closed and opened
    // again. Either thread may ask; cleared by open.
    virtual bool lost() const { return lost_.load(std::memory_order_relaxed); }
    // The last open failed because the path was longer than a path may be.
    bool path_too_long() const { return path_too_long_; }

    static constexpr int write_timeout_ms = 500;

protected:
    bool clear_to_send(int64_t deadline_ns);
    // Notes a failure of the descriptor: true (and lost) when it says the line
    // or the device is gone.
    bool note_failure(int error);

    int fd_ = -1;
    SerialPortSettings* settings_ = nullptr;
    bool cts_timed_out_ = false;
    bool path_too_long_ = false;
    std::atomic<bool> lost_{false};
};

// Room for a device path, the terminating NUL included (PATH_MAX).
constexpr size_t serial_path_size = 4096;

// Where "COMn" (or any other name) leads: writes the device path. ZINDO_COMn in
// the environment wins; else COMn with n from 1 is /dev/ttyS<n-1>; any other
// name is taken as the path itself. False, with path empty, when the path does
// not fit in size bytes: a cut path would name some other file.
bool resolve_serial_port(const char* port_name, char* path, size_t size);
