// The MIDIator MS-124W driver. Writes run under the big lock on whichever
// thread sends; the reader thread owns the decoding of input and shares with
// the rest only stop_requested, reader_running and the ring of receive buffers
// the service hands it. The port is opened at first use and closed once
// neither the reader nor any output needs it; a port that was lost (hung up,
// unplugged) is opened afresh when the next parser that uses it starts.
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

static MidiBytesSink decoder_sink(SerialInterface* si, void (*message)(void*, uint32_t),
                                  uint32_t (*room)(void*, uint8_t**),
                                  void (*piece)(void*, uint8_t*, uint32_t, bool),
                                  void (*event)(void*, MidiBytesEvent, uint8_t)) {
    MidiBytesSink s;
    s.context = si;
    s.message = message;
    s.sysex_room = room;
    s.sysex_piece = piece;
    s.event = event;
    return s;
}

SerialInterface::SerialInterface(const char* name, MidiCallback callback, text_win** report_sink,
                                 PortFactory port_factory)
    : input_callback(callback), port(make_port(port_factory)), sink(report_sink),
      decoder(decoder_sink(this, on_message, on_sysex_room, on_sysex_piece, on_event)) {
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
        if (port != nullptr && port->path_too_long()) {
            // Cutting it would open some other file and write MIDI into it.
            report_warning(sink, "ZINDO_%s is longer than a path may be (%d characters): %s not opened", port_name,
                           int(serial_path_size - 1), port_name);
        } else {
            report_warning(sink, "Error opening %s", port_name);
        }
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

void SerialInterface::close_port() {
    if (port != nullptr && !port->close()) report_warning(sink, "Unable to close %s", port_name);
    port_open = 0;
    lost_reported.store(false);
}

bool SerialInterface::port_lost() { return reopen_pending || (port != nullptr && port_open && port->lost()); }

void SerialInterface::try_close_port() {
    if (reader_running.load() != 0) return;
    reader_thread.join(0);   // a reader that has ended leaves no thread behind
    for (int open : output_open)
        if (open) return;
    if (!port_open) return;
    close_port();
}

// The caller holds the big lock, as writes do: no write finds the port half
// closed.
void SerialInterface::reopen_if_lost() {
    if (!port_lost() || reader_running.load() != 0) return;
    reopen_pending = false;
    close_port();
    open_port_if_needed();
    if (port == nullptr || !port->is_open()) {
        // Still unplugged: "Error opening" has said so. Sends stay quiet and
        // the next start tries again.
        reopen_pending = true;
        lost_reported.store(true);
    }
    // The interface may have lost power with the line: select again.
    last_status = 0;
    selected_output = -1;
}

// Waits, looking every 100 ms, until the reader has ended; then joins it.
void SerialInterface::wait_for_reader() {
    while (reader_running.load() != 0 && reader_thread.running()) reader_thread.join(100);
    reader_thread.join(wait_infinite);
}

void SerialInterface::open_input(int) {
    if (reader_running.load() != 0) {
        if (stop_requested.load() == 0) return;  // already listening
        // A reader that was asked to stop is on its way out, within a poll or
        // so: wait for it and start afresh, else this input would go deaf.
        wait_for_reader();
    }
    reader_thread.join(wait_infinite);   // the handle of a reader that has ended
    reopen_if_lost();
    open_port_if_needed();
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
        // The service frees the receive buffers once this returns: the reader
        // must be done with them.
        wait_for_reader();
    }
    filling = nullptr;
    free_buffers.clear();
    try_close_port();
}

int SerialInterface::prepare_buffer(MIDIHDR* h) {
    if (h == nullptr || h->data == nullptr || h->buffer_length == 0) return 1;
    if (!(h->flags & MHDR_PREPARED)) prepared_bytes.fetch_add(h->buffer_length);
    h->flags |= MHDR_PREPARED;
    return 0;
}

int SerialInterface::add_buffer(MIDIHDR* h) {
    if (h == nullptr || !(h->flags & MHDR_PREPARED) || (h->flags & MHDR_INQUEUE)) return 1;
    h->flags = (h->flags & ~MHDR_DONE) | MHDR_INQUEUE;
    h->bytes_recorded = 0;
    if (free_buffers.push(h)) return 0;
    h->flags &= ~MHDR_INQUEUE;
    return 1;
}

int SerialInterface::unprepare_buffer(MIDIHDR* h) {
    if (h == nullptr) return 1;
    if (h->flags & MHDR_PREPARED) prepared_bytes.fetch_sub(h->buffer_length);
    h->flags &= ~(MHDR_PREPARED | MHDR_INQUEUE);
    return 0;
}

int SerialInterface::open_output(int j) {
    reopen_if_lost();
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

// A lost port is reported once, by whichever of the reader and the writer
// finds it first; the failures that follow from it say nothing more.
bool SerialInterface::report_if_lost() {
    if (!port_lost()) return false;
    if (!lost_reported.exchange(true))
        report_warning(sink, "%s hung up or went away; it is opened again at the next parser start", port_name);
    return true;
}

void SerialInterface::set_rts(bool on) {
    if (port != nullptr && port->set_rts(on)) return;
    if (!report_if_lost()) report_warning(sink, "Failed to %s RTS on %s", on ? "set" : "clear", port_name);
}

void SerialInterface::set_dtr(bool on) {
    if (port != nullptr && port->set_dtr(on)) return;
    if (!report_if_lost()) report_warning(sink, "Failed to %s DTR on %s", on ? "set" : "clear", port_name);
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
    if (port_lost()) return;  // reported already
    if (port != nullptr && port->transmit(byte)) return;
    if (!report_if_lost()) report_warning(sink, "unable to write to %s", port_name);
}

void SerialInterface::write(int j, uint32_t word) {
    uint8_t s = uint8_t(word);
    uint8_t d1 = uint8_t(word >> 8);
    uint8_t d2 = uint8_t(word >> 16);
    // Until a lost port is opened again, sends go nowhere quietly instead of
    // a Warning for every byte.
    if (report_if_lost()) return;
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
// opened, or was lost, is not retried at all, only waited on until the stop.
bool SerialInterface::next_byte(uint8_t* byte, bool* failing) {
    for (;;) {
        if (stop_requested.load() != 0) return false;
        int got = port != nullptr ? port->read_byte(byte, reader_poll_ms) : -1;
        if (got == 1) {
            // Stamped when read, before it is decoded.
            byte_ns = monotonic_ns();
            byte_stamp = uint32_t(uint64_t(byte_ns / 1000000)) - reader_start_ms.load();
            *failing = false;
            return true;
        }
        if (got == 0) {
            *failing = false;
            continue;
        }
        bool lost = report_if_lost();
        if (!lost && !*failing) report_warning(sink, "Error occurred reading byte from %s", port_name);
        *failing = true;
        bool dead = lost || port == nullptr || !port->is_open();
        while (stop_requested.load() == 0) {
            stop_event.wait(dead ? wait_infinite : uint32_t(read_retry_ms));
            if (!dead) break;
        }
    }
}

void SerialInterface::deliver(uint32_t word) {
    // A message arrives with its last byte.
    midiInSetArrivalNs(byte_ns);
    input_callback(nullptr, MIM_DATA, uintptr_t(input_node), word, byte_stamp);
    midiInSetArrivalNs(0);
}

void SerialInterface::on_message(void* self, uint32_t word) { static_cast<SerialInterface*>(self)->deliver(word); }

uint32_t SerialInterface::on_sysex_room(void* self, uint8_t** room) {
    auto* si = static_cast<SerialInterface*>(self);
    if (si->filling == nullptr && !si->free_buffers.try_pop(&si->filling)) return 0;
    *room = reinterpret_cast<uint8_t*>(si->filling->data);
    return si->filling->buffer_length;
}

void SerialInterface::on_sysex_piece(void* self, uint8_t*, uint32_t n, bool) {
    auto* si = static_cast<SerialInterface*>(self);
    MIDIHDR* h = si->filling;
    si->filling = nullptr;
    h->bytes_recorded = n;
    h->flags = (h->flags & ~MHDR_INQUEUE) | MHDR_DONE;
    midiInSetArrivalNs(si->byte_ns);
    si->input_callback(nullptr, MIM_LONGDATA, uintptr_t(si->input_node), uintptr_t(h), si->byte_stamp);
    midiInSetArrivalNs(0);
}

// Each dropped message is one Warning. The buffer being filled, if any, stays
// with the reader for the next message; pieces of a dropped system exclusive
// already handed over are never completed, and the service lets them go when
// the next one begins.
void SerialInterface::on_event(void* self, MidiBytesEvent code, uint8_t byte) {
    auto* si = static_cast<SerialInterface*>(self);
    const char* port = si->port_name;
    switch (code) {
    case MidiBytesEvent::stray_data:
        report_warning(si->sink, "A data byte was received before any status on %s", port);
        break;
    case MidiBytesEvent::cut_message:
        report_warning(si->sink,
                       "An incomplete message (status 0x%02X) cut short by a status byte was dropped on %s",
                       unsigned(byte), port);
        break;
    case MidiBytesEvent::cut_sysex:
        report_warning(si->sink, "An incomplete sysex message cut short by a status byte was dropped on %s", port);
        break;
    case MidiBytesEvent::stray_end:
        report_warning(si->sink, "An end of sysex was received without its start on %s", port);
        break;
    case MidiBytesEvent::sysex_too_long:
        report_warning(si->sink, "A sysex message longer than %u bytes was dropped on %s",
                       unsigned(si->prepared_bytes.load()), port);
        break;
    case MidiBytesEvent::sysex_no_room:
        // No buffers at all: the parser takes no system exclusive. Buffers
        // all in use: an input error, as a device reports it.
        if (si->prepared_bytes.load() != 0)
            si->input_callback(nullptr, MIM_LONGERROR, uintptr_t(si->input_node), 0, si->byte_stamp);
        break;
    case MidiBytesEvent::undefined_status: break;  // ignored, as the standard asks
    }
}

void SerialInterface::read_messages() {
    decoder.reset();
    decoder.set_sysex_limit(prepared_bytes.load());
    bool failing = false;
    uint8_t b;
    while (next_byte(&b, &failing)) decoder.feed(b);
    // A message left unfinished is forgotten with the reader.
    decoder.reset();
}
