// Threads over pthreads. A thread's bookkeeping lives in a block it shares with
// its Thread object, reference-counted, so that a thread which outlives its
// object (one that did not stop when asked) still has somewhere to say it ended.
#include "platform/thread.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/sync.h"

struct ThreadState {
    std::atomic<int> refs{2};
    Thread::Entry entry = nullptr;
    void* arg = nullptr;
    ThreadPriority priority = ThreadPriority::normal;
    pthread_t self{};
    pid_t tid = 0;
    bool granted = false;
    std::atomic<bool> finished{false};
    Event started;
    Event ended;
};

static void release_state(ThreadState* s) {
    if (s->refs.fetch_sub(1) == 1) delete s;
}

// -1: ask the environment; 0 or 1: the program's own choice.
static std::atomic<int> rtprio_override{-1};

bool realtime_priority_disabled() {
    int o = rtprio_override.load();
    if (o >= 0) return o != 0;
    const char* v = getenv("ZINDO_NO_RTPRIO");
    return v && *v && strcmp(v, "0") != 0;
}

void set_realtime_priority_disabled(bool disabled) { rtprio_override.store(disabled ? 1 : 0); }

// SCHED_FIFO at about 70, or at the highest priority the rtprio limit allows
// when that is lower; `below` steps less (never under the lowest).
static bool set_fifo(pthread_t t, int below) {
    int lo = sched_get_priority_min(SCHED_FIFO);
    int hi = sched_get_priority_max(SCHED_FIFO);
    int want = 70 < lo ? lo : 70 > hi ? hi : 70;
    auto lowered = [&](int top) { return top - below < lo ? lo : top - below; };
    sched_param p{};
    p.sched_priority = lowered(want);
    if (pthread_setschedparam(t, SCHED_FIFO, &p) == 0) return true;
    rlimit lim{};
    if (getrlimit(RLIMIT_RTPRIO, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return false;
    if (int(lim.rlim_cur) < lo || int(lim.rlim_cur) >= want) return false;
    p.sched_priority = lowered(int(lim.rlim_cur));
    return pthread_setschedparam(t, SCHED_FIFO, &p) == 0;
}

static bool set_other(pthread_t t) {
    sched_param p{};
    p.sched_priority = 0;
    return pthread_setschedparam(t, SCHED_OTHER, &p) == 0;
}

// Short sleeps of a time-critical thread should end when asked, not up to the
// default 50 µs of slack later. prctl reaches only the calling thread; another
// thread's slack is set through /proc where the kernel allows it. That happens
// on the printer's thread while the text ring is full, which may be the
// scheduler thread, so it goes through plain system calls: stdio would allocate.
static void set_slack(pid_t tid, bool self) {
    if (self) {
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        return;
    }
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/timerslack_ns", int(tid));
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    ssize_t written = write(fd, "1", 1);   // when refused, the thread keeps its slack
    (void)written;
    close(fd);
}

static bool apply_priority(pthread_t t, pid_t tid, bool self, ThreadPriority priority) {
    switch (priority) {
    case ThreadPriority::time_critical:
    case ThreadPriority::device:
        set_slack(tid, self);
        if (realtime_priority_disabled()) return false;
        return set_fifo(t, priority == ThreadPriority::device ? 5 : 0);
    case ThreadPriority::lowest:
        set_other(t);
        return setpriority(PRIO_PROCESS, id_t(tid), 10) == 0;
    case ThreadPriority::normal:
        break;
    }
    bool ok = set_other(t);
    return setpriority(PRIO_PROCESS, id_t(tid), 0) == 0 && ok;
}

static pid_t current_tid() { return pid_t(syscall(SYS_gettid)); }

static void* trampoline(void* arg) {
    auto* s = static_cast<ThreadState*>(arg);
    s->self = pthread_self();
    s->tid = current_tid();
    s->granted = apply_priority(s->self, s->tid, true, s->priority);
    s->started.set();
    s->entry(s->arg);
    s->finished.store(true);
    s->ended.set();
    release_state(s);
    return nullptr;
}

Thread::~Thread() {
    if (!state_) return;
    if (state_->finished.load())
        pthread_join(handle_, nullptr);
    else
        pthread_detach(handle_);
    release_state(state_);
    state_ = nullptr;
}

bool Thread::start(Entry entry, void* arg, ThreadPriority priority) {
    if (state_) return false;
    auto* s = new ThreadState;
    s->entry = entry;
    s->arg = arg;
    s->priority = priority;
    state_ = s;   // before the thread runs: it may ask is_current() at once
    if (pthread_create(&handle_, nullptr, trampoline, s) != 0) {
        state_ = nullptr;
        delete s;
        return false;
    }
    // Waiting here makes priority_granted() and is_current() valid on return.
    s->started.wait(wait_infinite);
    granted_ = s->granted;
    return true;
}

bool Thread::set_priority(ThreadPriority priority) {
    if (!state_ || state_->finished.load()) return false;
    return apply_priority(handle_, state_->tid, pthread_equal(handle_, pthread_self()) != 0,
                          priority);
}

bool Thread::join(uint32_t ms) {
    if (!state_) return true;
    if (!state_->finished.load()) {
        if (state_->ended.wait(ms) != WaitResult::signalled && !state_->finished.load())
            return false;
    }
    pthread_join(handle_, nullptr);
    release_state(state_);
    state_ = nullptr;
    return true;
}

bool Thread::detach() {
    if (!state_) return true;
    bool ok = pthread_detach(handle_) == 0;
    release_state(state_);
    state_ = nullptr;
    return ok;
}

bool Thread::is_current() const {
    return state_ && pthread_equal(state_->self, pthread_self()) != 0;
}

bool set_current_thread_priority(ThreadPriority priority) {
    return apply_priority(pthread_self(), current_tid(), true, priority);
}
