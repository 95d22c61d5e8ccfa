// octave_parser: turns each note on into a repeating note. The note sounds at
// once and then every 150 demimilliseconds, each time for 250, until a note on
// with velocity 0 for its key arrives (note-off messages are not taken). Each
// repeating note lives in an element of a preallocated pool, so the handler
// never allocates.
#include "parsers/octave_parser.h"

#include <new>

#include "core/parser.h"
#include "core/zindo.h"
#include "timing/clock.h"

namespace octave_module {

constexpr int repeat_period = 150;
constexpr int note_duration = 250;

Zindo* r = nullptr;
uint8_t out = 0;
int released[128] = {};
unsigned run = 0;
Pool<Repeat> note_pool(pool_notes, "");

// Data bytes from a device are not guaranteed to be below 128; a stray high
// bit must not index past the table.
static int key_of(const Message& m) { return m.data1 & 0x7F; }

void note_on_handler(const Message* m) {
    Message note = *m;
    note.node = out;
    int k = key_of(note);
    if (note.data2 == 0) {
        released[k] = 1;
        return;
    }
    r->s.play_note(note, note_duration);
    released[k] = 0;
    Repeat* element = note_pool.allocate();
    if (element == nullptr) {
        report_warning(&r->sink, "allocate failed");
        return;
    }
    element->note = note;
    element->run = run;
    Task t;
    t.kind = functask;
    t.func = repeat_note;
    t.arg = element;
    t.time = time_add(note.time, repeat_period);
    if (r->s.insert(t) != 0) {
        report_warning(&r->sink, "insert failed in octave parser");
        // No repeat task will ever give the element back, so give it back here.
        note_pool.release(element);
    }
}

int repeat_note(void* arg) {
    Repeat* element = static_cast<Repeat*>(arg);
    if (released[key_of(element->note)] == 0 && element->run == run) {
        r->s.play_note(element->note, note_duration);
        return repeat_period;
    }
    note_pool.release(element);
    return -1;
}

}  // namespace octave_module

using namespace octave_module;

class octave_parser : public Parser {
public:
    explicit octave_parser(Zindo* z) {
        uint8_t node = z->midi.open_output();
        z->midi.open_input(false);
        // Repeat tasks of an earlier run may still be running on the scheduler
        // thread and reading r and out.
        CriticalSection::Guard hold(z->big_lock);
        r = z;
        out = node;
        note_on = note_on_handler;
    }
    ~octave_parser() override {
        // The repeats of this run end at their next turn.
        CriticalSection::Guard hold(r->big_lock);
        ++run;
    }
};

static Parser* make_octave_parser(Zindo* z) { return new (std::nothrow) octave_parser(z); }

static ParserEntry octave_entry(make_octave_parser, "octave_parser");
