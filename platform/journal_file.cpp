// Journal files over open, pwritev, fdatasync and flock.
#include "platform/journal_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

JournalFile::~JournalFile() { close(); }

void JournalFile::close() {
    // A second close does nothing, since fd_ is -1 by then. create and open_unheld begin with this
    // call, so an object holds at most one descriptor and its lock.
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
}

int JournalFile::create(const char* path, int* error) {
    close();
    int fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
        *error = errno;
        return errno == EEXIST ? 2 : 1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        *error = errno;
        ::close(fd);
        // O_EXCL means this call made the name, so a journal that could not be locked is taken
        // away again.
        unlink(path);
        return 1;
    }
    fd_ = fd;
    // The new name itself reaches the disk: a journal nobody can find keeps nothing.
    char folder[4096];
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        std::strcpy(folder, ".");
    } else {
        // The slash is kept so that a file in the root works: "/a" gives n = 1 and "/", "logs/a"
        // gives "logs/". A longer folder is cut to fit the buffer.
        size_t n = std::min(size_t(slash - path) + 1, sizeof folder - 1);
        std::memcpy(folder, path, n);
        folder[n] = '\0';
    }
    int dir = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Best effort: a folder that cannot be opened or synced does not make create fail.
    if (dir >= 0) {
        fsync(dir);
        ::close(dir);
    }
    return 0;
}

int JournalFile::open_unheld(const char* path, int* error) {
    close();
    // O_NOFOLLOW refuses a symbolic link as the last part of the path. O_NONBLOCK keeps the open
    // from waiting on a special file before fstat can refuse it.
    int fd = ::open(path, O_RDWR | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        *error = errno;
        return 1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = EINVAL;
        ::close(fd);
        return 1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Kept before ::close, which may change errno. Only EWOULDBLOCK means another holder, and
        // then *error stays untouched.
        int e = errno;
        ::close(fd);
        if (e == EWOULDBLOCK) return 2;
        *error = e;
        return 1;
    }
    fd_ = fd;
    return 0;
}

bool JournalFile::write_at(uint64_t offset, const void* a, size_t a_n, const void* b, size_t b_n, size_t* done,
                           int* error) {
    *done = 0;
    size_t total = a_n + b_n;
    while (*done < total) {
        iovec parts[2];
        int count = 0;
        // a and b are written as one run, and each round resumes after *done bytes. With a_n = 8
        // and b_n = 100, a *done of 5 leaves 3 bytes of a and all of b; a *done of 20 skips a and
        // starts b at byte 12, with 88 to go.
        size_t at = *done;
        if (at < a_n) {
            parts[count++] = {const_cast<char*>(static_cast<const char*>(a)) + at, a_n - at};
            at = 0;
        } else {
            at -= a_n;
        }
        if (b_n > at) parts[count++] = {const_cast<char*>(static_cast<const char*>(b)) + at, b_n - at};
        ssize_t n = pwritev(fd_, parts, count, off_t(offset + *done));
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes counts as a full disk, otherwise the loop could spin forever.
        if (n <= 0) {
            *error = n == 0 ? ENOSPC : errno;
            return false;
        }
        *done += size_t(n);
    }
    return true;
}

bool JournalFile::sync(int* error) {
    if (fdatasync(fd_) == 0) return true;
    *error = errno;
    return false;
}

bool JournalFile::read_all(std::vector<uint8_t>* out, int* error) {
    out->clear();
    struct stat st;
    if (fstat(fd_, &st) != 0) {
        *error = errno;
        return false;
    }
    // The size is taken once, so bytes appended later are not read. If the file shrinks meanwhile,
    // pread returns 0 and the resize below trims the unread tail.
    out->resize(size_t(st.st_size));
    size_t got = 0;
    while (got < out->size()) {
        ssize_t n = pread(fd_, out->data() + got, out->size() - got, off_t(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = errno;
            return false;
        }
        if (n == 0) break;
        got += size_t(n);
    }
    out->resize(got);
    return true;
}

std::vector<std::string> current_folder_names(const char* prefix, const char* suffix) {
    std::vector<std::string> names;
    DIR* dir = opendir(".");
    if (dir == nullptr) return names;
    size_t p = std::strlen(prefix), s = std::strlen(suffix);
    while (dirent* e = readdir(dir)) {
        size_t n = std::strlen(e->d_name);
        // The length test comes first: it keeps n - s from going below zero and prefix and suffix
        // from overlapping. With "ab" and "bc", the name "abc" is refused (3 < 4).
        if (n < p + s || std::strncmp(e->d_name, prefix, p) != 0 || std::strcmp(e->d_name + n - s, suffix) != 0)
            continue;
        struct stat st;
        if (lstat(e->d_name, &st) == 0 && S_ISREG(st.st_mode)) names.emplace_back(e->d_name);
    }
    closedir(dir);
    // readdir promises no order.
    std::sort(names.begin(), names.end());
    return names;
}

bool remove_file(const char* path, int* error) {
    if (unlink(path) == 0) return true;
    *error = errno;
    return false;
}
