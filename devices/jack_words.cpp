// libjack's words kept for the log: a bounded queue of fixed-size lines with
// many writers (libjack's threads, through its error and info functions) and
// one reader (the main thread, writing the run's log entry). Each slot carries
// a sequence number: a writer claims the slot whose number equals the queue's
// head with a compare-and-swap on the head, copies its line in and publishes
// it (release); the reader takes slots in order while their number says
// written (acquire) and hands each back for the next lap. A line that finds
// every slot taken is dropped and counted. No writer waits for another, none
// locks or allocates; the reader never waits either (a slot being written is
// left for the next read).
#include "devices/jack_words.h"

#include <jack/jack.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "devices/midi_device.h"
#include "platform/visible.h"

namespace {

constexpr unsigned slot_count = 16;
constexpr size_t line_size = 200;

struct Slot {
    std::atomic<uint64_t> sequence{0};
    bool error = false;
    char text[line_size] = {};
};

struct Words {
    Words() {
        for (unsigned i = 0; i < slot_count; ++i) slots[i].sequence.store(i, std::memory_order_relaxed);
    }
    Slot slots[slot_count];
    std::atomic<uint64_t> head{0};  // the next slot to write
    uint64_t tail = 0;  // the next slot to read (the reader's alone)
    std::atomic<uint64_t> dropped{0};
};

Words& words() {
    static Words w;  // made before any client opens: take_libjack_words touches it
    return w;
}

// A line from libjack: kept up to its first line end.
void keep(const char* text, bool error) {
    Words& w = words();
    uint64_t pos = w.head.load(std::memory_order_relaxed);
    for (;;) {
        Slot& s = w.slots[pos % slot_count];
        uint64_t seq = s.sequence.load(std::memory_order_acquire);
        if (seq == pos) {
            if (w.head.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
        } else if (seq < pos) {
            w.dropped.fetch_add(1, std::memory_order_relaxed);  // every slot is taken
            return;
        } else {
            pos = w.head.load(std::memory_order_relaxed);
        }
    }
    Slot& s = w.slots[pos % slot_count];
    size_t i = 0;
    for (; text[i] != '\0' && text[i] != '\n' && i + 1 < line_size; ++i) s.text[i] = text[i];
    s.text[i] = '\0';
    s.error = error;
    s.sequence.store(pos + 1, std::memory_order_release);
}

std::atomic<int> first_error_claim{0};  // 0 free, 1 being written, 2 written
char first_error[line_size];
std::atomic<bool> database_failed{false};

void from_libjack_error(const char* text) {
    if (text == nullptr) return;
    if (std::strstr(text, "DB environment") != nullptr || std::strstr(text, "metadata DB") != nullptr ||
        std::strstr(text, "BDB") != nullptr)
        database_failed.store(true);
    int expected = 0;
    if (first_error_claim.compare_exchange_strong(expected, 1)) {
        size_t i = 0;
        for (; text[i] != '\0' && text[i] != '\n' && i + 1 < sizeof first_error; ++i) first_error[i] = text[i];
        first_error[i] = '\0';
        first_error_claim.store(2);
    }
    keep(text, true);
}

void from_libjack_info(const char* text) {
    if (text != nullptr) keep(text, false);
}

}  // namespace

void take_libjack_words() {
    words();
    jack_set_error_function(from_libjack_error);
    jack_set_info_function(from_libjack_info);
}

namespace {

constexpr int closers_most = 4;
LibjackCloser closers[closers_most];
int closer_count = 0;  // set while statics are made, read after

std::mutex& opening_lock() {
    static std::mutex* m = new std::mutex;  // never destroyed: clients close at exit
    return *m;
}

}  // namespace

LibjackCloserRegistration::LibjackCloserRegistration(LibjackCloser closer) {
    if (closer_count < closers_most) closers[closer_count++] = closer;
}

LibjackOpening::LibjackOpening() {
    opening_lock().lock();
    for (int i = 0; i < closer_count; ++i) closers[i]();
    take_libjack_words();
}

LibjackOpening::~LibjackOpening() { opening_lock().unlock(); }

const char* libjack_first_error() { return first_error_claim.load() == 2 ? first_error : nullptr; }

bool libjack_database_failed() { return database_failed.load(); }

size_t midi_device_library_words(char* to, size_t size) {
    if (size == 0) return 0;
    Words& w = words();
    size_t used = 0;
    to[0] = '\0';
    auto add = [&](const char* line) {
        int n = std::snprintf(to + used, size - used, "%s\n", line);
        if (n < 0 || size_t(n) >= size - used) {
            to[used] = '\0';  // no line is cut
            return false;
        }
        used += size_t(n);
        return true;
    };
    // Lines that find no room here stay queued for the next call; the count
    // of dropped ones keeps room of its own.
    constexpr size_t count_room = 64;
    for (;;) {
        Slot& s = w.slots[w.tail % slot_count];
        if (s.sequence.load(std::memory_order_acquire) != w.tail + 1) break;
        char visible[line_size];
        make_visible(visible, sizeof visible, s.text);
        char line[line_size + 32];
        int n = std::snprintf(line, sizeof line, "%s%s", s.error ? "JACK said: " : "JACK said (info): ", visible);
        if (n < 0 || used + size_t(n) + 1 + count_room >= size) break;
        add(line);
        s.sequence.store(w.tail + slot_count, std::memory_order_release);
        ++w.tail;
    }
    uint64_t dropped = w.dropped.exchange(0, std::memory_order_relaxed);
    if (dropped != 0) {
        char line[count_room];
        std::snprintf(line, sizeof line, "JACK said %llu more line%s, not kept", (unsigned long long)dropped,
                      dropped == 1 ? "" : "s");
        if (!add(line)) w.dropped.fetch_add(dropped, std::memory_order_relaxed);
    }
    return used;
}
