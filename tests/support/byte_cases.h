// One table of byte cases for every backend that decodes bytes (the fake
// backend, JACK through tools/zindo_peer, serial over a pty): each case is a
// list of events as a backend receives them, and the messages the parser must
// get from them, whatever the backend. A serial line has no events: it gets
// the same bytes one after another, which must give the same messages.
//
// The cases run as one stream, each followed by a tune request (F6) that ends
// whatever a case left (running status): a decoder whose state leaks from one
// case into the next shows as a wrong message after the F6.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace byte_cases {

struct ByteCase {
    const char* what;
    std::vector<std::vector<uint8_t>> events;
    std::vector<std::string> messages;  // "90 41 40"; "sysex F0 7D F7"
};

inline const std::vector<ByteCase>& table() {
    static const std::vector<ByteCase> cases = {
        {"a clock inside a note, one event", {{0x90, 0x41, 0xF8, 0x40}}, {"F8", "90 41 40"}},
        {"a clock inside a system exclusive, one event",
         {{0xF0, 0x7D, 0x01, 0xF8, 0x02, 0xF7}},
         {"F8", "sysex F0 7D 01 02 F7"}},
        {"running status across events", {{0x90, 0x3C, 0x40}, {0x3E, 0x41}}, {"90 3C 40", "90 3E 41"}},
        {"a message split over two events", {{0x90, 0x3C}, {0x40}}, {"90 3C 40"}},
        {"several messages in one event under running status",
         {{0x90, 0x3C, 0x40, 0x3E, 0x41, 0xB0, 0x07, 0x64}},
         {"90 3C 40", "90 3E 41", "B0 07 64"}},
        {"a status where data was due ends the cut message", {{0x90, 0x3C}, {0x80, 0x3C, 0x00}}, {"80 3C 00"}},
        {"undefined statuses and their data are ignored",
         {{0xF4, 0x01, 0x02}, {0xF9}, {0xFD}, {0xC0, 0x05}},
         {"C0 05"}},
        {"system exclusive in pieces with real time between",
         {{0xF0, 0x7D, 0x01}, {0x02, 0xFE, 0x03}, {0x04, 0xF7}},
         {"FE", "sysex F0 7D 01 02 03 04 F7"}},
        {"a status cuts a system exclusive", {{0xF0, 0x7D, 0x01}, {0x90, 0x3C, 0x40}}, {"90 3C 40"}},
        {"data with no status is dropped", {{0x40, 0x41}, {0x90, 0x3C, 0x40}}, {"90 3C 40"}},
        {"system common ends running status",
         {{0x90, 0x3C, 0x40}, {0xF3, 0x01}, {0x3E, 0x41}},
         {"90 3C 40", "F3 01"}},
        {"an end of exclusive with no start is dropped", {{0xF7}, {0xC1, 0x06}}, {"C1 06"}},
        {"a whole short message takes the fast path and keeps running status",
         {{0xE0, 0x00, 0x40}, {0x10, 0x20}},
         {"E0 00 40", "E0 10 20"}},
    };
    return cases;
}

// All the cases' events in one stream, each case followed by its F6.
inline std::vector<std::vector<uint8_t>> stream() {
    std::vector<std::vector<uint8_t>> all;
    for (const ByteCase& c : table()) {
        all.insert(all.end(), c.events.begin(), c.events.end());
        all.push_back({0xF6});
    }
    return all;
}

inline std::vector<std::string> expected() {
    std::vector<std::string> all;
    for (const ByteCase& c : table()) {
        all.insert(all.end(), c.messages.begin(), c.messages.end());
        all.push_back("F6");
    }
    return all;
}

inline std::string hex(const uint8_t* bytes, size_t n) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%s%02X", i == 0 ? "" : " ", unsigned(bytes[i]));
        s += b;
    }
    return s;
}

// A short message as the callback's packed word gives it.
inline std::string short_message(uint32_t word) {
    uint8_t bytes[3] = {uint8_t(word), uint8_t(word >> 8), uint8_t(word >> 16)};
    uint8_t s = bytes[0];
    size_t n = s >= 0xF8 || s == 0xF6 ? 1 : s >= 0xC0 && s < 0xE0 ? 2 : s == 0xF1 || s == 0xF3 ? 2 : 3;
    return hex(bytes, n);
}

inline std::string sysex_message(const uint8_t* bytes, size_t n) { return "sysex " + hex(bytes, n); }

// What a callback heard, as messages; a system exclusive that comes in
// several buffers is joined (and each buffer checked to end the message or be
// full), and whole ones are kept for byte-exact comparison.
struct Heard {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> messages;
    std::vector<std::vector<uint8_t>> sysexes;
    std::vector<uint8_t> partial;

    void word(uint32_t w) {
        std::lock_guard<std::mutex> hold(lock);
        messages.push_back(short_message(w));
        changed.notify_all();
    }
    void buffer(const uint8_t* bytes, size_t n) {
        if (n == 0) return;  // given back empty by a reset
        std::lock_guard<std::mutex> hold(lock);
        partial.insert(partial.end(), bytes, bytes + n);
        if (partial.back() != 0xF7) return;
        messages.push_back(partial.size() <= 32 ? sysex_message(partial.data(), partial.size())
                                                : "sysex of " + std::to_string(partial.size()));
        sysexes.push_back(std::move(partial));
        partial.clear();
        changed.notify_all();
    }
    bool wait_for(size_t n, int seconds = 30) {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, std::chrono::seconds(seconds), [&] { return messages.size() >= n; });
    }
    std::vector<std::string> taken() {
        std::lock_guard<std::mutex> hold(lock);
        return messages;
    }
    void clear() {
        std::lock_guard<std::mutex> hold(lock);
        messages.clear();
        sysexes.clear();
        partial.clear();
    }
};

// A system exclusive of n bytes as the peer's sysex:n makes it: F0 7D 00 01 .. F7.
inline std::vector<uint8_t> peer_sysex(size_t n) {
    std::vector<uint8_t> b{0xF0, 0x7D};
    for (size_t k = 0; b.size() + 1 < n; ++k) b.push_back(uint8_t(k & 0x7F));
    b.push_back(0xF7);
    return b;
}

// The JACK peer's script for the stream: each event in [ ], 2 ms apart.
inline std::string peer_script() {
    std::string s;
    for (const std::vector<uint8_t>& e : stream()) s += "+2 [ " + hex(e.data(), e.size()) + " ] ";
    return s;
}

}  // namespace byte_cases
