// Recursive locks over pthreads and auto-reset events over a futex. Event waits measure
// their deadline on CLOCK_MONOTONIC, the clock of the millisecond timer, and
// start it at the beginning of the timer's current millisecond: a wait of
// ms milliseconds taken anywhere inside millisecond t ends at the start of
// t + ms, which is when a task due then is meant to run.
#include "platform/sync.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/timer.h"

// ThreadSanitizer does not follow fences, and GCC says so for each one; the
// fences here order only atomics (the data they guard is handed over with
// release and acquire, which it does follow).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic ignored "-Wtsan"
#endif

CriticalSection::CriticalSection() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
}

CriticalSection::~CriticalSection() { pthread_mutex_destroy(&mutex_); }

void CriticalSection::enter() {
    if (pthread_mutex_trylock(&mutex_) == 0) return;
    waiters_.fetch_add(1, std::memory_order_relaxed);
    pthread_mutex_lock(&mutex_);
    waiters_.fetch_sub(1, std::memory_order_relaxed);
}
void CriticalSection::leave() { pthread_mutex_unlock(&mutex_); }
bool CriticalSection::try_enter() { return pthread_mutex_trylock(&mutex_) == 0; }

Event::Event() = default;

Event::~Event() = default;

// Nothing to give back: the event is two words of memory.
bool Event::close() { return true; }

namespace {

long futex(std::atomic<int>* word, int op, int value, const timespec* timeout) {
    return syscall(SYS_futex, reinterpret_cast<int*>(word), op, value, timeout, nullptr, FUTEX_BITSET_MATCH_ANY);
}

}  // namespace

void Event::set() {
    // A waiter counts itself in before it looks at the state for the last
    // time, and the wait itself compares the word with 0 in the kernel: either
    // this sees the sleeper and wakes it, or the sleeper sees the 1.
    //
    // Already set: nothing to do, and the word is only read, so that a writer
    // setting the event for each item it queues does not take the waiter's
    // cache line each time. The fence keeps what the caller wrote before the
    // set from being seen after the load: if the 1 read here is taken by the
    // waiter afterwards, the waiter (whose take is followed by a fence of its
    // own) sees those writes.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (state_.load(std::memory_order_relaxed) != 0) return;
    if (state_.exchange(1) == 0 && sleepers_.load() > 0) futex(&state_, FUTEX_WAKE_PRIVATE, 1, nullptr);
}

void Event::reset() { state_.store(0); }

// The waiter's side of set's fence: what the setter wrote before a set that
// this take consumed is seen by what the waiter reads next.
bool Event::take() {
    if (state_.exchange(0) != 1) return false;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return true;
}

WaitResult Event::wait(uint32_t ms) {
    // A poll of an event not set writes nothing.
    if (state_.load(std::memory_order_relaxed) != 0 && take()) return WaitResult::signalled;
    if (ms == 0) return WaitResult::timed_out;
    timespec deadline{};
    if (ms != wait_infinite) {
        // The start of the current timer millisecond, plus ms.
        int64_t ns = (monotonic_ns() / 1000000 + int64_t(ms)) * 1000000;
        deadline.tv_sec = time_t(ns / 1000000000);
        deadline.tv_nsec = long(ns % 1000000000);
    }
    for (;;) {
        sleepers_.fetch_add(1);
        if (take()) {
            sleepers_.fetch_sub(1);
            return WaitResult::signalled;
        }
        // An absolute deadline on CLOCK_MONOTONIC (the bitset wait's clock
        // unless told otherwise), so spurious wake-ups cost nothing.
        long rc = futex(&state_, FUTEX_WAIT_BITSET_PRIVATE, 0, ms == wait_infinite ? nullptr : &deadline);
        int error = rc == 0 ? 0 : errno;
        sleepers_.fetch_sub(1);
        if (take()) return WaitResult::signalled;
        if (rc == 0 || error == EAGAIN || error == EINTR) continue;
        return error == ETIMEDOUT ? WaitResult::timed_out : WaitResult::failed;
    }
}

void sleep_ms(uint32_t ms) {
    timespec ts{time_t(ms / 1000), long(ms % 1000) * 1000000};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
    }
}

void yield_thread() { sched_yield(); }
