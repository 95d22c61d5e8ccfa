// Meta events: decoding the meta events of a Standard MIDI File into the
// payload of an extended message, and the test for a meta event of a type.
#include "midi/meta_event.h"

#include <cstring>
#include <new>

#include "midi/message.h"

TextString::TextString(const char* characters, int n) {
    int used = 0;
    if (characters != nullptr) {
        while (used < n && characters[used] != '\0') ++used;
    }
    text = new (std::nothrow) char[size_t(used) + 1];
    if (text == nullptr) return;
    if (used > 0) std::memcpy(text, characters, size_t(used));
    text[used] = '\0';
    length = used;
}

TextString::~TextString() { delete[] text; }

// A file's meta event may be shorter than its type requires; the missing bytes
// read as 0 instead of whatever lies behind the event.
static uint8_t byte_at(const uint8_t* data, int n, int i) {
    return data != nullptr && i < n ? data[i] : 0;
}

static void decode(MetaEvent& meta, int type, const uint8_t* data, int n) {
    meta.type = uint8_t(type);
    if (n < 0) n = 0;
    uint8_t b0 = byte_at(data, n, 0);
    uint8_t b1 = byte_at(data, n, 1);
    switch (type) {
    case 0x00:
        meta.sequence_number = int16_t(uint16_t(b0 << 8 | b1));
        break;
    case 0x01: case 0x02: case 0x03: case 0x04: case 0x05: case 0x06: case 0x07:
        meta.text = SharedRef<TextString>(
            new (std::nothrow) TextString(reinterpret_cast<const char*>(data), n));
        break;
    case 0x20:
        meta.channel_prefix = b0;
        break;
    case 0x51:
        meta.tempo = b0 << 16 | b1 << 8 | byte_at(data, n, 2);
        break;
    case 0x54:
        meta.smpte_rate = (b0 & 0x60) >> 5;
        meta.smpte_hours = b0 & 0x1F;
        meta.smpte_minutes = b1;
        meta.smpte_seconds = byte_at(data, n, 2);
        meta.smpte_frames = byte_at(data, n, 3);
        meta.smpte_subframes = byte_at(data, n, 4);
        break;
    case 0x58:
        meta.time_sig_numerator = b0;
        // An 8-bit result: exponents of 8 and more leave nothing.
        meta.time_sig_denominator = b1 < 8 ? uint8_t(1 << b1) : 0;
        meta.clocks_per_click = byte_at(data, n, 2);
        meta.thirty_seconds_per_quarter = byte_at(data, n, 3);
        break;
    case 0x59: {
        int key = int8_t(b0);
        meta.key_sharps = key >= 0 ? 1 : 0;
        meta.key_accidentals = uint8_t(key >= 0 ? key : -key);
        meta.key_mode = b1;
        break;
    }
    case 0x7F:
        meta.sequencer_data.assign(data, n);
        break;
    default:
        break;
    }
}

SharedRef<ExtendedData> Message::meta_payload(int type, const uint8_t* data, int n) {
    ExtendedData* payload = new (std::nothrow) ExtendedData;
    if (payload != nullptr) {
        payload->ed_type = ed_meta;
        decode(payload->meta, type, data, n);
    }
    return SharedRef<ExtendedData>(payload);
}

void Message::set_meta(int type, const uint8_t* data, int n) {
    status = extended_status;
    ext = meta_payload(type, data, n);
}

bool Message::is_meta(int type) const {
    const ExtendedData* payload = ext.get();
    return status == extended_status && payload != nullptr && payload->ed_type == ed_meta &&
           payload->meta.type == type;
}
