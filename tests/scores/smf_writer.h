// A small Standard MIDI File writer for the tests: each fixture is built in
// the test that uses it, byte by byte where the bytes are the point.
#pragma once

#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

namespace smf {

using Bytes = std::vector<uint8_t>;

inline void put_vlq(Bytes& b, uint32_t v) {
    uint8_t groups[5];
    int n = 0;
    do {
        groups[n++] = uint8_t(v & 0x7F);
        v >>= 7;
    } while (v != 0);
    while (n > 1) b.push_back(uint8_t(groups[--n] | 0x80));
    b.push_back(groups[0]);
}

inline void put_be(Bytes& b, uint32_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}

// The events of one track chunk.
struct Track {
    Bytes data;

    // Raw bytes, written as they are (delta times included).
    Track& raw(std::initializer_list<uint8_t> bytes) {
        data.insert(data.end(), bytes);
        return *this;
    }
    // A delta time followed by the event's bytes (a status may be left out
    // for running status).
    Track& event(uint32_t delta, std::initializer_list<uint8_t> bytes) {
        put_vlq(data, delta);
        return raw(bytes);
    }
    Track& meta(uint32_t delta, uint8_t type, const Bytes& bytes) {
        put_vlq(data, delta);
        data.push_back(0xFF);
        data.push_back(type);
        put_vlq(data, uint32_t(bytes.size()));
        data.insert(data.end(), bytes.begin(), bytes.end());
        return *this;
    }
    Track& text(uint32_t delta, uint8_t type, const std::string& s) { return meta(delta, type, Bytes(s.begin(), s.end())); }
    // Microseconds per quarter note.
    Track& tempo(uint32_t delta, uint32_t t) { return meta(delta, 0x51, {uint8_t(t >> 16), uint8_t(t >> 8), uint8_t(t)}); }
    // Sysex: F0, the length of what follows, what follows (given with its F7).
    Track& sysex(uint32_t delta, const Bytes& bytes) {
        put_vlq(data, delta);
        data.push_back(0xF0);
        put_vlq(data, uint32_t(bytes.size()));
        data.insert(data.end(), bytes.begin(), bytes.end());
        return *this;
    }
    Track& end(uint32_t delta = 0) { return meta(delta, 0x2F, {}); }
};

// A chunk: type, length (the real one unless told otherwise), data.
inline Bytes chunk(const char* type, const Bytes& data, int64_t declared = -1) {
    Bytes b(type, type + 4);
    put_be(b, declared < 0 ? uint32_t(data.size()) : uint32_t(declared), 4);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

inline Bytes header(int format, int tracks, int division, uint32_t length = 6) {
    Bytes body;
    put_be(body, uint32_t(format), 2);
    put_be(body, uint32_t(tracks), 2);
    put_be(body, uint32_t(division), 2);
    while (body.size() < length) body.push_back(0);
    return chunk("MThd", body, length);
}

// A whole file: the header declares as many tracks as given.
inline Bytes file(int format, int division, const std::vector<Track>& tracks) {
    Bytes b = header(format, int(tracks.size()), division);
    for (const Track& t : tracks) {
        Bytes c = chunk("MTrk", t.data);
        b.insert(b.end(), c.begin(), c.end());
    }
    return b;
}

inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline void write(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

}  // namespace smf
