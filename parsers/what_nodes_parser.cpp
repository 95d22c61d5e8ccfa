// WhatNodesParser: the node lister. When it is made it prints the names of
// every output node and every input node of the MIDI service; a node's number
// is its place in these lists, counted from 0. A node whose device has gone
// keeps its number and is listed as gone; when the node numbers ran out, it
// says how many devices of each direction it cannot list. It opens no node
// and takes no input.
#include <new>

#include "core/parser.h"
#include "core/zindo.h"

namespace {

class WhatNodesParser : public Parser {
public:
    explicit WhatNodesParser(Zindo* r) : midi(&r->midi) {
        print(&r->window, "\nOutput Nodes:\n");
        for (uint8_t i = 0; i < midi->output_count(); ++i)
            print(&r->window, "  %s%s\n", midi->output_node_name(i), midi->output_node_gone(i) ? " (gone)" : "");
        left_out(r, midi->outputs_left_out(), "output");
        print(&r->window, "\nInput Nodes:\n");
        for (uint8_t i = 0; i < midi->input_count(); ++i)
            print(&r->window, "  %s%s\n", midi->input_node_name(i), midi->input_node_gone(i) ? " (gone)" : "");
        left_out(r, midi->inputs_left_out(), "input");
        print(&r->window, "\n");
    }

    // The numbers ran out: those past the last are not listed.
    static void left_out(Zindo* r, int n, const char* word) {
        if (n > 0)
            print(&r->window, "  (and %d more %s%s, without a node number: node numbers stop at 255)\n", n, word,
                  n == 1 ? "" : "s");
    }

    MIDIsvc* midi;
};

Parser* factory(Zindo* r) { return new (std::nothrow) WhatNodesParser(r); }

ParserEntry entry(factory, "WhatNodesParser");

}  // namespace
