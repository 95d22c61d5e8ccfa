// System exclusive of 1 MiB over JACK, both ways. Out: sent from the
// scheduler thread as a parser's task would send it, to a JACK client of the
// benchmark's own listening on a port. In: that client writes dumps into the
// program's input in pieces, as much as a period's buffer takes, and a
// parser's handler receives them whole. For each way, the throughput (bytes a
// second that arrive) beside what a period's port buffer can carry, and the
// scheduler's lateness while the dumps flow beside the same measurement with
// nothing flowing.
//
// Lateness is that of a periodic function task (every millisecond): the
// CLOCK_MONOTONIC instant at which it ran minus the instant its due time
// stands for. Each way keeps two dumps under way: the next starts once the
// receiving end has the one before the last, so that the flow never runs dry.
//
//   jack_sysex [seconds per phase]     (default 4)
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
    // The dumps written into the program's input: the process thread's own
    // while feeding is on.
    const uint8_t* dump = nullptr;
    uint32_t dump_size = 0;
    std::atomic<bool> feeding{false};
    uint64_t started = 0;  // dumps begun
    uint64_t cut = 0;  // of those, cut off when feeding stopped
    uint32_t offset = 0;  // bytes of the current dump written
    std::atomic<uint64_t> written{0};
    std::atomic<int64_t> first_ns{0};
} sink;

// The program's side of the dumps coming in.
struct Received {
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> dumps{0};
    std::atomic<int64_t> last_ns{0};
} received;

// Writes dumps into the program's input while feeding, keeping two under way.
void feed(void* out) {
    Sink& k = sink;
    if (!k.feeding.load()) {
        if (k.offset != 0) ++k.cut;
        k.offset = 0;
        return;
    }
    while (true) {
        if (k.offset == 0 && k.started - k.cut >= received.dumps.load() + 2) return;
        size_t n = std::min<size_t>(jack_midi_max_event_size(out), k.dump_size - k.offset);
        if (n == 0 || jack_midi_event_write(out, 0, k.dump + k.offset, n) != 0) return;
        if (k.first_ns.load() == 0) k.first_ns.store(monotonic_ns());
        if (k.offset == 0) ++k.started;
        k.offset += uint32_t(n);
        k.written.fetch_add(n);
        if (k.offset == k.dump_size) k.offset = 0;
    }
}

int sink_process(jack_nframes_t nframes, void*) {
    void* out = jack_port_get_buffer(sink.out, nframes);
    jack_midi_clear_buffer(out);
    sink.room.store(jack_midi_max_event_size(out));
    feed(out);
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

void on_sysex(const Message* m) {
    if (!m->ext || m->ext->ed_type != ed_sysex) return;
    received.bytes.fetch_add(uint64_t(m->ext->sysex.length));
    received.dumps.fetch_add(1);
    received.last_ns.store(monotonic_ns());
}

class Both : public Parser {
public:
    explicit Both(Zindo* r) {
        r->midi.open_output();
        r->midi.open_input(true);
        system = on_sysex;
    }
};

struct Way {
    uint64_t got = 0;  // bytes that arrived
    uint64_t sent = 0;
    double span = 0;  // seconds from the first byte sent to the last received
    std::vector<int64_t> late_ns;
};

void print_way(const char* name, const Way& w, uint32_t size, double capacity) {
    std::printf("sysex %s: %llu dumps of %u bytes, %llu bytes received, %.3f s\n", name,
                (unsigned long long)(w.sent / size), size, (unsigned long long)w.got, w.span);
    std::printf("throughput %s %.0f bytes/s capacity %.0f bytes/s\n", name,
                w.span > 0 ? double(w.got) / w.span : 0.0, capacity);
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
    jack_status_t status;
    sink.client = jack_client_open("zindo_sysex_sink", JackNoStartServer, &status);
    if (sink.client == nullptr) {
        std::fprintf(stderr, "jack_sysex: no JACK server answers\n");
        return 1;
    }
    sink.in = jack_port_register(sink.client, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    sink.out = jack_port_register(sink.client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    jack_set_process_callback(sink.client, sink_process, nullptr);

    std::vector<uint8_t> bytes(1u << 20);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i & 0x7F);
    bytes.front() = 0xF0;
    bytes.back() = 0xF7;
    sink.dump = bytes.data();
    sink.dump_size = uint32_t(bytes.size());
    if (sink.in == nullptr || sink.out == nullptr || jack_activate(sink.client) != 0) {
        std::fprintf(stderr, "jack_sysex: cannot set up the listener\n");
        return 1;
    }
    std::string client = jack_get_client_name(sink.client);
    double rate = jack_get_sample_rate(sink.client);
    double period = jack_get_buffer_size(sink.client);

    setenv("ZINDO_MIDI", "jack", 1);
    Settings settings;
    settings.output_hook = quiet;
    settings.log_statistics = 0;
    copy_setting_name(settings.input_name, (client + ":out").c_str());
    copy_setting_name(settings.output_name, (client + ":in").c_str());
    Zindo z(settings);
    z.install_parser(ParserHandle(new Both(&z)), "Both");
    {
        uint32_t m = timeGetTime();
        base_ms = int64_t(m) - clock_at_timer(m) / 2;
    }
    dumps.z = &z;
    dumps.size = uint32_t(bytes.size());
    dumps.dump.set_sysex(bytes.data(), int(bytes.size()));
    dumps.dump.node = z.midi.open_output();

    // A second to settle, then quiet and flowing phases in turn, so that the
    // machine's own changes of load fall on all alike.
    measure(z, 1000, nullptr);
    std::vector<int64_t> quiet_ns;
    Way out, in;
    const int phases = 4;
    int each = seconds * 1000 / phases;
    for (int k = 0; k < phases; ++k) {
        measure(z, each, &quiet_ns);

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
        measure(z, each, &out.late_ns);
        dumps.flowing.store(false);
        // The last dumps arrive.
        for (int i = 0; i < 2000 && sink.bytes.load() - bytes_before < dumps.sent_bytes.load(); ++i) sleep_ms(1);
        out.got += sink.bytes.load() - bytes_before;
        out.span += double(sink.last_ns.load() - dumps.first_ns.load()) / 1e9;
        out.sent += dumps.sent_bytes.load();

        uint64_t written_before = sink.written.load();
        uint64_t received_before = received.bytes.load();
        sink.first_ns.store(0);
        sink.feeding.store(true);
        measure(z, each, &in.late_ns);
        sink.feeding.store(false);
        // Wait for the process thread to see feeding off (it stops writing at
        // the next period), then for the dumps under way to arrive.
        sleep_ms(50);
        uint64_t written = sink.written.load() - written_before;
        // A dump cut off when feeding stopped never completes: count whole ones.
        uint64_t whole = written / dumps.size * dumps.size;
        for (int i = 0; i < 2000 && received.bytes.load() - received_before < whole; ++i) sleep_ms(1);
        in.got += received.bytes.load() - received_before;
        in.span += double(received.last_ns.load() - sink.first_ns.load()) / 1e9;
        in.sent += whole;
    }
    Figures quiet_run = figures(quiet_ns), out_run = figures(out.late_ns), in_run = figures(in.late_ns);
    double capacity = double(sink.room.load()) * rate / period;

    std::printf("JACK: %.0f Hz, %.0f frames a period; an empty port buffer takes %zu bytes\n", rate, period,
                sink.room.load());
    print_way("out", out, dumps.size, capacity);
    print_way("in", in, dumps.size, capacity);
    std::printf("lateness without sysex p50 %.1f p99 %.1f max %.1f us\n", quiet_run.p50, quiet_run.p99,
                quiet_run.max);
    std::printf("lateness while sysex goes out p50 %.1f p99 %.1f max %.1f us\n", out_run.p50, out_run.p99,
                out_run.max);
    std::printf("lateness while sysex comes in p50 %.1f p99 %.1f max %.1f us\n", in_run.p50, in_run.p99,
                in_run.max);
    z.install_parser(ParserHandle(), "");
    jack_client_close(sink.client);
    return out.got == out.sent && in.got == in.sent ? 0 : 1;
}
