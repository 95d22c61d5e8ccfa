// What the program says when it crashes (SIGSEGV, SIGBUS, SIGILL, SIGFPE): one
// line on standard error naming whose code faulted (a parser module, with the
// parser that was running, or the program's own code), an entry in the run log
// when a run is being logged (written first), and then the process ends by the same signal, as
// it would have without the report.
//
// The handler may only make async-signal-safe calls, so everything it needs is
// gathered beforehand into fixed storage: the address ranges of the loaded
// modules (taken from dl_iterate_phdr as each is loaded), the module whose
// static constructors are running, the running parser's name and the head of
// the log entry. The setters below may be called from the main thread at any
// time; the handler reads what they wrote with atomics, so a crash while one
// of them runs sees either the old or the new value.
//
// A crash on a second thread while the first crash's report is being written
// waits until that report is out; the process then ends by the first signal.
#pragma once

#include <cstdint>

// Installs the handlers (and an alternate stack for the calling thread, so
// that a stack overflow there is reported too). A signal that was ignored or
// handled when the program started is left alone.
void crash_report_install();
// Puts back the dispositions found by crash_report_install.
void crash_report_restore();

// The module whose code lies in [begin, end), named by path; slot numbers come
// back from crash_module_add (-1 when the table is full: that module's crash
// is then reported as the program's own).
int crash_module_add(uintptr_t begin, uintptr_t end, const char* path);
void crash_module_remove(int slot);
// The module being loaded (its static constructors run), or null once loaded.
void crash_module_loading(const char* path);

// The running parser's name, or null between runs.
void crash_parser_running(const char* name);

// The run log: the file's path, the text of the entry up to and including
// "<start> to " and the local time's offset from UTC in seconds; the report
// completes the entry with the time of the crash and the report's line. Null
// text: no run is being logged.
void crash_log_prepare(const char* path, const char* head, long utc_offset);

// The report's line for the given signal and faulting address: what the
// handler writes (without the line end). For tests; also async-signal-safe.
void crash_describe(int signal, uintptr_t pc, char* text, unsigned size);
