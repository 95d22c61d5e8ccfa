// The program's entry point: the menu lives in core/menu.cpp.
#include "core/menu.h"
#include "platform/signals.h"

int main(int argc, char** argv) {
    int status = zindo_main(argc, argv);
    // Stopped by SIGINT, SIGTERM or SIGHUP: after the orderly end, the process
    // ends by that signal, as the shell that started it expects.
    end_by_stop_signal();
    return status;
}
