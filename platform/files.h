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

// Writes n bytes as a new file at path without ever leaving part of them
// there: they go to a temporary file in the same folder, are synced to the
// disk, and only then get the final name, which an existing file is never
// replaced under. Returns 0; 2 when a file of that name exists (nothing is
// written); 1 for any other failure, with *reason saying why and no
// temporary file left behind.
int write_whole_file(const char* path, const unsigned char* bytes, size_t n, const char** reason);
