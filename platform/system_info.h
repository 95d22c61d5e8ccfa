// The system queries of the log entry: host name, user name and the running
// kernel's version. Each returns false when the system cannot answer.
#pragma once

#include <cstddef>

bool get_computer_name(char* buffer, size_t size);
bool get_user_name(char* buffer, size_t size);

struct SystemVersion {
    char system_name[32];  // "Linux"
    int major;
    int minor;
    int build;             // the patch level, for the "build" slot
    char extra[128];       // further release text, empty when there is none
};
bool get_system_version(SystemVersion* version);
