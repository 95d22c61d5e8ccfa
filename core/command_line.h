// The program's options: --help, --version, and a word about node names given
// in a number the menu does not take.
#pragma once

class Zindo;

// Handles the options before anything starts. Returns -1 when the program is
// to go on (argc and argv then hold only the node names: a leading "--" is
// taken away), or the exit status: 0 after --help or --version, 2 after an
// unknown option.
int handle_options(int* argc, char*** argv);

// The Warning for one node name, or more than two: both stay at their default.
void warn_about_arguments(Zindo& z, int argc, char** argv);
