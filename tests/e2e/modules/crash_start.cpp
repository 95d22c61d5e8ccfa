// Crashes as its parser starts: the parser's constructor writes through a null
// pointer.
#include <new>

#include "core/parser.h"
#include "core/zindo.h"

namespace {

// The sanitizers' null check would end the program before the fault.
__attribute__((no_sanitize("null"), noinline)) void crash() {
    int* volatile nowhere = nullptr;
    *nowhere = 1;
}

class CrashStartParser : public Parser {
public:
    explicit CrashStartParser(Zindo*) { crash(); }
};

Parser* make(Zindo* env) { return new (std::nothrow) CrashStartParser(env); }

ParserEntry entry(make, "crash_start_parser");

}  // namespace
