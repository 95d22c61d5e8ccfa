// Message building and inspection, and the byte buffers of extended messages.
#include "midi/message.h"

#include <cstdlib>
#include <cstring>

#include "devices/midi_bytes.h"

int ByteBuffer::assign(const uint8_t* source, int n) {
    // The old bytes go only after the copy: the source may lie inside them.
    uint8_t* bytes = n > 0 && source != nullptr ? static_cast<uint8_t*>(std::malloc(size_t(n))) : nullptr;
    if (bytes != nullptr) std::memcpy(bytes, source, size_t(n));
    clear();
    if (bytes == nullptr) return 0;
    data = bytes;
    length = n;
    return n;
}

void ByteBuffer::clear() {
    if (home != nullptr)
        receive_bytes_back(home, data);
    else
        std::free(data);
    data = nullptr;
    length = 0;
    home = nullptr;
}

ExtendedData::~ExtendedData() {
    meta.text.release();
    meta.sequencer_data.clear();
    sysex.clear();
}

// A byte without bit 7 is read by its kind bits as though it had it: the file
// reader's "no status yet", 0, counts as a three-byte message.
int status_length(uint8_t status) { return midi_status_length(uint8_t(status | 0x80)); }

void Message::set_short(int kind, int channel, int d1, int d2, int n) {
    status = uint8_t(0x80 | (kind & 7) << 4 | channel);
    data1 = uint8_t(d1);
    data2 = uint8_t(d2);
    node = uint8_t(n);
}

void Message::set_sysex(const uint8_t* bytes, int n) {
    status = extended_status;
    ExtendedData* payload = new (std::nothrow) ExtendedData;
    if (payload != nullptr) {
        payload->ed_type = ed_sysex;
        payload->sysex.assign(bytes, n);
    }
    ext.release();
    ext = SharedRef<ExtendedData>(payload);
}

int Message::length() const {
    if (status == 0xF0) {
        ExtendedData* payload = ext.get();
        return payload != nullptr && payload->ed_type == ed_sysex ? payload->sysex.length : 0;
    }
    // Inside the system 0xF4 marks an extended message, which is never sent
    // as a byte.
    if (status == extended_status) return 0;
    return status_length(status);
}

bool Message::is_ended_by(const Message& other) const {
    int k = kind_of(other.status);
    bool note_end = k == int(MessageKind::note_off) ||
                    (k == int(MessageKind::note_on) && other.data2 == 0);
    return note_end && other.node == node && (other.status & 0x0F) == (status & 0x0F) &&
           other.data1 == data1;
}
