// The MIDIator line's way out, on real-time paths: the senders' side (write
// and write_long, under the big lock on whichever thread sends: a push into
// the queue and a wake, nothing more) and the writer thread, which selects
// outputs, writes short messages in order with the line's running status,
// paces system exclusive at the line's rate and completes long sends with
// MOM_DONE. The writer allocates nothing; it takes line_lock once a message
// or a piece of a long send, and gives way to the main thread waiting for it.
#include "devices/serial/midiator.h"

#include <initializer_list>

#include "devices/midi_backend.h"
#include "platform/losses.h"
#include "platform/thread.h"
#include "platform/timer.h"

void Midiator::set_rts(bool on) {
    if (port != nullptr && port->set_rts(on)) return;
    if (!report_if_lost()) warn("Failed to %s RTS on %s", on ? "set" : "clear", port_name);
}

void Midiator::set_dtr(bool on) {
    if (port != nullptr && port->set_dtr(on)) return;
    if (!report_if_lost()) warn("Failed to %s DTR on %s", on ? "set" : "clear", port_name);
}

// Three bits on RTS, each clocked in by a rising DTR edge: a 1, then bit 1 and
// bit 0 of j. The yields are the interface's only settling time. The bytes
// before must have left the line first: RTS decides where bytes go as they
// leave, so a change before the drain sends the tail to the new output.
void Midiator::select_output(int j) {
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

bool Midiator::transmit(uint8_t byte) {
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
    if (!report_if_lost() && !write_failing) warn("unable to write to %s", port_name);
    write_failing = true;
    return false;
}

void Midiator::write(int j, uint32_t word) {
    if (!writer_started.load()) return;  // no port was ever opened
    if (!out_queue.push(Send{nullptr, word, j & 3})) {
        midi_count_output_full();
        if (!queue_full_said)
            warn("the output queue of %s is full (%u sends): a message was dropped", port_name,
                 unsigned(write_queue_size));
        queue_full_said = true;
        return;
    }
    queue_full_said = false;
    queued.fetch_add(1);
    port->wake_writer();
}

int Midiator::write_long(int j, MIDIHDR* header) {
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

// The writer takes line_lock once a message; the main thread, waiting for it
// (opening, closing, a parser's start), goes first: up to 20 ms in steps of
// 20 us, as the scheduler lets the main thread have the big lock.
void Midiator::give_way() {
    for (int i = 0; i < 1000 && line_wanted.load() != 0; ++i) sleep_until_ns(monotonic_ns() + 20000);
}

// The writer wakes for a piece of about 4 ms of bytes at a time.
static uint32_t piece_of(uint32_t rate) { return rate / 250 > 0 ? rate / 250 : 1; }

void Midiator::writer_main(void* self) { static_cast<Midiator*>(self)->write_messages(); }

void Midiator::handled_one() {
    handled.fetch_add(1);
    writer_idle.set();
}

// The bytes of one short message, with the selection of its output when it
// changes; the caller holds line_lock.
void Midiator::write_now(int j, uint32_t word) {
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
        warn("status byte has hi bit clear -- not a valid MIDI message");
        return;
    }
    int len = midi_status_length(s);
    bool system = s >= 0xF0;
    bool whole = true;
    if (!line_status.continues(s)) {
        whole = transmit(s);
        // A status the line did not take is no status to continue.
        if (!whole) line_status.reset();
    }
    if (!(system && len < 2)) {
        if (d1 > 0x7F) {
            warn("data byte 1 has hi bit set");
            d1 &= 0x7F;
        }
        whole = transmit(d1) && whole;
        if (len != 2) {
            if (d2 > 0x7F) {
                warn("data byte 2 has hi bit set");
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
bool Midiator::take(const Send& s) {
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

void Midiator::start_long(const Send& s) {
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
void Midiator::end_long(const Send& s, uint32_t sent, const char* why) {
    MIDIHDR* h = s.header;
    if (why != nullptr) {
        long_sends_lost.fetch_add(1);
        midi_count_output_full();
        if (!sysex_loss_said)
            warn("system exclusive of %u bytes to output %d of %s stopped after %u bytes: %s",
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
int64_t Midiator::continue_long() {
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
void Midiator::send_backlogs() {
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

void Midiator::write_messages() {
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
