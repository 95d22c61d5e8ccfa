// The console writer's platform half: standard output with the console text
// attributes turned into ANSI colour sequences. It writes through stdio, as the
// menu's printf does, so that the two keep their order on the screen.
#include "platform/console.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool decide_colour() {
    if (isatty(STDOUT_FILENO) == 0) return false;
    const char* term = std::getenv("TERM");
    if (term != nullptr && std::strcmp(term, "dumb") == 0) return false;
    const char* no_colour = std::getenv("NO_COLOR");
    return no_colour == nullptr || no_colour[0] == '\0';
}

// The attribute's low nibble is intensity, red, green, blue (bits 3..0); ANSI
// numbers its colours red = 1, green = 2, blue = 4, and the bright ones from 90.
void colour_sequence(int attribute, char (&sequence)[8]) {
    int colour = ((attribute & 4) ? 1 : 0) | ((attribute & 2) ? 2 : 0) | ((attribute & 1) ? 4 : 0);
    int base = (attribute & 8) ? 90 : 30;
    std::snprintf(sequence, sizeof sequence, "\x1b[%dm", base + colour);
}

}  // namespace

bool console_uses_colour() {
    static const bool colour = decide_colour();
    return colour;
}

void console_write(const char* text, int attribute) {
    flockfile(stdout);
    if (console_uses_colour()) {
        char sequence[8];
        colour_sequence(attribute, sequence);
        std::fputs(sequence, stdout);
        std::fputs(text, stdout);
        std::fputs("\x1b[0m", stdout);
    } else {
        std::fputs(text, stdout);
    }
    std::fflush(stdout);
    funlockfile(stdout);
}
