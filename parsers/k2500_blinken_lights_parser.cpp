// K2500BlinkenLightsParser: sends a Kurzweil K2500 the message
// F0 07 00 78 14 09 P 00 08 P 00 F7 once a second, with P stepping through
// blink_pattern. It takes no input.
#include "parsers/k2500_blinken_lights_parser.h"

#include <new>

#include "core/parser.h"
#include "core/zindo.h"
#include "parsers/task_run.h"
#include "timing/clock.h"

namespace k2500_lights_module {

const uint8_t blink_pattern[8] = {0x40, 0x41, 0x42, 0x47, 0x44, 0x43, 0x46, 0x45};

MIDIsvc* midi = nullptr;
Scheduler* s = nullptr;
uint8_t out = 0;
int active = 0;
int blink_step = 0;

// One message per entry of blink_pattern, built on the main thread: building a
// system-exclusive payload allocates, and blink runs on the time-critical
// thread. Only code holding the big lock touches them.
static Message lights[8];

static bool built(const Message& m) { return m.ext && m.ext->sysex.length == 12; }

static void build_lights() {
    for (int i = 0; i < 8; ++i) {
        if (built(lights[i])) continue;
        uint8_t p = blink_pattern[i];
        const uint8_t bytes[12] = {0xF0, 0x07, 0x00, 0x78, 0x14, 0x09, p, 0x00, 0x08, p, 0x00, 0xF7};
        lights[i].set_sysex(bytes, 12);
    }
}

unsigned run = 0;

int blink(void* arg) {
    // A task of an earlier run ends, even when a new run has set active again.
    if (active == 0 || arg != this_run()) return -1;
    Message& m = lights[blink_step];
    m.node = out;
    if (built(m)) midi->send(&m);
    blink_step = (blink_step + 1) % 8;
    return 2000;
}

}  // namespace k2500_lights_module

using namespace k2500_lights_module;

class K2500BlinkenLightsParser : public Parser {
public:
    explicit K2500BlinkenLightsParser(Zindo* r) {
        uint8_t node = r->midi.open_output();
        // A task of an earlier run may still be waiting for its last run on the
        // scheduler thread, so the shared state changes under the big lock.
        CriticalSection::Guard hold(r->big_lock);
        build_lights();
        blink_step = 0;
        midi = &r->midi;
        s = &r->s;
        out = node;
        begin_task_run(*s, active, run, blink, 2000);
    }
    ~K2500BlinkenLightsParser() override {
        CriticalSection::Guard hold(*s->big_lock);
        active = 0;
    }
};

static Parser* make_k2500_blinken_lights_parser(Zindo* r) {
    return new (std::nothrow) K2500BlinkenLightsParser(r);
}

static ParserEntry k2500_lights_entry(make_k2500_blinken_lights_parser, "K2500BlinkenLightsParser");
