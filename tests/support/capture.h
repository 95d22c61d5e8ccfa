// The one capture hook of the tests: an output hook (Settings::output_hook, or
// text_win::open) that keeps everything the text window writes, and the waits
// on it and on any condition. Tests see the system's text only through it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "tests/support/text.h"

namespace test_support {

struct Capture {
    std::mutex lock;
    std::condition_variable changed;
    std::string text;
};

inline Capture& capture() {
    static Capture c;
    return c;
}

inline int capture_hook(const char* piece, int) {
    std::lock_guard<std::mutex> hold(capture().lock);
    capture().text += piece;
    capture().changed.notify_all();
    return 0;
}

inline std::string captured() {
    std::lock_guard<std::mutex> hold(capture().lock);
    return capture().text;
}

inline void clear_captured() {
    std::lock_guard<std::mutex> hold(capture().lock);
    capture().text.clear();
}

// Everything captured so far, which is then forgotten.
inline std::string take_captured() {
    std::lock_guard<std::mutex> hold(capture().lock);
    std::string text;
    text.swap(capture().text);
    return text;
}

// Polls a condition every millisecond until it holds or a generous deadline
// passes; false when it never held.
inline bool wait_for(const std::function<bool()>& condition, int ms = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Waits (generously) until the captured text holds needle at least n times.
inline bool wait_for_text(const std::string& needle, size_t n = 1, int ms = 20000) {
    std::unique_lock<std::mutex> hold(capture().lock);
    return capture().changed.wait_for(hold, std::chrono::milliseconds(ms),
                                      [&] { return count_of(capture().text, needle) >= n; });
}

}  // namespace test_support
