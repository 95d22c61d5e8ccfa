// The environment: builds the services in order, refuses a second instance
// before anything process-wide is touched, and installs and removes parsers
// under the big lock so that no handler or task runs during the change.
#include "core/zindo.h"

#include "core/log_file.h"

std::atomic<Parser*> current_parser{nullptr};

namespace {

std::atomic<bool> instance_exists{false};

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

}  // namespace

Zindo::Zindo(Settings st)
    : settings(st),
      sink(refuse_second_instance(&window)),
      s(&settings, &big_lock, &sink),
      midi(&settings, &big_lock, &sink) {
    window.open(settings.output_hook);
    s.set_midi(&midi);
    report_info(&sink, "This is Zindo Pelkwin version %s for Linux.", version());
    instance_exists.store(true);
}

// The members then go in reverse order: the MIDI service, the scheduler, and
// last the window, so that what they print while stopping is still written.
Zindo::~Zindo() {
    install_parser(ParserHandle(), "");
    s.set_midi(nullptr);
    instance_exists.store(false);
}

void Zindo::install_parser(ParserHandle h, const char* name) {
    if (parser && settings.log_statistics != 0) write_log_entry(version(), &sink);
    {
        CriticalSection::Guard guard(big_lock);
        current_parser.store(nullptr);
        set_current_handlers(nullptr);
        // A device callback may still be looking at the outgoing parser's slots
        // (it reads them without the lock); wait until it has let go.
        input_filter_barrier();
        // The outgoing parser's destructor runs here, with no handler of it running.
        parser.release();
        parser = h;
        current_parser.store(parser.get());
        set_current_handlers(parser.get());
    }
    if (h) {
        start_run(name);
        report_info(&sink, "%s now active.", name);
    }
}

const char* Zindo::version() { return "1.8a"; }
