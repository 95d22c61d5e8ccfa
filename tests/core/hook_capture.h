// The core tests' view of the system's output: the shared capture hook, and
// settings that route the text window to it.
#pragma once

#include <string>

#include "base/settings.h"
#include "tests/support/capture.h"
#include "tests/support/temp_dir.h"

namespace hook_capture {

using test_support::captured;

inline int hook(const char* piece, int kind) { return test_support::capture_hook(piece, kind); }
inline void clear() { test_support::clear_captured(); }

// Waits (generously) until the captured text holds wanted.
inline bool wait_for(const std::string& wanted) { return test_support::wait_for_text(wanted); }

inline Settings settings(int log_statistics) {
    Settings s;
    s.output_hook = hook;
    s.log_statistics = log_statistics;
    return s;
}

// A fresh empty directory made current for the life of the object.
class TempDir : public test_support::TempDir {
public:
    TempDir() : test_support::TempDir("zindo_core") {}
};

}  // namespace hook_capture
