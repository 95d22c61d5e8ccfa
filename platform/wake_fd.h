// A wake-up for a thread that waits on descriptors (the menu's wait for a
// line, read_input_line): any thread may signal it, without a lock, a wait or
// an allocation; the waiter sees it readable until it takes the signal. Many
// signals before one take are one.
#pragma once

class WakeFd {
public:
    WakeFd();
    ~WakeFd();
    WakeFd(const WakeFd&) = delete;
    WakeFd& operator=(const WakeFd&) = delete;

    void signal();
    // True when it was signalled since the last take; clears it. Never waits.
    bool take();
    // Readable while signalled; -1 when the system gave no descriptor (the
    // signal is then lost, and a waiter only sees what else it waits on).
    int fd() const { return fd_; }

private:
    int fd_;
};
