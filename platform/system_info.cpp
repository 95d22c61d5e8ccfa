// The system queries of the log entry, answered from the C library: the host
// name, the effective user's name and the running kernel's release.
#include "platform/system_info.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

bool copy_fitting(char* buffer, size_t size, const char* text) {
    if (text == nullptr || size == 0) return false;
    size_t length = std::strlen(text);
    if (length == 0 || length >= size) return false;
    std::memcpy(buffer, text, length + 1);
    return true;
}

}  // namespace

bool get_computer_name(char* buffer, size_t size) {
    char name[256];
    if (gethostname(name, sizeof name) != 0) return false;
    name[sizeof name - 1] = '\0';
    return copy_fitting(buffer, size, name);
}

bool get_user_name(char* buffer, size_t size) {
    const passwd* entry = getpwuid(geteuid());
    if (entry != nullptr && copy_fitting(buffer, size, entry->pw_name)) return true;
    return copy_fitting(buffer, size, getlogin());
}

bool get_system_version(SystemVersion* version) {
    utsname names;
    if (uname(&names) != 0) return false;
    std::snprintf(version->system_name, sizeof version->system_name, "%.31s", names.sysname);
    // A release reads like "6.1.0-18-amd64": major, minor and patch, then
    // whatever the distribution appended.
    version->major = 0;
    version->minor = 0;
    version->build = 0;
    int used = 0;
    int fields = std::sscanf(names.release, "%d%n.%d%n.%d%n", &version->major, &used, &version->minor,
                             &used, &version->build, &used);
    if (fields < 1) used = 0;
    std::snprintf(version->extra, sizeof version->extra, "%.127s", names.release + used);
    return true;
}
