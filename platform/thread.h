// Threads with the three priorities the system uses. Time-critical asks for
// SCHED_FIFO and sets the thread's timer slack to 1 ns; lowest raises the
// niceness. When the system refuses, the thread runs on at the default
// priority; the caller learns it from the result and may say so once.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

enum class ThreadPriority { lowest, normal, time_critical };

class Thread {
public:
    using Entry = void (*)(void* arg);

    Thread() = default;
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Starts the thread; the priority is applied by the new thread itself before
    // it calls entry. Returns false when no thread could be made.
    bool start(Entry entry, void* arg, ThreadPriority priority);
    // Changes the priority of a running thread from any thread. Returns false
    // when the system refused (the thread keeps the priority it had).
    bool set_priority(ThreadPriority priority);
    // Waits up to ms milliseconds for the thread to end; true when it has ended
    // (it is then joined). A thread that did not end is left running.
    bool join(uint32_t ms);
    // Forgets a thread that did not end, so that the destructor does not wait.
    void detach();

    bool running() const { return started_ && !joined_; }
    bool is_current() const;
    // True once the thread's start-up priority request was granted.
    bool priority_granted() const { return granted_.load(); }

private:
    static void* trampoline(void* self);

    pthread_t handle_{};
    Entry entry_ = nullptr;
    void* arg_ = nullptr;
    ThreadPriority priority_ = ThreadPriority::normal;
    std::atomic<int> tid_{0};
    std::atomic<bool> finished_{false};
    std::atomic<bool> granted_{false};
    bool started_ = false;
    bool joined_ = false;
};

// Applies a priority to the calling thread (used by device and serial threads
// that are not started through Thread). Returns false when refused.
bool set_current_thread_priority(ThreadPriority priority);
