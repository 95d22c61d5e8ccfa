// MIDI as bytes: the one table of message lengths for the whole program, and
// the one decoder that turns a stream of MIDI bytes (a serial line, the raw
// bytes of a backend's events) into short messages and pieces of system
// exclusive. It lives here, at the bottom, so that the device layer's backends
// and the serial driver above them share it.
//
// The decoder follows the MIDI 1.0 rules for receivers:
// - running status: data bytes after a complete channel message reuse its
//   status; a system common status (F0 to F7) cancels it;
// - a real-time byte (F8 to FF) may come anywhere, between messages or inside
//   one, system exclusive included: it is delivered at once and changes
//   neither the running status nor the message in progress;
// - any other status byte where a data byte was due cuts the message begun:
//   that message is dropped (one event), and the new status starts its own;
// - undefined status bytes (F4, F5, F9, FD) are ignored, and so are the data
//   bytes that follow F4 or F5;
// - system exclusive is handed out in pieces, in storage the caller lends,
//   never allocated here; one longer than the caller's limit is dropped
//   whole, and said once at its end, when its length is known.
// It never blocks, allocates or prints: what went wrong comes out as an event
// code, and the caller words it (or counts it, on a thread that must not print).
#pragma once

#include <cstddef>
#include <cstdint>

// ---- message lengths ----

// Bytes of a message in its MIDI form by its status byte, the status byte
// included: the seven channel kinds (0x8n to 0xEn) first, then the system
// statuses F0 to FF. System exclusive (F0) counts its status byte alone: its
// data run to the end of exclusive (F7). The undefined F4, F5, F9 and FD carry
// no data. Inside the system 0xF4 also marks an extended message (see
// midi/message.h), which has no MIDI form of its own.
constexpr uint8_t midi_length_table[7 + 16] = {
    3, 3, 3, 3, 2, 2, 3,  // 8n 9n An Bn Cn Dn En
    1, 2, 3, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // F0 .. FF
};

// The length of the message a status byte begins; 0 for a data byte.
constexpr int midi_status_length(uint8_t status) {
    return status < 0x80   ? 0
           : status < 0xF0 ? midi_length_table[(status >> 4) & 7]
                           : midi_length_table[7 + (status & 0x0F)];
}

constexpr bool midi_is_real_time(uint8_t byte) { return byte >= 0xF8; }

constexpr bool midi_is_undefined(uint8_t byte) {
    return byte == 0xF4 || byte == 0xF5 || byte == 0xF9 || byte == 0xFD;
}

// ---- the decoder ----

// What the decoder dropped or ignored, with the byte it names.
enum class MidiBytesEvent : uint8_t {
    cut_message,  // a status byte came where a data byte was due: the
    // message begun is dropped (byte: its status)
    cut_sysex,  // the same inside a system exclusive: the whole system
    // exclusive is dropped (byte: the status that cut it)
    stray_data,  // data with no status to go with it, dropped; one event
    // for a run of such bytes (byte: the first of them)
    stray_end,  // an end of exclusive (F7) with no system exclusive open
    sysex_too_long,  // a system exclusive longer than the limit, dropped
    // whole; told at its end (byte: F7, or the status that cut it), when
    // sysex_length() gives its length
    sysex_no_room,  // no room lent for the next bytes of a system
    // exclusive: the rest of it is dropped
    undefined_status,  // F4, F5, F9 or FD, ignored
};

// A short name of the event, for tests and logs ("cut message", ...).
const char* midi_bytes_event_name(MidiBytesEvent code);

// Where the decoder's results go. Each function is called on the thread that
// feeds the decoder, and must not feed it again. Null functions are skipped
// (a null sysex_room lends no room).
struct MidiBytesSink {
    void* context = nullptr;
    // A complete short message, packed: status in bits 0..7, the first data
    // byte in 8..15, the second in 16..23. Real-time bytes come alone.
    void (*message)(void* context, uint32_t word) = nullptr;
    // Lends room for the next bytes of a system exclusive: stores its address
    // in *room and returns its size (0: no room). Asked for when a message
    // begins and again each time the room lent is full.
    uint32_t (*sysex_room)(void* context, uint8_t** room) = nullptr;
    // A piece of system exclusive: the first n bytes of the room last lent,
    // which is the caller's again. The first piece of a message begins with
    // F0; last is true for the piece that ends with F7.
    void (*sysex_piece)(void* context, uint8_t* room, uint32_t n, bool last) = nullptr;
    // Something dropped or ignored. After cut_sysex, sysex_too_long and
    // sysex_no_room the decoder holds no room any more (the room last lent is
    // the caller's again, its bytes unused), and no further piece of that
    // message comes: pieces of it already handed out belong to a dropped
    // message.
    void (*event)(void* context, MidiBytesEvent code, uint8_t byte) = nullptr;
};

// A sink of these functions: the one way a decoder's user builds its sink.
inline MidiBytesSink midi_bytes_sink(void* context, void (*message)(void*, uint32_t),
                                     uint32_t (*sysex_room)(void*, uint8_t**),
                                     void (*sysex_piece)(void*, uint8_t*, uint32_t, bool),
                                     void (*event)(void*, MidiBytesEvent, uint8_t)) {
    return MidiBytesSink{context, message, sysex_room, sysex_piece, event};
}

class MidiByteDecoder {
public:
    // sysex_limit: the most bytes a system exclusive may have, F0 and F7
    // included; 0 for no limit.
    explicit MidiByteDecoder(const MidiBytesSink& sink, uint32_t sysex_limit = 0);

    void feed(uint8_t byte);
    void feed(const uint8_t* bytes, size_t n);
    // The bytes of one event of a backend (a JACK event, a piece of ALSA's):
    // the same as feed(bytes, n), with a fast path for an event that is one
    // whole short message, which gives the same result.
    void feed_event(const uint8_t* bytes, size_t n);
    // Hands out the bytes of the open system exclusive gathered so far as a
    // piece (not the last), without waiting for its room to fill: for a
    // caller that passes pieces on as its input's chunks end.
    void flush_sysex();
    // Forgets the running status and any message in progress, without
    // events; the room lent, if any, is the caller's again.
    void reset();
    void set_sysex_limit(uint32_t limit) { sysex_limit_ = limit; }

    uint8_t running_status() const { return running_; }
    bool in_sysex() const { return sysex_; }
    // A message is begun and not yet complete (system exclusive included).
    bool in_message() const { return sysex_ || need_ > 0; }
    // Bytes of the system exclusive open or last ended, F0 and F7 included
    // (also of one dropped for its length: at its sysex_too_long, its length).
    uint32_t sysex_length() const { return sysex_count_; }
    uint32_t sysex_limit() const { return sysex_limit_; }

private:
    void status_byte(uint8_t b);
    void data_byte(uint8_t b);
    void begin_message(uint8_t status, uint8_t first);
    void store(uint8_t b);
    void drop_sysex(MidiBytesEvent code, uint8_t b);
    void end_sysex();
    void emit(uint32_t word);
    void note(MidiBytesEvent code, uint8_t b);
    void forget_room();

    MidiBytesSink sink_;
    uint32_t sysex_limit_;
    uint8_t running_ = 0;  // running status, 0 for none
    uint8_t status_ = 0;  // status of the message in progress
    uint8_t data_[2] = {0, 0};
    uint8_t have_ = 0;  // data bytes of it received
    uint8_t need_ = 0;  // data bytes of it still due
    bool ignoring_ = false;  // data bytes are dropped silently until a status
    bool sysex_ = false;  // a system exclusive is open
    bool dropping_ = false;  // ... and has been dropped: its rest is skipped
    bool too_long_ = false;  // ... for its length: its rest is counted
    uint32_t sysex_count_ = 0;
    uint8_t* room_ = nullptr;
    uint32_t room_size_ = 0;
    uint32_t fill_ = 0;
};
