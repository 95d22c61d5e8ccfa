// What the score tests run in: a capturing output hook, a text window of its
// own for the reader's reports, a temporary current directory for the files
// the tests write, and a running system (fake MIDI backend, real environment
// and scheduler) for the scores and players. Timing tests drive the players
// with given times far in the future, so the scheduler thread never runs
// their tasks by itself: run_task does what the scheduler would at the due
// time.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/zindo.h"
#include "tests/support/capture.h"
#include "tests/support/midi_fake.h"
#include "tests/support/temp_dir.h"
#include "tests/scores/smf_writer.h"
#include "timing/clock.h"

namespace score_test {

using test_support::capture_hook;
using test_support::captured;
using test_support::clear_captured;
using test_support::count_of;
using test_support::wait_for;

// A text window of its own; text() closes it, so everything reported through
// sink() has been written by then.
class Reports {
public:
    Reports() {
        clear_captured();
        window_.open(capture_hook);
    }
    text_win** sink() { return &pointer_; }
    std::string text() {
        window_.close();
        return captured();
    }

private:
    text_win window_;
    text_win* pointer_ = &window_;
};

// A fresh empty directory, current for the life of the object.
class TempDir : public test_support::TempDir {
public:
    TempDir() : test_support::TempDir("zindo_scores") {}
};

// A time no test reaches: tasks due then never run by themselves.
inline int far_future() { return time_add(clock_now(), 1 << 28); }

class ScoreEnv : public ::testing::Test {
protected:
    void SetUp() override {
        fake_midi_install({"Fake In"}, {"Fake Out"});
        Settings settings;
        copy_setting_name(settings.input_name, "fake in");
        copy_setting_name(settings.output_name, "fake out");
        settings.log_statistics = 0;
        settings.output_hook = capture_hook;
        clear_captured();
        dir = std::make_unique<TempDir>();
        z = std::make_unique<Zindo>(settings);
    }

    void TearDown() override {
        z->install_parser(ParserHandle(), "");
        z->midi.close_inputs();
        z.reset();
        dir.reset();
        fake_midi_remove();
    }

    // Everything reported so far: a marker report is waited for, and the ring
    // writes in order.
    std::string output() {
        static int marker = 0;
        std::string wanted = "Info: marker " + std::to_string(++marker) + "\n";
        report_info(&z->sink, "marker %d", marker);
        EXPECT_TRUE(wait_for([&] { return captured().find(wanted) != std::string::npos; }));
        return captured();
    }

    template <typename F>
    auto locked(F f) {
        CriticalSection::Guard hold(z->big_lock);
        return f();
    }

    // Does what the scheduler does when the task is due: calls it and
    // reschedules it by its result, or ends it.
    int run_task(TaskHandle h) {
        return locked([&] {
            int delay = h->task.func(h->task.arg);
            if (delay == -1) z->s.cancel(h);
            else h->task.time = time_add(h->task.time, delay);
            return delay;
        });
    }

    // The scheduled tasks with function func (null: message and note tasks).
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

    // Fills the scheduler's pool, leaving `left` records free; returns the
    // handles so that they can be cancelled.
    std::vector<TaskHandle> fill_pool(int left) {
        std::vector<TaskHandle> handles;
        Task t;
        t.kind = functask;
        t.time = far_future();
        t.func = [](void*) { return -1; };
        TaskHandle h = nullptr;
        while (z->s.pool.free_count() > left && z->s.insert(t, &h) == 0) handles.push_back(h);
        return handles;
    }
    void cancel_all(const std::vector<TaskHandle>& handles) {
        for (TaskHandle h : handles) z->s.cancel(h);
    }

    std::unique_ptr<TempDir> dir;
    std::unique_ptr<Zindo> z;
};

}  // namespace score_test
