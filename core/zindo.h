// Zindo: the environment that owns every service of a running system (the text
// window, the scheduler, the MIDI service) and the parser currently installed.
// Only one may exist at a time.
#pragma once

#include <atomic>

#include "base/exception.h"
#include "base/settings.h"
#include "base/text_win.h"
#include "core/parser.h"
#include "midi/midi_svc.h"
#include "platform/sync.h"
#include "scheduler/scheduler.h"

class Zindo {
public:
    explicit Zindo(Settings settings);
    ~Zindo();
    Zindo(const Zindo&) = delete;
    Zindo& operator=(const Zindo&) = delete;

    void install_parser(ParserHandle h, const char* name);
    // Before a parser is made: its run's log entry is made ready for the
    // crash report, so that a crash in its constructor is logged as a run
    // of its own. install_parser takes it from there (and drops it when no
    // parser came).
    void prepare_run(const char* name);
    static const char* version();

    ParserHandle parser;
    CriticalSection big_lock;
    Settings settings;
    text_win window;
    text_win* sink;
    Scheduler s;
    MIDIsvc midi;
};

// The parser that input delivery calls, or null; set only by install_parser.
extern std::atomic<Parser*> current_parser;
