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
#include "platform/midi_fake.h"
#include "timing/clock.h"

namespace parser_test {

struct Capture {
    std::mutex lock;
    std::string text;
};

inline Capture& capture() {
    static Capture c;
    return c;
}

inline int capture_hook(const char* text, int) {
    std::lock_guard<std::mutex> hold(capture().lock);
    capture().text += text;
    return 0;
}

inline std::string output() {
    std::lock_guard<std::mutex> hold(capture().lock);
    return capture().text;
}

inline size_t count_of(const std::string& haystack, const std::string& needle) {
    size_t n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + needle.size()))
        ++n;
    return n;
}

// Polls a condition until it holds or a generous deadline passes.
inline bool wait_for(const std::function<bool()>& condition, int ms = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Waits until the output holds needle at least n times.
inline bool wait_for_text(const std::string& needle, size_t n = 1) {
    return wait_for([&] { return count_of(output(), needle) >= n; });
}

inline void sleep_ms_real(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

inline std::vector<uint8_t> sysex_head(uint8_t type) { return {0xF0, 0x07, 0x00, 0x78, type}; }

// A device wired between the output and the input node: every message sent
// comes back `copies` times, as from a cable or an echoing instrument.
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
            sleep_ms_real(1);
        }
    }
    int copies_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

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
        {
            std::lock_guard<std::mutex> hold(capture().lock);
            capture().text.clear();
        }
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
