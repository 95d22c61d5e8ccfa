// PingParser: once a second a note message goes out of the chosen output node;
// the first note on or note off that comes back is taken as its return and the
// elapsed time is printed. Probes run note on 60, note on 61, note off 60,
// note off 61, so a device that echoes only note ons still answers half of them.
// Also the probe's bookkeeping, which SysexPingParser shares.
#include "parsers/ping_parser.h"

#include <new>

#include "core/parser.h"
#include "core/zindo.h"
#include "parsers/task_run.h"
#include "timing/clock.h"

constexpr int probe_period = 2000;  // demimilliseconds

bool PingProbe::due(void* arg) {
    // A task of an earlier run ends, even when a new run has set active again.
    if (active == 0 || arg != this_run()) return false;
    if (sent_time != -1) {
        print(&r->window, "Dropped message %d\n", ping_count);
        ++ping_count;
    }
    return true;
}

int PingProbe::sent(int32_t t) {
    sent_time = t;
    return probe_period;
}

void PingProbe::reply() {
    if (sent_time == -1) print(&r->window, "extraneous message!\n");
    print(&r->window, "message: %d time: %d demimilliseconds\n", ping_count, time_diff(clock_now(), sent_time));
    ++ping_count;
    sent_time = -1;
}

void PingProbe::start(uint8_t node, int (*task)(void*)) {
    // A probe task of an earlier run may still be waiting for its last run on
    // the scheduler thread, so the shared state changes under the big lock.
    CriticalSection::Guard hold(r->big_lock);
    out = node;
    sent_time = -1;
    ping_count = 0;
    begin_task_run(r->s, active, run, task, probe_period);
}

void PingProbe::stop() {
    CriticalSection::Guard hold(r->big_lock);
    active = 0;
}

namespace ping_module {

PingProbe probe;

int ping(void* arg) {
    if (!probe.due(arg)) return -1;
    int32_t t = clock_now();
    Message m;
    int kind = (probe.ping_count / 2) % 2 == 0 ? int(MessageKind::note_on) : int(MessageKind::note_off);
    m.set_short(kind, 0, 60 + probe.ping_count % 2, 64, probe.out);
    probe.r->midi.send(&m);
    return probe.sent(t);
}

void reply(const Message*) { probe.reply(); }

}  // namespace ping_module

namespace {

class PingParser : public Parser {
public:
    PingParser() {
        note_off = ping_module::reply;
        note_on = ping_module::reply;
        Zindo* r = ping_module::probe.r;
        uint8_t node = r->midi.open_output();
        r->midi.open_input(false);
        ping_module::probe.start(node, ping_module::ping);
    }
    ~PingParser() override { ping_module::probe.stop(); }
};

Parser* make_ping_parser(Zindo* z) {
    ping_module::probe.r = z;
    return new (std::nothrow) PingParser;
}

ParserEntry ping_entry(make_ping_parser, "PingParser");

}  // namespace
