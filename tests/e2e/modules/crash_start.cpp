// Crashes as its parser starts: the parser's constructor writes through a null
// pointer.
#include <new>

#include "core/parser.h"
#include "core/zindo.h"

namespace {

class CrashStartParser : public Parser {
public:
    // The sanitizers' null check would end the program before the fault.
    __attribute__((no_sanitize("null"))) explicit CrashStartParser(Zindo*) {
        int* volatile nowhere = nullptr;
        *nowhere = 1;
    }
};

Parser* make(Zindo* env) { return new (std::nothrow) CrashStartParser(env); }

ParserEntry entry(make, "crash_start_parser");

}  // namespace
