// Files as the program opens them: standard descriptors made valid at start,
// and a log file opened for appending in a way that can never block.
#pragma once

#include <cstddef>
#include <cstdio>

// Opens /dev/null on each of standard input, output and error that is closed,
// so that no file, port or socket opened later can become one of them.
void make_standard_descriptors_valid();

// Opens path for appending (created if missing) only when it is, or becomes, a
// regular file: a FIFO, a device or a directory is refused, and the open
// itself never waits (no FIFO reader, no terminal, no device is waited for).
// On failure returns null with *reason the text that says why.
std::FILE* open_regular_for_append(const char* path, const char** reason);

// The full path of a name in the current directory ("/where/it/is/name"); the
// name alone when the current directory is unknown.
void full_path_of(const char* name, char* buffer, size_t size);

// The text of an error number, as strerror gives it.
const char* error_reason(int error);
