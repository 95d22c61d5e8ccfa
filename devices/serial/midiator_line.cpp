// The MIDIator line's lifecycle, on the main thread: opening, closing and
// opening again the port, starting and ending the reader and the writer, the
// closing's limits (one for every line at an end: SerialLinesEnd), and the
// receive buffers as the service hands them over. Senders (under the big
// lock, on whichever thread sends) only queue (midiator_writer.cpp); the
// writer thread does the writing, line changes and drains, under line_lock,
// which opening and closing take too. The reader thread (midiator_reader.cpp)
// owns the decoding of input and shares with the rest only stop_requested,
// reader_running, its parking on a lost port and the ring of receive buffers
// the service hands it. The port is opened at first use and closed once
// neither the reader nor any output needs it; a port that could not be
// opened or was lost (hung up, unplugged) is opened afresh when the next
// parser that uses it starts, or as soon as its path comes back while a node
// of it is open.
#include "devices/serial/midiator.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

#include "platform/losses.h"
#include "devices/midi_backend.h"
#include "platform/timer.h"

static Midiator::PortFactory default_factory = nullptr;

// The live interfaces, and the limit of the end under way (0: none), for
// SerialLinesEnd; the list changes on construction and destruction.
static std::mutex lines_lock;
static Midiator* first_line = nullptr;
static int end_depth = 0;
static std::atomic<int64_t> end_limit_ns{0};

void Midiator::warn(const char* format, ...) {
    if (words.warn == nullptr) return;
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    words.warn(words.context, text);
}

void set_serial_port_factory(Midiator::PortFactory factory) { default_factory = factory; }

static SerialPort* make_port(Midiator::PortFactory factory) {
    if (factory == nullptr) factory = default_factory;
    SerialPort* p = factory != nullptr ? factory() : nullptr;
    return p != nullptr ? p : new (std::nothrow) SerialPort;
}

Midiator::Midiator(const char* name, MidiCallback callback, MidiatorWords line_words, PortFactory port_factory)
    : input_callback(callback), port(make_port(port_factory)), words(line_words),
      decoder(midi_bytes_sink(this, on_message, on_sysex_room, on_sysex_piece, on_event)) {
    std::snprintf(port_name, sizeof port_name, "%s", name);
    if (const char* pace = std::getenv("ZINDO_SYSEX_PACE"); pace != nullptr && pace[0] != '\0') {
        char* end = nullptr;
        errno = 0;
        unsigned long n = std::strtoul(pace, &end, 10);
        if (*end != '\0' || n == 0 || n > 1000000 || errno != 0 || pace[0] == '-')
            warn("ZINDO_SYSEX_PACE=%s is not a number of bytes a second from 1 to 1000000; ignored", pace);
        else
            sysex_pace = uint32_t(n);
    }
    std::lock_guard<std::mutex> guard(lines_lock);
    next_line = first_line;
    first_line = this;
}

Midiator::~Midiator() {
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
        for (Midiator** at = &first_line; *at != nullptr; at = &(*at)->next_line)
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
void Midiator::open_port_if_needed() {
    if (port_open) return;
    port_open = 1;
    if (!writer_started.load() && port != nullptr) {
        writer_stop.store(0);
        if (writer_thread.start(writer_main, this, ThreadPriority::time_critical))
            writer_started.store(true);
        else
            warn("Unable to start the writer thread on %s", port_name);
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
        if (!port->set_timeouts()) warn("Error setting %s timeouts", port_name);
        return;
    }
    if (!open_failure_said) {
        if (too_long)
            // Cutting it would open some other file and write MIDI into it.
            warn("ZINDO_%s is longer than a path may be (%d characters): %s not opened", port_name,
                 int(serial_path_size - 1), port_name);
        else
            warn(failed, port_name);
    }
    open_failure_said = true;
    if (port != nullptr) port->close();
    reopen_pending.store(true);
    lost_reported.store(true);  // the Warning above said it
    if (port != nullptr) port->wake_writer();  // to watch for the path
}

void Midiator::close_port() {
    LineTurn guard(*this);
    if (port != nullptr && !port->close()) warn("Unable to close %s", port_name);
    port_open = 0;
    undrained = false;
    reopen_pending.store(false);
    lost_reported.store(false);
    if (port != nullptr) port->wake_writer();  // to stop watching
}

bool Midiator::port_lost() { return reopen_pending.load() || (port != nullptr && port_open && port->lost()); }

void Midiator::try_close_port() {
    if (reader_running.load() != 0) return;
    reader_thread.join(0);  // a reader that has ended leaves no thread behind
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
bool Midiator::reopen_now() {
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
void Midiator::reopen_if_lost() {
    LineTurn guard(*this);
    if (port_open && port_lost()) reopen_now();
}

// Waits, looking every 100 ms, until the reader has ended; then joins it.
void Midiator::wait_for_reader() {
    while (reader_running.load() != 0 && reader_thread.running()) reader_thread.join(100);
    reader_thread.join(wait_infinite);
}

void Midiator::open_input(int) {
    if (reader_running.load() != 0) {
        if (stop_requested.load() == 0) return;  // already listening
        // A reader that was asked to stop is on its way out: wait for it and
        // start afresh, else this input would go deaf.
        wait_for_reader();
    }
    reader_thread.join(wait_infinite);  // the handle of a reader that has ended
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
        warn("Unable to start the reader thread on %s", port_name);
    }
}

void Midiator::close_input(int) {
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

int Midiator::prepare_buffer(MIDIHDR* h) {
    if (h == nullptr || h->data == nullptr || h->buffer_length == 0) return 1;
    if (!(h->flags & MHDR_PREPARED)) prepared_bytes.fetch_add(h->buffer_length);
    if (h->buffer_length > largest_buffer.load()) largest_buffer.store(h->buffer_length);
    h->flags |= MHDR_PREPARED;
    return 0;
}

int Midiator::add_buffer(MIDIHDR* h) {
    if (h == nullptr || !(h->flags & MHDR_PREPARED) || (h->flags & MHDR_INQUEUE)) return 1;
    h->flags = (h->flags & ~MHDR_DONE) | MHDR_INQUEUE;
    h->bytes_recorded = 0;
    if (free_buffers.push(h)) return 0;
    h->flags &= ~MHDR_INQUEUE;
    return 1;
}

int Midiator::unprepare_buffer(MIDIHDR* h) {
    if (h == nullptr) return 1;
    if ((h->flags & MHDR_PREPARED) && prepared_bytes.fetch_sub(h->buffer_length) == h->buffer_length)
        largest_buffer.store(0);
    h->flags &= ~(MHDR_PREPARED | MHDR_INQUEUE);
    return 0;
}

int Midiator::open_output(int j) {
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

void Midiator::close_output(int j) {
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
bool Midiator::report_if_lost() {
    if (!port_lost()) return false;
    if (!lost_reported.exchange(true))
        warn("%s hung up or went away; it is opened again when it comes back or at the next parser start",
             port_name);
    return true;
}

void Midiator::flush() {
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
void Midiator::finish_output() {
    if (!writer_started.load()) return;
    begin_closing();
    cut_requested.store(1);
    flush();
    cut_requested.store(0);
}

// The closing is over (the port closed, or stays open for another user): its
// time no longer runs, and what it dropped is said.
void Midiator::end_closing() {
    end_began = false;
    give_up_ns.store(0);
    if (port != nullptr) port->give_up_at(0);
    uint32_t dropped = closing_drops.exchange(0);
    if (dropped == 0) return;
    dropped_at_closing.fetch_add(dropped);
    count_loss(LossKind::output_not_taken, dropped);
    warn("%s took nothing more for %d ms while it closed: %u message%s to it dropped", port_name, close_wait_ms,
         unsigned(dropped), dropped == 1 ? "" : "s");
}

// The closing's time starts, unless it has already.
void Midiator::begin_closing(int64_t limit) {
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
    if (end_depth++ == 0) end_limit_ns.store(monotonic_ns() + int64_t(Midiator::close_wait_ms) * 1000000);
    int64_t limit = end_limit_ns.load();
    // A line with its reader still listening stays open: its closing comes
    // later, by itself.
    for (Midiator* si = first_line; si != nullptr; si = si->next_line) {
        if (!si->port_open.load() || si->reader_running.load() != 0 || si->give_up_ns.load() != 0) continue;
        si->end_began = true;
        si->begin_closing(limit);
    }
}

SerialLinesEnd::~SerialLinesEnd() {
    std::lock_guard<std::mutex> guard(lines_lock);
    // A line the end gave its limit to and that did not close after all goes
    // on without one.
    for (Midiator* si = first_line; si != nullptr; si = si->next_line)
        if (si->end_began) si->end_closing();
    if (--end_depth == 0) end_limit_ns.store(0);
}

// True once the closing under way has waited as long as it may.
bool Midiator::closing_overdue() {
    int64_t limit = give_up_ns.load();
    return limit != 0 && monotonic_ns() >= limit;
}

void Midiator::stop_writer() {
    if (!writer_started.load()) return;
    writer_stop.store(1);
    port->wake_writer();
    writer_thread.join(wait_infinite);
    writer_started.store(false);
}

uint32_t Midiator::sysex_rate() {
    CriticalSection::Guard guard(line_lock);
    int bits = port != nullptr && !port->has_modem_lines() ? port->baud() : 0;
    uint32_t rate = bits > 0 ? uint32_t(bits) / 10 : midi_bytes_per_second;
    if (sysex_pace != 0 && sysex_pace < rate) rate = sysex_pace;
    return rate;
}

// --- The writer thread -------------------------------------------------------
