// The decoded meta event of a Standard MIDI File, carried by an extended
// message (status 0xF4, ed_type 15), and the shared text of text events.
#pragma once

#include <cstdint>

#include "midi/byte_buffer.h"
#include "base/shared_ref.h"

struct TextString {
    char* text = nullptr;   // NUL-terminated
    int length = 0;         // characters, the NUL not counted

    // Copies the characters up to the first NUL (or all n when there is none).
    TextString(const char* characters, int n);
    ~TextString();
    TextString(const TextString&) = delete;
    TextString& operator=(const TextString&) = delete;
};

struct MetaEvent {
    uint8_t type = 0;
    int32_t sequence_number = 0;        // 0x00
    int32_t channel_prefix = 0;         // 0x20
    int32_t tempo = 0;                  // 0x51, microseconds per quarter note
    int32_t smpte_rate = 0;             // 0x54
    uint8_t smpte_hours = 0;
    uint8_t smpte_minutes = 0;
    uint8_t smpte_seconds = 0;
    uint8_t smpte_frames = 0;
    uint8_t smpte_subframes = 0;
    uint8_t time_sig_numerator = 0;     // 0x58
    uint8_t time_sig_denominator = 0;
    uint8_t clocks_per_click = 0;
    uint8_t thirty_seconds_per_quarter = 0;
    int32_t key_sharps = 0;             // 0x59
    uint8_t key_accidentals = 0;
    int32_t key_mode = 0;
    ByteBuffer sequencer_data;          // 0x7F
    SharedRef<TextString> text;         // 0x01 to 0x07
};
