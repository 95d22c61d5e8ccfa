// metronome_parser: a small parser to start your own from. It clicks twice a
// second on the drum channel and, for every note you play, prints how far it
// lay from the nearest click, in demimilliseconds (0.5 ms). Copy it into
// parsers/ and it appears in the menu.
#include <new>

#include "core/parser.h"
#include "core/zindo.h"
#include "timing/clock.h"

namespace metronome_module {

constexpr int period = 1000;      // demimilliseconds between clicks: half a second
constexpr int drum_channel = 9;   // channel 10 as musicians count
constexpr int click_key = 76;     // high wood block

// Parser state lives in module variables: handlers and tasks are plain
// functions that run on the scheduler thread with the big lock held.
Zindo* r = nullptr;
uint8_t out = 0;
int active = 0;
int32_t last_click = 0;
// Counts the parser's runs. The click task carries the run it was started in
// (its argument): after Return and a quick new choice, active is 1 again
// before the old task's next turn, and the run tells it that it is not its own.
unsigned run = 0;

void* this_run() { return reinterpret_cast<void*>(uintptr_t(run)); }

// A function task: runs at its due time and returns the delay to its next
// run, counted from that due time, so the clicks never drift. -1 ends it.
int click(void* arg) {
    if (active == 0 || arg != this_run()) return -1;
    Message m;
    m.set_short(int(MessageKind::note_on), drum_channel, click_key, 100, out);
    last_click = clock_now();
    r->s.play_note(m, 100);   // sounds now, released 50 ms later
    return period;
}

// The note_on handler: m->time is the note's arrival on the program's clock.
void note_on(const Message* m) {
    if (m->data2 == 0) return;   // a release sent as a note-on
    if ((m->status & 0x0F) == drum_channel && m->data1 == click_key) {
        print(&r->window, "click came back after %d demimilliseconds\n", time_diff(m->time, last_click));
        return;
    }
    int offset = time_diff(m->time, last_click);
    if (offset > period / 2) offset -= period;
    print(&r->window, "key %3d %+5d demimilliseconds from the beat\n", m->data1, offset);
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
        // The click task of an earlier run may be running on the scheduler
        // thread: the state it reads changes under the big lock.
        CriticalSection::Guard hold(r->big_lock);
        active = 1;
        ++run;
        Task t;
        t.kind = functask;
        t.func = click;
        t.arg = this_run();
        t.time = time_add(clock_now(), period);
        if (r->s.insert(t) != 0) report_warning(&r->sink, "r->s.insert failed");
    }
    // The click task sees active == 0 at its next run and ends itself.
    ~MetronomeParser() override {
        CriticalSection::Guard hold(r->big_lock);
        active = 0;
    }
};

static Parser* make_metronome_parser(Zindo* env) { return new (std::nothrow) MetronomeParser(env); }

// Registration: the menu lists this name, in alphabetical order.
static ParserEntry metronome_entry(make_metronome_parser, "metronome_parser");
