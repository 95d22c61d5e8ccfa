// Parsers: the MIDI applications the user picks from the menu. A parser is a
// class derived from Parser whose eight handler slots, one per message kind,
// receive the incoming messages on the scheduler thread. Each parser module
// registers itself with a static ParserEntry before the entry point runs.
#pragma once

#include "midi/message.h"
#include "midi/shared_ref.h"

class Zindo;

using MessageHandler = void (*)(const Message* m);

class Parser {
public:
    Parser();
    virtual ~Parser();
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    MessageHandler note_off = nullptr;
    MessageHandler note_on = nullptr;
    MessageHandler key_pressure = nullptr;
    MessageHandler control_change = nullptr;
    MessageHandler program_change = nullptr;
    MessageHandler channel_pressure = nullptr;
    MessageHandler pitch_bend = nullptr;
    MessageHandler system = nullptr;

    // The handler for a status byte's kind, (status & 0x70) >> 4; null when the
    // parser takes no messages of that kind.
    MessageHandler slot(int kind) const;
    MessageHandler slot_for(uint8_t status) const { return slot(kind_of(status)); }
};

using ParserFactory = Parser* (*)(Zindo* r);
using ParserHandle = SharedRef<Parser>;

struct ParserEntry {
    ParserFactory factory;
    const char* name;
    ParserEntry* next;

    // register_parser: inserts the entry into the registry in case-insensitive
    // order of name (an equal name lands before the existing one).
    ParserEntry(ParserFactory f, const char* n);
    // The same insertion into another list, whose head starts out null.
    ParserEntry(ParserFactory f, const char* n, ParserEntry** list);
};

int parser_count();
const char* parser_name(int index);
ParserFactory parser_factory(int index);
