// TEMPORARY: weak stand-ins for pieces that are being written in parallel, so
// that every folder links while its neighbours are unfinished. A real
// definition anywhere else overrides the one here. Delete this file once every
// piece below has its real definition.
#include <cstdarg>
#include <cstdio>

#include "core/log_file.h"
#include "core/parser.h"
#include "core/settings.h"
#include "core/text_win.h"
#include "core/zindo.h"
#include "midi/midi_svc.h"
#include "midi/serial_interface.h"
#include "platform/console.h"
#include "platform/midi_device.h"
#include "platform/serial_port.h"
#include "platform/sync.h"
#include "platform/system_info.h"
#include "platform/thread.h"
#include "platform/timer.h"
#include "timing/clock.h"
#include "timing/histogram.h"
#include "timing/scheduler.h"
#include "timing/statistic.h"

// Gives the linker fallback bodies for console, text window, parser registry, environment and MIDI
// message symbols. Text passed to the print and report functions goes straight to stdout, whatever
// window or sink the caller names. System queries report failure and the registry answers as if
// empty, so callers take their fallback paths.
#define WEAK __attribute__((weak))

// platform
WEAK void console_write(const char* text, int) { std::fputs(text, stdout); }
WEAK bool console_uses_colour() { return false; }
// False tells the caller that the buffer was not filled. entry_head in core/log_file.cpp then
// warns and puts "unknown" in its place.
WEAK bool get_computer_name(char*, size_t) { return false; }
WEAK bool get_user_name(char*, size_t) { return false; }
WEAK bool get_system_version(SystemVersion*) { return false; }

// core
WEAK void copy_setting_name(char (&field)[50], const char* name) { std::snprintf(field, sizeof field, "%s", name); }
WEAK text_win::text_win() {}
WEAK text_win::~text_win() {}
WEAK void text_win::open(TextWriter) {}
WEAK void text_win::vprint(int, const char* format, va_list args) { std::vfprintf(stdout, format, args); }
WEAK void text_win::close() {}
// Passes on the result of fputs: non-negative on success, EOF on a write error.
WEAK int text_win::console_writer(const char* text, int) { return std::fputs(text, stdout); }
WEAK void print(text_win*, const char* format, ...) { va_list a; va_start(a, format); std::vfprintf(stdout, format, a); va_end(a); }
// Adds the line end itself, so a format needs none of its own. The sink is ignored and may be null
// here.
WEAK void report_error(text_win**, const char* format, ...) { va_list a; va_start(a, format); std::fputs("Error: ", stdout); std::vfprintf(stdout, format, a); std::fputs("\n", stdout); va_end(a); }
WEAK void report_info(text_win**, const char* format, ...) { va_list a; va_start(a, format); std::fputs("Info: ", stdout); std::vfprintf(stdout, format, a); std::fputs("\n", stdout); va_end(a); }
WEAK void report_warning(text_win**, const char* format, ...) { va_list a; va_start(a, format); std::fputs("Warning: ", stdout); std::vfprintf(stdout, format, a); std::fputs("\n", stdout); va_end(a); }
WEAK Parser::Parser() {}
WEAK Parser::~Parser() {}
// Treats the handlers from note_off on as one array, so the eight slots must stay adjacent and in
// order of kind. The mask keeps the index within 0 to 7: kind 9 reads slot 1.
WEAK MessageHandler Parser::slot(int kind) const { MessageHandler const* s = &note_off; return s[kind & 7]; }
WEAK ParserEntry::ParserEntry(ParserFactory f, const char* n) : factory(f), name(n), next(nullptr) {}
WEAK int parser_count() { return 0; }
WEAK const char* parser_name(int) { return ""; }
// With parser_count at 0 no index is valid, so a caller that respects the count never calls this
// null factory.
WEAK ParserFactory parser_factory(int) { return nullptr; }
WEAK std::atomic<Parser*> current_parser{nullptr};
WEAK void start_run(const char*) {}
WEAK void write_log_entry(const char*, text_win**) {}
// Each service keeps the address of a sibling member, so settings, window, lock and sink must live
// as long as the services do.
WEAK Zindo::Zindo(Settings st) : settings(st), sink(&window), s(&settings, &big_lock, &sink), midi(&settings, &s, &big_lock, &sink) {}
WEAK Zindo::~Zindo() {}
WEAK void Zindo::install_parser(ParserHandle, const char*) {}
WEAK const char* Zindo::version() { return "1.8a"; }

// timing

// midi
WEAK void Message::set_meta(int, const uint8_t*, int) {}
WEAK bool Message::is_meta(int) const { return false; }
WEAK int zindo_main(int, char**) { return 0; }
WEAK TextString::TextString(const char*, int) {}
WEAK TextString::~TextString() {}
