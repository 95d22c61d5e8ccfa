// BlurpParser: a generator with no input. Its function task runs once a second
// and schedules thirteen note tasks, keys 60 to 72 on channel index 0, one
// every 50 demimilliseconds, each lasting 500. The task carries the number of
// its run, so that a quick new choice of the parser never leaves two going.
#include "parsers/blurp_parser.h"

#include <new>

#include "core/parser.h"
#include "core/zindo.h"
#include "parsers/task_run.h"
#include "timing/clock.h"

namespace blurp_module {

constexpr int run_notes = 13;
constexpr int note_spacing = 50;
constexpr int note_duration = 500;

Scheduler* s = nullptr;
uint8_t out = 0;
int active = 0;
unsigned run = 0;

int burst(void* arg) {
    // A task of an earlier run ends, even when a new run has set active again.
    if (active == 0 || arg != this_run()) return -1;
    int32_t t = clock_now();
    for (int i = 0; i < run_notes; ++i) {
        Task note;
        note.kind = notetask;
        note.time = time_add(t, note_spacing * (i + 1));
        note.msg.set_short(int(MessageKind::note_on), 0, 60 + i, 64, out);
        note.msg.time = note_duration;
        s->insert(note);   // a note that finds no free record is simply lost
    }
    return 2000;
}

}  // namespace blurp_module

using namespace blurp_module;

class BlurpParser : public Parser {
public:
    explicit BlurpParser(Zindo* r) {
        uint8_t node = r->midi.open_output();
        // A burst task of an earlier run may still be waiting for its last run on
        // the scheduler thread, so the shared state changes under the big lock.
        CriticalSection::Guard hold(r->big_lock);
        s = &r->s;
        out = node;
        begin_task_run(*s, active, run, burst, 2000);
    }
    ~BlurpParser() override {
        CriticalSection::Guard hold(*s->big_lock);
        active = 0;
    }
};

static Parser* make_blurp_parser(Zindo* r) { return new (std::nothrow) BlurpParser(r); }

static ParserEntry blurp_entry(make_blurp_parser, "BlurpParser");
