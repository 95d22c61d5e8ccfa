// Files as the program opens them.
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

const char not_regular[] = "Not a regular file";

}  // namespace

void make_standard_descriptors_valid() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor is the closed one (those below it are open).
        int opened = open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
}

std::FILE* open_regular_for_append(const char* path, const char** reason) {
    // A FIFO or device is refused before it is opened, since opening one may
    // already act on it (a tape rewinds, a modem line is raised).
    struct stat before;
    if (stat(path, &before) == 0 && !S_ISREG(before.st_mode)) {
        *reason = not_regular;
        return nullptr;
    }
    // O_NONBLOCK keeps the open from waiting should the name have become a
    // FIFO in between; what was opened is checked again.
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        *reason = errno == ENXIO ? not_regular : std::strerror(errno);
        return nullptr;
    }
    struct stat opened;
    if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        *reason = not_regular;
        close(fd);
        return nullptr;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags != -1) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::FILE* f = fdopen(fd, "a");
    if (f == nullptr) {
        *reason = std::strerror(errno);
        close(fd);
    }
    return f;
}

void full_path_of(const char* name, char* buffer, size_t size) {
    if (size == 0) return;
    char directory[4096];
    if (name[0] != '/' && getcwd(directory, sizeof directory) != nullptr) {
        const char* separator = directory[0] != '\0' && directory[std::strlen(directory) - 1] == '/' ? "" : "/";
        std::snprintf(buffer, size, "%s%s%s", directory, separator, name);
    } else {
        std::snprintf(buffer, size, "%s", name);
    }
}

const char* error_reason(int error) { return std::strerror(error); }

namespace {

bool write_all(int fd, const unsigned char* bytes, size_t n) {
    while (n > 0) {
        ssize_t done = write(fd, bytes, n);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) {
            if (done == 0) errno = ENOSPC;
            return false;
        }
        bytes += done;
        n -= size_t(done);
    }
    return true;
}

// The folder of a path, for syncing the new name: "." for a bare name.
void folder_of(const char* path, char* buffer, size_t size) {
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        std::snprintf(buffer, size, ".");
    } else if (slash == path) {
        std::snprintf(buffer, size, "/");
    } else {
        std::snprintf(buffer, size, "%.*s", int(slash - path), path);
    }
}

}  // namespace

int write_whole_file(const char* path, const unsigned char* bytes, size_t n, const char** reason) {
    char temporary[4096];
    const char* slash = std::strrchr(path, '/');
    int folder_length = slash != nullptr ? int(slash - path + 1) : 0;
    const char* name = path + folder_length;
    if (std::snprintf(temporary, sizeof temporary, "%.*s.%s.%ld.part", folder_length, path, name,
                      long(getpid())) >= int(sizeof temporary)) {
        *reason = std::strerror(ENAMETOOLONG);
        return 1;
    }
    int fd = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) {
        // Left by a run of the same id that was killed mid-write.
        unlink(temporary);
        fd = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    }
    if (fd < 0) {
        *reason = std::strerror(errno);
        return 1;
    }
    bool ok = write_all(fd, bytes, n) && fsync(fd) == 0;
    int error = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        unlink(temporary);
        *reason = std::strerror(error);
        return 1;
    }
    // link refuses an existing name, where rename would replace it. A file
    // system without hard links gets a rename after a look for the name.
    if (link(temporary, path) == 0) {
        unlink(temporary);
    } else {
        error = errno;
        bool no_links = error == EPERM || error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS;
        struct stat st;
        if (no_links && lstat(path, &st) != 0 && rename(temporary, path) == 0) {
            error = 0;
        } else if (no_links && lstat(path, &st) == 0) {
            error = EEXIST;
        } else if (no_links) {
            error = errno;
        }
        if (error != 0) {
            unlink(temporary);
            if (error == EEXIST) return 2;
            *reason = std::strerror(error);
            return 1;
        }
    }
    char folder[4096];
    folder_of(path, folder, sizeof folder);
    int dir = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return 0;
}
