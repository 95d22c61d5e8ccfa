// The environment: builds the services in order, refuses a second instance
// before anything process-wide is touched, and installs and removes parsers
// under the big lock so that no handler or task runs during the change.
#include "core/zindo.h"

#include <cinttypes>
#include <cstdio>

#include "core/log_file.h"
#include "platform/crash_report.h"
#include "platform/losses.h"
#include "platform/rt_gate.h"

std::atomic<Parser*> current_parser{nullptr};

namespace {

std::atomic<bool> instance_exists{false};

// What the system lost is counted in platform/losses.h since the program
// started; a run's losses are the difference between its end and its start.
LossCounts run_start_losses{};

// Runs as the initialiser of sink: after the window exists (so the error can be
// printed and the window's destructor writes it out), before the scheduler and
// the MIDI service touch the clock and the device catalogue.
text_win* refuse_second_instance(text_win* window) {
    if (instance_exists.load()) {
        text_win* sink = window;
        report_error(&sink, "You can't make more than one Zindo at a time!");
        throw Zindo_Pelkwin::exception();
    }
    return window;
}

// Where a device's closing says that it went on without a real-time thread
// that never let go (platform/rt_gate.h).
std::atomic<text_win**> gate_sink{nullptr};

void say_gate_give_up(int waited_ms) {
    report_warning(gate_sink.load(),
                   "a MIDI device's real-time thread did not let go of it within %d ms (it may have died); "
                   "its closing went on without waiting longer",
                   waited_ms);
}

}  // namespace

Zindo::Zindo(Settings st)
    : settings(st), sink(refuse_second_instance(&window)), s(&settings, &big_lock, &sink),
      midi(&settings, &big_lock, &sink) {
    window.open(settings.output_hook);
    s.set_midi(&midi);
    report_info(&sink, "This is Zindo Pelkwin version %s for Linux.", version());
    instance_exists.store(true);
    gate_sink.store(&sink);
    rt_gate_give_up_hook.store(say_gate_give_up);
}

// The members then go in reverse order: the MIDI service, the scheduler, and
// last the window, so that what they print while stopping is still written.
Zindo::~Zindo() {
    // No note is left sounding: what the outgoing parser cancels as it goes
    // sends its release, and so does every note still scheduled after it.
    s.begin_shutdown();
    install_parser(ParserHandle(), "");
    run_after_run_hooks(this, true);
    s.release_pending_notes();
    // What still sounds (a note whose release was never scheduled, a pedal
    // held down) is let go, once.
    midi.release_sounding();
    s.set_midi(nullptr);
    // The MIDI service closes its devices after this body: a give-up of its
    // closing is said on standard error, the sink going with this object.
    gate_sink.store(nullptr);
    instance_exists.store(false);
}

void Zindo::install_parser(ParserHandle h, const char* name) {
    bool ending = bool(parser);
    {
        CriticalSection::Guard guard(big_lock);
        current_parser.store(nullptr);
        crash_parser_running(nullptr);
        set_current_handlers(nullptr);
        // A device callback may still be looking at the outgoing parser's slots
        // (it reads them without the lock); wait until it has let go.
        input_filter_barrier();
        // The outgoing parser's destructor runs here, with no handler of it running.
        parser.release();
        // Return: nothing the parser sounded is left hanging once it is gone
        // (what it released itself, or its pending releases later, sends
        // nothing again).
        if (ending && !h) midi.release_sounding();
        parser = h;
        current_parser.store(parser.get());
        crash_parser_running(h ? name : nullptr);
        set_current_handlers(parser.get());
    }
    char lost[512] = "";
    if (ending) {
        // With no parser to follow, the run's inputs close before its losses
        // are counted, so that what is dropped meanwhile is counted in it.
        if (!h) midi.close_inputs();
        describe_losses(loss_counts().since(run_start_losses), lost, sizeof lost);
        // libjack's words go to the log only, never to the console; taken
        // either way, so that a later run's entry holds its own.
        static char said[4096];
        library_words(said, sizeof said);
        if (settings.log_statistics != 0) {
            char line[sizeof lost + 32];
            std::snprintf(line, sizeof line, "Lost in this run: %s", lost);
            write_log_entry(version(), &sink, lost[0] != '\0' ? line : nullptr, said);
        }
    }
    // Said once the parser is gone, so that a console that does not take
    // output cannot hold up the change.
    if (lost[0] != '\0') report_warning(&sink, "Lost in this run: %s", lost);
    if (ending) run_after_run_hooks(this, false);
    if (h) {
        start_run(name);
        if (settings.log_statistics != 0) prepare_crash_entry(version(), &sink);
        run_start_losses = loss_counts();
        report_info(&sink, "%s now active.", name);
    } else if (!ending) {
        // prepare_run's entry for a parser that was never made: no run.
        crash_log_prepare(nullptr, nullptr, 0);
    }
}

void Zindo::prepare_run(const char* name) {
    crash_parser_running(name);  // a crash in its constructor is its own
    start_run(name);
    if (settings.log_statistics != 0) prepare_crash_entry(version(), &sink);
}

const char* Zindo::version() { return "1.8a"; }
