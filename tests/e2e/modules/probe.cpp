// Says which version of it runs.
#include <new>

#include "core/parser.h"
#include "core/zindo.h"

namespace {

// PROBE_VERSION is fixed when the module is compiled, so the line printed on construction tells
// one build from another.
class ProbeParser : public Parser {
public:
    explicit ProbeParser(Zindo* r) { print(&r->window, "probe_parser version %d running\n", PROBE_VERSION); }
};

Parser* make(Zindo* r) { return new (std::nothrow) ProbeParser(r); }

ParserEntry entry(make, "probe_parser");

}  // namespace
