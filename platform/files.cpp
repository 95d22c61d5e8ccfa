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
