// The run log: one entry per parser run in "Zindo.log", with the machine, the
// user, the start and end times and every registered statistic.
#pragma once

#include "base/text_win.h"

extern const char* const log_file_name;

void start_run(const char* name);
// losses: a line saying what the run lost (without its line end), or null.
void write_log_entry(const char* version, text_win** sink, const char* losses = nullptr);
