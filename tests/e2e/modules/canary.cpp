// Leaves a mark when its static constructors run: built with another ABI tag
// (the test rewrites the tag in the file), it must never get that far.
#include <cstdio>
#include <cstdlib>
#include <new>

#include "core/parser.h"

namespace {

struct Mark {
    Mark() {
        if (const char* path = std::getenv("ZINDO_TEST_CANARY"))
            if (std::FILE* f = std::fopen(path, "w")) std::fclose(f);
    }
} mark;

class CanaryParser : public Parser {};

Parser* make(Zindo*) { return new (std::nothrow) CanaryParser(); }

ParserEntry entry(make, "canary_parser");

}  // namespace
