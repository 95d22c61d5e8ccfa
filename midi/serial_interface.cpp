// The MIDIator MS-124W driver. Senders (under the big lock, on whichever
// thread sends) only queue; the writer thread does the writing, line changes
// and drains, under line_lock, which opening and closing take too. The reader
// thread owns the decoding of input and shares with the rest only
// stop_requested, reader_running, its parking on a lost port and the ring of
// receive buffers the service hands it. The port is opened at first use and
// closed once neither the reader nor any output needs it; a port that could
// not be opened or was lost (hung up, unplugged) is opened afresh when the
// next parser that uses it starts, or as soon as its path comes back while a
// node of it is open.
#include "midi/serial_interface.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

#include "midi/message.h"
#include "platform/losses.h"
#include "devices/midi_backend.h"
#include "platform/timer.h"

static SerialInterface::PortFactory default_factory = nullptr;

// The live interfaces, and the limit of the end under way (0: none), for
// SerialLinesEnd; the list changes on construction and destruction.
static std::mutex lines_lock;
static SerialInterface* first_line = nullptr;
static int end_depth = 0;
static std::atomic<int64_t> end_limit_ns{0};

void set_serial_port_factory(SerialInterface::PortFactory factory) { default_factory = factory; }

static SerialPort* make_port(SerialInterface::PortFactory factory) {
    if (factory == nullptr) factory = default_factory;
    SerialPort* p = factory != nullptr ? factory() : nullptr;
    return p != nullptr ? p : new (std::nothrow) SerialPort;
}

SerialInterface::SerialInterface(const char* name, MidiCallback callback, text_win** report_sink,
                                 PortFactory port_factory)
    : input_callback(callback), port(make_port(port_factory)), sink(report_sink),
      decoder(midi_bytes_sink(this, on_message, on_sysex_room, on_sysex_piece, on_event)) {
    std::snprintf(port_name, sizeof port_name, "%s", name);
    if (const char* pace = std::getenv("ZINDO_SYSEX_PACE"); pace != nullptr && pace[0] != '\0') {
        char* end = nullptr;
        errno = 0;
        unsigned long n = std::strtoul(pace, &end, 10);
        if (*end != '\0' || n == 0 || n > 1000000 || errno != 0 || pace[0] == '-')
            report_warning(
                sink, "ZINDO_SYSEX_PACE=%s is not a number of bytes a second from 1 to 1000000; ignored", pace);
        else
            sysex_pace = uint32_t(n);
    }
    std::lock_guard<std::mutex> guard(lines_lock);
    next_line = first_line;
    first_line = this;
}

SerialInterface::~SerialInterface() {
    begin_closing();
    close_input(0);
    wait_for_reader();
    finish_output();
    stop_writer();
    for (int& open : output_open) open = 0;
    try_close_port();
    end_closing();
    {
        std::lock_guard<std::mutex> guard(lines_lock);
        for (SerialInterface** at = &first_line; *at != nullptr; at = &(*at)->next_line)
            if (*at == this) {
                *at = next_line;
                break;
            }
    }
    delete port;
}

// The steps of opening, each failure with its own Warning once for an absence
// of the port; a port that could not be opened and configured is closed
// again and waits to be tried again (reopen_pending), so that sends to it
// stay quiet. The caller holds line_lock.
void SerialInterface::open_port_if_needed() {
    if (port_open) return;
    port_open = 1;
    if (!writer_started.load() && port != nullptr) {
        writer_stop.store(0);
        if (writer_thread.start(writer_main, this, ThreadPriority::time_critical))
            writer_started.store(true);
        else
            report_warning(sink, "Unable to start the writer thread on %s", port_name);
    }
    const char* failed = nullptr;
    bool too_long = false;
    if (port == nullptr || !port->open(port_name)) {
        too_long = port != nullptr && port->path_too_long();
        failed = "Error opening %s";
    } else if (!port->get_state()) {
        failed = "Error getting %s state";
    } else if (!port->set_state()) {
        failed = "Error setting %s state";
    }
    if (failed == nullptr) {
        open_failure_said = false;
        reopen_pending.store(false);
        // A port that does not take the time-outs still works: its
        // descriptor never blocks.
        if (!port->set_timeouts()) report_warning(sink, "Error setting %s timeouts", port_name);
        return;
    }
    if (!open_failure_said) {
        if (too_long)
            // Cutting it would open some other file and write MIDI into it.
            report_warning(sink, "ZINDO_%s is longer than a path may be (%d characters): %s not opened", port_name,
                           int(serial_path_size - 1), port_name);
        else
            report_warning(sink, failed, port_name);
    }
    open_failure_said = true;
    if (port != nullptr) port->close();
    reopen_pending.store(true);
    lost_reported.store(true);  // the Warning above said it
    if (port != nullptr) port->wake_writer();  // to watch for the path
}

void SerialInterface::close_port() {
    LineTurn guard(*this);
    if (port != nullptr && !port->close()) report_warning(sink, "Unable to close %s", port_name);
    port_open = 0;
    undrained = false;
    reopen_pending.store(false);
    lost_reported.store(false);
    if (port != nullptr) port->wake_writer();  // to stop watching
}

bool SerialInterface::port_lost() {
    return reopen_pending.load() || (port != nullptr && port_open && port->lost());
}

void SerialInterface::try_close_port() {
    if (reader_running.load() != 0) return;
    reader_thread.join(0);   // a reader that has ended leaves no thread behind
    // output_open changes only on this thread: no line_lock to wait for
    // behind a writer that a stalled line holds up.
    for (int open : output_open)
        if (open) return;
    if (!port_open) return;
    // What is still queued goes first (a long send is cut short): the port
    // closes after the last byte has left.
    finish_output();
    close_port();
}

// Closes the lost port and opens it again, with line_lock held: true when
// the port is open now. Not while the reader still holds the port: it is
// woken to let go, and the writer tries again once it has.
bool SerialInterface::reopen_now() {
    if (!port_lost()) return true;
    if (reader_running.load() != 0 && !reader_parked.load()) {
        if (port != nullptr) port->wake_reader();
        return false;
    }
    if (port != nullptr) port->close();
    port_open = 0;
    undrained = false;
    open_port_if_needed();
    if (port == nullptr || !port->is_open()) return false;
    // The interface may have lost power with the line: select again.
    line_status.reset();
    selected_output = -1;
    lost_reported.store(false);
    sysex_loss_said = false;
    port_generation.fetch_add(1);
    reader_event.set();
    return true;
}

// The caller holds the big lock, as senders do.
void SerialInterface::reopen_if_lost() {
    LineTurn guard(*this);
    if (port_open && port_lost()) reopen_now();
}

// Waits, looking every 100 ms, until the reader has ended; then joins it.
void SerialInterface::wait_for_reader() {
    while (reader_running.load() != 0 && reader_thread.running()) reader_thread.join(100);
    reader_thread.join(wait_infinite);
}

void SerialInterface::open_input(int) {
    if (reader_running.load() != 0) {
        if (stop_requested.load() == 0) return;  // already listening
        // A reader that was asked to stop is on its way out: wait for it and
        // start afresh, else this input would go deaf.
        wait_for_reader();
    }
    reader_thread.join(wait_infinite);   // the handle of a reader that has ended
    {
        LineTurn guard(*this);
        if (port_open && port_lost()) reopen_now();
        open_port_if_needed();
    }
    stop_requested.store(0);
    reader_event.reset();
    reader_parked.store(false);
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
        reader_event.set();
        if (port != nullptr) port->wake_reader();
        // The service frees the receive buffers once this returns: the reader
        // must be done with them.
        wait_for_reader();
    }
    filling = nullptr;
    free_buffers.clear();
    // With no output open either, the port closes now (see close_output).
    bool last = true;
    for (int open : output_open) last = last && open == 0;
    if (last && port_open) begin_closing();
    if (port != nullptr) port->wake_writer();  // a node fewer to watch for
    try_close_port();
    end_closing();
}

int SerialInterface::prepare_buffer(MIDIHDR* h) {
    if (h == nullptr || h->data == nullptr || h->buffer_length == 0) return 1;
    if (!(h->flags & MHDR_PREPARED)) prepared_bytes.fetch_add(h->buffer_length);
    if (h->buffer_length > largest_buffer.load()) largest_buffer.store(h->buffer_length);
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
    if ((h->flags & MHDR_PREPARED) && prepared_bytes.fetch_sub(h->buffer_length) == h->buffer_length)
        largest_buffer.store(0);
    h->flags &= ~(MHDR_PREPARED | MHDR_INQUEUE);
    return 0;
}

int SerialInterface::open_output(int j) {
    LineTurn guard(*this);
    if (port_open && port_lost()) reopen_now();
    open_port_if_needed();
    output_open[j & 3] = 1;
    // After what is queued already: the writer forgets the selection and the
    // running status when it comes to this.
    if (writer_started.load() && out_queue.push(Send{nullptr, 0, forget_selection})) {
        queued.fetch_add(1);
        port->wake_writer();
    } else {
        line_status.reset();
        selected_output = -1;
    }
    return j;
}

void SerialInterface::close_output(int j) {
    // The last user of the port: the closing's time begins now, before
    // line_lock, which a writer stuck on the line holds a message at a time.
    // (output_open and reader_running change only on this thread.)
    bool last = reader_running.load() == 0;
    for (int k = 0; k < 4; ++k) last = last && (k == (j & 3) || output_open[k] == 0);
    if (last) begin_closing();
    {
        LineTurn guard(*this);
        output_open[j & 3] = 0;
    }
    if (port != nullptr) port->wake_writer();
    try_close_port();
    end_closing();
}

// A lost port is reported once, by whichever of the reader and the writer
// finds it first; the failures that follow from it say nothing more.
bool SerialInterface::report_if_lost() {
    if (!port_lost()) return false;
    if (!lost_reported.exchange(true))
        report_warning(
            sink, "%s hung up or went away; it is opened again when it comes back or at the next parser start",
            port_name);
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
// bit 0 of j. The yields are the interface's only settling time. The bytes
// before must have left the line first: RTS decides where bytes go as they
// leave, so a change before the drain sends the tail to the new output.
void SerialInterface::select_output(int j) {
    if (undrained && port != nullptr) {
        port->drain();
        undrained = false;
    }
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

bool SerialInterface::transmit(uint8_t byte) {
    if (port_lost()) return false;  // reported already
    // Past the closing's limit: dropped, and said once the closing ends.
    if (closing_overdue()) return false;
    if (port != nullptr && port->transmit(byte)) {
        undrained = true;
        write_failing = false;
        return true;
    }
    // Said once for each run of failures (a stalled line fails every byte,
    // each after its time-out); every message it cost is counted.
    if (!report_if_lost() && !write_failing) report_warning(sink, "unable to write to %s", port_name);
    write_failing = true;
    return false;
}

void SerialInterface::write(int j, uint32_t word) {
    if (!writer_started.load()) return;  // no port was ever opened
    if (!out_queue.push(Send{nullptr, word, j & 3})) {
        midi_count_output_full();
        if (!queue_full_said)
            report_warning(sink, "the output queue of %s is full (%u sends): a message was dropped", port_name,
                           unsigned(write_queue_size));
        queue_full_said = true;
        return;
    }
    queue_full_said = false;
    queued.fetch_add(1);
    port->wake_writer();
}

int SerialInterface::write_long(int j, MIDIHDR* header) {
    if (!writer_started.load() || header == nullptr || header->data == nullptr) return 1;
    __atomic_store_n(&header->flags, header->flags & ~MHDR_DONE, __ATOMIC_RELAXED);
    if (!out_queue.push(Send{header, 0, j & 3})) {
        midi_count_output_full();
        return 1;
    }
    queued.fetch_add(1);
    port->wake_writer();
    return 0;
}

void SerialInterface::flush() {
    if (!writer_started.load()) return;
    uint32_t target = queued.load();
    while (int32_t(handled.load() - target) < 0) {
        port->wake_writer();
        writer_idle.wait(100);
    }
}

// Everything queued is handled, a long send cut short: for closing. A line
// that does not take it within close_wait_ms has the rest dropped, so that a
// stalled line cannot hold the end of the program; the drops are counted
// and said once.
void SerialInterface::finish_output() {
    if (!writer_started.load()) return;
    begin_closing();
    cut_requested.store(1);
    flush();
    cut_requested.store(0);
}

// The closing is over (the port closed, or stays open for another user): its
// time no longer runs, and what it dropped is said.
void SerialInterface::end_closing() {
    end_began = false;
    give_up_ns.store(0);
    if (port != nullptr) port->give_up_at(0);
    uint32_t dropped = closing_drops.exchange(0);
    if (dropped == 0) return;
    dropped_at_closing.fetch_add(dropped);
    count_loss(LossKind::output_not_taken, dropped);
    report_warning(sink, "%s took nothing more for %d ms while it closed: %u message%s to it dropped", port_name,
                   close_wait_ms, unsigned(dropped), dropped == 1 ? "" : "s");
}

// The writer takes line_lock once a message; the main thread, waiting for it
// (opening, closing, a parser's start), goes first: up to 20 ms in steps of
// 20 us, as the scheduler lets the main thread have the big lock.
void SerialInterface::give_way() {
    for (int i = 0; i < 1000 && line_wanted.load() != 0; ++i) sleep_until_ns(monotonic_ns() + 20000);
}

// The closing's time starts, unless it has already.
void SerialInterface::begin_closing(int64_t limit) {
    if (give_up_ns.load() != 0) return;
    if (limit == 0) limit = end_limit_ns.load();
    if (limit == 0) limit = monotonic_ns() + int64_t(close_wait_ms) * 1000000;
    give_up_ns.store(limit);
    if (port != nullptr) {
        port->give_up_at(limit);
        port->wake_writer();
    }
}

SerialLinesEnd::SerialLinesEnd() {
    std::lock_guard<std::mutex> guard(lines_lock);
    if (end_depth++ == 0) end_limit_ns.store(monotonic_ns() + int64_t(SerialInterface::close_wait_ms) * 1000000);
    int64_t limit = end_limit_ns.load();
    // A line with its reader still listening stays open: its closing comes
    // later, by itself.
    for (SerialInterface* si = first_line; si != nullptr; si = si->next_line) {
        if (!si->port_open.load() || si->reader_running.load() != 0 || si->give_up_ns.load() != 0) continue;
        si->end_began = true;
        si->begin_closing(limit);
    }
}

SerialLinesEnd::~SerialLinesEnd() {
    std::lock_guard<std::mutex> guard(lines_lock);
    // A line the end gave its limit to and that did not close after all goes
    // on without one.
    for (SerialInterface* si = first_line; si != nullptr; si = si->next_line)
        if (si->end_began) si->end_closing();
    if (--end_depth == 0) end_limit_ns.store(0);
}

// True once the closing under way has waited as long as it may.
bool SerialInterface::closing_overdue() {
    int64_t limit = give_up_ns.load();
    return limit != 0 && monotonic_ns() >= limit;
}

void SerialInterface::stop_writer() {
    if (!writer_started.load()) return;
    writer_stop.store(1);
    port->wake_writer();
    writer_thread.join(wait_infinite);
    writer_started.store(false);
}

uint32_t SerialInterface::sysex_rate() {
    CriticalSection::Guard guard(line_lock);
    int bits = port != nullptr && !port->has_modem_lines() ? port->baud() : 0;
    uint32_t rate = bits > 0 ? uint32_t(bits) / 10 : midi_bytes_per_second;
    if (sysex_pace != 0 && sysex_pace < rate) rate = sysex_pace;
    return rate;
}

// --- The writer thread -------------------------------------------------------

// The writer wakes for a piece of about 4 ms of bytes at a time.
static uint32_t piece_of(uint32_t rate) { return rate / 250 > 0 ? rate / 250 : 1; }

void SerialInterface::writer_main(void* self) { static_cast<SerialInterface*>(self)->write_messages(); }

void SerialInterface::handled_one() {
    handled.fetch_add(1);
    writer_idle.set();
}

// The bytes of one short message, with the selection of its output when it
// changes; the caller holds line_lock.
void SerialInterface::write_now(int j, uint32_t word) {
    uint8_t s = uint8_t(word);
    uint8_t d1 = uint8_t(word >> 8);
    uint8_t d2 = uint8_t(word >> 16);
    // Until a lost port is opened again, sends go nowhere quietly instead of
    // a Warning for every byte.
    if (report_if_lost()) return;
    if (closing_overdue()) {
        closing_drops.fetch_add(1);
        return;
    }
    if (selected_output != j) {
        line_status.reset();
        selected_output = j;
        select_output(j);
    }
    if (s < 0x80) {
        report_warning(sink, "status byte has hi bit clear -- not a valid MIDI message");
        return;
    }
    int len = status_length(s);
    bool system = is_system_status(s);
    bool whole = true;
    if (!line_status.continues(s)) {
        whole = transmit(s);
        // A status the line did not take is no status to continue.
        if (!whole) line_status.reset();
    }
    if (!(system && len < 2)) {
        if (d1 > 0x7F) {
            report_warning(sink, "data byte 1 has hi bit set");
            d1 &= 0x7F;
        }
        whole = transmit(d1) && whole;
        if (len != 2) {
            if (d2 > 0x7F) {
                report_warning(sink, "data byte 2 has hi bit set");
                d2 &= 0x7F;
            }
            whole = transmit(d2) && whole;
        }
    }
    // A message the line did not take whole: while a closing waits for it,
    // counted and said with the closing's drops.
    if (!whole && !port_lost()) {
        if (give_up_ns.load() != 0)
            closing_drops.fetch_add(1);
        else
            count_loss(LossKind::output_not_taken);
    }
}

// A send taken from the queue: behind the long send of its output, or behind
// what already waits there; a long one waits while another goes out; the
// rest goes now. False, and nothing done, when it would have to wait and its
// output's backlog is full.
bool SerialInterface::take(const Send& s) {
    if (s.output == forget_selection) {
        {
            give_way();
            CriticalSection::Guard guard(line_lock);
            line_status.reset();
            selected_output = -1;
        }
        handled_one();
        return true;
    }
    Backlog& waiting = backlog[s.output];
    if ((active_on && active.send.output == s.output) || !waiting.empty() || (s.header != nullptr && active_on)) {
        if (waiting.full()) return false;
        waiting.push_back(s);
        return true;
    }
    if (s.header != nullptr) {
        start_long(s);
        return true;
    }
    {
        give_way();
        CriticalSection::Guard guard(line_lock);
        write_now(s.output, s.word);
    }
    handled_one();
    return true;
}

void SerialInterface::start_long(const Send& s) {
    active = LongSend{};
    active.send = s;
    active.rate = sysex_rate();
    active.from_ns = monotonic_ns();
    active.from_byte = 0;
    active_on = true;
    if (cut_requested.load() != 0) {
        active_on = false;
        end_long(s, 0, "the port closed");
    }
}

// Completes a long send: done, or given up (why says why; counted, and said
// once for each absence of the port or each closing).
void SerialInterface::end_long(const Send& s, uint32_t sent, const char* why) {
    MIDIHDR* h = s.header;
    if (why != nullptr) {
        long_sends_lost.fetch_add(1);
        midi_count_output_full();
        if (!sysex_loss_said)
            report_warning(sink, "system exclusive of %u bytes to output %d of %s stopped after %u bytes: %s",
                           unsigned(h->buffer_length), s.output + 1, port_name, unsigned(sent), why);
        sysex_loss_said = true;
    }
    __atomic_fetch_or(&h->flags, MHDR_DONE, __ATOMIC_RELEASE);
    input_callback(nullptr, MOM_DONE, uintptr_t(first_output_node + s.output), uintptr_t(h), 0);
    handled_one();
}

// Sends the bytes of the active long send that are due: byte k leaves no
// earlier than (k - from_byte) / rate seconds after from_ns, so that the
// interface's MIDI line (slower than the serial line) is never outrun. A
// late wake-up sends one piece and counts the pace again from that write: the bytes a stall held back are not made up in a
// burst. Returns the nanoseconds until the next piece is due, or -1 when the
// send has ended.
int64_t SerialInterface::continue_long() {
    const uint32_t length = active.send.header->buffer_length;
    const uint8_t* data = reinterpret_cast<const uint8_t*>(active.send.header->data);
    const char* failed = nullptr;
    if (cut_requested.load() != 0) failed = "the port closed";
    int64_t now = monotonic_ns();
    {
        give_way();
        CriticalSection::Guard guard(line_lock);
        if (failed == nullptr && port_lost()) {
            report_if_lost();
            failed = "the port went away";
        }
        if (failed == nullptr) {
            uint64_t due = active.from_byte + uint64_t(now - active.from_ns) * active.rate / 1000000000u + 1;
            uint64_t most = uint64_t(active.sent) + piece_of(active.rate);
            if (due > most) {
                // Late: this piece goes now, and the next byte one byte
                // time after it.
                due = most;
                active.from_byte = uint32_t(most < length ? most : length);
                active.from_ns = now + int64_t(1000000000u / active.rate);
            }
            if (due > length) due = length;
            if (active.sent < due && selected_output != active.send.output) {
                selected_output = active.send.output;
                select_output(active.send.output);
            }
            while (active.sent < due) {
                if (!transmit(data[active.sent])) {
                    failed = port_lost() ? "the port went away" : "unable to write";
                    break;
                }
                ++active.sent;
            }
            // The system exclusive ends the running status.
            line_status.reset();
        }
    }
    if (failed != nullptr || active.sent >= length) {
        active_on = false;
        end_long(active.send, active.sent, failed);
        return -1;
    }
    uint32_t piece = piece_of(active.rate);
    if (piece > length - active.sent) piece = length - active.sent;
    int64_t next = active.from_ns +
                   int64_t((uint64_t(active.sent - active.from_byte) + piece - 1) * 1000000000u / active.rate);
    return next > now ? next - now : 0;
}

// With no long send going out: what waited behind one goes, up to the next
// long send, which starts (one at a time).
void SerialInterface::send_backlogs() {
    for (int k = 0; k < 4 && !active_on; ++k) {
        // Begin with the output after the last long send's, so that every
        // output gets its turn.
        int j = (active.send.output + 1 + k) & 3;
        Backlog& waiting = backlog[j];
        while (!waiting.empty()) {
            Send s = waiting.front();
            if (s.header != nullptr) {
                if (active_on) break;
                waiting.pop_front();
                start_long(s);
                if (active_on) break;
                continue;
            }
            waiting.pop_front();
            {
                give_way();
                CriticalSection::Guard guard(line_lock);
                write_now(s.output, s.word);
            }
            handled_one();
        }
    }
}

void SerialInterface::write_messages() {
    for (;;) {
        // A send that finds its backlog full stays queued, and those after
        // it: the senders' queue fills and its senders are told.
        bool held = false;
        for (Send* s = out_queue.front(); s != nullptr && !held; s = out_queue.front()) {
            if (!take(*s)) {
                held = true;
                break;
            }
            out_queue.pop();
        }
        int64_t wait_ns = -1;
        for (;;) {
            if (active_on) wait_ns = continue_long();
            if (active_on) break;
            wait_ns = -1;
            send_backlogs();
            if (!active_on) break;
        }
        if (writer_stop.load() != 0 && out_queue.empty() && !active_on) break;
        // A missing port is watched for while a node of it is open; when the
        // watch begins, and whenever something changes on the way to the
        // path or the reader lets go of the port, it is tried again.
        bool try_now = retry_wanted.exchange(false);
        bool want;
        {
            give_way();
            CriticalSection::Guard guard(line_lock);
            bool in_use = reader_running.load() != 0;
            for (int open : output_open) in_use = in_use || open != 0;
            want = port_open && port_lost() && in_use;
        }
        if (want && !watching) {
            port->watch_path(port_name);
            watching = true;
            try_now = true;
        } else if (!want && watching) {
            port->unwatch_path();
            watching = false;
        }
        if (want && try_now) {
            give_way();
            CriticalSection::Guard guard(line_lock);
            if (reopen_now()) continue;
        }
        if (!out_queue.empty() && !held) continue;
        int seen = port->wait_writer(wait_ns);
        if ((seen & serial_path_event) != 0) retry_wanted.store(true);
    }
    if (watching) port->unwatch_path();
    watching = false;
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
// of a message and while bytes keep coming; the read waits without a time-out
// and a stop wakes it. A failed read is reported once for each run of
// failures, then retried after a rest; on a port that never opened, or was
// lost, the reader lets go of the port and waits for its stop or for the port
// to be opened again.
bool SerialInterface::next_byte(uint8_t* byte, bool* failing) {
    for (;;) {
        if (stop_requested.load() != 0) return false;
        int got = port != nullptr ? port->read_byte(byte, -1) : -1;
        if (got == 1) {
            // Stamped when read, before it is decoded.
            byte_ns = monotonic_ns();
            byte_stamp = uint32_t(uint64_t(byte_ns / 1000000)) - reader_start_ms.load();
            *failing = false;
            return true;
        }
        // Woken: a stop, or the writer wants a lost port back.
        if (got == 0 && !port_lost()) continue;
        bool lost = report_if_lost();
        if (!lost && !*failing) report_warning(sink, "Error occurred reading byte from %s", port_name);
        *failing = true;
        bool dead = lost || port == nullptr || !port->is_open();
        if (!dead) {
            reader_event.wait(uint32_t(read_retry_ms));
            continue;
        }
        uint32_t generation = port_generation.load();
        reader_parked.store(true);
        retry_wanted.store(true);
        if (port != nullptr) port->wake_writer();
        while (stop_requested.load() == 0 && port_generation.load() == generation)
            reader_event.wait(wait_infinite);
        reader_parked.store(false);
        if (port_generation.load() != generation) {
            // A new line: what was half read on the old one is gone.
            decoder.reset();
            *failing = false;
        }
    }
}

void SerialInterface::deliver(uint32_t word) {
    // A message arrives with its last byte.
    midi_in_set_arrival_ns(byte_ns);
    input_callback(nullptr, MIM_DATA, uintptr_t(input_node), word, byte_stamp);
    midi_in_set_arrival_ns(0);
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
    midi_in_set_arrival_ns(si->byte_ns);
    si->input_callback(nullptr, MIM_LONGDATA, uintptr_t(si->input_node), uintptr_t(h), si->byte_stamp);
    midi_in_set_arrival_ns(0);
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
    case MidiBytesEvent::cut_message:
    case MidiBytesEvent::cut_sysex:
    case MidiBytesEvent::stray_end: count_loss(LossKind::malformed_input); break;
    case MidiBytesEvent::sysex_too_long: count_loss(LossKind::sysex_too_long); break;
    case MidiBytesEvent::sysex_no_room:
        if (si->prepared_bytes.load() != 0) count_loss(LossKind::sysex_no_room);
        break;
    case MidiBytesEvent::undefined_status: break;
    }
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
        report_warning(si->sink,
                       "A sysex message of %u bytes, longer than the limit of %u bytes (ZINDO_SYSEX_LIMIT), was "
                       "dropped on %s",
                       unsigned(si->decoder.sysex_length()), unsigned(si->decoder.sysex_limit()), port);
        break;
    case MidiBytesEvent::sysex_no_room:
        // No buffers at all: the parser takes no system exclusive. Buffers
        // all in use: an input error, as a device reports it.
        if (si->prepared_bytes.load() != 0)
            si->input_callback(nullptr, MIM_LONGERROR, uintptr_t(si->input_node), midi_sysex_no_room,
                               si->byte_stamp);
        break;
    case MidiBytesEvent::undefined_status: break;  // ignored, as the standard asks
    }
}

void SerialInterface::read_messages() {
    decoder.reset();
    decoder.set_sysex_limit(largest_buffer.load());
    bool failing = false;
    uint8_t b;
    while (next_byte(&b, &failing)) decoder.feed(b);
    // A message left unfinished is forgotten with the reader.
    decoder.reset();
}
