// print_parser: the monitor. It prints every message arriving on the chosen
// input node as one line of words: channel messages, the channel-mode
// controllers, every system message, and the origin of system exclusive.
#pragma once

// The source of a system-exclusive message (bytes[0] is its 0xF0): a
// manufacturer's name, a universal message type, or "unknown". The text of a
// manufacturer lives in a module buffer that the next call overwrites.
const char* describe_sysex(int length, const unsigned char* bytes);

// Names by manufacturer identifier: the one-byte identifiers 0x00 to 0x51,
// then the three-byte identifiers 0x00 0x00 0x00 to 0x00 0x00 0x21 by their
// last byte. An empty name marks an identifier without one.
constexpr int manufacturer_count = 116;
extern const char* const manufacturer_names[manufacturer_count];
