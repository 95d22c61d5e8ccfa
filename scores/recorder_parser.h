// RecorderParser, registered as "RecorderParser": keeps every message that
// reaches the chosen input, from its start until Return, and then writes them
// to a Standard MIDI File in the current folder, take-YYYYMMDD-HHMMSS.mid.
// Real-time and system common messages have no event in a file and are only
// counted. The handlers, on the scheduler thread, only copy into a Take whose
// memory was reserved (and touched) before the run began; a journal's thread
// writes what they copy to the disk as it comes (scores/take_journal.h), and
// the file is made on the main thread once the parser is gone. A take ends
// with every note still held released and every sustain pedal let up.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/parser.h"

// The messages of one recording, in arrival order, in one block reserved up
// front: each record is its arrival time, a head word (a short message packed,
// or the length of a system exclusive with the top bit set) and the system
// exclusive's bytes, padded to four. Adding never allocates and never waits.
//
// The block is also the hand-off to the take's journal: one writer (the
// scheduler thread, under the big lock) appends records and then publishes
// the new end with a release store; one reader (the journal's thread) reads
// published() with an acquire load and may read every byte before it, which
// never changes again. It never wraps, so it is never full before the take is.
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
    // The take's end: every note still held is released there (a note-off
    // of velocity 64) and every sustain pedal down let up (controller 64 at
    // 0), each counted in *end when given. At end_us, or at the last
    // message when that is later (or end_us is 0).
    struct End {
        int held_notes = 0;
        int pedals = 0;
    };
    int encode(std::vector<uint8_t>* out, const char** reason, End* end = nullptr) const;
    int64_t end_us = 0;

    // Reader side of the hand-off (any thread): the records up to published().
    const uint8_t* data() const { return block_; }
    size_t published() const { return published_.load(std::memory_order_acquire); }
    // Walks the records in [from, to): calls f(arrival_us, head, sysex bytes)
    // for each and returns how many there were.
    template <typename F>
    static int walk(const uint8_t* block, size_t from, size_t to, F f);
    static constexpr uint32_t sysex_flag = 0x80000000u;
    static constexpr size_t head_bytes = sizeof(int64_t) + sizeof(uint32_t);
    static size_t padded(uint32_t n) { return (size_t(n) + 3) & ~size_t(3); }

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
    std::atomic<size_t> published_{0};
    int messages_ = 0;
    int not_kept_ = 0;
};

template <typename F>
int Take::walk(const uint8_t* block, size_t from, size_t to, F f) {
    int n = 0;
    for (size_t at = from; at + head_bytes <= to; ++n) {
        int64_t us = 0;
        uint32_t head = 0;
        __builtin_memcpy(&us, block + at, sizeof us);
        __builtin_memcpy(&head, block + at + sizeof us, sizeof head);
        at += head_bytes;
        uint32_t length = (head & sysex_flag) ? head & ~sysex_flag : 0;
        if (at + padded(length) > to) break;
        f(us, head, block + at, length);
        at += padded(length);
    }
    return n;
}

constexpr uint16_t take_division = 5000;
constexpr uint32_t take_tempo_us = 500000;

// The memory a recording reserves; tests make it small.
extern size_t recorder_reserve_bytes;

// At start: every take's journal in the current folder that no running
// program holds becomes take-STAMP.mid (STAMP the time its take began), said
// in an Info line; a damaged one gives what it holds up to the damage and says
// so. Main thread.
void recover_take_journals(Zindo* r);

class RecorderParser : public Parser {
public:
    explicit RecorderParser(Zindo* r);
    ~RecorderParser() override;
};
