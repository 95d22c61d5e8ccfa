// Parsers: the MIDI applications the user picks from the menu. A parser is a
// class derived from Parser whose eight handler slots, one per message kind,
// receive the incoming messages on the scheduler thread. Each parser module
// registers itself with a static ParserEntry before the entry point runs.
#pragma once

#include "base/shared_ref.h"
#include "midi/handlers.h"

class Zindo;

// A parser's eight handler slots (note_off ... system) are its MessageHandlers.
class Parser : public MessageHandlers {
public:
    Parser();
    virtual ~Parser();
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;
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

// For parser modules (core/modules.cpp), all on the main thread. While a
// capture list is set, new entries go into it instead of the registry (a
// module's entries while it is being loaded); returns the previous one.
ParserEntry** parser_registry_capture(ParserEntry** list);
// Whether an entry of the registry has this name, compared case-insensitively.
bool parser_name_registered(const char* name);
// Puts an entry into the registry in order of name, or takes it out.
void parser_registry_add(ParserEntry* e);
void parser_registry_remove(ParserEntry* e);
int parser_name_compare(const char* a, const char* b);

// Work a parser leaves for when it is gone: the main thread calls every hook
// after a parser has been removed (at Return, or as the program ends), outside
// the big lock, so a hook may wait on files; and once more with ending true
// as the environment closes. For built-in parsers (a module's code may be
// unloaded); adding a hook twice adds it once. Returns 0, or 1 when full.
using AfterRunHook = void (*)(Zindo* r, bool ending);
int add_after_run_hook(AfterRunHook h);
void run_after_run_hooks(Zindo* r, bool ending);

// Work done once the environment is up, before the menu is first shown, on
// the main thread (the recorder makes the takes a crash left into files).
// For built-in parsers: a static StartHook registers at load time.
struct StartHook {
    using Function = void (*)(Zindo* r);
    Function function;
    StartHook* next;
    explicit StartHook(Function f);
};
void run_start_hooks(Zindo* r);

int parser_count();
const char* parser_name(int index);
ParserFactory parser_factory(int index);
