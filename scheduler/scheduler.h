// The scheduler: one time-critical thread that runs timed tasks at their due
// times and, between tasks, hands incoming MIDI to the input path. All parser
// code runs under the environment's big lock, which this thread holds except
// while it waits.
#pragma once

#include <atomic>

#include "base/settings.h"
#include "base/text_win.h"
#include "midi/message.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "scheduler/beat_clock.h"
#include "timing/histogram.h"
#include "timing/pool.h"

class MIDIsvc;

using TaskFunc = int (*)(void* arg);

enum TaskKind { functask = 0, msgtask = 1, notetask = 2 };

struct Task {
    int kind = functask;
    int time = 0;
    TaskFunc func = nullptr;
    void* arg = nullptr;
    Message msg;
};

struct ScheduledRecord {
    ScheduledRecord* next = nullptr;
    Task task;
};

using TaskHandle = ScheduledRecord*;

class Scheduler {
public:
    static constexpr int pool_size = 1000;

    Scheduler(Settings* settings, CriticalSection* big_lock, text_win** sink);
    ~Scheduler();   // the clean-up: stops the thread (waiting up to 1000 ms)
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    int insert(const Task& t, TaskHandle* handle = nullptr);
    int cancel(TaskHandle handle);
    int play_note(const Message& m, int duration);

    // Hands the service to the thread: input queued for it wakes the thread,
    // which then runs its process_input, and message tasks go out through it.
    // set_midi(nullptr) detaches the service: once it returns the thread is not
    // inside it and never enters it again, so the service may be destroyed.
    void set_midi(MIDIsvc* m);
    // Signals the thread that input is waiting.
    void signal_wake() { wake.set(); }

    // The environment is ending: from now on a note task or a note's release
    // that is cancelled sends its release at once.
    void begin_shutdown() { shutting_down.store(true); }
    // Sends now the release of every pending note (note tasks, sounded or not,
    // and pending releases of notes), then drops every task; the output path
    // lets only the releases of notes that sound through (midi/sounding_notes.h).
    // Called by the environment as it ends, before the outputs close.
    void release_pending_notes();
    bool on_scheduler_thread() const { return thread.is_current(); }

    Pool<ScheduledRecord> pool;
    Histogram lateness;
    UsageCounter task_pool;
    ScheduledRecord* head = nullptr;
    ScheduledRecord* chosen = nullptr;
    ScheduledRecord** chosen_link = nullptr;
    bool choice_stale = false;
    Thread thread;
    Event wake;
    CriticalSection* big_lock;
    Settings* settings;
    std::atomic<MIDIsvc*> midi{nullptr};
    text_win** sink;
    std::atomic<int> running{0};
    std::atomic<bool> shutting_down{false};
    // Musical time: beats at a tempo, our own or a MIDI clock's, and tasks at
    // beats (scheduler/beat_clock.h). Under the big lock, like the list.
    BeatClock beats{this, sink};

private:
    static void thread_main(void* self);
    void run();
    void choose();
    void run_chosen();
    void release_record(ScheduledRecord* record);
    // Lets a thread blocked on the big lock have it (the lock is not fair:
    // without this the scheduler thread could take it back at once, for ever,
    // under an input flood).
    void let_waiters_in();
    // A real-time thread that never sleeps keeps every ordinary thread queued
    // on its core off it (the kernel may never throttle it): after this long
    // awake the thread sleeps for pause_ns, flood or not.
    static constexpr int64_t awake_budget_ns = 2000000;
    static constexpr int64_t pause_ns = 50000;
    // Sends the release of a note task or a note's release task, if it is one.
    void send_release(const Task& task);
};
