// metronome_parser: a small parser to start your own from. It clicks on every
// beat at 120 beats per minute on the drum channel and, for every note you
// play, prints how far it lay from the nearest beat, in milliseconds. Copy it
// into parsers/ and it appears in the menu.
#include <cmath>
#include <new>

#include "core/parser.h"
#include "core/zindo.h"
#include "timing/clock.h"

namespace metronome_module {

constexpr double tempo = 120;  // beats per minute: two clicks a second
constexpr int drum_channel = 9;   // channel 10 as musicians count
constexpr int click_key = 76;     // high wood block
constexpr int64_t click_length_us = 50000;

// Parser state lives in module variables: handlers and tasks are plain
// functions that run on the scheduler thread with the big lock held.
Zindo* r = nullptr;
uint8_t out = 0;
int64_t last_click_us = 0;
BeatHandle clicking = nullptr;  // the click task, cancelled at Return

// A task at a beat: the beat clock (r->s.beats) calls it a little ahead of
// the beat, with the microsecond the beat falls on; it sends the click for
// that microsecond and returns the beats to its next run (0.5 would click on
// every half beat), or -1 to end.
double click(void*, double beat, int64_t at_us) {
    Message m;
    m.set_short(int(MessageKind::note_on), drum_channel, click_key, 100, out);
    last_click_us = at_us;
    r->s.beats.play_note_at(m, at_us, click_length_us);  // released 50 ms later
    return 1;
}

// The note_on handler: m->arrival_us is the note's arrival on the program's
// clock, in microseconds; beat_at tells where it lay among the beats.
void note_on(const Message* m) {
    if (m->data2 == 0) return;   // a release sent as a note-on
    if ((m->status & 0x0F) == drum_channel && m->data1 == click_key) {
        print(&r->window, "click came back after %.1f ms\n", double(m->arrival_us - last_click_us) / 1000);
        return;
    }
    double beat = r->s.beats.beat_at(m->arrival_us);
    double off = beat - std::floor(beat + 0.5);  // from the nearest beat, in beats
    print(&r->window, "key %3d %+6.1f ms from the beat\n", m->data1, off * 60000 / r->s.beats.tempo());
}

}  // namespace metronome_module

using namespace metronome_module;

class MetronomeParser : public Parser {
public:
    explicit MetronomeParser(Zindo* env) {
        r = env;
        out = r->midi.open_output();   // the output node chosen on the command line
        r->midi.open_input(false);     // the input node, without system-exclusive buffers
        Parser::note_on = metronome_module::note_on;
        // The beat clock is shared with the scheduler thread: it changes under
        // the big lock.
        CriticalSection::Guard hold(r->big_lock);
        // Beat 0 half a second from now, then one beat every 60 / tempo seconds.
        r->s.beats.start(clock_now_us() + 500000, tempo, out);
        if (r->s.beats.at_beat(0, out, click, nullptr, &clicking) != 0)
            report_warning(&r->sink, "r->s.beats.at_beat failed");
    }
    // Return: the click task goes with the parser.
    ~MetronomeParser() override {
        CriticalSection::Guard hold(r->big_lock);
        r->s.beats.cancel(clicking);
        clicking = nullptr;
    }
};

static Parser* make_metronome_parser(Zindo* env) { return new (std::nothrow) MetronomeParser(env); }

// Registration: the menu lists this name, in alphabetical order.
static ParserEntry metronome_entry(make_metronome_parser, "metronome_parser");
