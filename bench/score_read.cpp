// Reading and building scores from large Standard MIDI Files: time per event
// of the reader, of building a NotePairScore and of building a Score, for
// files of 10k, 100k and 1M events (so that growth shows) in several shapes
// (friendly notes, notes that never end, 32,767 tracks, every event at one
// tick, long overlapping notes on one key), each score's time beside the
// friendly file's of the same size, and the bytes per event a build holds at
// its peak and when finished; portSMF's reader (allegro's Alg_seq) reads the
// same files. Then the memory that score_parser and NotePairScoreParser hold
// with the largest friendly file loaded, to show that the events are held
// once whatever the number of players.
//
// With --files, first the reader against portSMF's raw parser
// (Midifile_reader, callbacks that only count), both reading the file into
// memory first, on files written by another program (bench/mido_files.py
// writes them with mido), one line each:
//   mido file F, N events: read X ns/event; portSMF raw reader Y ns/event
// After the table, for the 32,767-track shape at each size, its builds and
// the friendly file's of the same size taken in turns, one line each:
//   32767 tracks, N events: NotePairScore X ns/event, friendly Y ns/event; Score X ns/event,
//   friendly Y ns/event (best of R in turns; page faults a build: A, B, C, D in that order)
//
//   build/bench/score_read [--limit seconds] [--shape name] [--files F...] [events ...]
//
// A shape whose single build took longer than the limit (10 s) at one size
// is not built at the larger ones.
#include <cstring>   // before allegro.h, which uses memcpy without including it

#include <allegro.h>
#include <mfmidi.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/parser.h"
#include "core/zindo.h"
#include "platform/big_block.h"
#include "scores/midi_file.h"
#include "scores/note_pair_score.h"
#include "scores/score.h"
#include "scores/score_player.h"

// Live bytes allocated through operator new, for the memory figures, and
// their peak together with the big blocks the lists are in (platform/
// big_block.h), sampled at each operator new.
static std::atomic<long long> live_bytes{0};
static std::atomic<long long> peak_bytes{0};

static long long held_bytes() { return live_bytes + (long long)big_block_held(); }

__attribute__((noinline)) void* operator new(size_t n) {
    void* p = std::malloc(n + 16);
    if (p == nullptr) throw std::bad_alloc();
    *static_cast<size_t*>(p) = n;
    live_bytes += (long long)n;
    long long now = held_bytes();
    long long peak = peak_bytes;
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
    }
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
// Out of line: inlined into a caller, GCC takes the header before the block
// for a read out of the caller's object (-Warray-bounds) and the free() for
// a mismatch with the new (-Wmismatched-new-delete).
__attribute__((noinline)) void operator delete(void* p) noexcept {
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

// One track chunk's events as they are written: a delta time and the bytes
// of one event each.
struct TrackWriter {
    std::string data;
    void event(uint32_t delta, std::initializer_list<int> bytes) {
        put_vlq(data, delta);
        for (int b : bytes) data += char(b);
    }
};

struct Lcg {
    unsigned seed = 12345;
    unsigned operator()() {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7FFF;
    }
};

std::string file_of(std::vector<TrackWriter>& tracks, int division) {
    std::string file = "MThd";
    put_be(file, 6, 4);
    put_be(file, 1, 2);
    put_be(file, uint32_t(tracks.size()), 2);
    put_be(file, uint32_t(division), 2);
    for (TrackWriter& t : tracks) {
        t.data += std::string("\x00\xFF\x2F\x00", 4);
        file += "MTrk";
        put_be(file, uint32_t(t.data.size()), 4);
        file += t.data;
    }
    return file;
}

// The shapes of files measured. Each makes about `events` events in all.
enum Shape { friendly, unmatched, many_tracks, one_tick, one_key, shape_count };
const char* const shape_names[] = {"friendly", "unmatched", "32767 tracks", "one tick", "one key"};

// friendly: a format 1 file of 8 tracks: notes whose ends follow soon after
// their starts, written with running status, now and then a program change,
// a controller and (in track 0) a tempo change.
// unmatched: the same 8 tracks of notes, none of which ever ends.
// 32767 tracks: as many tracks as the file allows (fewer when there are not
// 3 events for each), each of a few notes and its end of track.
// one tick: the friendly file's notes and controllers, every event at tick 0.
// one key: one track of long notes on one key that all overlap: every
// note-on first, then every note-off.
std::string make_file(Shape shape, int events) {
    Lcg next;
    std::vector<TrackWriter> tracks;
    if (shape == many_tracks) {
        int count = std::min(32767, std::max(1, events / 3));
        tracks.resize(size_t(count));
        int per_track = events / count - 1;
        for (int t = 0; t < count; ++t) {
            int channel = t % 16;
            for (int written = 0; written + 2 <= std::max(per_track, 2); written += 2) {
                int key = 36 + int(next() % 60);
                tracks[t].event(next() % 100, {0x90 | channel, key, 100});
                tracks[t].event(30 + next() % 200, {0x80 | channel, key, 0});
            }
        }
        return file_of(tracks, 480);
    }
    if (shape == one_key) {
        tracks.resize(1);
        int notes = (events - 1) / 2;
        for (int i = 0; i < notes; ++i) tracks[0].event(10, {0x90, 60, 100});
        for (int i = 0; i < notes; ++i) tracks[0].event(10, {0x80, 60, 0});
        return file_of(tracks, 480);
    }
    tracks.resize(8);
    for (int t = 0; t < 8; ++t) {
        TrackWriter& w = tracks[t];
        int per_track = events / 8;
        int written = 0;
        int channel = t;
        auto delta = [&](uint32_t d) { return shape == one_tick ? 0u : d; };
        w.event(0, {0xC0 | channel, t * 8});
        ++written;
        while (written + 2 < per_track) {
            int key = 36 + int(next() % 60);
            if (shape == unmatched) {
                w.event(delta(10 + next() % 100), {0x90 | channel, key, 64 + int(next() % 60)});
                ++written;
                continue;
            }
            w.event(delta(10 + next() % 100), {0x90 | channel, key, 64 + int(next() % 60)});
            w.event(delta(30 + next() % 200), {key, 0});  // running status: note-on, velocity 0
            written += 2;
            if (next() % 50 == 0) {
                w.event(0, {0xB0 | channel, 7, int(next() % 128)});
                ++written;
            }
            if (t == 0 && next() % 200 == 0) {
                uint32_t tempo = 400000 + next() % 200000;
                w.event(0, {0xFF, 0x51, 0x03, int(tempo >> 16 & 0xFF), int(tempo >> 8 & 0xFF), int(tempo & 0xFF)});
                ++written;
            }
        }
    }
    return file_of(tracks, 480);
}

// portSMF's raw parser, doing nothing but count: the floor a reader that
// builds its events stands beside.
class RawReader : public Midifile_reader {
public:
    RawReader(const uint8_t* bytes, size_t n) : p_(bytes), end_(bytes + n) {}
    long events = 0;
    bool failed = false;

protected:
    void* Mf_malloc(size_t n) override { return std::malloc(n); }
    void Mf_free(void* obj, size_t) override { std::free(obj); }
    void Mf_starttrack() override {}
    void Mf_endtrack() override {}
    int Mf_getc() override { return p_ < end_ ? *p_++ : EOF; }
    void Mf_chanprefix(int) override { ++events; }
    void Mf_portprefix(int) override { ++events; }
    void Mf_eot() override { ++events; }
    void Mf_error(char*) override { failed = true; }
    void Mf_header(int, int, int) override {}
    void Mf_on(int, int, int) override { ++events; }
    void Mf_off(int, int, int) override { ++events; }
    void Mf_pressure(int, int, int) override { ++events; }
    void Mf_controller(int, int, int) override { ++events; }
    void Mf_pitchbend(int, int, int) override { ++events; }
    void Mf_program(int, int) override { ++events; }
    void Mf_chanpressure(int, int) override { ++events; }
    void Mf_sysex(int, unsigned char*) override { ++events; }
    void Mf_arbitrary(int, unsigned char*) override { ++events; }
    void Mf_metamisc(int, int, unsigned char*) override { ++events; }
    void Mf_seqnum(int) override { ++events; }
    void Mf_smpte(int, int, int, int, int) override { ++events; }
    void Mf_timesig(int, int, int, int) override { ++events; }
    void Mf_tempo(int) override { ++events; }
    void Mf_keysig(int, int) override { ++events; }
    void Mf_sqspecific(int, unsigned char*) override { ++events; }
    void Mf_text(int, int, unsigned char*) override { ++events; }

private:
    const uint8_t* p_;
    const uint8_t* end_;
};

// The whole file into memory, as MidiFile reads it.
std::vector<uint8_t> file_bytes(const char* name) {
    std::vector<uint8_t> bytes;
    std::FILE* f = std::fopen(name, "rb");
    if (f == nullptr) return bytes;
    std::fseek(f, 0, SEEK_END);
    long size = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    bytes.resize(size > 0 ? size_t(size) : 0);
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f));
    std::fclose(f);
    return bytes;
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

// Bytes through operator new while f runs: the most held at once above what
// was held before, and what is still held when it returns.
struct Footprint {
    long long peak;
    long long held;
};

template <typename F>
Footprint footprint(F f) {
    long long base = held_bytes();
    peak_bytes = base;
    f();
    return {std::max(peak_bytes.load(), held_bytes()) - base, held_bytes() - base};
}

// Minor page faults of the process so far.
long minor_faults() {
    rusage use{};
    getrusage(RUSAGE_SELF, &use);
    return use.ru_minflt;
}

// The 32,767-track shape beside the friendly one, both of `size` events:
// each build (NotePairScore and Score, of each file) taken in turns, round
// after round, so that all four meet the machine in the same state (a
// machine that grows busier halfway would otherwise slow only the builds
// measured last); the best of each, and the page faults a build took on
// average, which a build of fresh memory pays and one of reused memory does
// not.
std::string many_tracks_line(Zindo& z, int size) {
    SharedRef<MidiFile> files[2];
    int events[2] = {};
    for (int f = 0; f < 2; ++f) {
        std::string bytes = make_file(f == 0 ? many_tracks : friendly, size);
        files[f] = SharedRef<MidiFile>(
            new MidiFile(reinterpret_cast<const uint8_t*>(bytes.data()), int64_t(bytes.size()), &z.sink));
        events[f] = std::max(count_events(*files[f]), 1);
    }
    double best[2][2];
    long faults[2][2] = {};
    int rounds = 0;
    for (double spent = 0; rounds < 5 || (spent < 2 && rounds < 200); ++rounds) {
        for (int kind = 0; kind < 2; ++kind) {
            for (int f = 0; f < 2; ++f) {
                long before = minor_faults();
                auto start = Clock::now();
                if (kind == 0) {
                    ScoreSource source(files[f], &z);
                    source.route_unassigned(0);
                    NotePairScore built(source);
                } else {
                    Score built(&z);
                    built.read_from(*files[f]);
                }
                double t = std::chrono::duration<double>(Clock::now() - start).count();
                faults[kind][f] += minor_faults() - before;
                best[kind][f] = rounds == 0 ? t : std::min(best[kind][f], t);
                spent += t;
            }
        }
    }
    auto ns = [&](int kind, int f) { return best[kind][f] * 1e9 / events[f]; };
    char line[400];
    std::snprintf(line, sizeof line,
                  "32767 tracks, %d events: NotePairScore %.1f ns/event, friendly %.1f ns/event; "
                  "Score %.1f ns/event, friendly %.1f ns/event (best of %d in turns; page faults a build: "
                  "%ld, %ld, %ld, %ld in that order)\n",
                  size, ns(0, 0), ns(0, 1), ns(1, 0), ns(1, 1), rounds, faults[0][0] / rounds,
                  faults[0][1] / rounds, faults[1][0] / rounds, faults[1][1] / rounds);
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes = {10000, 100000, 1000000};
    double limit = 10;  // seconds of one build beyond which larger sizes of a shape are skipped
    std::vector<int> given;
    const char* only = nullptr;  // the one shape to measure (and friendly, for the ratios)
    std::vector<std::string> files;  // files written elsewhere, for the comparison with the raw parser
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--limit") == 0 && i + 1 < argc)
            limit = std::atof(argv[++i]);
        else if (std::strcmp(argv[i], "--shape") == 0 && i + 1 < argc)
            only = argv[++i];
        else if (std::strcmp(argv[i], "--files") == 0) {
            while (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0 &&
                   std::strspn(argv[i + 1], "0123456789") != std::strlen(argv[i + 1]))
                files.push_back(std::filesystem::absolute(argv[++i]).string());
        } else
            given.push_back(std::atoi(argv[i]));
    }
    if (!given.empty()) sizes = given;
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("zindo_score_read_bench_" +
                                 std::to_string(Clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);

    Settings settings;
    settings.log_statistics = 0;
    settings.output_hook = quiet;
    Zindo z(settings);

    for (const std::string& name : files) {
        int events = 0;
        long raw_events = 0;
        bool raw_failed = false;
        int repeats = 0;
        double read = 0, raw = 0;
        // Taken in turns, so that both meet the machine in the same state;
        // the best of each.
        for (double spent = 0; repeats < 5 || (spent < 2 && repeats < 200); ++repeats) {
            double one = best_seconds(1, [&] {
                MidiFile f(name.c_str(), &z.sink);
                events = count_events(f);
            });
            double other = best_seconds(1, [&] {
                std::vector<uint8_t> bytes = file_bytes(name.c_str());
                RawReader r(bytes.data(), bytes.size());
                r.midifile();
                r.finalize();
                raw_events = r.events;
                raw_failed = r.failed;
            });
            read = repeats == 0 ? one : std::min(read, one);
            raw = repeats == 0 ? other : std::min(raw, other);
            spent += one + other;
        }
        std::printf(
            "mido file %s, %d events: read %.2f ns/event; portSMF raw reader %.2f ns/event "
            "(%ld events%s), best of %d\n",
            std::filesystem::path(name).filename().c_str(), events, read * 1e9 / std::max(events, 1),
            raw * 1e9 / std::max(raw_events, 1L), raw_events, raw_failed ? ", with an error" : "", repeats);
        std::fflush(stdout);
    }
    if (!files.empty()) std::printf("\n");

    std::printf(
        "Building scores: nanoseconds per event read, and for each score its ratio to the friendly\n"
        "file of the same size; bytes per event: the most held during the build (peak) and what the\n"
        "finished score holds, both beyond the MidiFile (%zu bytes per event read).\n\n",
        sizeof(Message));
    std::printf("%-12s %9s | %7s %7s | %16s %16s | %11s %11s\n", "shape", "events", "read", "portSMF",
                "NotePairScore", "Score", "NPS bytes", "Score bytes");
    std::printf("%-12s %9s | %7s %7s | %16s %16s | %11s %11s\n", "", "", "ns/ev", "ns/ev", "ns/ev (ratio)",
                "ns/ev (ratio)", "peak/held", "peak/held");
    std::string largest;
    double slowest[shape_count] = {};
    for (int size : sizes) {
        double friendly_pairs = 0, friendly_score = 0;
        for (int shape = 0; shape < shape_count; ++shape) {
            if (only != nullptr && shape != friendly &&
                std::strncmp(shape_names[shape], only, std::strlen(only)) != 0) {
                continue;
            }
            if (slowest[shape] > limit) {
                std::printf("%-12s %9d | skipped: one build at the size before took %.1f s\n", shape_names[shape],
                            size, slowest[shape]);
                continue;
            }
            std::string bytes = make_file(Shape(shape), size);
            std::string name = "bench_" + std::to_string(shape) + "_" + std::to_string(size) + ".mid";
            std::ofstream(name, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
            if (shape == friendly) largest = name;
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
            auto build_pairs = [&] {
                ScoreSource source(file, &z);
                source.route_unassigned(0);
                NotePairScore s(source);
            };
            auto build_score = [&] {
                Score s(&z);
                s.read_from(*file);
            };
            // A first build decides whether repeating is affordable.
            double first_pairs = best_seconds(1, build_pairs);
            double first_score = best_seconds(1, build_score);
            double pairs = first_pairs > 2 ? first_pairs
                                           : std::min(first_pairs, best_seconds(repeats, build_pairs));
            double score = first_score > 2 ? first_score
                                           : std::min(first_score, best_seconds(repeats, build_score));
            slowest[shape] = std::max(first_pairs, first_score);

            Footprint pairs_bytes = footprint([&] {
                ScoreSource source(file, &z);
                source.route_unassigned(0);
                NotePairScore s(source);
            });
            // What the finished score holds: measured with the score kept.
            long long held_pairs = 0, held_score = 0;
            {
                long long base = held_bytes();
                ScoreSource* source = new ScoreSource(file, &z);
                source->route_unassigned(0);
                long long source_bytes = held_bytes() - base;
                NotePairScore* s = new NotePairScore(*source);
                held_pairs = held_bytes() - base - source_bytes;
                delete source;
                delete s;
            }
            Footprint score_bytes = footprint([&] {
                Score s(&z);
                s.read_from(*file);
            });
            {
                long long base = held_bytes();
                Score* s = new Score(&z);
                s->read_from(*file);
                held_score = held_bytes() - base;
                delete s;
            }
            double ns_pairs = pairs * 1e9 / events, ns_score = score * 1e9 / events;
            if (shape == friendly) {
                friendly_pairs = ns_pairs;
                friendly_score = ns_score;
            }
            std::printf("%-12s %9d | %7.1f %7.1f | %8.1f (%5.2f) %8.1f (%5.2f) | %5.1f/%5.1f %5.1f/%5.1f\n",
                        shape_names[shape], events, read * 1e9 / events, portsmf * 1e9 / events, ns_pairs,
                        friendly_pairs > 0 ? ns_pairs / friendly_pairs : 0.0, ns_score,
                        friendly_score > 0 ? ns_score / friendly_score : 0.0, double(pairs_bytes.peak) / events,
                        double(held_pairs) / events, double(score_bytes.peak) / events,
                        double(held_score) / events);
            std::fflush(stdout);
        }
    }

    std::printf("\n");
    if (only == nullptr || std::strncmp(shape_names[many_tracks], only, std::strlen(only)) == 0) {
        for (int size : sizes) {
            std::printf("%s", many_tracks_line(z, size).c_str());
            std::fflush(stdout);
        }
    }

    // Memory: the events of a Score are held once, by the score that all
    // players share; each player adds only its own record of channel states.
    std::filesystem::copy_file(largest, "test_MIDI_file.mid", std::filesystem::copy_options::overwrite_existing);
    std::printf("\nMemory held with %s loaded (bytes through operator new):\n", largest.c_str());
    long long before = held_bytes();
    SharedRef<Score> score(new Score(&z));
    {
        MidiFile file("test_MIDI_file.mid", &z.sink);
        score->read_from(file);
    }
    long long score_bytes = held_bytes() - before;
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
        long long start = held_bytes();
        Parser* p = make_parser(&z, name);
        long long held = held_bytes() - start;
        std::printf("  %-20s with 128 players: %12lld\n", name, held);
        delete p;
    }
    std::filesystem::current_path(std::filesystem::temp_directory_path());
    std::filesystem::remove_all(dir);
    return 0;
}
