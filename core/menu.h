// The program's entry point and its parser menu.
#pragma once

// Runs the program; returns its exit status: 0, or 1 after an abnormal end.
int zindo_main(int argc, char** argv);
