// A task function with the very name of a built-in parser's (PingParser's), as
// a parser copied from the built-in one and changed has: the module's own must
// run.
#include <new>

#include "core/parser.h"
#include "core/zindo.h"
#include "timing/clock.h"

namespace ping_module {

Zindo* shadow_r = nullptr;

int ping(void*) {
    print(&shadow_r->window, "the module's own ping ran\n");
    return -1;
}

}  // namespace ping_module

namespace {

class ShadowParser : public Parser {
public:
    explicit ShadowParser(Zindo* r) {
        ping_module::shadow_r = r;
        Task t;
        t.kind = functask;
        t.func = ping_module::ping;
        t.time = time_add(clock_now(), 2);
        if (r->s.insert(t) != 0) report_warning(&r->sink, "r->s.insert failed");
    }
};

Parser* make(Zindo* r) { return new (std::nothrow) ShadowParser(r); }

ParserEntry entry(make, "shadow_parser");

}  // namespace
