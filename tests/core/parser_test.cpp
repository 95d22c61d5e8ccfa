// The parser registry's order, the handler slot of a status byte, and the
// ownership of a parser through its handle.
#include "core/parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Exercises the sorted, linked list of parser entries, the choice of a handler by status byte, and
// the shared ownership of a parser. The ordering tests pass a list head of their own and so leave
// the program's menu alone, while the module test changes the real menu and must put it back.
// These factories return null because the list tests look only at names, links and addresses.
Parser* no_parser(Zindo*) { return nullptr; }
Parser* other_factory(Zindo*) { return nullptr; }

std::vector<std::string> names_of(ParserEntry* head) {
    std::vector<std::string> names;
    for (ParserEntry* e = head; e != nullptr; e = e->next) names.push_back(e->name);
    return names;
}

TEST(ParserRegistry, KeepsCaseInsensitiveOrderWhateverTheOrderOfRegistration) {
    const std::vector<std::string> sorted = {
        "BlurpParser",         "gliss_parser",   "K2500BlinkenLightsParser", "K2500ScreenParser",
        "NotePairScoreParser", "octave_parser",  "PingParser",               "print_parser",
        "score_parser",        "SysexPingParser", "WhatNodesParser"};
    std::mt19937 random(12345);
    for (int round = 0; round < 20; ++round) {
        std::vector<std::string> shuffled = sorted;
        std::shuffle(shuffled.begin(), shuffled.end(), random);
        ParserEntry* head = nullptr;
        // The list links entries by address, so each sits in its own allocation and stays put
        // while the vector grows. Being declared after shuffled, the entries are also destroyed
        // before the strings their names came from.
        std::vector<std::unique_ptr<ParserEntry>> entries;
        for (const std::string& n : shuffled) entries.emplace_back(new ParserEntry(no_parser, n.c_str(), &head));
        EXPECT_EQ(names_of(head), sorted);
    }
}

TEST(ParserRegistry, UnderscoreSortsBeforeLettersAndAnEqualNameLandsBefore) {
    ParserEntry* head = nullptr;
    ParserEntry b(no_parser, "ab", &head);
    ParserEntry a(no_parser, "a_", &head);
    ParserEntry first(no_parser, "AB", &head);
    ParserEntry second(other_factory, "ab", &head);
    // In lower case '_' (0x5F) comes before 'b' (0x62), though it would come after 'B' (0x42), so
    // "a_" leads. "AB" then lands before the first "ab", and the last "ab" before both.
    EXPECT_EQ(names_of(head), (std::vector<std::string>{"a_", "ab", "AB", "ab"}));
    EXPECT_EQ(head->next, &second);
    EXPECT_EQ(head->next->next, &first);
}

TEST(ParserRegistry, TheGlobalListIsSortedAndIndexed) {
    int n = parser_count();
    for (int i = 1; i < n; ++i) {
        std::string a = parser_name(i - 1);
        std::string b = parser_name(i);
        // Plain string comparison puts capitals before small letters, so both names are lowered
        // first. Equal names may stand side by side.
        std::transform(a.begin(), a.end(), a.begin(), ::tolower);
        std::transform(b.begin(), b.end(), b.begin(), ::tolower);
        EXPECT_LE(a, b);
        EXPECT_NE(parser_factory(i), nullptr);
    }
}

void handler_a(const Message*) {}
void handler_b(const Message*) {}

TEST(ParserSlots, AStatusByteSelectsTheSlotOfItsKind) {
    Parser p;
    p.note_off = handler_a;
    p.system = handler_b;
    struct Case {
        uint8_t status;
        MessageHandler expected;
    };
    // The high four bits choose the slot of a channel message, so 0x80 and 0x8F share note_off,
    // while 0xF0 to 0xFF go to system. Kinds whose handler was not set give null.
    const Case cases[] = {{0x80, handler_a}, {0x8F, handler_a}, {0xF0, handler_b}, {0xF7, handler_b},
                          {0xFF, handler_b}, {0x90, nullptr},   {0xE5, nullptr}};
    for (const Case& c : cases) EXPECT_EQ(p.slot_for(c.status), c.expected) << int(c.status);
}

class Counted : public Parser {
public:
    explicit Counted(int* deletions) : deletions_(deletions) {}
    ~Counted() override { ++*deletions_; }

private:
    // Points to the test's own counter, which outlives the parser and can be read after the
    // deletion.
    int* deletions_;
};

TEST(ParserHandle, TheLastReleaseDeletesTheParserOnce) {
    int deletions = 0;
    {
        ParserHandle h(new Counted(&deletions));
        ParserHandle copy = h;
        h.release();
        EXPECT_EQ(deletions, 0);
        // h is already empty, so this must not count again: a second decrement would delete the
        // parser that copy still holds.
        h.release();
        copy.release();
        EXPECT_EQ(deletions, 1);
        EXPECT_TRUE(copy.is_null());
    }
    // The destructors of both handles have run by now and found nothing left to release.
    EXPECT_EQ(deletions, 1);
    ParserHandle empty;
    empty.release();
    EXPECT_EQ(deletions, 1);
}

}  // namespace

namespace {

// Copies the names, so a snapshot stays valid after entries are removed and deleted.
std::vector<std::string> menu_names() {
    std::vector<std::string> names;
    for (int i = 0; i < parser_count(); ++i) names.push_back(parser_name(i));
    return names;
}

// A module's entries: held aside while it loads, then put into the menu in
// order and taken out again at its unload, leaving the menu as it was.
TEST(ParserRegistry, AModulesEntriesComeAndGoWithoutDisturbingTheRest) {
    const std::vector<std::string> before = menu_names();
    ParserEntry* captured = nullptr;
    // From here new entries go to captured instead of the menu. The returned target has to be put
    // back below, or later registrations would land in this local list.
    ParserEntry** previous = parser_registry_capture(&captured);
    ParserEntry* b = new ParserEntry(no_parser, "mmm_module_b");
    ParserEntry* a = new ParserEntry(no_parser, "MMM_module_a");
    parser_registry_capture(previous);
    EXPECT_EQ(menu_names(), before);
    EXPECT_EQ(names_of(captured), (std::vector<std::string>{"MMM_module_a", "mmm_module_b"}));

    EXPECT_FALSE(parser_name_registered("mmm_module_a"));
    // Added in the opposite of menu order, so the right result can't come from the order of the
    // calls.
    parser_registry_add(b);
    parser_registry_add(a);
    EXPECT_TRUE(parser_name_registered("mmm_MODULE_a"));
    std::vector<std::string> with = before;
    with.push_back("MMM_module_a");
    with.push_back("mmm_module_b");
    // Sorts with the registry's own comparison, so the test needs no knowledge of which parsers
    // the program has.
    std::sort(with.begin(), with.end(), [](const std::string& x, const std::string& y) {
        return parser_name_compare(x.c_str(), y.c_str()) < 0;
    });
    EXPECT_EQ(menu_names(), with);

    parser_registry_remove(a);
    parser_registry_remove(a);  // not there any more: nothing happens
    parser_registry_remove(b);
    EXPECT_EQ(menu_names(), before);
    // The test owns both entries and deletes them only after the menu has stopped linking to them.
    delete a;
    delete b;
}

}  // namespace
