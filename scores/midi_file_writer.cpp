// The Standard MIDI File writer. Delta times are written as the shortest
// variable-length quantity; system exclusive as an F0 event whose length
// counts what follows the F0; meta events from the reader's decoded form back
// to their bytes. Everything runs on an ordinary thread: the bytes grow in a
// vector.
#include "scores/midi_file_writer.h"

#include <cstring>

// The add methods turn events into bytes at the end of their track's vector, and each goes through
// delta_to first, so that a delta time stands before every event. The last time and the running
// status carry over from call to call, so the order of calls is the order in the track.
// add_message picks the encoder for a Message, smf_encode feeds it whole lists, and smf_file_bytes
// closes the tracks and joins them behind one header.
void SmfTrackWriter::put_vlq(uint32_t v) {
    uint8_t groups[5];
    int n = 0;
    // The groups come out lowest first and are written highest first: 300 gives 0x2C and 2,
    // written as 82 2C. The body runs once even for 0, which still needs its one byte.
    do {
        groups[n++] = uint8_t(v & 0x7F);
        v >>= 7;
    } while (v != 0);
    while (n > 1) data_.push_back(uint8_t(groups[--n] | 0x80));
    // The lowest group goes last with its top bit clear, which is what ends the quantity for a
    // reader.
    data_.push_back(groups[0]);
}

void SmfTrackWriter::delta_to(uint32_t tick) {
    // Without this an earlier tick would wrap the unsigned subtraction into a huge gap.
    if (tick < last_) tick = last_;
    uint32_t delta = tick - last_;
    // A gap no delta time can hold: empty text events carry the time across.
    // They break running status, as every meta event does.
    while (delta > smf_max_delta) {
        // A gap of 0x10000000 becomes FF FF FF 7F, the empty text event FF 01 00, and then a delta
        // of 1 for the real event.
        put_vlq(smf_max_delta);
        data_.insert(data_.end(), {0xFF, 0x01, 0x00});
        delta -= smf_max_delta;
        status_ = 0;
    }
    put_vlq(delta);
    last_ = tick;
    // Counts the event the caller is adding; the bridging text events are left out.
    ++events_;
}

void SmfTrackWriter::add_short(uint32_t tick, uint8_t status, uint8_t data1, uint8_t data2) {
    // Comes before the status test, because bridging a long gap clears status_ and the status byte
    // must then be written again.
    delta_to(tick);
    if (!running_ || status != status_) data_.push_back(status);
    status_ = status;
    // The mask keeps a data byte from being read as a status byte.
    data_.push_back(uint8_t(data1 & 0x7F));
    if (status_length(status) == 3) data_.push_back(uint8_t(data2 & 0x7F));
}

void SmfTrackWriter::add_sysex(uint32_t tick, const uint8_t* bytes, uint32_t n) {
    delta_to(tick);
    status_ = 0;  // running status ends at a system exclusive
    data_.push_back(0xF0);
    // The length leaves out the F0 already written: F0 7E F7 goes out as F0 02 7E F7.
    uint32_t rest = n > 0 ? n - 1 : 0;
    put_vlq(rest);
    if (rest > 0) data_.insert(data_.end(), bytes + 1, bytes + n);
}

void SmfTrackWriter::add_meta(uint32_t tick, uint8_t type, const uint8_t* data, uint32_t n) {
    delta_to(tick);
    status_ = 0;
    data_.push_back(0xFF);
    data_.push_back(type);
    put_vlq(n);
    if (n > 0) data_.insert(data_.end(), data, data + n);
    // From here on smf_file_bytes adds no end of its own, and smf_encode refuses any further
    // event.
    if (type == 0x2F) ended_ = true;
}

void SmfTrackWriter::add_tempo(uint32_t tick, uint32_t us) {
    // High byte first: 500000 is 0x07A120, written as 07 A1 20.
    uint8_t b[3] = {uint8_t(us >> 16), uint8_t(us >> 8), uint8_t(us)};
    add_meta(tick, 0x51, b, 3);
}

void SmfTrackWriter::end(uint32_t tick) { add_meta(tick, 0x2F, nullptr, 0); }

// A meta event's bytes from the reader's decoded form.
static void meta_bytes(const MetaEvent& meta, std::vector<uint8_t>& b) {
    switch (meta.type) {
    case 0x00: b = {uint8_t(uint16_t(meta.sequence_number) >> 8), uint8_t(meta.sequence_number)}; break;
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x05:
    case 0x06:
    case 0x07:
        // Without a text the bytes stay empty, and the event is written with length 0.
        if (const TextString* t = meta.text.get(); t != nullptr && t->text != nullptr)
            b.assign(t->text, t->text + t->length);
        break;
    case 0x20: b = {uint8_t(meta.channel_prefix)}; break;
    case 0x51: b = {uint8_t(meta.tempo >> 16), uint8_t(meta.tempo >> 8), uint8_t(meta.tempo)}; break;
    case 0x54:
        // The rate sits in bits 5 and 6 above the hours: rate 3 and hour 1 give 0x61.
        b = {uint8_t((meta.smpte_rate & 3) << 5 | (meta.smpte_hours & 0x1F)), meta.smpte_minutes,
             meta.smpte_seconds, meta.smpte_frames, meta.smpte_subframes};
        break;
    case 0x58: {
        // The file holds the denominator as a power of two: 8 gives 3. A value between two powers
        // takes the higher one, so 6 also gives 3.
        uint8_t exponent = 0;
        while (exponent < 7 && (1 << exponent) < meta.time_sig_denominator) ++exponent;
        // The loop leaves 0 for a denominator of 0, which would read as a denominator of 1.
        if (meta.time_sig_denominator == 0) exponent = 8;
        b = {meta.time_sig_numerator, exponent, meta.clocks_per_click, meta.thirty_seconds_per_quarter};
        break;
    }
    case 0x59: {
        // Sharps count upwards and flats downwards: three flats give -3, written as FD.
        int key = meta.key_sharps != 0 ? meta.key_accidentals : -int(meta.key_accidentals);
        b = {uint8_t(int8_t(key)), uint8_t(meta.key_mode)};
        break;
    }
    case 0x7F:
        if (meta.sequencer_data.data != nullptr)
            b.assign(meta.sequencer_data.data, meta.sequencer_data.data + meta.sequencer_data.length);
        break;
    default: break;  // a type the reader keeps nothing of but its number
    }
}

// Every refusal comes before the first byte is written, so a refused message leaves the track as
// it was.
int SmfTrackWriter::add_message(uint32_t tick, const Message& m) {
    if (m.status >= 0x80 && m.status < 0xF0) {
        add_short(tick, m.status, m.data1, m.data2);
        return 0;
    }
    const ExtendedData* e = m.ext.get();
    if (m.status != extended_status || e == nullptr) return 1;
    if (e->ed_type == ed_sysex) {
        // add_sysex writes its own F0 and skips the first byte given, so that byte has to be an
        // F0.
        if (e->sysex.length < 1 || e->sysex.data[0] != 0xF0) return 1;
        add_sysex(tick, e->sysex.data, uint32_t(e->sysex.length));
        return 0;
    }
    if (e->ed_type != ed_meta) return 1;
    std::vector<uint8_t> b;
    meta_bytes(e->meta, b);
    add_meta(tick, e->meta.type, b.data(), uint32_t(b.size()));
    return 0;
}

static void put_be(std::vector<uint8_t>& b, uint32_t v, int n) {
    // Highest byte first: 6 in four bytes is 00 00 00 06.
    for (int i = n - 1; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}

int smf_file_bytes(int format, uint16_t division, SmfTrackWriter* tracks, int track_count,
                   std::vector<uint8_t>* out, const char** reason) {
    if (format < 0 || format > 2) {
        *reason = "the format is not 0, 1 or 2";
        return 1;
    }
    if (format == 0 && track_count != 1) {
        *reason = "a file of format 0 holds exactly one track";
        return 1;
    }
    if (track_count < 0 || track_count > 65535) {
        *reason = "a file holds at most 65535 tracks";
        return 1;
    }
    // The header chunk: 8 bytes of type and length, then three 16-bit fields.
    size_t total = 14;
    for (int i = 0; i < track_count; ++i) {
        // Ends the caller's own writer at the time of its last event, so the closing event has a
        // delta of 0. This stays done even when a later check fails.
        if (!tracks[i].ended()) tracks[i].end(tracks[i].last_tick());
        if (tracks[i].bytes().size() > 0xFFFFFFFFu) {
            *reason = "a track is longer than a chunk can hold";
            return 1;
        }
        total += 8 + tracks[i].bytes().size();
    }
    // Reached only after all the checks, so a failure leaves the caller's bytes untouched.
    out->clear();
    out->reserve(total);
    out->insert(out->end(), {'M', 'T', 'h', 'd'});
    put_be(*out, 6, 4);
    put_be(*out, uint32_t(format), 2);
    put_be(*out, uint32_t(track_count), 2);
    put_be(*out, division, 2);
    for (int i = 0; i < track_count; ++i) {
        const std::vector<uint8_t>& data = tracks[i].bytes();
        out->insert(out->end(), {'M', 'T', 'r', 'k'});
        put_be(*out, uint32_t(data.size()), 4);
        out->insert(out->end(), data.begin(), data.end());
    }
    return 0;
}

int smf_encode(int format, uint16_t division, const EventList* const* tracks, int track_count, bool running_status,
               std::vector<uint8_t>* out, const char** reason) {
    // A negative count makes no writers and skips the loop; smf_file_bytes then refuses it.
    std::vector<SmfTrackWriter> writers(size_t(track_count > 0 ? track_count : 0), SmfTrackWriter(running_status));
    for (int t = 0; t < track_count; ++t) {
        const EventList* list = tracks[t];
        // A null list adds nothing, and its track holds just the end event.
        for (int i = 0; list != nullptr && i < list->count; ++i) {
            // Tested before each event, so an end-of-track event is accepted as the last of its
            // list.
            if (writers[size_t(t)].ended()) {
                *reason = "an event follows the end of its track";
                return 1;
            }
            const Message& m = list->items[i];
            if (writers[size_t(t)].add_message(uint32_t(m.time < 0 ? 0 : m.time), m) != 0) {
                *reason = "an event has no place in a MIDI file";
                return 1;
            }
        }
    }
    return smf_file_bytes(format, division, writers.data(), track_count, out, reason);
}
