// The console writer's platform half: writes text to standard output in one of
// the text attributes (0x0A bright green, 0x0E bright yellow, 0x0C bright red,
// 0x08 grey) as ANSI colours, and plain when standard output is not a terminal,
// TERM is "dumb" or NO_COLOR is set to a non-empty value.
#pragma once

// Writes text in the given attribute and restores the default afterwards.
void console_write(const char* text, int attribute);
// Whether console_write emits colour sequences (decided once, at first use).
bool console_uses_colour();
