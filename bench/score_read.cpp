// Reading and building scores from large Standard MIDI Files: time per event
// of the reader, of building a NotePairScore and of building a Score, for
// files of 10k, 100k and 1M events (so that growth shows), beside portSMF's
// reader (allegro's Alg_seq) on the same files; then the memory that
// score_parser and NotePairScoreParser hold with such a file loaded, to show
// that the events are held once whatever the number of players.
//
//   build/bench/score_read [events ...]
#include <cstring>   // before allegro.h, which uses memcpy without including it

#include <allegro.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/parser.h"
#include "core/zindo.h"
#include "scores/midi_file.h"
#include "scores/note_pair_score.h"
#include "scores/score.h"
#include "scores/score_player.h"

// Live bytes allocated through operator new, for the memory figures.
static std::atomic<long long> live_bytes{0};

void* operator new(size_t n) {
    void* p = std::malloc(n + 16);
    if (p == nullptr) throw std::bad_alloc();
    *static_cast<size_t*>(p) = n;
    live_bytes += (long long)n;
    return static_cast<char*>(p) + 16;
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    try {
        return operator new(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept {
    if (p == nullptr) return;
    char* block = static_cast<char*>(p) - 16;
    live_bytes -= (long long)*reinterpret_cast<size_t*>(block);
    std::free(block);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

namespace {

using Clock = std::chrono::steady_clock;

void put_vlq(std::string& b, uint32_t v) {
    char groups[5];
    int n = 0;
    do {
        groups[n++] = char(v & 0x7F);
        v >>= 7;
    } while (v != 0);
    while (n > 1) b += char(groups[--n] | 0x80);
    b += groups[0];
}

void put_be(std::string& b, uint32_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) b += char(v >> (8 * i));
}

// A format 1 file of 8 tracks with about `events` events in all: notes whose
// ends follow soon after their starts, written with running status, now and
// then a program change, a controller and (in track 0) a tempo change.
std::string make_file(int events) {
    const int tracks = 8;
    std::string file = "MThd";
    put_be(file, 6, 4);
    put_be(file, 1, 2);
    put_be(file, tracks, 2);
    put_be(file, 480, 2);
    unsigned seed = 12345;
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7FFF;
    };
    for (int t = 0; t < tracks; ++t) {
        std::string data;
        int per_track = events / tracks;
        int written = 0;
        int channel = t;
        data += '\0';
        data += char(0xC0 | channel);
        data += char(t * 8);
        ++written;
        while (written + 2 < per_track) {
            int key = 36 + int(next() % 60);
            put_vlq(data, 10 + next() % 100);
            data += char(0x90 | channel);
            data += char(key);
            data += char(64 + next() % 60);
            put_vlq(data, 30 + next() % 200);
            data += char(key);   // running status: note-on, velocity 0
            data += '\0';
            written += 2;
            if (next() % 50 == 0) {
                put_vlq(data, 0);
                data += char(0xB0 | channel);
                data += char(7);
                data += char(next() % 128);
                ++written;
            }
            if (t == 0 && next() % 200 == 0) {
                put_vlq(data, 0);
                data += "\xFF\x51\x03";
                uint32_t tempo = 400000 + next() % 200000;
                put_be(data, tempo, 3);
                ++written;
            }
        }
        data += "\x00\xFF\x2F\x00";
        file += "MTrk";
        put_be(file, uint32_t(data.size()), 4);
        file += data;
    }
    return file;
}

int count_events(const MidiFile& f) {
    int n = 0;
    for (int t = 0; t < f.track_count; ++t) n += f.events(t)->count;
    return n;
}

template <typename F>
double best_seconds(int repeats, F f) {
    double best = 1e30;
    for (int i = 0; i < repeats; ++i) {
        auto start = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

int quiet(const char*, int) { return 0; }

Parser* make_parser(Zindo* z, const char* name) {
    for (int i = 0; i < parser_count(); ++i)
        if (std::strcmp(parser_name(i), name) == 0) return parser_factory(i)(z);
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes = {10000, 100000, 1000000};
    if (argc > 1) {
        sizes.clear();
        for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    }
    std::filesystem::path dir = std::filesystem::temp_directory_path() / "zindo_score_read_bench";
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);

    Settings settings;
    settings.log_statistics = 0;
    settings.output_hook = quiet;
    Zindo z(settings);

    std::printf("%10s %10s | %14s %14s | %16s %12s\n", "events", "bytes", "read ns/ev", "portSMF ns/ev",
                "NotePairScore", "Score");
    std::printf("%10s %10s | %14s %14s | %16s %12s\n", "", "", "", "", "build ns/ev", "build ns/ev");
    std::string largest;
    for (int size : sizes) {
        std::string bytes = make_file(size);
        std::string name = "bench_" + std::to_string(size) + ".mid";
        std::ofstream(name, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
        largest = name;
        int repeats = size >= 1000000 ? 3 : 10;

        int events = 0;
        double read = best_seconds(repeats, [&] {
            MidiFile f(name.c_str(), &z.sink);
            events = count_events(f);
        });
        double portsmf = best_seconds(repeats, [&] {
            Alg_seq seq(name.c_str(), true);
            if (seq.get_read_error() != alg_no_error) std::printf("portSMF could not read %s\n", name.c_str());
        });
        SharedRef<MidiFile> file(new MidiFile(name.c_str(), &z.sink));
        double pairs = best_seconds(repeats, [&] {
            ScoreSource source(file, &z);
            source.route_unassigned(0);
            NotePairScore s(source);
        });
        double score = best_seconds(repeats, [&] {
            Score s(&z);
            s.read_from(*file);
        });
        std::printf("%10d %10zu | %14.1f %14.1f | %16.1f %12.1f\n", events, bytes.size(), read * 1e9 / events,
                    portsmf * 1e9 / events, pairs * 1e9 / events, score * 1e9 / events);
    }

    // Memory: the events of a Score are held once, by the score that all
    // players share; each player adds only its own record of channel states.
    std::filesystem::copy_file(largest, "test_MIDI_file.mid", std::filesystem::copy_options::overwrite_existing);
    std::printf("\nMemory held with %s loaded (bytes through operator new):\n", largest.c_str());
    long long before = live_bytes;
    SharedRef<Score> score(new Score(&z));
    {
        MidiFile file("test_MIDI_file.mid", &z.sink);
        score->read_from(file);
    }
    long long score_bytes = live_bytes - before;
    std::printf("  one Score:                     %12lld\n", score_bytes);
    for (int players : {1, 16, 128}) {
        long long start = live_bytes;
        std::vector<std::unique_ptr<ScorePlayer>> list;
        for (int i = 0; i < players; ++i) list.push_back(std::make_unique<ScorePlayer>(&z, score, ScorePlayer::send_message));
        std::printf("  %3d ScorePlayers of it add:     %12lld  (%lld per player)\n", players, live_bytes - start,
                    (live_bytes - start) / players);
    }
    score.release();

    for (const char* name : {"score_parser", "NotePairScoreParser"}) {
        long long start = live_bytes;
        Parser* p = make_parser(&z, name);
        long long held = live_bytes - start;
        std::printf("  %-20s with 128 players: %12lld\n", name, held);
        delete p;
    }
    std::filesystem::current_path(std::filesystem::temp_directory_path());
    std::filesystem::remove_all(dir);
    return 0;
}
