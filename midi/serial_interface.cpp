// The MIDIator MS-124W driver. Writes run under the big lock on whichever
// thread sends; the reader thread owns the parsing of input and shares only
// stop_requested and reader_running with the rest. The port is opened at first
// use and closed once neither the reader nor any output needs it.
#include "midi/serial_interface.h"

#include <cstdio>
#include <new>

#include "midi/message.h"
#include "platform/timer.h"

static SerialInterface::PortFactory default_factory = nullptr;

void set_serial_port_factory(SerialInterface::PortFactory factory) { default_factory = factory; }

static SerialPort* make_port(SerialInterface::PortFactory factory) {
    if (factory == nullptr) factory = default_factory;
    SerialPort* p = factory != nullptr ? factory() : nullptr;
    return p != nullptr ? p : new (std::nothrow) SerialPort;
}

SerialInterface::SerialInterface(const char* name, MidiCallback callback, text_win** report_sink,
                                 PortFactory port_factory)
    : input_callback(callback), port(make_port(port_factory)), sink(report_sink) {
    std::snprintf(port_name, sizeof port_name, "%s", name);
}

SerialInterface::~SerialInterface() {
    close_input(0);
    wait_for_reader();
    try_close_port();
    delete port;
}

void SerialInterface::open_port_if_needed() {
    if (port_open) return;
    // Counted as open whatever happens below: nothing retries the opening, and
    // later writes and line changes report their own failures.
    port_open = 1;
    if (port == nullptr || !port->open(port_name)) {
        report_warning(sink, "Error opening %s", port_name);
        return;
    }
    if (!port->get_state()) {
        report_warning(sink, "Error getting %s state", port_name);
        return;
    }
    if (!port->set_state()) {
        report_warning(sink, "Error setting %s state", port_name);
        return;
    }
    if (!port->set_timeouts()) report_warning(sink, "Error setting %s timeouts", port_name);
}

void SerialInterface::try_close_port() {
    if (reader_running.load() != 0) return;
    reader_thread.join(0);   // a reader that has ended leaves no thread behind
    for (int open : output_open)
        if (open) return;
    if (!port_open) return;
    if (port != nullptr && !port->close()) report_warning(sink, "Unable to close %s", port_name);
    port_open = 0;
}

// Waits, looking every 100 ms, until the reader has ended; then joins it.
void SerialInterface::wait_for_reader() {
    while (reader_running.load() != 0 && reader_thread.running()) reader_thread.join(100);
    reader_thread.join(wait_infinite);
}

void SerialInterface::open_input(int) {
    open_port_if_needed();
    if (reader_running.load() != 0) {
        // A reader that was asked to stop is on its way out, within a poll or
        // so: wait for it and start afresh, else this input would go deaf.
        if (stop_requested.load() == 0) return;
        wait_for_reader();
    }
    reader_thread.join(wait_infinite);   // the handle of a reader that has ended
    stop_requested.store(0);
    stop_event.reset();
    reader_start_ms.store(timeGetTime());
    reader_running.store(1);
    if (!reader_thread.start(reader_main, this, ThreadPriority::lowest)) {
        reader_running.store(0);
        report_warning(sink, "Unable to start the reader thread on %s", port_name);
    }
}

void SerialInterface::close_input(int) {
    if (reader_running.load() != 0) {
        stop_requested.store(1);
        stop_event.set();
    }
    try_close_port();
}

int SerialInterface::open_output(int j) {
    open_port_if_needed();
    output_open[j & 3] = 1;
    last_status = 0;
    selected_output = -1;
    return j;
}

void SerialInterface::close_output(int j) {
    output_open[j & 3] = 0;
    try_close_port();
}

void SerialInterface::set_rts(bool on) {
    if (port == nullptr || !port->set_rts(on))
        report_warning(sink, "Failed to %s RTS on %s", on ? "set" : "clear", port_name);
}

void SerialInterface::set_dtr(bool on) {
    if (port == nullptr || !port->set_dtr(on))
        report_warning(sink, "Failed to %s DTR on %s", on ? "set" : "clear", port_name);
}

// Three bits on RTS, each clocked in by a rising DTR edge: a 1, then bit 1 and
// bit 0 of j. The yields are the interface's only settling time.
void SerialInterface::select_output(int j) {
    set_rts(true);
    set_dtr(false);
    yield_thread();
    set_dtr(true);
    yield_thread();
    for (int bit : {j & 2, j & 1}) {
        set_dtr(false);
        set_rts(bit != 0);
        yield_thread();
        set_dtr(true);
        yield_thread();
    }
}

void SerialInterface::transmit(uint8_t byte) {
    if (port == nullptr || !port->transmit(byte))
        report_warning(sink, "unable to write to %s", port_name);
}

void SerialInterface::write(int j, uint32_t word) {
    uint8_t s = uint8_t(word);
    uint8_t d1 = uint8_t(word >> 8);
    uint8_t d2 = uint8_t(word >> 16);
    if (selected_output != j) {
        last_status = 0;
        selected_output = j;
        select_output(j);
    }
    if (s < 0x80) {
        report_warning(sink, "status byte has hi bit clear -- not a valid MIDI message");
        return;
    }
    int len = status_length(s);
    bool system = is_system_status(s);
    if (system || s != last_status) transmit(s);
    last_status = s;
    if (system && len < 2) return;
    if (d1 > 0x7F) {
        report_warning(sink, "data byte 1 has hi bit set");
        d1 &= 0x7F;
    }
    transmit(d1);
    if (len == 2) return;
    if (d2 > 0x7F) {
        report_warning(sink, "data byte 2 has hi bit set");
        d2 &= 0x7F;
    }
    transmit(d2);
}

void SerialInterface::reader_main(void* self) {
    auto* si = static_cast<SerialInterface*>(self);
    si->read_messages();
    // The last thing the reader does: from here on it no longer touches the
    // port, so whoever sees 0 may close it.
    si->reader_running.store(0);
}

// The next byte from the port, or false once a stop is requested. Stop
// requests are seen before every read, so the reader also ends in the middle
// of a message and while bytes keep coming. A failed read is reported once
// for each run of failures, then retried after a rest; a port that never
// opened is not retried at all, only waited on until the stop.
bool SerialInterface::next_byte(uint8_t* byte, bool* failing) {
    for (;;) {
        if (stop_requested.load() != 0) return false;
        int got = port != nullptr ? port->read_byte(byte, reader_poll_ms) : -1;
        if (got == 1) {
            *failing = false;
            return true;
        }
        if (got == 0) {
            *failing = false;
            continue;
        }
        if (!*failing) report_warning(sink, "Error occurred reading byte from %s", port_name);
        *failing = true;
        bool dead = port == nullptr || !port->is_open();
        while (stop_requested.load() == 0) {
            stop_event.wait(dead ? wait_infinite : uint32_t(read_retry_ms));
            if (!dead) break;
        }
    }
}

void SerialInterface::deliver(uint32_t word) {
    uint32_t stamp = timeGetTime() - reader_start_ms.load();
    input_callback(nullptr, MIM_DATA, uintptr_t(input_node), word, stamp);
}

void SerialInterface::read_messages() {
    uint8_t r = 0;   // running status
    bool failing = false;
    uint8_t b;
    while (next_byte(&b, &failing)) {
        if (b & 0x80) {
            r = b;
            if (is_system_status(b) && status_length(b) < 2) {
                deliver(b);
                r = 0;
            }
        } else if (r == 0) {
            report_warning(sink, "A data byte was received before any status on %s", port_name);
        } else if (status_length(r) == 2) {
            deliver(uint32_t(r) | uint32_t(b) << 8);
        } else {
            // The second data byte is taken as it comes, bit 7 or not.
            uint8_t second;
            if (!next_byte(&second, &failing)) return;
            deliver(uint32_t(r) | uint32_t(b) << 8 | uint32_t(second) << 16);
        }
    }
}
