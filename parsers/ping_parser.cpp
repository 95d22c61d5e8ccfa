// PingParser: once a second a note message goes out of the chosen output node;
// the first note on or note off that comes back is taken as its return and the
// elapsed time is printed. Probes run note on 60, note on 61, note off 60,
// note off 61, so a device that echoes only note ons still answers half of them.
#include "parsers/ping_parser.h"

#include <new>

#include "core/parser.h"
#include "core/zindo.h"
#include "timing/clock.h"

namespace ping_module {

Zindo* r = nullptr;
uint8_t out = 0;
int active = 0;
int sent_time = -1;
int ping_count = 0;
unsigned run = 0;

int ping(void* arg) {
    // A task of an earlier run ends, even when a new run has set active again.
    if (active == 0 || arg != this_run()) return -1;
    if (sent_time != -1) {
        print(&r->window, "Dropped message %d\n", ping_count);
        ++ping_count;
    }
    int32_t t = clock_now();
    Message probe;
    int kind = (ping_count / 2) % 2 == 0 ? int(MessageKind::note_on) : int(MessageKind::note_off);
    probe.set_short(kind, 0, 60 + ping_count % 2, 64, out);
    r->midi.send(&probe);
    sent_time = t;
    return 2000;
}

void reply(const Message*) {
    if (sent_time == -1) print(&r->window, "extraneous message!\n");
    print(&r->window, "message: %d time: %d demimilliseconds\n", ping_count, time_diff(clock_now(), sent_time));
    ++ping_count;
    sent_time = -1;
}

}  // namespace ping_module

using namespace ping_module;

class PingParser : public Parser {
public:
    PingParser() {
        note_off = reply;
        note_on = reply;
        uint8_t node = r->midi.open_output();
        r->midi.open_input(false);
        // A probe task of an earlier run may still be waiting for its last run on
        // the scheduler thread, so the shared state changes under the big lock.
        CriticalSection::Guard hold(r->big_lock);
        out = node;
        active = 1;
        sent_time = -1;
        ping_count = 0;
        ++run;
        Task t;
        t.kind = functask;
        t.func = ping;
        t.arg = this_run();
        t.time = time_add(clock_now(), 2000);
        r->s.insert(t);
    }
    ~PingParser() override {
        CriticalSection::Guard hold(r->big_lock);
        active = 0;
    }
};

static Parser* make_ping_parser(Zindo* z) {
    r = z;
    return new (std::nothrow) PingParser;
}

static ParserEntry ping_entry(make_ping_parser, "PingParser");
