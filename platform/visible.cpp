// Visible stand-ins for control characters in names shown on the terminal.
#include "platform/visible.h"

namespace {

// The length of the well-formed UTF-8 sequence at p that is not a C1 control,
// or 0 when the byte at p must be replaced.
size_t printable_sequence(const unsigned char* p) {
    unsigned char c = p[0];
    if (c < 0x20 || c == 0x7F) return 0;
    if (c < 0x80) return 1;
    size_t length;
    unsigned char low = 0x80;  // the range of the second byte
    unsigned char high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
        if (c == 0xC2) low = 0xA0;  // C2 80..9F encode the C1 controls
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0) low = 0xA0;  // no overlong forms
        if (c == 0xED) high = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (p[1] < low || p[1] > high) return 0;
    for (size_t i = 2; i < length; ++i) {
        if (p[i] < 0x80 || p[i] > 0xBF) return 0;
    }
    return length;
}

}  // namespace

size_t make_visible(char* to, size_t size, const char* text) {
    if (size == 0) return 0;
    const unsigned char* from = reinterpret_cast<const unsigned char*>(text);
    size_t n = 0;
    while (*from != '\0') {
        size_t length = printable_sequence(from);
        if (length == 0) {
            if (n + 1 >= size) break;
            to[n++] = visible_stand_in;
            ++from;
            continue;
        }
        // A character is copied whole or not at all.
        if (n + length >= size) break;
        for (size_t i = 0; i < length; ++i) to[n++] = char(from[i]);
        from += length;
    }
    to[n] = '\0';
    return n;
}

void make_visible(char* text) {
    // Each step writes at most as many bytes as it reads, so the copy may run
    // over its own source.
    unsigned char* p = reinterpret_cast<unsigned char*>(text);
    char* out = text;
    while (*p != '\0') {
        size_t length = printable_sequence(p);
        if (length == 0) {
            *out++ = visible_stand_in;
            ++p;
            continue;
        }
        for (size_t i = 0; i < length; ++i) *out++ = char(p[i]);
        p += length;
    }
    *out = '\0';
}
