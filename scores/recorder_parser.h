// RecorderParser, registered as "RecorderParser": keeps every message that
// reaches the chosen input, from its start until Return, and then writes them
// to a Standard MIDI File in the current folder, take-YYYYMMDD-HHMMSS.mid.
// Real-time and system common messages have no event in a file and are only
// counted. The handlers, on the scheduler thread, only copy into a Take whose
// memory was reserved (and touched) before the run began; the file is made on
// the main thread once the parser is gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/parser.h"

// The messages of one recording, in arrival order, in one block reserved up
// front: each record is its arrival time, a head word (a short message packed,
// or the length of a system exclusive with the top bit set) and the system
// exclusive's bytes, padded to four. Adding never allocates and never waits.
class Take {
public:
    // Reserves and touches `bytes` of memory; capacity() is 0 when that fails.
    explicit Take(size_t bytes);
    ~Take();
    Take(const Take&) = delete;
    Take& operator=(const Take&) = delete;

    // Each returns false, counting the message as not kept, when it does not
    // fit in what is left.
    bool add_short(int64_t arrival_us, uint32_t word);
    bool add_sysex(int64_t arrival_us, const uint8_t* bytes, uint32_t n);

    // The whole take as a file of format 0: a tempo of 500000 us per quarter
    // note and 5000 ticks per quarter note, so one tick is 100 us; every
    // message at its arrival time from the first message's, rounded to the
    // nearest tick. Returns 0, or 1 with *reason.
    int encode(std::vector<uint8_t>* out, const char** reason) const;

    size_t capacity() const { return capacity_; }
    int messages() const { return messages_; }
    int not_kept() const { return not_kept_; }

    // Counted by the handlers: what a file has no place for.
    int real_time_left_out = 0;
    int common_left_out = 0;

private:
    uint8_t* block_;
    size_t capacity_;
    size_t used_ = 0;
    int messages_ = 0;
    int not_kept_ = 0;
};

constexpr uint16_t take_division = 5000;
constexpr uint32_t take_tempo_us = 500000;

// The memory a recording reserves; tests make it small.
extern size_t recorder_reserve_bytes;

class RecorderParser : public Parser {
public:
    explicit RecorderParser(Zindo* r);
    ~RecorderParser() override;
};
