// One parser, named by the build (BENCH_PARSER_NAME), for module_reload.
#include <new>

#include "core/parser.h"

namespace {

class BenchParser : public Parser {};

Parser* make(Zindo*) { return new (std::nothrow) BenchParser(); }

ParserEntry entry(make, BENCH_PARSER_NAME);

}  // namespace
