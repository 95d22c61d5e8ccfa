// Crashes as it is loaded: a static constructor writes through a null pointer.
#include "core/parser.h"

namespace {

// The sanitizers' null check would end the program before the fault.
__attribute__((noinline, no_sanitize("null"))) void write_nowhere() {
    int* volatile nowhere = nullptr;
    *nowhere = 1;
}

struct Crash {
    Crash() { write_nowhere(); }
} crash;

Parser* make(Zindo*) { return nullptr; }

ParserEntry entry(make, "crash_load_parser");

}  // namespace
