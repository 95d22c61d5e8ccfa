// A device wired between the fake output and the fake input 0: every message
// sent comes back `copies` times, as from a cable or an echoing instrument.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "tests/support/midi_fake.h"

namespace test_support {

class EchoDevice {
public:
    explicit EchoDevice(int copies = 1) : copies_(copies), thread_([this] { run(); }) {}
    ~EchoDevice() {
        running_ = false;
        thread_.join();
    }
    EchoDevice(const EchoDevice&) = delete;
    EchoDevice& operator=(const EchoDevice&) = delete;

private:
    void run() {
        size_t seen = 0;
        uint32_t stamp = 0;
        while (running_) {
            std::vector<FakeSend> sends = fake_sends();
            for (; seen < sends.size(); ++seen) {
                for (int i = 0; i < copies_; ++i) {
                    if (sends[seen].is_long)
                        fake_inject_sysex(0, sends[seen].bytes);
                    else
                        fake_inject_short(0, sends[seen].word, ++stamp);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    int copies_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

}  // namespace test_support
