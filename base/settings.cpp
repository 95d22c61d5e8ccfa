// Helpers for the start-up configuration record.
#include "base/settings.h"

#include <cstring>

void copy_setting_name(char (&field)[50], const char* name) {
    // A longer name is cut at 49 characters instead of running past the field.
    size_t n = std::strlen(name);
    if (n > sizeof field - 1) n = sizeof field - 1;
    std::memcpy(field, name, n);
    field[n] = '\0';
}
