// The program's entry point: the menu lives in core/menu.cpp.
#include "core/menu.h"

int main(int argc, char** argv) { return zindo_main(argc, argv); }
