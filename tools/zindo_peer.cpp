// zindo_peer: a JACK client that plays a script of timed MIDI into another
// program and records, with frame-accurate times, everything that comes back.
// The end-to-end tests and the benchmarks drive Zindo Pelkwin through it; in
// echo mode it is also a pass-through for loopbacks and jack_midi_latency_test.
//
//   zindo_peer [-n NAME] [-o PORT]... [-i PORT]... [-e] [-d FRAMES] [-u|-a] [-s] [-w] [-t MS] [-x AT:MS] [-f FILE] [SCRIPT...]
//
// Output: one line per received event, "<ms> <hex bytes>", ms counted from the
// first cycle after the connections were made (the script's time 0), with
// three decimals; the line "zindo_peer: ready" on standard error once connected.
// It talks to JACK directly rather than through RtMidi: only the process
// callback knows the frame of an event.
#include <jack/jack.h>
#include <jack/midiport.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const char* usage_text =
    "usage: zindo_peer [options] [script...]\n"
    "  -n NAME   JACK client name (default zindo_peer); ports NAME:in and NAME:out\n"
    "  -o PORT   connect NAME:out to PORT (repeatable)\n"
    "  -i PORT   connect PORT to NAME:in (repeatable)\n"
    "  -e        echo: send every event received on NAME:in out again at once\n"
    "  -d FRAMES with -e: echo each event FRAMES frames after it arrived\n"
    "            (a scripted delay, exact to the frame); a comma list\n"
    "            (-d 0,64,32) gives the echoes those delays in turn\n"
    "  -a        print times as instants of the system's CLOCK_MONOTONIC (JACK's\n"
    "            microsecond clock, turned at each cycle), not from time 0\n"
    "  -s        also print every event sent, as \"sent <ms> <hex bytes>\"\n"
    "  -u        print times from JACK's microsecond clock (jack_frames_to_time),\n"
    "            which follows the system clock where a driver's frame count\n"
    "            drifts from it (the dummy driver's does, by a few 100 ppm)\n"
    "  -w        time 0 is when another client has connected to NAME:in or\n"
    "            NAME:out (and every -o/-i connection is made); wait up to 30 s\n"
    "  -t MS     stop MS milliseconds after time 0 (default: 1000 ms after the\n"
    "            script's last event; with -e and no script, on SIGINT/SIGTERM)\n"
    "  -f FILE   read the script from FILE (- for standard input)\n"
    "  -x AT:MS  once, AT milliseconds after time 0, sleep MS milliseconds in\n"
    "            the process callback (forces an xrun on the server)\n"
    "script tokens, separated by blanks or lines; # starts a comment:\n"
    "  HH        a hex byte; a status byte (80..FF, not F7) begins a new event,\n"
    "            except inside a system exclusive (F0 .. F7)\n"
    "  +MS       the next event MS milliseconds after the previous one\n"
    "  @MS       the next event MS milliseconds after time 0\n"
    "  sysex:N   a system exclusive of N bytes (N >= 3): F0 7D 00 01 02 .. F7\n"
    "  sysex:N/P+MS  the same in events of P bytes, MS milliseconds apart\n"
    "  [ HH.. ]  one event of exactly these bytes, whatever they are\n";

// One event as the script gives it, in milliseconds from time 0. An entry with no bytes is a
// placeholder that parse_script uses to hold a time until bytes arrive, and it is dropped before
// the parser returns.
struct ScriptEvent {
    double ms;
    std::vector<uint8_t> bytes;
};

// A ScriptEvent converted to frames once the server's sample rate is known, so that the process
// callback compares integers only.
struct PlannedEvent {
    uint64_t frame;          // relative to time 0
    std::vector<uint8_t> bytes;
};

// Received events go from the process thread to the main thread through a
// byte ring: [u32 size][u64 frame][u64 usecs][bytes], one writer and one
// reader; frame and usecs are counted from time 0.
class ByteRing {
public:
    explicit ByteRing(size_t size) : data_(size) {}

    // Stores both parts as one record or nothing at all. The head is published once, after both
    // copies, so a reader that sees the header can count on the payload being there too. head_ and
    // tail_ run on without being reduced, and only the index is taken modulo the size: with 100
    // bytes, head 250 and tail 180, 70 are in use and 30 free.
    bool write(const void* a, size_t na, const void* b, size_t nb) {
        size_t head = head_.load(std::memory_order_relaxed);
        // Acquire pairs with the release in read: the bytes the reader has given up must have been
        // copied out before they are overwritten here.
        size_t tail = tail_.load(std::memory_order_acquire);
        if (data_.size() - (head - tail) < na + nb) return false;
        put(head, a, na);
        put(head + na, b, nb);
        head_.store(head + na + nb, std::memory_order_release);
        return true;
    }
    // For the reader's side: its own tail needs no ordering, while the acquire on head_ makes the
    // bytes written before it visible.
    size_t available() const {
        return head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_relaxed);
    }
    // Does not check how much is there, so the caller must first know that n bytes are available.
    // Moving the tail last keeps the writer out of the region until the copy is done.
    void read(void* out, size_t n) {
        size_t tail = tail_.load(std::memory_order_relaxed);
        uint8_t* o = static_cast<uint8_t*>(out);
        for (size_t i = 0; i < n; ++i) o[i] = data_[(tail + i) % data_.size()];
        tail_.store(tail + n, std::memory_order_release);
    }

private:
    void put(size_t at, const void* p, size_t n) {
        const uint8_t* s = static_cast<const uint8_t*>(p);
        for (size_t i = 0; i < n; ++i) data_[(at + i) % data_.size()] = s[i];
    }
    std::vector<uint8_t> data_;
    std::atomic<size_t> head_{0};
    std::atomic<size_t> tail_{0};
};

// An echo waiting for its frame (-d).
struct Delayed {
    uint64_t due;  // absolute frame
    uint32_t size;
    uint8_t bytes[64];
};
// The ring is allocated at this size up front, so queueing an echo in the process callback needs
// no allocation.
constexpr size_t delayed_capacity = 4096;

struct Peer {
    jack_client_t* client = nullptr;
    std::vector<uint64_t> echo_delays{0};  // frames, used in turn
    size_t next_delay = 0;  // process thread only
    std::vector<Delayed> delayed = std::vector<Delayed>(delayed_capacity);  // a ring
    size_t delayed_head = 0, delayed_tail = 0;  // process thread only
    bool record_sent = false;
    bool absolute = false;  // -a
    bool mono_known = false;  // process thread only
    int64_t mono_minus_jack_us = 0;
    ByteRing sent{4u << 20};
    jack_port_t* in = nullptr;
    jack_port_t* out = nullptr;
    bool echo = false;
    std::vector<PlannedEvent> plan;   // sorted by frame; read by the process thread
    size_t next = 0;                  // next planned event to play
    std::atomic<bool> running{false}; // set once connected: time 0 is the next cycle
    // With -w: the process thread starts time 0 itself in the first cycle in
    // which a port is connected, so that nothing sent in that cycle (or before
    // the main thread's poll sees the connection) goes unrecorded.
    std::atomic<bool> start_on_connection{false};
    bool started = false;             // process thread only
    uint64_t zero_frame = 0;          // frame of time 0
    jack_time_t zero_usecs = 0;       // and its time on JACK's clock
    std::atomic<uint64_t> now_frame{0};
    std::atomic<unsigned> lost{0};    // records the ring had no room for
    std::atomic<unsigned> unsent{0};  // events the output buffer had no room for
    std::atomic<unsigned> xruns{0};  // periods the server says were missed
    // The frame times the first of them were told at, for their times in
    // the recording's terms.
    static constexpr unsigned xrun_times = 64;
    std::atomic<jack_nframes_t> xrun_frame[xrun_times] = {};
    double stall_at_ms = -1, stall_ms = 0;  // -x
    bool stalled = false;  // process thread only
    ByteRing received{4u << 20};
};

// Global because the signal-free callbacks and the helpers reach it directly; the void pointer
// that JACK passes to the callbacks is left unused.
Peer peer;
std::atomic<bool> stop_requested{false};

// A signal handler may do very little, so it just sets the flag; the waiting loops in main poll it
// and shut down in the normal way.
void on_signal(int) { stop_requested = true; }

int on_xrun(void*) {
    unsigned k = peer.xruns.fetch_add(1);
    if (k < Peer::xrun_times && peer.client != nullptr)
        peer.xrun_frame[k].store(jack_frame_time(peer.client), std::memory_order_relaxed);
    return 0;
}

int process(jack_nframes_t nframes, void*) {
    Peer& p = peer;
    void* in_buffer = jack_port_get_buffer(p.in, nframes);
    void* out_buffer = jack_port_get_buffer(p.out, nframes);
    jack_midi_clear_buffer(out_buffer);
    if (!p.running.load(std::memory_order_acquire)) {
        if (!p.start_on_connection.load(std::memory_order_acquire) ||
            jack_port_connected(p.in) + jack_port_connected(p.out) == 0)
            return 0;
        p.running.store(true, std::memory_order_release);
    }

    uint64_t cycle_start = jack_last_frame_time(p.client);
    if (!p.started) {
        p.started = true;
        p.zero_frame = cycle_start;
        p.zero_usecs = jack_frames_to_time(p.client, jack_nframes_t(cycle_start));
    }
    uint64_t rel = cycle_start - p.zero_frame;
    p.now_frame.store(rel + nframes, std::memory_order_relaxed);
    if (!p.stalled && p.stall_at_ms >= 0 && double(rel) * 1000 / jack_get_sample_rate(p.client) >= p.stall_at_ms) {
        // A client late on purpose: the graph waits for it, or goes on without it.
        p.stalled = true;
        std::this_thread::sleep_for(std::chrono::microseconds(int64_t(p.stall_ms * 1000)));
    }

    // Events must go out in order of time: this cycle's echoes, the delayed
    // echoes now due and the script's events, sorted by their offset.
    struct Out {
        jack_nframes_t offset;
        const uint8_t* bytes;
        size_t size;
    };
    static Out outs[2048];
    size_t n_out = 0;
    auto add = [&](jack_nframes_t offset, const uint8_t* bytes, size_t size) {
        if (n_out < sizeof outs / sizeof outs[0])
            outs[n_out++] = {offset, bytes, size};
        else
            p.unsent.fetch_add(1, std::memory_order_relaxed);
    };
    // JACK's clock need not be CLOCK_MONOTONIC (it may be the raw clock):
    // both read together give the one in the other.
    // Read between two of ours no more than 10 µs apart, else the last good one.
    auto mono_us = [] {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return (int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec) / 1000;
    };
    int64_t before = mono_us();
    int64_t jack_us = int64_t(jack_get_time());
    int64_t after = mono_us();
    if (!p.mono_known || after - before <= 10) {
        p.mono_minus_jack_us = before + (after - before) / 2 - jack_us;
        p.mono_known = true;
    }
    int64_t mono_minus_jack_us = p.mono_minus_jack_us;
    auto record = [&](ByteRing& ring, jack_nframes_t offset, const uint8_t* bytes, size_t size) {
        uint64_t frame = rel + offset;
        uint64_t usecs = jack_frames_to_time(p.client, jack_nframes_t(cycle_start + offset)) - p.zero_usecs;
        if (p.absolute) usecs = uint64_t(int64_t(usecs + p.zero_usecs) + mono_minus_jack_us);
        uint32_t sz = static_cast<uint32_t>(size);
        uint8_t head[20];
        std::memcpy(head, &sz, 4);
        std::memcpy(head + 4, &frame, 8);
        std::memcpy(head + 12, &usecs, 8);
        if (!ring.write(head, sizeof head, bytes, size)) p.lost.fetch_add(1, std::memory_order_relaxed);
    };
    while (p.delayed_tail != p.delayed_head) {
        Delayed& d = p.delayed[p.delayed_tail % delayed_capacity];
        if (d.due >= cycle_start + nframes) break;
        add(d.due > cycle_start ? jack_nframes_t(d.due - cycle_start) : 0, d.bytes, d.size);
        ++p.delayed_tail;
    }
    jack_nframes_t count = jack_midi_get_event_count(in_buffer);
    for (jack_nframes_t i = 0; i < count; ++i) {
        jack_midi_event_t ev{};
        if (jack_midi_event_get(&ev, in_buffer, i) != 0) continue;
        record(p.received, ev.time, ev.buffer, ev.size);
        if (!p.echo) continue;
        uint64_t due = cycle_start + ev.time + p.echo_delays[p.next_delay++ % p.echo_delays.size()];
        if (due < cycle_start + nframes) {
            add(jack_nframes_t(due - cycle_start), ev.buffer, ev.size);
        } else if (p.delayed_head - p.delayed_tail < delayed_capacity && ev.size <= sizeof(Delayed::bytes)) {
            Delayed& d = p.delayed[p.delayed_head++ % delayed_capacity];
            d.due = due;
            d.size = static_cast<uint32_t>(ev.size);
            std::memcpy(d.bytes, ev.buffer, ev.size);
        } else {
            p.unsent.fetch_add(1, std::memory_order_relaxed);
        }
    }
    while (p.next < p.plan.size() && p.plan[p.next].frame < rel + nframes) {
        const PlannedEvent& e = p.plan[p.next++];
        jack_nframes_t offset = e.frame > rel ? static_cast<jack_nframes_t>(e.frame - rel) : 0;
        add(offset, e.bytes.data(), e.bytes.size());
    }
    std::stable_sort(outs, outs + n_out, [](const Out& x, const Out& y) { return x.offset < y.offset; });
    for (size_t k = 0; k < n_out; ++k) {
        if (jack_midi_event_write(out_buffer, outs[k].offset, outs[k].bytes, outs[k].size) != 0) {
            p.unsent.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        if (p.record_sent) record(p.sent, outs[k].offset, outs[k].bytes, outs[k].size);
    }
    return 0;
}

// Accepts a whole string holding one number of zero or more. Empty text, trailing characters, a
// negative value and a result out of range are refused; *value is overwritten even then.
bool parse_number(const std::string& s, double* value) {
    char* end = nullptr;
    errno = 0;
    *value = std::strtod(s.c_str(), &end);
    return errno == 0 && end != s.c_str() && *end == '\0' && *value >= 0;
}

// Tokens to timed events; false with a message on standard error on a bad token.
bool parse_script(const std::vector<std::string>& tokens, std::vector<ScriptEvent>* events) {
    // The time given to the next event that is opened.
    double at = 0;
    bool in_sysex = false;
    bool raw = false;  // inside [ ]: every byte goes into one event
    for (const std::string& t : tokens) {
        double v = 0;
        if (t == "[") {
            raw = true;
            // Opens an empty event that the following bytes fill, whatever their values.
            events->push_back({at, {}});
            continue;
        }
        if (t == "]") {
            raw = false;
            // Opens another empty event, so that a byte after the bracket does not join the
            // bracketed one, even if it is a data byte.
            events->push_back({at, {}});
            continue;
        }
        if (t[0] == '+' || t[0] == '@') {
            if (!parse_number(t.substr(1), &v)) {
                std::fprintf(stderr, "zindo_peer: bad time \"%s\"\n", t.c_str());
                return false;
            }
            // Counted from the last entry, which may itself be an empty marker, so +5 +5 adds up
            // to 10.
            double last = events->empty() ? 0 : events->back().ms;
            at = t[0] == '+' ? last + v : v;
            // Together with the new entry this lets a system exclusive be split over time: in F0
            // 01 +5 02 F7 the last two bytes form a second event 5 ms later.
            in_sysex = false;
            events->push_back({at, {}});
            continue;
        }
        if (t.compare(0, 6, "sysex:") == 0) {
            std::string length_text = t.substr(6);
            double piece = 0, apart = 0;
            size_t slash = length_text.find('/');
            if (slash != std::string::npos) {
                size_t plus = length_text.find('+', slash);
                if (plus == std::string::npos ||
                    !parse_number(length_text.substr(slash + 1, plus - slash - 1), &piece) || piece < 1 ||
                    !parse_number(length_text.substr(plus + 1), &apart)) {
                    std::fprintf(stderr, "zindo_peer: bad sysex pieces \"%s\"\n", t.c_str());
                    return false;
                }
                length_text.erase(slash);
            }
            if (!parse_number(length_text, &v) || v < 3) {
                std::fprintf(stderr, "zindo_peer: bad sysex length \"%s\"\n", t.c_str());
                return false;
            }
            std::vector<uint8_t> bytes{0xF0, 0x7D};
            // One place is kept for the closing F7: N = 5 gives F0 7D 00 01 F7, and N = 3 gives F0
            // 7D F7 with no filler. The filler stays below 80 hex, as data bytes must.
            for (size_t k = 0; bytes.size() + 1 < static_cast<size_t>(v); ++k)
                bytes.push_back(static_cast<uint8_t>(k & 0x7F));
            bytes.push_back(0xF7);
            if (piece == 0) {
                events->push_back({at, bytes});
            } else {
                size_t p = static_cast<size_t>(piece);
                // Cuts the message into pieces, the last one perhaps shorter: sysex:7/3+10 at time
                // 0 gives 3, 3 and 1 bytes at 0, 10 and 20 ms. The time then stands at 30 for an
                // event that follows without a marker, whereas +5 counts from the last piece and
                // gives 25.
                for (size_t k = 0; k * p < bytes.size(); ++k) {
                    std::vector<uint8_t> part(bytes.begin() + k * p,
                                              bytes.begin() + std::min(bytes.size(), (k + 1) * p));
                    events->push_back({at, part});
                    at += apart;
                }
            }
            in_sysex = false;
            continue;
        }
        char* end = nullptr;
        unsigned long b = std::strtoul(t.c_str(), &end, 16);
        // The length test also turns away forms that strtoul would accept, such as 0x9 or 090.
        if (*end != '\0' || b > 0xFF || t.size() > 2) {
            std::fprintf(stderr, "zindo_peer: bad token \"%s\"\n", t.c_str());
            return false;
        }
        bool starts_event = b >= 0x80 && b != 0xF7 && !in_sysex && !raw;
        // A status byte fills an empty entry left by a marker instead of opening a second one. So
        // 90 3C 40 80 3C 40 becomes two events at the same time, while 90 3C 40 3E 40 stays one
        // event of five bytes.
        if (events->empty() || (starts_event && !events->back().bytes.empty()))
            events->push_back({at, {}});
        events->back().bytes.push_back(static_cast<uint8_t>(b));
        if (raw) continue;
        if (b == 0xF0) in_sysex = true;
        if (b == 0xF7) in_sysex = false;
    }
    // Time markers with no bytes after them only move the clock.
    std::vector<ScriptEvent> kept;
    for (ScriptEvent& e : *events)
        if (!e.bytes.empty()) kept.push_back(std::move(e));
    *events = std::move(kept);
    return true;
}

// Appends to the tokens already there, so a script file continues what the command line began.
void split_tokens(std::istream& in, std::vector<std::string>* tokens) {
    std::string line;
    while (std::getline(in, line)) {
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::string w;
        while (words >> w) tokens->push_back(w);
    }
}

void silent(const char*) {}

// Polls up to 200 times, 50 ms apart, about 10 seconds in all, so the other program may be started
// after this one.
bool wait_for_port(const char* name) {
    for (int i = 0; i < 200; ++i) {
        if (jack_port_by_name(peer.client, name)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Empties one ring into lines on standard output. A full header guarantees its payload, since the
// writer publishes both together, so the second read needs no test of its own.
void drain_ring(ByteRing& ring, const char* prefix, jack_nframes_t rate, bool usecs_clock, bool absolute) {
    while (ring.available() >= 20) {
        uint8_t head[20];
        ring.read(head, sizeof head);
        uint32_t size;
        uint64_t frame, usecs;
        std::memcpy(&size, head, 4);
        std::memcpy(&frame, head + 4, 8);
        std::memcpy(&usecs, head + 12, 8);
        std::vector<uint8_t> bytes(size);
        ring.read(bytes.data(), size);
        // Frames are turned into milliseconds by the nominal rate: 480 frames at 48000 Hz are 10
        // ms. The absolute option overrides either choice, because its instants are stored in the
        // microsecond field.
        double ms = usecs_clock ? static_cast<double>(usecs) / 1000.0 : static_cast<double>(frame) * 1000.0 / rate;
        if (absolute) ms = static_cast<double>(usecs) / 1000.0;
        std::printf("%s%.3f", prefix, ms);
        for (uint8_t b : bytes) std::printf(" %02X", b);
        std::printf("\n");
    }
}

// Prints received events first and then sent ones, so the two kinds are not merged by time. The
// flush lets a program reading through a pipe see the lines without delay.
void drain(jack_nframes_t rate, bool usecs_clock, bool absolute) {
    drain_ring(peer.received, "", rate, usecs_clock, absolute);
    drain_ring(peer.sent, "sent ", rate, usecs_clock, absolute);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::string name = "zindo_peer";
    std::vector<std::string> to, from, tokens;
    double duration = -1;
    const char* file = nullptr;
    bool wait_connected = false;
    bool usecs_clock = false;
    bool absolute = false;
    for (int a = 1; a < argc; ++a) {
        std::string arg = argv[a];
        auto value = [&]() -> const char* {
            if (a + 1 >= argc) {
                std::fprintf(stderr, "zindo_peer: %s needs a value\n%s", arg.c_str(), usage_text);
                std::exit(2);
            }
            return argv[++a];
        };
        if (arg == "-n") name = value();
        else if (arg == "-o") to.push_back(value());
        else if (arg == "-i") from.push_back(value());
        else if (arg == "-e") peer.echo = true;
        else if (arg == "-w") wait_connected = true;
        else if (arg == "-u") usecs_clock = true;
        else if (arg == "-a")
            absolute = peer.absolute = true;
        else if (arg == "-s")
            peer.record_sent = true;
        else if (arg == "-d") {
            peer.echo_delays.clear();
            std::istringstream list(value());
            for (std::string item; std::getline(list, item, ',');) {
                double frames = 0;
                if (!parse_number(item, &frames)) {
                    std::fprintf(stderr, "zindo_peer: bad delay \"%s\"\n", item.c_str());
                    return 2;
                }
                peer.echo_delays.push_back(static_cast<uint64_t>(frames));
            }
            if (peer.echo_delays.empty()) peer.echo_delays.push_back(0);
        } else if (arg == "-f") {
            file = value();
        } else if (arg == "-x") {
            std::string v = value();
            size_t colon = v.find(':');
            if (colon == std::string::npos || !parse_number(v.substr(0, colon), &peer.stall_at_ms) ||
                !parse_number(v.substr(colon + 1), &peer.stall_ms)) {
                std::fprintf(stderr, "zindo_peer: bad stall \"%s\" (AT:MS)\n", v.c_str());
                return 2;
            }
        } else if (arg == "-t") {
            if (!parse_number(value(), &duration)) {
                std::fprintf(stderr, "zindo_peer: bad duration\n");
                return 2;
            }
        } else if (arg == "-h" || arg == "--help") {
            std::fputs(usage_text, stdout);
            return 0;
        } else
            tokens.push_back(arg);
    }
    if (file) {
        if (std::strcmp(file, "-") == 0) {
            split_tokens(std::cin, &tokens);
        } else {
            std::ifstream f(file);
            if (!f) {
                std::fprintf(stderr, "zindo_peer: cannot read %s\n", file);
                return 2;
            }
            split_tokens(f, &tokens);
        }
    }
    std::vector<ScriptEvent> script;
    if (!parse_script(tokens, &script)) return 2;

    jack_set_error_function(silent);
    jack_set_info_function(silent);
    jack_status_t status;
    peer.client = jack_client_open(name.c_str(), JackNoStartServer, &status);
    if (!peer.client) {
        std::fprintf(stderr, "zindo_peer: no JACK server answers\n");
        return 1;
    }
    jack_nframes_t rate = jack_get_sample_rate(peer.client);
    peer.in = jack_port_register(peer.client, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    peer.out = jack_port_register(peer.client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    if (!peer.in || !peer.out) {
        std::fprintf(stderr, "zindo_peer: cannot register ports\n");
        jack_client_close(peer.client);
        return 1;
    }
    for (const ScriptEvent& e : script)
        peer.plan.push_back({static_cast<uint64_t>(e.ms * rate / 1000.0 + 0.5), e.bytes});
    std::stable_sort(peer.plan.begin(), peer.plan.end(),
                     [](const PlannedEvent& x, const PlannedEvent& y) { return x.frame < y.frame; });
    jack_set_process_callback(peer.client, process, nullptr);
    jack_set_xrun_callback(peer.client, on_xrun, nullptr);
    if (jack_activate(peer.client) != 0) {
        std::fprintf(stderr, "zindo_peer: cannot activate\n");
        jack_client_close(peer.client);
        return 1;
    }

    int failures = 0;
    std::string own_in = std::string(jack_get_client_name(peer.client)) + ":in";
    std::string own_out = std::string(jack_get_client_name(peer.client)) + ":out";
    for (const std::string& port : to)
        if (!wait_for_port(port.c_str()) ||
            jack_connect(peer.client, own_out.c_str(), port.c_str()) != 0) {
            std::fprintf(stderr, "zindo_peer: cannot connect %s to %s\n", own_out.c_str(), port.c_str());
            ++failures;
        }
    for (const std::string& port : from)
        if (!wait_for_port(port.c_str()) ||
            jack_connect(peer.client, port.c_str(), own_in.c_str()) != 0) {
            std::fprintf(stderr, "zindo_peer: cannot connect %s to %s\n", port.c_str(), own_in.c_str());
            ++failures;
        }
    if (failures) {
        jack_client_close(peer.client);
        return 1;
    }

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    // Every -o/-i connection made: from here a connection starts time 0.
    peer.start_on_connection.store(wait_connected, std::memory_order_release);
    std::fprintf(stderr, "zindo_peer: ready\n");
    if (wait_connected) {
        // The other program opens our ports itself; start once it has.
        int waited = 0;
        while (!stop_requested && jack_port_connected(peer.in) + jack_port_connected(peer.out) == 0) {
            if (++waited > 6000) {
                std::fprintf(stderr, "zindo_peer: nobody connected within 30 s\n");
                jack_client_close(peer.client);
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::fprintf(stderr, "zindo_peer: connected\n");
    }
    peer.running.store(true, std::memory_order_release);

    bool forever = duration < 0 && peer.echo && script.empty();
    if (duration < 0) duration = (script.empty() ? 0 : script.back().ms) + 1000;
    uint64_t end_frame = static_cast<uint64_t>(duration * rate / 1000.0);
    while (!stop_requested && (forever || peer.now_frame.load() < end_frame)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        drain(rate, usecs_clock, absolute);
    }
    jack_deactivate(peer.client);
    drain(rate, usecs_clock, absolute);
    jack_client_close(peer.client);
    if (peer.lost || peer.unsent)
        std::fprintf(stderr, "zindo_peer: %u events not recorded, %u not sent\n",
                     peer.lost.load(), peer.unsent.load());
    // Events in a missed period may be lost on their way here: a test that
    // compares what arrived with what was sent needs to know.
    if (peer.xruns) std::fprintf(stderr, "zindo_peer: %u xruns\n", peer.xruns.load());
    // When each was told, in ms from time 0 on the frame clock (before time 0
    // when negative).
    for (unsigned k = 0; k < std::min(peer.xruns.load(), Peer::xrun_times) && peer.started; ++k) {
        int32_t frames = int32_t(peer.xrun_frame[k].load() - jack_nframes_t(peer.zero_frame));
        std::fprintf(stderr, "zindo_peer: xrun at %.0f ms\n", double(frames) * 1000.0 / rate);
    }
    return 0;
}
