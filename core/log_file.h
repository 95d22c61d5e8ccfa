// The run log: one entry per parser run in "Zindo.log", with the machine, the
// user, the start and end times and every registered statistic.
#pragma once

#include "base/text_win.h"

extern const char* const log_file_name;

void start_run(const char* name);
// losses: a line saying what the run lost (without its line end), or null;
// said: what the libraries under the devices said during the run (lines with
// their line ends), or null.
// Gathers the entry's head for the crash report (platform/crash_report.h),
// which completes and writes it should the program crash during the run;
// write_log_entry takes it back.
void prepare_crash_entry(const char* version, text_win** sink);
void write_log_entry(const char* version, text_win** sink, const char* losses = nullptr,
                     const char* said = nullptr);
