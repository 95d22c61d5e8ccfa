// What sounds on one output: the notes that are on and the channels whose
// sustain pedal is down, followed from the messages actually sent to it (a
// note-on with a velocity above 0 starts a note; a note-off, or a note-on
// with velocity 0, ends it; controllers 120 and 123 to 127 end a channel's
// notes, a system reset all of them). The output path keeps one per output
// node, written under the big lock by whichever thread sends (the scheduler
// above all): plain fixed storage, no allocation and no lock of its own.
//
// A release of a note that does not sound is not sent at all, so a parser's
// own releases, its pending ones and the releases at the end never release
// one note twice, nor one that never started.
#pragma once

#include <cstdint>
#include <cstring>

struct SoundingNotes {
    // How many times each key of each channel was started and not yet
    // released (a key started twice, as a repeating parser does, takes two
    // releases).
    uint8_t keys[16][128] = {};
    uint16_t pedal = 0;  // bit n: channel n's sustain pedal is down
    int notes = 0;  // the sum of keys

    int sounding(int channel, int key) const { return keys[channel][key]; }
    bool anything() const { return notes > 0 || pedal != 0; }

    // Whether a short message (a packed word) is a release of a note that
    // does not sound: such a message is dropped, not sent.
    bool needless_release(uint32_t word) const {
        uint8_t status = uint8_t(word);
        uint8_t kind = status & 0xF0;
        bool release = kind == 0x80 || (kind == 0x90 && uint8_t(word >> 16) == 0);
        return release && keys[status & 0x0F][(word >> 8) & 0x7F] == 0;
    }

    // Follows a short message that was sent.
    void sent(uint32_t word) {
        uint8_t status = uint8_t(word);
        uint8_t kind = status & 0xF0;
        int channel = status & 0x0F;
        int d1 = (word >> 8) & 0x7F;
        int d2 = (word >> 16) & 0x7F;
        if (kind == 0x90 && d2 > 0) {
            uint8_t& count = keys[channel][d1];
            if (count < 255) {
                ++count;
                ++notes;
            }
        } else if (kind == 0x90 || kind == 0x80) {
            uint8_t& count = keys[channel][d1];
            if (count > 0) {
                --count;
                --notes;
            }
        } else if (kind == 0xB0) {
            if (d1 == 64) {
                if (d2 >= 64)
                    pedal = uint16_t(pedal | (1u << channel));
                else
                    pedal = uint16_t(pedal & ~(1u << channel));
            } else if (d1 == 120 || d1 >= 123) {
                end_channel(channel);
            }
        } else if (status == 0xFF) {
            clear();
        }
    }

    void end_channel(int channel) {
        for (int key = 0; key < 128; ++key) notes -= keys[channel][key];
        std::memset(keys[channel], 0, sizeof keys[channel]);
    }
    void clear() {
        std::memset(keys, 0, sizeof keys);
        pedal = 0;
        notes = 0;
    }
};
