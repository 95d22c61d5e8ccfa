// The scheduler thread and its task list. The list is unordered: choosing the
// next task is a walk over it before every wait, which for the few dozen tasks
// parsers keep costs less than keeping it sorted. All times are compared by
// their difference, so the schedule runs on when the clock wraps.
#include "scheduler/scheduler.h"

#include <atomic>

#include "midi/midi_svc.h"
#include "platform/timer.h"
#include "timing/clock.h"

static int lateness_edge(int i) { return 5 * i; }

// Said once per process, however many schedulers are built.
static std::atomic<bool> priority_warning_given{false};

Scheduler::Scheduler(Settings* settings_, CriticalSection* big_lock_, text_win** sink_)
    : pool(pool_size, ""), lateness(12, lateness_edge, "Scheduler Lateness"),
      task_pool(pool_size, "task pool"), big_lock(big_lock_), settings(settings_), sink(sink_) {
    running.store(1);
    if (!thread.start(thread_main, this, ThreadPriority::time_critical)) {
        running.store(0);
        report_error(sink, "Cannot start the scheduler thread");
        return;
    }
    if (!thread.priority_granted() && !realtime_priority_disabled() &&
        !priority_warning_given.exchange(true))
        report_warning(sink,
                       "Real-time priority refused: timing may suffer under load. Grant it "
                       "with an rtprio limit (for example \"@audio - rtprio 95\" in "
                       "/etc/security/limits.d/audio.conf) and membership of that group");
}

Scheduler::~Scheduler() {
    running.store(0);
    wake.set();
    bool ended = thread.join(1000);
    if (!ended) report_warning(sink, "scheduler thread failed to exit");
    if (!wake.close()) report_warning(sink, "failed to close eventHandle in scheduler cleanup");
    if (!ended && !thread.detach())
        report_warning(sink, "failed to close threadHandle in scheduler cleanup");
}

void Scheduler::set_midi(MIDIsvc* m) {
    CriticalSection::Guard guard(*big_lock);
    if (m != nullptr) {
        set_input_wake(&wake);
    } else if (midi.load() != nullptr) {
        set_input_wake(nullptr);
    }
    midi.store(m);
}

void Scheduler::thread_main(void* self) { static_cast<Scheduler*>(self)->run(); }

void Scheduler::run() {
    big_lock->enter();
    // Input left queued by the last call of process_input (it takes only what
    // was queued when it began): the thread comes back for it without waiting.
    bool more_input = false;
    int64_t awake_since = monotonic_ns();
    while (running.load()) {
        choose();
        uint32_t ms = wait_infinite;
        bool due = false;
        if (chosen) {
            int32_t d = time_diff(chosen->task.time, clock_now());
            // Whole milliseconds: a task may run up to a demimillisecond early.
            ms = d <= 0 ? 0 : uint32_t(d / 2);
            due = ms == 0;
        }
        if (more_input) ms = 0;
        big_lock->leave();
        int64_t before = monotonic_ns();
        WaitResult result = wake.wait(ms);
        int64_t after = monotonic_ns();
        // A wait that slept let them in anyway; one that did not (a poll for
        // more input, or an event set again by a flood while the last batch
        // ran) must make room. A task that is due runs first: it never waits
        // for them. Awake too long, the thread sleeps a little in any case, so
        // that a thread that has not yet come to the lock (queued behind this
        // one on its core) gets there.
        if (after - before < pause_ns) {
            if (!due && big_lock->waiters() > 0) {
                let_waiters_in();
                awake_since = monotonic_ns();
            } else if (after - awake_since >= awake_budget_ns) {
                sleep_until_ns(after + pause_ns);
                awake_since = monotonic_ns();
            }
        } else {
            awake_since = after;
        }
        big_lock->enter();
        bool timed_out = result == WaitResult::timed_out;
        // A task that is due runs even while input keeps coming, and input is
        // taken even while tasks keep falling due.
        if (due || (timed_out && !more_input)) run_chosen();
        if (!timed_out || more_input) {
            MIDIsvc* m = midi.load();
            more_input = m != nullptr && m->process_input();
        }
    }
    big_lock->leave();
}

void Scheduler::let_waiters_in() {
    // Sleeping, not yielding: a yield of a real-time thread lets no ordinary
    // thread onto its core, and the waiter may have been woken on this one.
    int before = big_lock->waiters();
    int64_t give_up = monotonic_ns() + 20000000;
    while (big_lock->waiters() >= before && monotonic_ns() < give_up) sleep_until_ns(monotonic_ns() + 20000);
}

// Among records due at the same time the one furthest down the list, the one
// pushed longest ago, wins: hence <= when walking from the front.
void Scheduler::choose() {
    chosen = nullptr;
    chosen_link = nullptr;
    for (ScheduledRecord** link = &head; *link; link = &(*link)->next) {
        if (!chosen || time_diff((*link)->task.time, chosen->task.time) <= 0) {
            chosen = *link;
            chosen_link = link;
        }
    }
    choice_stale = false;
}

void Scheduler::run_chosen() {
    // Another thread changed the list during the wait: chosen_link may point
    // into a record that is gone. The loop chooses again.
    if (choice_stale || !chosen) return;
    ScheduledRecord* record = chosen;
    *chosen_link = record->next;
    chosen = nullptr;
    chosen_link = nullptr;
    Task& task = record->task;
    if (settings && settings->log_statistics) lateness.add(time_diff(clock_now(), task.time));

    bool again = false;
    MIDIsvc* m = midi.load();
    switch (task.kind) {
    case functask:
        // A missing function ends the task rather than crashing the thread.
        if (task.func) {
            int delay = task.func(task.arg);
            if (delay != -1) {
                task.time = time_add(task.time, delay);
                again = true;
            }
        }
        break;
    case msgtask:
        if (m) m->send(&task.msg);
        break;
    case notetask:
        if (m) m->send(&task.msg);
        task.kind = msgtask;
        task.msg.data2 = 0;
        task.time = time_add(task.time, task.msg.time);
        again = true;
        break;
    default:
        break;
    }

    if (again) {
        record->next = head;
        head = record;
    } else {
        release_record(record);
    }
}

void Scheduler::release_record(ScheduledRecord* record) {
    task_pool.lower();
    switch (pool.release(record)) {
    case 0:
        break;
    case 1:
        report_warning(sink, "You released something not allocated to you");
        break;
    case 2:
        report_warning(sink, "You released more times than you allocated");
        break;
    default:
        report_warning(sink, "release() returned something unexpected");
        break;
    }
}

int Scheduler::insert(const Task& t, TaskHandle* handle) {
    CriticalSection::Guard guard(*big_lock);
    ScheduledRecord* record = pool.allocate();
    if (!record) return 1;
    record->task = t;
    task_pool.raise();
    record->next = head;
    head = record;
    if (!thread.is_current()) {
        choice_stale = true;
        wake.set();
    }
    if (handle) *handle = record;
    return 0;
}

int Scheduler::cancel(TaskHandle handle) {
    CriticalSection::Guard guard(*big_lock);
    for (ScheduledRecord** link = &head; *link; link = &(*link)->next) {
        if (*link != handle) continue;
        *link = handle->next;
        if (!thread.is_current()) choice_stale = true;
        if (shutting_down.load()) send_release(handle->task);
        release_record(handle);
        return 0;
    }
    report_warning(sink, "failed attempt to cancel task -- Event not found!");
    return 1;
}

int Scheduler::play_note(const Message& m, int duration) {
    if (MIDIsvc* service = midi.load()) service->send(&m);
    Task release;
    release.kind = msgtask;
    release.msg = m;
    release.msg.data2 = 0;
    release.time = time_add(clock_now(), duration);
    return insert(release);
}

// A note on a channel: a note-on (its release is the same with velocity 0) or
// a note-off, which is a release already.
static bool is_note(const Message& m) {
    uint8_t kind = m.status & 0xF0;
    return !m.ext && (kind == 0x90 || kind == 0x80);
}

void Scheduler::send_release(const Task& task) {
    MIDIsvc* m = midi.load();
    if (m == nullptr || !is_note(task.msg)) return;
    bool release = task.kind == notetask ||
                   (task.kind == msgtask && ((task.msg.status & 0xF0) == 0x80 || task.msg.data2 == 0));
    if (!release) return;
    Message off = task.msg;
    off.data2 = 0;
    m->send(&off);
}

void Scheduler::release_pending_notes() {
    CriticalSection::Guard guard(*big_lock);
    // Releases due soonest go first, as they would have.
    while (head != nullptr) {
        choose();
        ScheduledRecord* record = chosen;
        *chosen_link = record->next;
        send_release(record->task);
        release_record(record);
    }
    chosen = nullptr;
    chosen_link = nullptr;
    choice_stale = true;
}
