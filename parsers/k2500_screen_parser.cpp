// K2500ScreenParser: requests the K2500's display (F0 07 00 78 15 F7) 400 ms
// after it starts and 400 ms after every type 0x14 event with code 8 or 13,
// and prints each type 0x19 reply of 327 bytes as 8 rows of 40 characters.
#include "parsers/k2500_screen_parser.h"

#include <new>

#include "core/parser.h"
#include "core/zindo.h"
#include "timing/clock.h"

namespace k2500_screen_module {

constexpr int screen_rows = 8;
constexpr int screen_columns = 40;
constexpr int screen_reply_length = 327;   // head, 320 characters, two more bytes

Zindo* r = nullptr;
uint8_t out = 0;
int active = 0;
unsigned run = 0;

// Built once on the main thread, since building a system-exclusive payload
// allocates and request_screen runs on the time-critical thread. Only code
// holding the big lock touches it.
static Message screen_request;

static bool request_built() { return screen_request.ext && screen_request.ext->sysex.length == 6; }

static void insert_request() {
    Task t;
    t.kind = functask;
    t.func = request_screen;
    t.arg = this_run();
    t.time = time_add(clock_now(), 800);
    r->s.insert(t);
}

int request_screen(void* arg) {
    // A request of an earlier run sends nothing, even when a new run has set active again.
    if (active != 0 && arg == this_run() && request_built()) {
        screen_request.node = out;
        r->midi.send(&screen_request);
    }
    return -1;
}

// The screen bytes come from a device: a stray escape or carriage return would
// reach the terminal and could rewrite it, so only printable ASCII is shown.
char shown(uint8_t byte) { return byte >= 0x20 && byte <= 0x7E ? char(byte) : '.'; }

void system_handler(const Message* m) {
    ExtendedData* payload = m->ext.get();
    if (payload == nullptr) return;
    if (payload->ed_type != ed_sysex) {
        report_warning(&r->sink, "sanity check failed");
        return;
    }
    const uint8_t* bytes = payload->sysex.data;
    int n = payload->sysex.length;
    if (n < 6) {
        print(&r->window, "got a really short sysex message\n");
        return;
    }
    if (bytes[1] != 0x07 || bytes[3] != 0x78) {
        print(&r->window, "got sysex not from K2500\n");
        return;
    }
    uint8_t type = bytes[4];
    if (type == 0x14 && (bytes[5] == 8 || bytes[5] == 13)) {
        insert_request();
        return;
    }
    if (type != 0x19) return;
    if (n != screen_reply_length) {
        print(&r->window, "got %d bytes instead of 327 bytes\n", n);
        return;
    }
    print(&r->window, "\n");
    // One print per row rather than per character: the same text for a
    // fortieth of the calls on the time-critical thread, and a row is never
    // split by other output.
    for (int row = 0; row < screen_rows; ++row) {
        char line[screen_columns + 1];
        const uint8_t* text = bytes + 5 + screen_columns * row;
        for (int column = 0; column < screen_columns; ++column) line[column] = shown(text[column]);
        line[screen_columns] = '\0';
        print(&r->window, "%s\n", line);
    }
}

}  // namespace k2500_screen_module

using namespace k2500_screen_module;

class K2500ScreenParser : public Parser {
public:
    explicit K2500ScreenParser(Zindo* z) {
        r = z;
        uint8_t node = r->midi.open_output();
        r->midi.open_input(true);
        system = system_handler;
        // A request task of an earlier run may still be waiting on the scheduler
        // thread, so the shared state changes under the big lock.
        CriticalSection::Guard hold(r->big_lock);
        if (!request_built()) {
            static const uint8_t bytes[6] = {0xF0, 0x07, 0x00, 0x78, 0x15, 0xF7};
            screen_request.set_sysex(bytes, 6);
        }
        out = node;
        active = 1;
        ++run;
        insert_request();
    }
    ~K2500ScreenParser() override {
        CriticalSection::Guard hold(r->big_lock);
        active = 0;
    }
};

static Parser* make_k2500_screen_parser(Zindo* z) { return new (std::nothrow) K2500ScreenParser(z); }

static ParserEntry k2500_screen_entry(make_k2500_screen_parser, "K2500ScreenParser");
