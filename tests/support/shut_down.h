// Ending an object whose destructor may hang, without hanging the test.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace test_support {

// Deletes the object on a helper thread: false when that did not finish in
// time (the helper and the object are then abandoned, so the test fails
// instead of hanging).
template <typename T>
bool shut_down_within(T* object, std::chrono::seconds limit) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread helper([object, done] {
        delete object;
        done->store(true);
    });
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done->load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!done->load()) {
        helper.detach();
        return false;
    }
    helper.join();
    return true;
}

}  // namespace test_support
