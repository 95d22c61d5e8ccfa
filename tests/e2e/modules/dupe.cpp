// Takes the name of a built-in parser, in other letters' case.
#include <new>

#include "core/parser.h"

namespace {

class DupeParser : public Parser {};

Parser* make(Zindo*) { return new (std::nothrow) DupeParser(); }

ParserEntry entry(make, "Print_Parser");

}  // namespace
