// The MIDI byte-stream decoder: a small state machine fed one byte at a time.
// Its state is the running status, the message in progress (its status, the
// data bytes it has and the number still due) and, for system exclusive, the
// room the caller lent and how much of it is filled.
#include "devices/midi_bytes.h"

#include <cstring>

const char* midi_bytes_event_name(MidiBytesEvent code) {
    switch (code) {
    case MidiBytesEvent::cut_message: return "cut message";
    case MidiBytesEvent::cut_sysex: return "cut sysex";
    case MidiBytesEvent::stray_data: return "stray data";
    case MidiBytesEvent::stray_end: return "stray end";
    case MidiBytesEvent::sysex_too_long: return "sysex too long";
    case MidiBytesEvent::sysex_no_room: return "sysex no room";
    case MidiBytesEvent::undefined_status: return "undefined status";
    }
    return "?";
}

MidiByteDecoder::MidiByteDecoder(const MidiBytesSink& sink, uint32_t sysex_limit)
    : sink_(sink), sysex_limit_(sysex_limit) {}

void MidiByteDecoder::feed(const uint8_t* bytes, size_t n) {
    size_t i = 0;
    while (i < n) {
        // Inside a system exclusive with room lent and under the limit, a run
        // of data bytes is stored in one copy: what store() would do byte by
        // byte, without a call per byte.
        if (sysex_ && !dropping_ && room_ != nullptr && fill_ < room_size_ &&
            (sysex_limit_ == 0 || sysex_count_ < sysex_limit_)) {
            size_t k = n - i;
            if (k > room_size_ - fill_) k = room_size_ - fill_;
            if (sysex_limit_ != 0 && k > sysex_limit_ - sysex_count_) k = sysex_limit_ - sysex_count_;
            size_t run = 0;
            while (run < k && bytes[i + run] < 0x80) ++run;
            if (run > 0) {
                std::memcpy(room_ + fill_, bytes + i, run);
                fill_ += uint32_t(run);
                sysex_count_ += uint32_t(run);
                i += run;
                continue;
            }
        }
        feed(bytes[i++]);
    }
}

void MidiByteDecoder::feed_event(const uint8_t* bytes, size_t n) {
    // The fast path: one whole short message with its status, between
    // messages. It leaves the state as the bytes one by one would.
    uint8_t s = n > 0 ? bytes[0] : 0;
    if (n >= 1 && n <= 3 && !in_message() && s >= 0x80 && s != 0xF0 && s != 0xF7 && !midi_is_undefined(s) &&
        size_t(midi_status_length(s)) == n && (n < 2 || bytes[1] < 0x80) && (n < 3 || bytes[2] < 0x80)) {
        if (s < 0xF0)
            running_ = s;
        else if (s < 0xF8)
            running_ = 0;
        if (s < 0xF8) ignoring_ = false;
        uint32_t word = s;
        if (n > 1) word |= uint32_t(bytes[1]) << 8;
        if (n > 2) word |= uint32_t(bytes[2]) << 16;
        emit(word);
        return;
    }
    feed(bytes, n);
}

void MidiByteDecoder::feed(uint8_t b) {
    if (midi_is_real_time(b)) {
        // Anywhere, and nothing else changes.
        if (midi_is_undefined(b))
            note(MidiBytesEvent::undefined_status, b);
        else
            emit(b);
    } else if (b & 0x80) {
        status_byte(b);
    } else {
        data_byte(b);
    }
}

void MidiByteDecoder::reset() {
    forget_room();
    running_ = status_ = 0;
    have_ = need_ = 0;
    ignoring_ = sysex_ = dropping_ = too_long_ = false;
    sysex_count_ = 0;
}

void MidiByteDecoder::emit(uint32_t word) {
    if (sink_.message != nullptr) sink_.message(sink_.context, word);
}

void MidiByteDecoder::note(MidiBytesEvent code, uint8_t b) {
    if (sink_.event != nullptr) sink_.event(sink_.context, code, b);
}

void MidiByteDecoder::forget_room() {
    room_ = nullptr;
    room_size_ = 0;
    fill_ = 0;
}

void MidiByteDecoder::status_byte(uint8_t b) {
    if (sysex_) {
        if (b == 0xF7) {
            end_sysex();
            return;
        }
        // Only real time may come inside a system exclusive: anything else
        // cuts it, and a message with a piece missing is no message.
        sysex_ = false;
        if (too_long_)
            note(MidiBytesEvent::sysex_too_long, b);
        else if (!dropping_)
            note(MidiBytesEvent::cut_sysex, b);
        dropping_ = too_long_ = false;
        forget_room();
    } else if (need_ > 0) {
        note(MidiBytesEvent::cut_message, status_);
        need_ = 0;
    }
    ignoring_ = false;
    if (b < 0xF0) {
        running_ = b;
        status_ = b;
        have_ = 0;
        need_ = uint8_t(midi_status_length(b) - 1);
        return;
    }
    // System common: running status ends here.
    running_ = 0;
    switch (b) {
    case 0xF0:
        sysex_ = true;
        dropping_ = too_long_ = false;
        sysex_count_ = 0;
        forget_room();
        store(b);
        return;
    case 0xF7: note(MidiBytesEvent::stray_end, b); return;
    case 0xF4:
    case 0xF5:
        // The standard asks receivers to ignore these and their data.
        note(MidiBytesEvent::undefined_status, b);
        ignoring_ = true;
        return;
    default: break;
    }
    if (midi_status_length(b) == 1) {
        emit(b);  // tune request
        return;
    }
    status_ = b;
    have_ = 0;
    need_ = uint8_t(midi_status_length(b) - 1);
}

void MidiByteDecoder::data_byte(uint8_t b) {
    if (sysex_) {
        store(b);
        return;
    }
    if (need_ == 0) {
        if (running_ == 0) {
            if (!ignoring_) note(MidiBytesEvent::stray_data, b);
            ignoring_ = true;
            return;
        }
        status_ = running_;
        have_ = 0;
        need_ = uint8_t(midi_status_length(running_) - 1);
    }
    data_[have_++] = b;
    if (--need_ > 0) return;
    uint32_t word = uint32_t(status_) | uint32_t(data_[0]) << 8;
    if (have_ > 1) word |= uint32_t(data_[1]) << 16;
    emit(word);
}

void MidiByteDecoder::drop_sysex(MidiBytesEvent code, uint8_t b) {
    dropping_ = true;
    forget_room();
    note(code, b);
}

void MidiByteDecoder::store(uint8_t b) {
    if (dropping_) {
        // A message over the limit is counted to its end, for its Warning.
        if (too_long_ && sysex_count_ != UINT32_MAX) ++sysex_count_;
        return;
    }
    if (sysex_limit_ != 0 && sysex_count_ >= sysex_limit_) {
        // Said once its length is known, at its end.
        dropping_ = too_long_ = true;
        forget_room();
        ++sysex_count_;
        return;
    }
    if (fill_ == room_size_) {
        // The room is full (or none was lent yet): hand it out only now, so
        // that the piece that ends the message is marked last.
        if (fill_ > 0 && sink_.sysex_piece != nullptr) sink_.sysex_piece(sink_.context, room_, fill_, false);
        forget_room();
        uint8_t* room = nullptr;
        uint32_t size = sink_.sysex_room != nullptr ? sink_.sysex_room(sink_.context, &room) : 0;
        if (size == 0 || room == nullptr) {
            drop_sysex(MidiBytesEvent::sysex_no_room, b);
            return;
        }
        room_ = room;
        room_size_ = size;
    }
    room_[fill_++] = b;
    ++sysex_count_;
}

void MidiByteDecoder::end_sysex() {
    store(0xF7);
    if (!dropping_ && sink_.sysex_piece != nullptr) sink_.sysex_piece(sink_.context, room_, fill_, true);
    forget_room();
    sysex_ = false;
    if (too_long_) note(MidiBytesEvent::sysex_too_long, 0xF7);
    dropping_ = too_long_ = false;
}

void MidiByteDecoder::flush_sysex() {
    if (!sysex_ || dropping_ || fill_ == 0) return;
    if (sink_.sysex_piece != nullptr) sink_.sysex_piece(sink_.context, room_, fill_, false);
    forget_room();
}
