// SysexPingParser: once a second the non-commercial system-exclusive message
// F0 7D F7 goes out of the chosen output node; the first system message that
// comes back (any system message, active sensing included) is taken as its
// return and the elapsed time is printed. The probe's bookkeeping is
// PingParser's (PingProbe).
#include "parsers/sysex_ping_parser.h"

#include <new>

#include "core/parser.h"
#include "core/zindo.h"
#include "timing/clock.h"

namespace sysex_ping_module {

PingProbe probe;

// The probe is built once on the main thread, since building a system-exclusive
// payload allocates and the probe task runs on the time-critical thread. Only
// code holding the big lock touches it.
static Message message;

static bool message_built() { return message.ext && message.ext->sysex.length == 3; }

int sysex_ping(void* arg) {
    if (!probe.due(arg)) return -1;
    int32_t t = clock_now();
    message.node = probe.out;
    // Without a payload (its allocation failed) the message would go out as a
    // bare 0xF4 byte; the probe then simply counts as dropped.
    if (message_built()) probe.r->midi.send(&message);
    return probe.sent(t);
}

void reply(const Message*) { probe.reply(); }

}  // namespace sysex_ping_module

namespace {

class SysexPingParser : public Parser {
public:
    SysexPingParser() {
        using namespace sysex_ping_module;
        system = reply;
        Zindo* r = probe.r;
        uint8_t node = r->midi.open_output();
        r->midi.open_input(true);
        {
            CriticalSection::Guard hold(r->big_lock);
            if (!message_built()) {
                static const uint8_t bytes[3] = {0xF0, 0x7D, 0xF7};
                message.set_sysex(bytes, 3);
            }
        }
        probe.start(node, sysex_ping);
    }
    ~SysexPingParser() override { sysex_ping_module::probe.stop(); }
};

Parser* make_sysex_ping_parser(Zindo* z) {
    sysex_ping_module::probe.r = z;
    return new (std::nothrow) SysexPingParser;
}

ParserEntry sysex_ping_entry(make_sysex_ping_parser, "SysexPingParser");

}  // namespace
