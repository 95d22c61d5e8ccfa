// An output hook that records everything the text window writes, for tests of
// the environment and the log, which see the system's output only through it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "base/settings.h"

namespace hook_capture {

inline std::mutex mutex;
inline std::condition_variable changed;
inline std::string text;

inline int hook(const char* piece, int) {
    std::lock_guard<std::mutex> lock(mutex);
    text += piece;
    changed.notify_all();
    return 0;
}

inline void clear() {
    std::lock_guard<std::mutex> lock(mutex);
    text.clear();
}

inline std::string captured() {
    std::lock_guard<std::mutex> lock(mutex);
    return text;
}

// Waits (generously) until the captured text holds wanted.
inline bool wait_for(const std::string& wanted) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20),
                            [&] { return text.find(wanted) != std::string::npos; });
}

inline Settings settings(int log_statistics) {
    Settings s;
    s.output_hook = hook;
    s.log_statistics = log_statistics;
    return s;
}

// A fresh empty directory made current for the life of the object.
class TempDir {
public:
    TempDir() {
        static int serial = 0;
        path_ = std::filesystem::temp_directory_path() /
                ("zindo_core_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "_" +
                 std::to_string(++serial));
        std::filesystem::create_directories(path_);
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(path_);
    }
    ~TempDir() {
        std::filesystem::current_path(previous_);
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

private:
    std::filesystem::path path_;
    std::filesystem::path previous_;
};

}  // namespace hook_capture
