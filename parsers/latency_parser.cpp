// LatencyParser: see parsers/latency_parser.h. Probes alternate as PingParser's
// do (note on 60, note on 61, note off 60, note off 61), so a late answer is
// never taken for the next probe's. A probe still unanswered when the next one
// is due (100 ms later) is lost: "Dropped probe N". Times are kept in an array
// reserved when the parser starts, so the scheduler thread never allocates.
#include "parsers/latency_parser.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <new>
#include <string>

#include "core/parser.h"
#include "core/zindo.h"
#include "platform/files.h"
#include "timing/clock.h"
#include "timing/statistic.h"

namespace latency_module {

Zindo* r = nullptr;
int probe_interval = 200;

namespace {

constexpr size_t kept_most = size_t(1) << 20;  // round trips kept: 29 hours of probes

struct State {
    int active = 0;
    uint8_t out = 0;
    int probes = 0;  // sent so far; probe N is the Nth
    bool waiting = false;  // the last probe is unanswered
    int64_t number = -1;  // its number at the output, for its leave time
    int64_t handed_us = 0;  // when it was handed to the output
    uint8_t key = 60;
    bool on = true;  // note on, or note off
    bool sounding[2] = {false, false};  // keys 60 and 61
    std::vector<int32_t> times;  // round trips in µs, reserved at the start
    std::vector<Trip> trips;  // every probe answered or lost, reserved at the start
    char stamp[32] = "";  // the run's start, for the CSV file's name
    bool csv_due = false;  // the run is over and its CSV file not written yet
    size_t answered = 0;  // also those beyond what `times` holds
    size_t lost = 0;
    bool frozen = false;  // the figures were taken: nothing more counts
    bool ran = false;  // this run is LatencyParser's
};
State st;

// The log entry's section: the summary and the distribution.
class RoundTripStatistic : public Statistic {
public:
    void reset() override;
    void print(FILE* f) override;
};
RoundTripStatistic statistic;

// The figures, frozen at the first call: the log entry is written before the
// parser is removed, and both must tell the same.
Summary freeze(std::vector<int32_t>* copy) {
    std::vector<int32_t> times;
    size_t lost = 0, answered = 0;
    if (r != nullptr) {
        CriticalSection::Guard hold(r->big_lock);
        st.frozen = true;
        times = st.times;
        lost = st.lost;
        answered = st.answered;
    }
    if (copy != nullptr) *copy = times;
    Summary s = summarize(times, lost);
    // Past what the array holds the figures are those of the first ones kept.
    if (!times.empty()) s.answered = answered;
    return s;
}

void RoundTripStatistic::reset() {
    if (r == nullptr) return;
    CriticalSection::Guard hold(r->big_lock);
    if (st.active != 0) return;  // the run under way keeps its figures
    st.ran = false;
    st.times.clear();
    st.answered = st.lost = 0;
}

void RoundTripStatistic::print(FILE* f) {
    if (!st.ran) return;
    std::vector<int32_t> times;
    Summary s = freeze(&times);
    char line[256];
    summary_line(s, line, sizeof line);
    std::fprintf(f, "LatencyParser Round Trips:\n  %s\n", line);
    if (times.empty()) {
        std::fprintf(f, "\n");
        return;
    }
    std::sort(times.begin(), times.end());
    // Bins of 1 µs while that makes at most 400 of them, else 10 µs, ...
    int32_t width = 1;
    while ((times.back() - times.front()) / width > 400) width *= 10;
    std::fprintf(f, "  distribution (ms, bins of %.3f ms):\n", width / 1000.0);
    size_t i = 0;
    while (i < times.size()) {
        int32_t bin = times[i] / width;
        size_t j = i;
        while (j < times.size() && times[j] / width == bin) ++j;
        std::fprintf(f, "  %10.3f  %zu\n", double(bin) * width / 1000.0, j - i);
        i = j;
    }
    std::fprintf(f, "\n");
}

}  // namespace

Summary summarize(std::vector<int32_t> us, size_t lost) {
    Summary s;
    s.answered = us.size();
    s.lost = lost;
    if (us.empty()) return s;
    std::sort(us.begin(), us.end());
    size_t n = us.size();
    double sum = 0;
    for (int32_t t : us) sum += t;
    double mean = sum / double(n);
    double deviation = 0;
    for (int32_t t : us) deviation += t > mean ? t - mean : mean - t;
    // p99 by nearest rank: the smallest time at least 99% of them do not exceed.
    size_t rank = (99 * n + 99) / 100;
    size_t rank_999 = (999 * n + 999) / 1000;
    s.min_ms = us.front() / 1000.0;
    s.max_ms = us.back() / 1000.0;
    s.median_ms = (n % 2 == 1 ? us[n / 2] : (double(us[n / 2 - 1]) + us[n / 2]) / 2) / 1000.0;
    s.mean_ms = mean / 1000.0;
    s.p99_ms = us[rank - 1] / 1000.0;
    s.p999_ms = us[rank_999 - 1] / 1000.0;
    s.jitter_ms = deviation / double(n) / 1000.0;
    return s;
}

void summary_line(const Summary& s, char* text, size_t size) {
    if (s.answered == 0) {
        std::snprintf(text, size, "round trips: 0 answered, %zu lost", s.lost);
        return;
    }
    std::snprintf(text, size,
                  "round trips: %zu answered, %zu lost; min %.3f ms, median %.3f ms, mean %.3f ms, p99 %.3f ms, "
                  "p99.9 %.3f ms, max %.3f ms, jitter %.3f ms",
                  s.answered, s.lost, s.min_ms, s.median_ms, s.mean_ms, s.p99_ms, s.p999_ms, s.max_ms,
                  s.jitter_ms);
}

std::string csv_text(const std::vector<Trip>& trips) {
    std::string text = "probe,sent_us,answered_us,round_trip_ms\n";
    text.reserve(text.size() + trips.size() * 40);
    char line[96];
    for (const Trip& t : trips) {
        if (t.answered_us < 0)
            std::snprintf(line, sizeof line, "%d,%lld,,\n", t.probe, static_cast<long long>(t.sent_us));
        else
            std::snprintf(line, sizeof line, "%d,%lld,%lld,%.3f\n", t.probe, static_cast<long long>(t.sent_us),
                          static_cast<long long>(t.answered_us), double(t.answered_us - t.sent_us) / 1000.0);
        text += line;
    }
    return text;
}

namespace {

// When the last probe left: over JACK the frame it was written at; for an
// output that cannot tell, when it was handed over.
int64_t left_at() {
    int64_t left = st.number >= 0 ? r->midi.leave_us(st.out, st.number) : leave_unknown;
    return left == leave_unknown || left == leave_not_yet ? st.handed_us : left;
}

}  // namespace

int probe(void*) {
    if (st.active == 0) return -1;
    if (st.waiting && !st.frozen) {
        print(&r->window, "Dropped probe %d\n", st.probes);
        ++st.lost;
        if (st.trips.size() < st.trips.capacity()) st.trips.push_back({st.probes, left_at(), -1});
    }
    int k = st.probes;  // probes so far: this one is k + 1
    st.key = uint8_t(60 + k % 2);
    st.on = (k / 2) % 2 == 0;
    Message m;
    m.set_short(st.on ? int(MessageKind::note_on) : int(MessageKind::note_off), 0, st.key, 64, st.out);
    st.handed_us = clock_now_us();
    r->midi.send(&m);
    st.number = r->midi.last_sent(st.out);
    st.sounding[st.key - 60] = st.on;
    st.waiting = true;
    ++st.probes;
    return probe_interval;
}

void answer(const Message* m) {
    if (!st.waiting || st.frozen || (m->status & 0x0F) != 0 || m->data1 != st.key) return;
    bool on = kind_of(m->status) == int(MessageKind::note_on) && m->data2 != 0;
    if (on != st.on) return;
    int64_t left = left_at();
    if (m->arrival_us < left) return;  // came before the probe left: not its answer
    int64_t us = m->arrival_us - left;
    st.waiting = false;
    ++st.answered;
    if (st.times.size() < st.times.capacity()) st.times.push_back(int32_t(std::min<int64_t>(us, INT32_MAX)));
    if (st.trips.size() < st.trips.capacity()) st.trips.push_back({st.probes, left, m->arrival_us});
    print(&r->window, "round trip %d: %.3f ms\n", st.probes, double(us) / 1000.0);
}

}  // namespace latency_module

using namespace latency_module;

namespace {

void local_stamp(char* text, size_t size) {
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    std::snprintf(text, size, "00000000-000000");
    if (localtime_r(&now, &parts) != nullptr) std::strftime(text, size, "%Y%m%d-%H%M%S", &parts);
}

// After the run, on the main thread with no lock held: the run's probes go
// to latency-<its start>.csv beside the log (-2, -3, ... when that name is
// taken). The scheduler thread no longer touches them: the figures were
// frozen when the parser was removed. Like the log entry, the file is written
// only when statistics are on.
void write_csv(Zindo* z, bool ending) {
    // The environment is closing: the statistic, which outlives it, must not
    // reach its lock any more (the next environment's runs reset it).
    if (ending && z == r) {
        CriticalSection::Guard hold(z->big_lock);
        r = nullptr;
    }
    if (!st.csv_due) return;
    st.csv_due = false;
    std::vector<Trip> trips;
    trips.swap(st.trips);
    if (trips.empty() || z->settings.log_statistics == 0) return;
    std::string text = csv_text(trips);
    std::string name;
    const char* reason = "";
    int result = 2;
    for (int n = 1; n < 1000 && result == 2; ++n) {
        name = std::string("latency-") + st.stamp + (n > 1 ? "-" + std::to_string(n) : std::string()) + ".csv";
        result = write_whole_file(name.c_str(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                  &reason);
    }
    char path[4096];
    full_path_of(name.c_str(), path, sizeof path);
    if (result == 0) {
        report_info(&z->sink, "LatencyParser wrote %zu probe%s to %s", trips.size(), trips.size() == 1 ? "" : "s",
                    path);
    } else {
        if (result == 2) reason = "every name for the run's time is in use";
        report_warning(&z->sink, "Couldn't write LatencyParser's round trips to %s: %s", path, reason);
    }
}

class LatencyParser : public Parser {
public:
    LatencyParser() {
        note_on = answer;
        note_off = answer;
        uint8_t node = r->midi.open_output();
        r->midi.open_input(false);
        std::vector<int32_t> times;
        times.reserve(kept_most);
        std::vector<Trip> trips;
        trips.reserve(kept_most);
        add_after_run_hook(write_csv);
        // A probe task of an earlier run may still be waiting for its last
        // run on the scheduler thread, so the state changes under the big lock.
        CriticalSection::Guard hold(r->big_lock);
        st.times.swap(times);
        st.times.clear();
        st.trips.swap(trips);
        st.trips.clear();
        st.csv_due = false;
        local_stamp(st.stamp, sizeof st.stamp);
        st.out = node;
        st.active = 1;
        st.probes = 0;
        st.waiting = false;
        st.answered = st.lost = 0;
        st.frozen = false;
        st.ran = true;
        st.sounding[0] = st.sounding[1] = false;
        Task t;
        t.kind = functask;
        t.func = probe;
        t.time = time_add(clock_now(), probe_interval);
        r->s.insert(t);
    }
    ~LatencyParser() override {
        Summary s = freeze(nullptr);
        {
            CriticalSection::Guard hold(r->big_lock);
            st.active = 0;
            st.csv_due = true;
            // No probe is left sounding.
            for (int i = 0; i < 2; ++i) {
                if (!st.sounding[i]) continue;
                Message m;
                m.set_short(int(MessageKind::note_off), 0, 60 + i, 64, st.out);
                r->midi.send(&m);
                st.sounding[i] = false;
            }
        }
        char line[256];
        summary_line(s, line, sizeof line);
        print(&r->window, "%s\n", line);
    }
};

Parser* make_latency_parser(Zindo* z) {
    r = z;
    return new (std::nothrow) LatencyParser;
}

ParserEntry latency_entry(make_latency_parser, "LatencyParser");

}  // namespace
