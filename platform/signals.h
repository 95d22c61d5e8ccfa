// Stopping the program from outside: SIGINT, SIGTERM and SIGHUP end it the way
// the end of standard input does, on the main thread, so that the running
// parser is removed, pending releases are sent and the run is logged.
//
// The handler only records the signal and writes one byte into a pipe of its
// own; read_input_line waits on standard input and that pipe together, so the
// menu's wait for a line returns at once when a signal has come. A second
// SIGINT or SIGTERM ends the program at once (with a short message on standard
// error); a repeated SIGHUP does not, since a terminal that closes may send it
// twice. The program then ends by the signal it got, as its default action
// would have ended it (end_by_stop_signal). A signal that was ignored when the program started (nohup) stays
// ignored. SIGXFSZ is ignored, so that a file over the size limit gives a
// write error instead of ending the program.
#pragma once

// Installs the handlers and forgets any earlier signal; call on the main
// thread before anything waits on input.
void stop_signals_install();
// Puts back the dispositions found by stop_signals_install.
void stop_signals_restore();
// The first stop signal received since stop_signals_install, or 0.
int stop_signal_received();
// When a stop signal ended the program, ends the process by that signal with
// its default action, after the orderly end, so that the shell that started
// the program sees it was interrupted (a script's loop then stops too).
// Returns when no stop signal came.
void end_by_stop_signal();

class WakeFd;

enum class InputResult { line, end, stopped, woken };

// Reads one line from standard input as fgets does (at most size - 1
// characters, the line end kept, the rest of a longer line left for the next
// read), waiting until a line, the end of the input or a stop signal comes.
// line: buffer holds what was read; end: nothing more can be read (buffer is
// empty); stopped: a stop signal came (buffer is empty). With `wake` given,
// woken: it was signalled before any character of a line came (buffer is
// empty; the signal is left for the caller to take). A signal that comes
// during a line waits for its end.
InputResult read_input_line(char* buffer, int size, const WakeFd* wake = nullptr);
