// Tests that send the program a stop signal expect it to end by that signal.
// A test run started under nohup, or as a background job of a shell without
// job control, inherits SIGHUP or SIGINT ignored, and the program rightly
// leaves alone a signal that was ignored when it started; so every test
// program, and every program it starts, begins with the stop signals at
// their defaults (as ctest gives them; a test binary run directly, as the
// PipeWire pass runs it, would otherwise inherit its caller's).
#include <csignal>
#include <initializer_list>

namespace {

struct DefaultStopSignals {
    DefaultStopSignals() {
        for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) std::signal(s, SIG_DFL);
    }
} default_stop_signals;

}  // namespace
