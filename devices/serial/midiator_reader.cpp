// The MIDIator line's way in, on the reader thread: reads the port a byte at
// a time (a wait without time-out that a stop ends), stamps each byte as it
// is read and feeds the layer's byte decoder, whose sink delivers messages
// and fills the receive buffers the service handed over. It allocates
// nothing and takes no lock; a lost port is let go of (parked) until the
// line is opened again.
#include "devices/serial/midiator.h"

#include "platform/losses.h"
#include "platform/timer.h"

void Midiator::reader_main(void* self) {
    auto* si = static_cast<Midiator*>(self);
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
bool Midiator::next_byte(uint8_t* byte, bool* failing) {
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
        if (!lost && !*failing) warn("Error occurred reading byte from %s", port_name);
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

void Midiator::deliver(uint32_t word) {
    // A message arrives with its last byte.
    midi_in_set_arrival_ns(byte_ns);
    input_callback(nullptr, MIM_DATA, uintptr_t(input_node), word, byte_stamp);
    midi_in_set_arrival_ns(0);
}

void Midiator::on_message(void* self, uint32_t word) { static_cast<Midiator*>(self)->deliver(word); }

uint32_t Midiator::on_sysex_room(void* self, uint8_t** room) {
    auto* si = static_cast<Midiator*>(self);
    if (si->filling == nullptr && !si->free_buffers.try_pop(&si->filling)) return 0;
    *room = reinterpret_cast<uint8_t*>(si->filling->data);
    return si->filling->buffer_length;
}

void Midiator::on_sysex_piece(void* self, uint8_t*, uint32_t n, bool) {
    auto* si = static_cast<Midiator*>(self);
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
void Midiator::on_event(void* self, MidiBytesEvent code, uint8_t byte) {
    auto* si = static_cast<Midiator*>(self);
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
    case MidiBytesEvent::stray_data: si->warn("A data byte was received before any status on %s", port); break;
    case MidiBytesEvent::cut_message:
        si->warn("An incomplete message (status 0x%02X) cut short by a status byte was dropped on %s",
                 unsigned(byte), port);
        break;
    case MidiBytesEvent::cut_sysex:
        si->warn("An incomplete sysex message cut short by a status byte was dropped on %s", port);
        break;
    case MidiBytesEvent::stray_end: si->warn("An end of sysex was received without its start on %s", port); break;
    case MidiBytesEvent::sysex_too_long:
        si->warn(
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

void Midiator::read_messages() {
    decoder.reset();
    decoder.set_sysex_limit(largest_buffer.load());
    bool failing = false;
    uint8_t b;
    while (next_byte(&b, &failing)) decoder.feed(b);
    // A message left unfinished is forgotten with the reader.
    decoder.reset();
}
