// Serial ports for the MIDIator driver: termios on a device path, with RTS and
// DTR through the modem-control ioctls. "COMn" names resolve to /dev/ttyS<n-1>
// unless the environment variable ZINDO_COMn names another path.
#pragma once

#include <cstddef>
#include <cstdint>

struct SerialPortSettings;  // the backend's saved settings

class SerialPort {
public:
    SerialPort() = default;
    virtual ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Each returns true on success.
    virtual bool open(const char* port_name);
    virtual bool configure();        // 38400 8N1, the driver's flow-control table
    virtual bool set_timeouts();     // reads return at once; writes give up after 500 ms
    virtual bool close();
    virtual bool set_rts(bool on);
    virtual bool set_dtr(bool on);
    virtual bool transmit(uint8_t byte);
    // Reads one byte if one is waiting within wait_ms milliseconds: 1 when a byte
    // was read, 0 when none was waiting, -1 on a failure.
    virtual int read_byte(uint8_t* byte, int wait_ms);
    virtual bool is_open() const { return fd_ >= 0; }

protected:
    int fd_ = -1;
};

// Where "COMn" (or any other name) leads: writes the device path.
void resolve_serial_port(const char* port_name, char* path, size_t size);
