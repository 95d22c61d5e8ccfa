// ClockParser: the beat clock in its own time at ZINDO_TEMPO, with one beat
// task a 24th of a beat long that sends a clock (F8) for the microsecond of
// its tick. Song Position and Start go out with the first tick, for its
// instant and in order before it, so that the first clock follows Start at
// once (on JACK in the same frame: one instant, converted once).
#include "parsers/clock_parser.h"

#include <new>

#include "core/parser.h"
#include "core/zindo.h"
#include "timing/clock.h"

namespace clock_module {

// Room beyond the output's lead for the first clock (and Start with it): the
// constructor runs on the main thread, and the first tick's turn after it.
constexpr int64_t first_tick_margin_us = 10000;

Zindo* r = nullptr;
uint8_t out = 0;
double bpm = tempo_default;
unsigned run = 0;
BeatHandle ticking = nullptr;
bool start_due = false;  // Song Position and Start go with the next tick

Message system_message(uint8_t status, int d1, int d2) {
    Message m;
    m.set_short(7, status & 0x0F, d1, d2, out);
    return m;
}

double tick(void* arg, double, int64_t at_us) {
    if (arg != this_run()) return -1;
    if (start_due) {
        start_due = false;
        Message position = system_message(0xF2, 0, 0);
        Message start = system_message(0xFA, 0, 0);
        r->midi.send_at(&position, at_us);
        r->midi.send_at(&start, at_us);
    }
    Message clock = system_message(0xF8, 0, 0);
    r->midi.send_at(&clock, at_us);
    return 1.0 / 24;
}

}  // namespace clock_module

using namespace clock_module;

class ClockParser : public Parser {
public:
    explicit ClockParser(Zindo* env) {
        r = env;
        uint8_t node = r->midi.open_output();
        double tempo = zindo_tempo(&r->sink);
        CriticalSection::Guard hold(r->big_lock);
        out = node;
        bpm = tempo;
        ++run;
        BeatClock& beats = r->s.beats;
        beats.reset();
        int64_t ahead = r->midi.send_ahead_us(out);
        int64_t first = clock_now_us() + (ahead >= 0 ? ahead + first_tick_margin_us : 0);
        beats.start(first, bpm, out);
        start_due = true;
        if (beats.at_beat(0, out, tick, this_run(), &ticking) != 0) {
            ticking = nullptr;
            report_warning(&r->sink, "r->s.beats.at_beat failed");
        }
        report_info(&r->sink, "ClockParser sends MIDI clock at %.2f BPM", bpm);
    }
    // Return, 0 at the menu, a signal, the end of input: every way out removes
    // the parser, and Stop goes out after the last clock.
    ~ClockParser() override {
        CriticalSection::Guard hold(r->big_lock);
        if (ticking != nullptr) r->s.beats.cancel(ticking);
        ticking = nullptr;
        ++run;
        Message stop = system_message(0xFC, 0, 0);
        r->midi.send(&stop);
    }
};

static Parser* make_clock_parser(Zindo* env) { return new (std::nothrow) ClockParser(env); }

static ParserEntry clock_entry(make_clock_parser, "ClockParser");
