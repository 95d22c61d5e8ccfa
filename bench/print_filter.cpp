// What ZINDO_PRINT costs the scheduler thread: print_parser's handlers timed
// call by call, as the input path calls them (under the big lock), over a
// stream of every kind of short message, with ZINDO_PRINT unset (the
// baseline) and with a filter that shows the same messages, in alternating
// rounds so that a busy machine moves both alike; then a message the filter
// leaves out, and the check alone in a tight loop. Calls are paced 20 us apart
// so that the text window's writer keeps up, as with a parser's prints.
//
//   print_filter [calls per configuration]     (default 100000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/parser.h"
#include "core/zindo.h"
#include "parsers/print_parser.h"
#include "platform/timer.h"

namespace {

int quiet(const char*, int) { return 0; }

// Every kind of short message print_parser has a line for, on several
// channels and keys.
std::vector<Message> stream() {
    const uint8_t statuses[] = {0x90, 0x80, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF8, 0xFE, 0xF2, 0x99, 0xB0};
    std::vector<Message> list;
    for (int i = 0; i < 64; ++i) {
        Message m;
        m.status = statuses[i % 12];
        m.data1 = uint8_t((i * 7) & 0x7F);
        m.data2 = 64;
        list.push_back(m);
    }
    return list;
}

ParserHandle start(Zindo& z, const char* words) {
    if (words != nullptr)
        setenv("ZINDO_PRINT", words, 1);
    else
        unsetenv("ZINDO_PRINT");
    for (int i = 0; i < parser_count(); ++i) {
        if (std::strcmp(parser_name(i), "print_parser") != 0) continue;
        ParserHandle h(parser_factory(i)(&z));
        z.install_parser(h, "print_parser");
        return h;
    }
    std::fprintf(stderr, "print_filter: print_parser is not registered\n");
    std::exit(1);
}

// One round of calls, each timed, appended to ns.
void round(Zindo& z, const std::vector<Message>& list, long calls, std::vector<int64_t>* ns) {
    for (long i = 0; i < calls; ++i) {
        const Message& m = list[size_t(i) % list.size()];
        int64_t t;
        {
            CriticalSection::Guard hold(z.big_lock);
            t = monotonic_ns();
            z.parser->slot_for(m.status)(&m);
            t = monotonic_ns() - t;
        }
        ns->push_back(t);
        int64_t until = monotonic_ns() + 20000;
        while (monotonic_ns() < until) {
        }
    }
}

void report(const char* what, std::vector<int64_t>& ns) {
    std::sort(ns.begin(), ns.end());
    std::printf("%-44s p50 %6lld ns  p99 %6lld ns  (%zu calls)\n", what, static_cast<long long>(ns[ns.size() / 2]),
                static_cast<long long>(ns[ns.size() * 99 / 100]), ns.size());
}

}  // namespace

int main(int argc, char** argv) {
    long calls = argc > 1 ? std::atol(argv[1]) : 100000;
    if (calls < 100) calls = 100;
    setenv("ZINDO_MIDI", "virtual", 1);
    Settings settings;
    settings.output_hook = quiet;
    settings.log_statistics = 0;
    copy_setting_name(settings.input_name, "zindo virtual");
    copy_setting_name(settings.output_name, "zindo virtual");
    Zindo z(settings);
    std::vector<Message> list = stream();
    // Shows every message of the stream, through every test the check makes.
    const char* showing_all = "note pp cc pc at pb sysex common clock sense reset ch 1-16 key 0-127 ctl 0-127";

    std::vector<int64_t> unset, filtered, left_out;
    unset.reserve(size_t(calls));
    filtered.reserve(size_t(calls));
    const int rounds = 10;
    for (int r = 0; r < rounds; ++r) {
        start(z, nullptr);
        round(z, list, calls / rounds, &unset);
        start(z, showing_all);
        round(z, list, calls / rounds, &filtered);
    }
    // Every message left out: what a hidden message costs.
    start(z, "note -note");
    round(z, list, calls / 4, &left_out);
    z.install_parser(ParserHandle(), "");
    unsetenv("ZINDO_PRINT");

    // The check alone, over the stream, in a tight loop.
    PrintFilter f;
    char bad[64];
    parse_print_filter("-clock -sense ch 1-4 key 36-51", &f, bad, sizeof bad);
    long shown = 0;
    const long checks = calls * 100;
    int64_t t0 = monotonic_ns();
    for (long i = 0; i < checks; ++i) {
        const Message& m = list[size_t(i) & 63];
        shown += print_filter_shows(f, m.status, uint8_t(m.data1 + i)) ? 1 : 0;
    }
    double per_check = double(monotonic_ns() - t0) / double(checks);

    report("print_parser handler, ZINDO_PRINT unset", unset);
    report("print_parser handler, ZINDO_PRINT showing all", filtered);
    report("print_parser handler, message left out", left_out);
    std::printf("filter check alone: %.2f ns per message (%ld of %ld shown)\n", per_check, shown, checks);
    return 0;
}
