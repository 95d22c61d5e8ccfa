// A journal file: written in place as it grows and synced to the disk, held
// by an exclusive lock (flock) for as long as the program that writes it has
// it open, so that a later start can tell a journal left by a run that never
// ended (nobody holds it: the lock went with the process, however it died)
// from one a run in the same folder is still writing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class JournalFile {
public:
    JournalFile() = default;
    ~JournalFile();  // closes, letting go of the lock
    JournalFile(const JournalFile&) = delete;
    JournalFile& operator=(const JournalFile&) = delete;

    // Makes a new file at path (never an existing one) and locks it. 0; 2
    // when the name is taken; 1 with *error for any other failure.
    int create(const char* path, int* error);
    // Opens an existing file for reading and writing when no one holds it,
    // and locks it. 0; 2 when a running program holds it; 1 with *error.
    int open_unheld(const char* path, int* error);
    bool is_open() const { return fd_ >= 0; }
    void close();

    // Writes n bytes at offset; true when all went. *done: how many went (a
    // full disk may take part), *error why the rest did not.
    bool write_at(uint64_t offset, const void* a, size_t a_n, const void* b, size_t b_n, size_t* done, int* error);
    // fdatasync: what was written is on the disk when this returns true.
    bool sync(int* error);
    // The whole file as it is.
    bool read_all(std::vector<uint8_t>* out, int* error);

private:
    int fd_ = -1;
};

// Regular files in the current folder whose names begin with prefix and end
// with suffix, sorted.
std::vector<std::string> current_folder_names(const char* prefix, const char* suffix);
// Removes a file; false with *error when it could not be.
bool remove_file(const char* path, int* error);
