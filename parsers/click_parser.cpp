// ClickParser: one beat task on whole beats sends each click for its beat's
// microsecond; the system handler hands the input's clock, Start, Continue,
// Stop and Song Position to the beat clock, which follows them. It says once
// which time it keeps: the clock's, when its first message comes, and its own
// again when the clock stops coming (the beat clock says that).
#include "parsers/click_parser.h"

#include <cmath>
#include <new>

#include "core/parser.h"
#include "core/zindo.h"
#include "timing/clock.h"

namespace click_module {

// The first click of its own time, beyond the output's lead.
constexpr int64_t first_click_margin_us = 10000;

Zindo* r = nullptr;
uint8_t out = 0;
uint8_t in = 0;
unsigned run = 0;
BeatHandle clicking = nullptr;
bool following_said = false;

double click(void* arg, double beat, int64_t at_us) {
    if (arg != this_run()) return -1;
    long long n = std::llround(beat);
    int key = ((n % 4) + 4) % 4 == 0 ? bar_key : beat_key;
    Message on;
    on.set_short(1, drum_channel, key, velocity, out);
    r->s.beats.play_note_at(on, at_us, release_us);
    return 1;
}

void system(const Message* m) {
    BeatClock& beats = r->s.beats;
    beats.check_clock(clock_now_us());
    BeatClock::Source before = beats.source();
    beats.follow(m);
    if (before == BeatClock::Source::own) following_said = false;
    if (beats.source() != BeatClock::Source::own && !following_said) {
        following_said = true;
        report_info(&r->sink, "ClickParser follows the MIDI clock from \"%s\"", r->midi.input_node_name(in));
    }
}

}  // namespace click_module

using namespace click_module;

class ClickParser : public Parser {
public:
    explicit ClickParser(Zindo* env) {
        r = env;
        uint8_t to = r->midi.open_output();
        uint8_t from = r->midi.open_input(false);
        double tempo = zindo_tempo(&r->sink);
        Parser::system = click_module::system;
        CriticalSection::Guard hold(r->big_lock);
        out = to;
        in = from;
        ++run;
        following_said = false;
        BeatClock& beats = r->s.beats;
        beats.reset();
        int64_t ahead = r->midi.send_ahead_us(out);
        beats.start(clock_now_us() + (ahead >= 0 ? ahead + first_click_margin_us : 0), tempo, out);
        if (beats.at_beat(0, out, click, this_run(), &clicking) != 0) {
            clicking = nullptr;
            report_warning(&r->sink, "r->s.beats.at_beat failed");
        }
        report_info(&r->sink, "ClickParser keeps its own time at %.2f BPM", tempo);
    }
    ~ClickParser() override {
        CriticalSection::Guard hold(r->big_lock);
        if (clicking != nullptr) r->s.beats.cancel(clicking);
        clicking = nullptr;
        ++run;
    }
};

static Parser* make_click_parser(Zindo* env) { return new (std::nothrow) ClickParser(env); }

static ParserEntry click_entry(make_click_parser, "ClickParser");
