// Crashes in its task: a tenth of a second after it starts, the task writes
// through a null pointer.
#include <new>

#include "core/parser.h"
#include "core/zindo.h"
#include "timing/clock.h"

namespace {

// The sanitizers' null check would end the program before the fault.
__attribute__((no_sanitize("null"))) int crash(void*) {
    int* volatile nowhere = nullptr;
    *nowhere = 1;
    return -1;
}

class CrashTaskParser : public Parser {
public:
    explicit CrashTaskParser(Zindo* env) {
        Task t;
        t.kind = functask;
        t.func = crash;
        t.time = time_add(clock_now(), 200);
        env->s.insert(t);
    }
};

Parser* make(Zindo* env) { return new (std::nothrow) CrashTaskParser(env); }

ParserEntry entry(make, "crash_task_parser");

}  // namespace
