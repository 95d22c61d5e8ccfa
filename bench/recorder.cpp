// RecorderParser's costs. First, writing a take of 1,000,000 messages (short
// messages with a system exclusive every 1000th): the time to make the file's
// bytes and to write them (synced, renamed into place), beside writing the
// same number of bytes with the same call: the ratio is what making the MIDI
// file adds. Then the scheduler's lateness while a device thread feeds a
// stream of 20,000 messages/s through the fake backend: a 1 ms periodic task
// on the scheduler measures how late it runs, with RecorderParser keeping the
// stream and, as the baseline, with print_parser taking the same stream.
// RecorderParser keeps its take's journal meanwhile (in the temporary folder
// the benchmark runs in): the bytes it writes to the disk per minute of that
// stream, how far behind the stream the journal's file was (from its size,
// sampled every 10 ms, against the messages fed by then), and the longest
// time from a message's arrival to the sync of its block (the journal's own
// figure), which bounds what a power cut may lose.
//
//   recorder [seconds]     (default 5 per lateness case)
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/zindo.h"
#include "platform/files.h"
#include "platform/timer.h"
#include "scores/recorder_parser.h"
#include "scores/take_journal.h"
#include "tests/support/midi_fake.h"
#include "timing/clock.h"

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double seconds_since(int64_t ns) { return double(monotonic_ns() - ns) / 1e9; }

void write_take_figures() {
    const int messages = 1000000;
    Take take(size_t(64) << 20);
    const uint8_t sysex[32] = {0xF0, 0x7D, 1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,
                               15,   16,   17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 0xF7};
    for (int i = 0; i < messages; ++i) {
        int64_t us = int64_t(i) * 50;  // 20,000 messages/s
        if (i % 1000 == 999)
            take.add_sysex(us, sysex, sizeof sysex);
        else
            take.add_short(us, pack_short(uint8_t(0x90 | (i & 15)), uint8_t(i & 0x7F), uint8_t(1 + i % 126)));
    }
    std::vector<double> encode_s, write_s, raw_s;
    size_t size = 0;
    for (int round = 0; round < 5; ++round) {
        std::vector<uint8_t> bytes;
        const char* reason = "";
        int64_t t0 = monotonic_ns();
        if (take.encode(&bytes, &reason) != 0) {
            std::printf("encode failed: %s\n", reason);
            return;
        }
        encode_s.push_back(seconds_since(t0));
        size = bytes.size();
        int64_t t1 = monotonic_ns();
        if (write_whole_file("bench-take.mid", bytes.data(), bytes.size(), &reason) != 0)
            std::printf("write failed: %s\n", reason);
        write_s.push_back(seconds_since(t1));
        std::filesystem::remove("bench-take.mid");
        // The baseline: as many bytes, written by the same call.
        std::vector<uint8_t> plain(bytes.size(), 0x55);
        int64_t t2 = monotonic_ns();
        if (write_whole_file("bench-plain.bin", plain.data(), plain.size(), &reason) != 0)
            std::printf("write failed: %s\n", reason);
        raw_s.push_back(seconds_since(t2));
        std::filesystem::remove("bench-plain.bin");
    }
    double encode = median(encode_s) * 1e3, write = median(write_s) * 1e3, raw = median(raw_s) * 1e3;
    std::printf("take of %d messages: file %.2f MB; make the bytes %.1f ms, write them %.1f ms, total %.1f ms\n",
                take.messages(), double(size) / 1e6, encode, write, encode + write);
    std::printf("baseline, writing %.2f MB of plain bytes the same way: %.1f ms | ratio %.2f\n",
                double(size) / 1e6, raw, raw > 0 ? (encode + write) / raw : 0.0);
}

ParserFactory factory_of(const char* name) {
    for (int i = 0; i < parser_count(); ++i)
        if (std::strcmp(parser_name(i), name) == 0) return parser_factory(i);
    return nullptr;
}

int discard(const char*, int) { return 0; }

// The 1 ms task: how late each run is, from the instant its due time's
// millisecond began on the timer the clock reads.
struct Lateness {
    std::vector<double> us;
    int64_t base_ms = 0;  // the timer millisecond of clock reading 0
    int32_t first_due = 0;
    int runs = 0;
    std::atomic<bool> stop{false};
};

int measure(void* arg) {
    auto* l = static_cast<Lateness*>(arg);
    int64_t due_ns = (l->base_ms + (l->first_due + 2 * l->runs) / 2) * 1000000;
    if (l->runs < int(l->us.size())) l->us[size_t(l->runs)] = double(monotonic_ns() - due_ns) / 1e3;
    ++l->runs;
    return l->stop.load() || l->runs >= int(l->us.size()) ? -1 : 2;
}

struct Percentiles {
    double p50, p99, max;
    int runs;
    double journal_bytes_per_minute = 0;
    double journal_lag_ms = 0;
    double journal_lag_median_ms = 0;
    double journal_synced_worst_ms = 0;
    bool journal = false;
};

// The take's journal in the current folder, or "".
std::string journal_name() {
    for (const auto& e : std::filesystem::directory_iterator("."))
        if (e.path().extension() == ".journal") return e.path().filename().string();
    return "";
}

Percentiles lateness_while_fed(Zindo& z, const char* parser, double seconds, int64_t* fed) {
    TakeJournal::reset_worst_lag();
    z.install_parser(ParserHandle(factory_of(parser)(&z)), parser);
    z.midi.open_input(true);
    Lateness l;
    l.us.assign(size_t(seconds * 1000) + 10, 0);
    uint32_t now_ms = timeGetTime();
    l.base_ms = int64_t(now_ms) - clock_at_timer(now_ms) / 2;
    std::atomic<bool> feeding{true};
    std::atomic<int64_t> count{0};
    // 20 messages every millisecond, as a device thread delivers them.
    std::thread device([&] {
        int64_t start = monotonic_ns();
        for (int64_t k = 1; feeding.load(); ++k) {
            sleep_until_ns(start + k * 1000000);
            uint32_t stamp = uint32_t(k);
            for (int i = 0; i < 20; ++i) {
                uint32_t n = uint32_t(k * 20 + i);
                if (fake_inject_short(0, pack_short(uint8_t(0x90 | (n & 15)), uint8_t(n & 0x7F), 64), stamp))
                    count.fetch_add(1);
            }
        }
    });
    // The journal's size against the messages fed, every 10 ms.
    struct Sample {
        int64_t ns, fed, bytes;
    };
    std::vector<Sample> samples;
    samples.reserve(size_t(seconds * 100) + 1000);
    std::string journal = journal_name();
    std::atomic<bool> sampling{!journal.empty()};
    std::thread sampler([&] {
        while (sampling.load()) {
            std::error_code e;
            int64_t bytes = int64_t(std::filesystem::file_size(journal, e));
            samples.push_back({monotonic_ns(), count.load(), e ? 0 : bytes});
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
        CriticalSection::Guard guard(z.big_lock);
        Task t;
        t.kind = functask;
        t.time = time_add(clock_now(), 20);
        t.func = measure;
        t.arg = &l;
        l.first_due = t.time;
        z.s.insert(t);
    }
    while (l.runs < int(l.us.size())) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    feeding.store(false);
    device.join();
    *fed = count.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the journal catches up
    sampling.store(false);
    sampler.join();
    Percentiles result{};
    if (!journal.empty() && samples.size() > 2) {
        // The journal's blocks as they lie in the file: where each ends and
        // how many messages the file holds up to there.
        std::vector<std::pair<int64_t, int64_t>> blocks;
        {
            std::ifstream in(journal, std::ios::binary);
            std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            int64_t messages = 0;
            for (size_t at = journal_header_bytes; at + journal_block_head_bytes <= bytes.size();) {
                uint32_t n = 0, m = 0;
                std::memcpy(&n, bytes.data() + at + 4, 4);
                std::memcpy(&m, bytes.data() + at + 8, 4);
                at += journal_block_head_bytes + n;
                messages += m;
                blocks.push_back({int64_t(at), messages});
            }
        }
        double fed_s = double(samples.back().ns - samples.front().ns) / 1e9;
        result.journal = true;
        result.journal_bytes_per_minute = double(samples.back().bytes) / fed_s * 60;
        std::vector<double> lags;
        for (const Sample& x : samples) {
            int64_t on_disk = 0;
            for (const auto& b : blocks)
                if (b.first <= x.bytes) on_disk = b.second;
            if (x.fed == 0 || on_disk >= x.fed) continue;
            // How long ago the first message not yet on the disk was fed.
            size_t k = 0;
            while (k < samples.size() && samples[k].fed <= on_disk) ++k;
            if (k < samples.size() && samples[k].ns <= x.ns) {
                double lag = double(x.ns - samples[k].ns) / 1e6;
                lags.push_back(lag);
                if (lag > result.journal_lag_ms) result.journal_lag_ms = lag;
            }
        }
        result.journal_lag_median_ms = median(lags);
        result.journal_synced_worst_ms = double(TakeJournal::worst_lag_us()) / 1e3;
    }
    z.install_parser(ParserHandle(), "");
    z.midi.close_inputs();
    std::vector<double> v(l.us.begin(), l.us.begin() + std::min<long>(l.runs, long(l.us.size())));
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v.empty() ? 0.0 : v[std::min(v.size() - 1, size_t(q * double(v.size())))]; };
    result.p50 = at(0.5);
    result.p99 = at(0.99);
    result.max = v.empty() ? 0.0 : v.back();
    result.runs = int(v.size());
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 5;
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("zindo-bench-recorder-" + std::to_string(monotonic_ns()));
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
    write_take_figures();

    Settings settings;
    settings.output_hook = discard;
    settings.log_statistics = 0;
    copy_setting_name(settings.input_name, "bench in");
    copy_setting_name(settings.output_name, "bench out");
    fake_midi_install({"bench in"}, {"bench out"});
    {
        Zindo z(settings);
        // Three rounds, the two parsers taking turns, so that a burst of load
        // on a shared machine falls on both; the ratio is of the medians.
        std::printf("scheduler lateness, 1 ms task, 20000 messages/s fed (us):\n");
        std::vector<double> p99_r, p99_p;
        Percentiles r{};
        for (int round = 0; round < 3; ++round) {
            int64_t fed_r = 0, fed_p = 0;
            r = lateness_while_fed(z, "RecorderParser", seconds, &fed_r);
            Percentiles p = lateness_while_fed(z, "print_parser", seconds, &fed_p);
            std::printf("RecorderParser  p50 %8.1f p99 %8.1f max %8.1f  (%d runs, %lld messages fed)\n", r.p50,
                        r.p99, r.max, r.runs, static_cast<long long>(fed_r));
            std::printf("print_parser    p50 %8.1f p99 %8.1f max %8.1f  (%d runs, %lld messages fed)\n", p.p50,
                        p.p99, p.max, p.runs, static_cast<long long>(fed_p));
            p99_r.push_back(r.p99);
            p99_p.push_back(p.p99);
            if (r.journal)
                std::printf(
                    "take's journal: %.2f MB written per minute of the stream; in the file %.0f ms behind "
                    "it at the median, %.0f ms at worst (sampled every 10 ms); synced %.0f ms after arrival "
                    "at worst\n",
                    r.journal_bytes_per_minute / 1e6, r.journal_lag_median_ms, r.journal_lag_ms,
                    r.journal_synced_worst_ms);
            else
                std::printf("take's journal: none was made\n");
        }
        double mr = median(p99_r), mp = median(p99_p);
        std::printf("median p99: RecorderParser %.1f us, print_parser %.1f us | ratio p99 %.2f\n", mr, mp,
                    mp > 0 ? mr / mp : 0.0);
    }
    fake_midi_remove();
    std::error_code ignored;
    std::filesystem::current_path(std::filesystem::temp_directory_path(), ignored);
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
