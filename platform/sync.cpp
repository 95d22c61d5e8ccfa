// Recursive locks and auto-reset events over pthreads. Event waits measure
// their deadline on CLOCK_MONOTONIC, the clock of the millisecond timer, and
// start it at the beginning of the timer's current millisecond: a wait of
// ms milliseconds taken anywhere inside millisecond t ends at the start of
// t + ms, which is when a task due then is meant to run.
#include "platform/sync.h"

#include <sched.h>
#include <time.h>

#include <cerrno>

#include "platform/timer.h"

CriticalSection::CriticalSection() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
}

CriticalSection::~CriticalSection() { pthread_mutex_destroy(&mutex_); }

void CriticalSection::enter() { pthread_mutex_lock(&mutex_); }
void CriticalSection::leave() { pthread_mutex_unlock(&mutex_); }
bool CriticalSection::try_enter() { return pthread_mutex_trylock(&mutex_) == 0; }

Event::Event() {
    pthread_mutex_init(&mutex_, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&cond_, &attr);
    pthread_condattr_destroy(&attr);
}

Event::~Event() { close(); }

bool Event::close() {
    if (closed_) return true;
    closed_ = true;
    bool ok = pthread_cond_destroy(&cond_) == 0;
    return pthread_mutex_destroy(&mutex_) == 0 && ok;
}

void Event::set() {
    pthread_mutex_lock(&mutex_);
    signalled_ = true;
    pthread_cond_signal(&cond_);
    pthread_mutex_unlock(&mutex_);
}

void Event::reset() {
    pthread_mutex_lock(&mutex_);
    signalled_ = false;
    pthread_mutex_unlock(&mutex_);
}

WaitResult Event::wait(uint32_t ms) {
    timespec deadline{};
    if (ms != wait_infinite) {
        // The start of the current timer millisecond, plus ms.
        int64_t ns = (monotonic_ns() / 1000000 + int64_t(ms)) * 1000000;
        deadline.tv_sec = time_t(ns / 1000000000);
        deadline.tv_nsec = long(ns % 1000000000);
    }
    pthread_mutex_lock(&mutex_);
    WaitResult result = WaitResult::signalled;
    while (!signalled_) {
        if (ms == 0) {
            result = WaitResult::timed_out;
            break;
        }
        int rc = ms == wait_infinite ? pthread_cond_wait(&cond_, &mutex_)
                                     : pthread_cond_timedwait(&cond_, &mutex_, &deadline);
        if (rc == ETIMEDOUT) {
            result = signalled_ ? WaitResult::signalled : WaitResult::timed_out;
            break;
        }
        if (rc != 0) {
            result = WaitResult::failed;
            break;
        }
    }
    if (result == WaitResult::signalled) signalled_ = false;
    pthread_mutex_unlock(&mutex_);
    return result;
}

void sleep_ms(uint32_t ms) {
    timespec ts{time_t(ms / 1000), long(ms % 1000) * 1000000};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
    }
}

void yield_thread() { sched_yield(); }
