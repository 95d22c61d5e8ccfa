// System exclusive of 1 MiB out over JACK, sent from the scheduler thread as a
// parser's task would send it: the throughput (bytes a second that reach a
// JACK client listening on the port) beside what a period's port buffer can
// carry, and the scheduler's lateness while the dumps flow beside the same
// measurement with nothing flowing.
//
// Lateness is that of a periodic function task (every millisecond): the
// CLOCK_MONOTONIC instant at which it ran minus the instant its due time
// stands for. The dumps are sent by another task of the same scheduler, each
// as soon as the listener has received the one before but one, so that the
// port's queue never runs dry.
//
//   jack_sysex_out [seconds per phase]     (default 4)
//
// Needs a running JACK server (JACK_DEFAULT_SERVER names it).
#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/zindo.h"
#include "platform/timer.h"
#include "timing/clock.h"

namespace {

int quiet(const char*, int) { return 0; }

// The listener: a JACK client of the benchmark's own.
struct Sink {
    jack_client_t* client = nullptr;
    jack_port_t* in = nullptr;
    jack_port_t* out = nullptr;
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> ends{0};  // F7 bytes: whole dumps
    std::atomic<int64_t> last_ns{0};
    std::atomic<size_t> room{0};  // the largest event an empty buffer takes
} sink;

int sink_process(jack_nframes_t nframes, void*) {
    void* out = jack_port_get_buffer(sink.out, nframes);
    jack_midi_clear_buffer(out);
    sink.room.store(jack_midi_max_event_size(out));
    void* in = jack_port_get_buffer(sink.in, nframes);
    jack_nframes_t n = jack_midi_get_event_count(in);
    uint64_t got = 0, ends = 0;
    for (jack_nframes_t i = 0; i < n; ++i) {
        jack_midi_event_t ev;
        if (jack_midi_event_get(&ev, in, i) != 0) continue;
        got += ev.size;
        if (ev.size > 0 && ev.buffer[ev.size - 1] == 0xF7) ++ends;
    }
    if (got > 0) {
        sink.bytes.fetch_add(got);
        sink.ends.fetch_add(ends);
        sink.last_ns.store(monotonic_ns());
    }
    return 0;
}

// The instant a clock reading stands for: the start of its demimillisecond.
int64_t base_ms = 0;
int64_t instant_ns(int32_t reading) { return (base_ms + reading / 2) * 1000000 + (reading & 1) * 500000; }

struct Lateness {
    std::vector<int64_t> late_ns;
    int32_t first_due = 0;
    size_t count = 0;
    std::atomic<bool> done{false};
} lateness;

int record_run(void*) {
    Lateness& l = lateness;
    int64_t now = monotonic_ns();
    l.late_ns[l.count] = now - instant_ns(time_add(l.first_due, int32_t(2 * l.count)));
    if (++l.count == l.late_ns.size()) {
        l.done.store(true);
        return -1;
    }
    return 2;
}

struct Dumps {
    Zindo* z = nullptr;
    Message dump;
    uint32_t size = 0;
    std::atomic<bool> flowing{false};
    uint64_t sent = 0;  // scheduler thread
    std::atomic<int64_t> first_ns{0};
    std::atomic<uint64_t> sent_bytes{0};
} dumps;
std::atomic<uint64_t> sink_base{0};  // the listener's count when the phase began
uint64_t sent_total = 0;

// Keeps two dumps on their way: the next goes once the listener has the one
// before the last.
int send_dumps(void*) {
    Dumps& d = dumps;
    if (!d.flowing.load()) return -1;
    if (sink.bytes.load() - sink_base.load() + d.size >= d.sent * d.size) {
        if (d.sent == 0) d.first_ns.store(monotonic_ns());
        d.z->midi.send(&d.dump);
        ++d.sent;
        d.sent_bytes.store(d.sent * d.size);
    }
    return 2;
}

struct Figures {
    double p50, p99, max;
};

Figures figures(std::vector<int64_t> v) {
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return double(v[size_t(q * double(v.size() - 1))]) / 1000.0; };
    return {at(0.5), at(0.99), double(v.back()) / 1000.0};
}

// Runs the periodic task for `ms` runs and adds its lateness to `into`.
void measure(Zindo& z, int ms, std::vector<int64_t>* into) {
    Lateness& l = lateness;
    l.late_ns.assign(size_t(ms), 0);
    l.count = 0;
    l.done.store(false);
    Task t;
    t.kind = functask;
    t.func = record_run;
    {
        CriticalSection::Guard hold(z.big_lock);
        l.first_due = time_add(clock_now(), 20);
        t.time = l.first_due;
        z.s.insert(t);
    }
    while (!l.done.load()) sleep_ms(20);
    if (into != nullptr) into->insert(into->end(), l.late_ns.begin(), l.late_ns.end());
}

class Sender : public Parser {
public:
    explicit Sender(Zindo* r) { r->midi.open_output(); }
};

}  // namespace

int main(int argc, char** argv) {
    int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
    jack_status_t status;
    sink.client = jack_client_open("zindo_sysex_sink", JackNoStartServer, &status);
    if (sink.client == nullptr) {
        std::fprintf(stderr, "jack_sysex_out: no JACK server answers\n");
        return 1;
    }
    sink.in = jack_port_register(sink.client, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    sink.out = jack_port_register(sink.client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    jack_set_process_callback(sink.client, sink_process, nullptr);
    if (sink.in == nullptr || sink.out == nullptr || jack_activate(sink.client) != 0) {
        std::fprintf(stderr, "jack_sysex_out: cannot set up the listener\n");
        return 1;
    }
    std::string port = std::string(jack_get_client_name(sink.client)) + ":in";
    double rate = jack_get_sample_rate(sink.client);
    double period = jack_get_buffer_size(sink.client);

    setenv("ZINDO_MIDI", "jack", 1);
    Settings settings;
    settings.output_hook = quiet;
    settings.log_statistics = 0;
    copy_setting_name(settings.input_name, "zindo");
    copy_setting_name(settings.output_name, port.c_str());
    Zindo z(settings);
    z.install_parser(ParserHandle(new Sender(&z)), "Sender");
    {
        uint32_t m = timeGetTime();
        base_ms = int64_t(m) - clock_at_timer(m) / 2;
    }

    std::vector<uint8_t> bytes(1u << 20);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i & 0x7F);
    bytes.front() = 0xF0;
    bytes.back() = 0xF7;
    dumps.z = &z;
    dumps.size = uint32_t(bytes.size());
    dumps.dump.set_sysex(bytes.data(), int(bytes.size()));
    dumps.dump.node = z.midi.open_output();

    // A second to settle, then quiet and flowing phases in turn, so that the
    // machine's own changes of load fall on both alike.
    measure(z, 1000, nullptr);
    std::vector<int64_t> quiet_ns, flowing_ns;
    uint64_t got = 0;
    double span = 0;
    const int phases = 4;
    for (int k = 0; k < phases; ++k) {
        measure(z, seconds * 1000 / phases, &quiet_ns);
        dumps.sent = 0;
        dumps.sent_bytes.store(0);
        uint64_t bytes_before = sink.bytes.load();
        sink_base.store(bytes_before);
        dumps.flowing.store(true);
        Task sender;
        sender.kind = functask;
        sender.func = send_dumps;
        {
            CriticalSection::Guard hold(z.big_lock);
            sender.time = clock_now();
            z.s.insert(sender);
        }
        measure(z, seconds * 1000 / phases, &flowing_ns);
        dumps.flowing.store(false);
        // The last dumps arrive.
        for (int i = 0; i < 2000 && sink.bytes.load() - bytes_before < dumps.sent_bytes.load(); ++i) sleep_ms(1);
        got += sink.bytes.load() - bytes_before;
        span += double(sink.last_ns.load() - dumps.first_ns.load()) / 1e9;
        sent_total += dumps.sent_bytes.load();
    }
    Figures quiet_run = figures(quiet_ns), flowing_run = figures(flowing_ns);
    double capacity = double(sink.room.load()) * rate / period;

    std::printf("JACK: %.0f Hz, %.0f frames a period; an empty port buffer takes %zu bytes\n", rate, period,
                sink.room.load());
    std::printf("sysex out: %llu dumps of %u bytes, %llu bytes received (%llu whole), %.3f s\n",
                (unsigned long long)(sent_total / dumps.size), dumps.size, (unsigned long long)got,
                (unsigned long long)sink.ends.load(), span);
    std::printf("throughput %.0f bytes/s capacity %.0f bytes/s\n", span > 0 ? double(got) / span : 0.0, capacity);
    std::printf("lateness without sysex p50 %.1f p99 %.1f max %.1f us\n", quiet_run.p50, quiet_run.p99,
                quiet_run.max);
    std::printf("lateness while sysex flows p50 %.1f p99 %.1f max %.1f us\n", flowing_run.p50, flowing_run.p99,
                flowing_run.max);
    z.install_parser(ParserHandle(), "");
    jack_client_close(sink.client);
    return got == sent_total ? 0 : 1;
}
