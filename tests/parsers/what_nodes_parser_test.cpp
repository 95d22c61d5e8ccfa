// WhatNodesParser: the exact listing of output and input nodes.
#include "tests/parsers/parser_env.h"

namespace parser_test {
namespace {

// Compares what WhatNodesParser prints with the exact text expected for a given set of fake MIDI
// ports. The listing helper installs the ports, makes a Zindo that prints through capture_hook,
// installs the parser from its factory and returns the text from there to the report that it is
// active. Captured text and fake ports outlive a single Zindo, so the helper clears the first and
// TearDown removes the second.
class WhatNodesTest : public ::testing::Test {
protected:
    void TearDown() override { fake_midi_remove(); }

    // Everything printed from making the parser to its installation's report.
    // unplug: fake inputs and outputs (by number) gone before the parser is made.
    std::string listing(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                        std::vector<std::pair<bool, unsigned>> unplug = {}) {
        fake_midi_install(inputs, outputs);
        {
            std::lock_guard<std::mutex> hold(capture().lock);
            capture().text.clear();
        }
        Settings settings;
        settings.log_statistics = 0;
        settings.output_hook = capture_hook;
        auto z = std::make_unique<Zindo>(settings);
        // Waits out the startup text, which would otherwise land after the mark and spoil the
        // exact comparison.
        EXPECT_TRUE(wait_for([] { return output().find("for Linux.\n") != std::string::npos; }));
        // Ports go only once Zindo exists, so it has seen them present; the refresh then makes it
        // notice the loss.
        for (auto [input, device] : unplug) fake_midi_plug(input, device, false);
        if (!unplug.empty()) z->midi.refresh_nodes();
        size_t mark = output().size();
        for (int i = 0; i < parser_count(); ++i)
            if (std::strcmp(parser_name(i), "WhatNodesParser") == 0)
                z->install_parser(ParserHandle(parser_factory(i)(z.get())), "WhatNodesParser");
        const std::string end = "Info: WhatNodesParser now active.\n";
        EXPECT_TRUE(wait_for([&] { return output().find(end, mark) != std::string::npos; }));
        std::string text = output().substr(mark);
        // The text is copied before this, so nothing printed on removal gets in. The parser was
        // made with a pointer to this Zindo and goes first.
        z->install_parser(ParserHandle(), "");
        z.reset();
        return text;
    }
};

TEST_F(WhatNodesTest, ListsOutputsThenInputsEachIndentedByTwoSpaces) {
    EXPECT_EQ(listing({"C"}, {"A", "B"}),
              "\nOutput Nodes:\n  A\n  B\n\nInput Nodes:\n  C\n\n"
              "Info: WhatNodesParser now active.\n");
    EXPECT_EQ(listing({}, {"A"}),
              "\nOutput Nodes:\n  A\n\nInput Nodes:\n\n"
              "Info: WhatNodesParser now active.\n");
}

TEST_F(WhatNodesTest, AGoneNodeKeepsItsPlaceAndIsListedAsGone) {
    // The flag is true for an input: {false, 0} unplugs output A and {true, 1} unplugs input D.
    EXPECT_EQ(listing({"C", "D"}, {"A", "B"}, {{false, 0}, {true, 1}}),
              "\nOutput Nodes:\n  A (gone)\n  B\n\nInput Nodes:\n  C\n  D (gone)\n\n"
              "Info: WhatNodesParser now active.\n");
}

// 300 ports each way: the 255 numbered are listed, and how many more there are.
TEST_F(WhatNodesTest, SaysHowManyDevicesItCannotListWhenTheNumbersRunOut) {
    std::vector<std::string> inputs, outputs;
    for (int i = 0; i < 300; ++i) inputs.push_back("i" + std::to_string(i));
    for (int i = 0; i < 256; ++i) outputs.push_back("o" + std::to_string(i));
    std::string text = listing(inputs, outputs);
    // Numbers 0 to 254 cover 255 ports, so 256 outputs leave 1, worded in the singular, and 300
    // inputs leave 45.
    EXPECT_NE(text.find("  o254\n  (and 1 more output, without a node number: node numbers stop at 255)\n\nInput"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("  i254\n  (and 45 more inputs, without a node number: node numbers stop at 255)\n\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("o255"), std::string::npos);
}

TEST_F(WhatNodesTest, TakesNoInput) {
    fake_midi_install({"C"}, {"A"});
    Settings settings;
    settings.output_hook = capture_hook;
    Zindo z(settings);
    for (int i = 0; i < parser_count(); ++i)
        if (std::strcmp(parser_name(i), "WhatNodesParser") == 0)
            z.install_parser(ParserHandle(parser_factory(i)(&z)), "WhatNodesParser");
    for (int kind = 0; kind < 8; ++kind) EXPECT_EQ(z.parser->slot(kind), nullptr);
    // Installing the parser must not have opened either port.
    EXPECT_FALSE(fake_input_open(0));
    EXPECT_FALSE(fake_output_open(0));
    z.install_parser(ParserHandle(), "");
}

}  // namespace
}  // namespace parser_test
