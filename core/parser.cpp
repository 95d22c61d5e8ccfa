// The parser base class and the registry of parsers: a list kept in
// case-insensitive order of name, filled by static ParserEntry objects during
// static initialisation and read by the menu afterwards.
#include "core/parser.h"

#include <cctype>

namespace {

// Constant-initialised, so it is null before any registering constructor runs,
// whatever the order of static initialisation.
ParserEntry* registry = nullptr;
ParserEntry** capture = nullptr;
// Main thread only.
AfterRunHook after_run_hooks[8] = {};

// Compares with both names folded to lower case, as _stricmp does.
int compare_names(const char* a, const char* b) {
    for (;; ++a, ++b) {
        int ca = std::tolower(static_cast<unsigned char>(*a));
        int cb = std::tolower(static_cast<unsigned char>(*b));
        if (ca != cb || ca == 0) return ca - cb;
    }
}

ParserEntry* entry_at(int index) {
    ParserEntry* e = registry;
    for (int i = 0; i < index; ++i) e = e->next;
    return e;
}

}  // namespace

Parser::Parser() = default;

int add_after_run_hook(AfterRunHook h) {
    for (AfterRunHook& slot : after_run_hooks) {
        if (slot == h) return 0;
        if (slot == nullptr) {
            slot = h;
            return 0;
        }
    }
    return 1;
}

namespace {
StartHook* start_hooks = nullptr;
}  // namespace

StartHook::StartHook(Function f) : function(f), next(start_hooks) { start_hooks = this; }

void run_start_hooks(Zindo* r) {
    for (StartHook* h = start_hooks; h != nullptr; h = h->next) h->function(r);
}

void run_after_run_hooks(Zindo* r, bool ending) {
    for (AfterRunHook h : after_run_hooks)
        if (h != nullptr) h(r, ending);
}

Parser::~Parser() = default;

// While a module is being loaded, its entries go to the capture list instead.
ParserEntry::ParserEntry(ParserFactory f, const char* n)
    : ParserEntry(f, n, capture != nullptr ? capture : &registry) {}

ParserEntry::ParserEntry(ParserFactory f, const char* n, ParserEntry** list) : factory(f), name(n), next(nullptr) {
    ParserEntry** link = list;
    while (*link != nullptr && compare_names((*link)->name, name) < 0) link = &(*link)->next;
    next = *link;
    *link = this;
}

ParserEntry** parser_registry_capture(ParserEntry** list) {
    ParserEntry** previous = capture;
    capture = list;
    return previous;
}

bool parser_name_registered(const char* name) {
    for (ParserEntry* e = registry; e != nullptr; e = e->next)
        if (compare_names(e->name, name) == 0) return true;
    return false;
}

void parser_registry_add(ParserEntry* e) {
    ParserEntry** link = &registry;
    while (*link != nullptr && compare_names((*link)->name, e->name) < 0) link = &(*link)->next;
    e->next = *link;
    *link = e;
}

void parser_registry_remove(ParserEntry* e) {
    for (ParserEntry** link = &registry; *link != nullptr; link = &(*link)->next) {
        if (*link == e) {
            *link = e->next;
            e->next = nullptr;
            return;
        }
    }
}

int parser_name_compare(const char* a, const char* b) { return compare_names(a, b); }

int parser_count() {
    int n = 0;
    for (ParserEntry* e = registry; e != nullptr; e = e->next) ++n;
    return n;
}

const char* parser_name(int index) { return entry_at(index)->name; }

ParserFactory parser_factory(int index) { return entry_at(index)->factory; }
