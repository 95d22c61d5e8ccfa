// A small simulated Kurzweil K2500 on the fake MIDI backend: it answers every
// screen request (F0 07 00 78 15 F7) sent to the output with a 327-byte type
// 0x19 reply carrying its 8 x 40 display, and can send type 0x14 key events.
// It watches the captured sends from a thread of its own, as an instrument
// at the end of a cable would.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/midi_fake.h"

namespace parser_test {

class K2500Sim {
public:
    static constexpr int rows = 8;
    static constexpr int columns = 40;

    K2500Sim() {
        std::memset(screen_, ' ', sizeof screen_);
        thread_ = std::thread([this] { run(); });
    }
    ~K2500Sim() {
        running_ = false;
        thread_.join();
    }
    K2500Sim(const K2500Sim&) = delete;
    K2500Sim& operator=(const K2500Sim&) = delete;

    // Puts bytes at the start of a display row (any bytes: the instrument is
    // not trusted to send printable ones).
    void set_row(int row, const std::vector<uint8_t>& bytes) {
        std::lock_guard<std::mutex> hold(lock_);
        for (size_t i = 0; i < bytes.size() && i < size_t(columns); ++i) screen_[row][i] = bytes[i];
    }
    void set_device_id(uint8_t id) { device_id_ = id; }

    // The reply the instrument sends for a screen request.
    std::vector<uint8_t> screen_reply() {
        std::vector<uint8_t> reply = {0xF0, 0x07, device_id_, 0x78, 0x19};
        std::lock_guard<std::mutex> hold(lock_);
        reply.insert(reply.end(), &screen_[0][0], &screen_[0][0] + rows * columns);
        reply.push_back(0x00);
        reply.push_back(0xF7);
        return reply;
    }

    // A type 0x14 event, as when a button is pressed on the panel.
    bool key_event(uint8_t code) {
        return fake_inject_sysex(0, {0xF0, 0x07, device_id_, 0x78, 0x14, code, 0xF7});
    }

    int requests() const { return requests_; }

private:
    void run() {
        static const std::vector<uint8_t> request = {0xF0, 0x07, 0x00, 0x78, 0x15, 0xF7};
        size_t seen = 0;
        while (running_) {
            std::vector<FakeSend> sends = fake_sends();
            if (sends.size() < seen) seen = 0;   // the test cleared the capture
            for (; seen < sends.size(); ++seen) {
                if (!sends[seen].is_long || sends[seen].bytes != request) continue;
                ++requests_;
                fake_inject_sysex(0, screen_reply());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    std::mutex lock_;
    uint8_t screen_[rows][columns];
    std::atomic<uint8_t> device_id_{0};
    std::atomic<int> requests_{0};
    std::atomic<bool> running_{true};
    std::thread thread_;
};

}  // namespace parser_test
