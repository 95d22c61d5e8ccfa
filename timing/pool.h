// Pool: a fixed number of preallocated elements handed out and given back in
// constant time, so that time-critical code never allocates. The free elements
// sit in a ring of n + 1 pointers; a usage counter tracks how many are free.
#pragma once

#include <cstddef>
#include <cstdint>

#include "timing/statistic.h"

template <typename T>
class Pool {
public:
    Pool(int n, const char* name)
        : ring_(new T*[size_t(n) + 1]), first_(ring_), last_(ring_ + n), read_(ring_),
          write_(ring_), usage(n, name), n_(n), elements_(new T[size_t(n)]) {
        for (int i = 0; i < n; ++i) {
            *write_ = &elements_[i];
            advance(write_);
            usage.raise();
        }
    }
    ~Pool() {
        delete[] elements_;
        delete[] ring_;
    }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // A free element, or null when none is left.
    T* allocate() {
        if (read_ == write_) return nullptr;
        T* element = *read_;
        advance(read_);
        usage.lower();
        return element;
    }
    // 0: put back; 1: not an element of this pool; 2: the ring is already full.
    int release(T* element) {
        // Compared as addresses: a pointer from elsewhere may not be subtracted
        // from the array's, and one into the middle of an element is not one.
        uintptr_t offset = uintptr_t(element) - uintptr_t(elements_);
        if (uintptr_t(element) < uintptr_t(elements_) || offset % sizeof(T) != 0 ||
            offset / sizeof(T) > size_t(n_ - 1))
            return 1;
        T** after = write_;
        advance(after);
        if (after == read_) return 2;
        *write_ = element;
        write_ = after;
        usage.raise();
        return 0;
    }
    int free_count() const { return usage.count; }

private:
    void advance(T**& position) { position = position == last_ ? first_ : position + 1; }

    T** ring_;
    T** first_;
    T** last_;
    T** read_;
    T** write_;

public:
    UsageCounter usage;

private:
    int n_;
    T* elements_;
};
