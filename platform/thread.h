// Threads with the priorities the system uses. Time-critical asks for
// SCHED_FIFO and sets the thread's timer slack to 1 ns; device is the same a
// few steps below it, for a device's own threads (the ALSA reader and
// writer): they run before every normal thread, and give way at once to a
// time-critical one (the scheduler) that wakes on their processor; lowest
// raises the niceness. When the system refuses, the thread runs on at the default
// priority; the caller learns it from the result and may say so once.
// Setting ZINDO_NO_RTPRIO=1 in the environment skips the SCHED_FIFO request
// (the timer slack is still set), to compare timing with and without it.
#pragma once

#include <pthread.h>

#include <cstdint>

enum class ThreadPriority { lowest, normal, device, time_critical };

struct ThreadState;

class Thread {
public:
    using Entry = void (*)(void* arg);

    Thread() = default;
    ~Thread();   // joins a thread that has ended, leaves one that has not
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Starts the thread; the priority is applied by the new thread itself before
    // it calls entry, and start returns once it has been applied. Returns false
    // when no thread could be made (or one is already running).
    bool start(Entry entry, void* arg, ThreadPriority priority);
    // Changes the priority of a running thread from any thread. Returns false
    // when the system refused (the thread keeps the priority it had).
    bool set_priority(ThreadPriority priority);
    // Waits up to ms milliseconds (wait_infinite: no limit) for the thread to
    // end; true when it has ended (it is then joined). A thread that did not end
    // is left running.
    bool join(uint32_t ms);
    // Forgets a thread that did not end, so that the destructor does not wait.
    // false when the system refused (the handle is forgotten all the same).
    bool detach();

    bool running() const { return state_ != nullptr; }
    bool is_current() const;
    // True when the thread's start-up priority request was granted.
    bool priority_granted() const { return granted_; }

private:
    pthread_t handle_{};
    ThreadState* state_ = nullptr;   // shared with the thread, which may outlive us
    bool granted_ = false;
};

// Applies a priority to the calling thread (used by device and serial threads
// that are not started through Thread). Returns false when refused.
bool set_current_thread_priority(ThreadPriority priority);
// True when ZINDO_NO_RTPRIO asks that no real-time priority be requested, or
// when the program said so itself (a benchmark comparing both ways).
bool realtime_priority_disabled();
void set_realtime_priority_disabled(bool disabled);
