// A running system for parser tests: the fake MIDI backend with one input and
// one output device, a real environment whose text goes to a capturing output
// hook, and helpers to start parsers by their registered name, wait for text
// or sends, and look into the scheduler's list.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/parser.h"
#include "core/zindo.h"
#include "tests/support/capture.h"
#include "tests/support/echo_device.h"
#include "tests/support/midi_fake.h"
#include "timing/clock.h"

namespace parser_test {

using test_support::capture;
using test_support::capture_hook;
using test_support::count_of;
using test_support::EchoDevice;
using test_support::wait_for;

inline std::string output() { return test_support::captured(); }

// Waits until the output holds needle at least n times.
inline bool wait_for_text(const std::string& needle, size_t n = 1) {
    return wait_for([&] { return count_of(output(), needle) >= n; });
}

inline void sleep_ms_real(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

inline std::vector<uint8_t> sysex_head(uint8_t type) { return {0xF0, 0x07, 0x00, 0x78, type}; }

// The "message: %d time: %d demimilliseconds" lines of a text, in order.
struct PingResult {
    int number;
    int time;
};
inline std::vector<PingResult> ping_results(const std::string& text) {
    std::vector<PingResult> found;
    const char* line = "message: ";
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
        PingResult p{};
        if (std::sscanf(text.c_str() + at, "message: %d time: %d demimilliseconds\n", &p.number,
                        &p.time) == 2)
            found.push_back(p);
    }
    return found;
}

class ParserEnv : public ::testing::Test {
protected:
    void SetUp() override {
        fake_midi_install({"Fake In"}, {"Fake Out"});
        Settings settings;
        copy_setting_name(settings.input_name, "fake in");
        copy_setting_name(settings.output_name, "fake out");
        settings.log_statistics = 0;
        settings.output_hook = capture_hook;
        test_support::clear_captured();
        z = std::make_unique<Zindo>(settings);
    }

    void TearDown() override {
        stop();
        z.reset();
        fake_midi_remove();
    }

    // Creates the parser registered under name and makes it current.
    void start(const char* name) {
        for (int i = 0; i < parser_count(); ++i) {
            if (std::strcmp(parser_name(i), name) != 0) continue;
            ParserHandle h(parser_factory(i)(z.get()));
            ASSERT_TRUE(h) << name;
            z->install_parser(h, name);
            // The text arrives through the window's writer thread: wait for it,
            // so that a test's later marks in the output come after it.
            std::string active = std::string("Info: ") + name + " now active.\n";
            ASSERT_TRUE(wait_for([&] { return output().find(active) != std::string::npos; }));
            return;
        }
        FAIL() << "no parser registered as " << name;
    }

    // Removes the current parser as the menu does.
    void stop() {
        z->install_parser(ParserHandle(), "");
        z->midi.close_inputs();
    }

    // Runs f as the scheduler thread runs tasks and handlers: under the big lock.
    template <typename F>
    auto locked(F f) {
        CriticalSection::Guard hold(z->big_lock);
        return f();
    }

    // Copies of the scheduled tasks whose function is func (null: every
    // message task and note task), taken under the big lock.
    std::vector<Task> scheduled(TaskFunc func) {
        return locked([&] {
            std::vector<Task> found;
            for (ScheduledRecord* rec = z->s.head; rec != nullptr; rec = rec->next) {
                bool match = func != nullptr ? rec->task.kind == functask && rec->task.func == func
                                             : rec->task.kind != functask;
                if (match) found.push_back(rec->task);
            }
            return found;
        });
    }

    // The time of a short message arriving now, as the input path will stamp it.
    uint32_t stamp_now() {
        return uint32_t(time_diff(clock_now(), z->midi.input_start_time)) / 2;
    }
    bool inject(uint32_t word) { return fake_inject_short(0, word, stamp_now()); }

    static std::vector<FakeSend> long_sends() {
        std::vector<FakeSend> found;
        for (FakeSend& s : fake_sends())
            if (s.is_long) found.push_back(s);
        return found;
    }
    static std::vector<uint32_t> short_words() {
        std::vector<uint32_t> found;
        for (FakeSend& s : fake_sends())
            if (!s.is_long) found.push_back(s.word);
        return found;
    }

    std::unique_ptr<Zindo> z;
};

}  // namespace parser_test
