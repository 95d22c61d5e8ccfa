// SysexPingParser: once a second the non-commercial system-exclusive message
// F0 7D F7 goes out of the chosen output node; the first system message that
// comes back (any system message, active sensing included) is taken as its
// return and the elapsed time is printed.
#include "parsers/sysex_ping_parser.h"

#include <new>

#include "core/parser.h"
#include "core/zindo.h"
#include "timing/clock.h"

namespace sysex_ping_module {

Zindo* r = nullptr;
uint8_t out = 0;
int active = 0;
int sent_time = -1;
int ping_count = 0;

// The probe is built once on the main thread, since building a system-exclusive
// payload allocates and the probe task runs on the time-critical thread. Only
// code holding the big lock touches it.
static Message probe;

static bool probe_built() { return probe.ext && probe.ext->sysex.length == 3; }

unsigned run = 0;

int sysex_ping(void* arg) {
    // A task of an earlier run ends, even when a new run has set active again.
    if (active == 0 || arg != this_run()) return -1;
    if (sent_time != -1) {
        print(&r->window, "Dropped message %d\n", ping_count);
        ++ping_count;
    }
    int32_t t = clock_now();
    probe.node = out;
    // Without a payload (its allocation failed) the message would go out as a
    // bare 0xF4 byte; the probe then simply counts as dropped.
    if (probe_built()) r->midi.send(&probe);
    sent_time = t;
    return 2000;
}

void reply(const Message*) {
    if (sent_time == -1) print(&r->window, "extraneous message!\n");
    print(&r->window, "message: %d time: %d demimilliseconds\n", ping_count, time_diff(clock_now(), sent_time));
    ++ping_count;
    sent_time = -1;
}

}  // namespace sysex_ping_module

using namespace sysex_ping_module;

class SysexPingParser : public Parser {
public:
    SysexPingParser() {
        system = reply;
        uint8_t node = r->midi.open_output();
        r->midi.open_input(true);
        // A probe task of an earlier run may still be waiting for its last run on
        // the scheduler thread, so the shared state changes under the big lock.
        CriticalSection::Guard hold(r->big_lock);
        if (!probe_built()) {
            static const uint8_t bytes[3] = {0xF0, 0x7D, 0xF7};
            probe.set_sysex(bytes, 3);
        }
        out = node;
        active = 1;
        sent_time = -1;
        ping_count = 0;
        ++run;
        Task t;
        t.kind = functask;
        t.func = sysex_ping;
        t.arg = this_run();
        t.time = time_add(clock_now(), 2000);
        r->s.insert(t);
    }
    ~SysexPingParser() override {
        CriticalSection::Guard hold(r->big_lock);
        active = 0;
    }
};

static Parser* make_sysex_ping_parser(Zindo* z) {
    r = z;
    return new (std::nothrow) SysexPingParser;
}

static ParserEntry sysex_ping_entry(make_sysex_ping_parser, "SysexPingParser");
