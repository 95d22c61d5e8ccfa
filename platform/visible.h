// The one helper of the program that makes names visible. Names that reach
// the terminal (device, client and module names, node names given on the
// command line, settings from the environment) are shown through a visible
// stand-in wherever they hold control characters, so that no device or
// argument can send escape sequences to the user's terminal.
#pragma once

#include <cstddef>

// The character that stands in for each control character.
constexpr char visible_stand_in = '?';

// Copies text into to (size bytes, always terminated when size > 0, cut to
// fit), replacing by visible_stand_in every byte below 0x20, DEL (0x7F), the C1
// control characters U+0080 to U+009F as UTF-8 writes them, and every byte that
// does not belong to well-formed UTF-8 (which an 8-bit terminal could take for
// a C1 control such as 0x9B, the one-byte escape). Returns the length written.
size_t make_visible(char* to, size_t size, const char* text);

// The same, in place (the text never grows).
void make_visible(char* text);
