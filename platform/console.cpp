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
    // One piece of text, one write: the colour, the text and the reset go
    // out together, the reset before the text's line end so that a
    // line-buffered stream writes it all at once.
    char piece[256];
    const char* out = text;
    size_t n = std::strlen(text);
    if (console_uses_colour()) {
        char sequence[8];
        colour_sequence(attribute, sequence);
        size_t body = n;
        while (body > 0 && text[body - 1] == '\n') --body;
        int k = std::snprintf(piece, sizeof piece, "%s%.*s\x1b[0m%s", sequence, int(body), text, text + body);
        if (k > 0 && size_t(k) < sizeof piece) {
            out = piece;
            n = size_t(k);
        } else {
            out = nullptr;  // longer than a slot: in pieces, still under the stream's lock
        }
    }
    flockfile(stdout);
    if (out != nullptr) {
        std::fwrite(out, 1, n, stdout);
    } else {
        char sequence[8];
        colour_sequence(attribute, sequence);
        std::fputs(sequence, stdout);
        std::fputs(text, stdout);
        std::fputs("\x1b[0m", stdout);
    }
    std::fflush(stdout);
    funlockfile(stdout);
}
