// Leaves its task running after it is removed: forty ticks, 50 ms apart, the
// count kept in the module's own data (the task's argument).
#include <new>

#include "core/parser.h"
#include "core/zindo.h"
#include "timing/clock.h"

namespace {

Zindo* r = nullptr;
int ticks = 0;

int tick(void* arg) {
    int* count = static_cast<int*>(arg);
    ++*count;
    print(&r->window, "lingering tick %d\n", *count);
    return *count < 40 ? 100 : -1;
}

class LingeringParser : public Parser {
public:
    explicit LingeringParser(Zindo* env) {
        r = env;
        ticks = 0;
        Task t;
        t.kind = functask;
        t.func = tick;
        t.arg = &ticks;
        t.time = time_add(clock_now(), 100);
        if (r->s.insert(t) != 0) report_warning(&r->sink, "r->s.insert failed");
    }
};

Parser* make(Zindo* env) { return new (std::nothrow) LingeringParser(env); }

ParserEntry entry(make, "lingering_parser");

}  // namespace
