// The start-up configuration: built from the defaults and the command line by
// the entry point, copied into the environment and never changed afterwards.
#pragma once

using OutputHook = int (*)(const char* text, int kind);

struct Settings {
    int log_statistics = 1;
    int running_status = 0;
    char input_name[50] = "sound blaster";
    char output_name[50] = "sound blaster";
    char serial_ports[12] = "";
    OutputHook output_hook = nullptr;
};

// Copies a name into a Settings field of 50 characters, cutting it at 49.
void copy_setting_name(char (&field)[50], const char* name);
