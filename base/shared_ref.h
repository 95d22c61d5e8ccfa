// SharedRef: the one shared-ownership idiom of the system. A single pointer to a
// separately allocated block holding the object pointer and a plain int count.
// Counts are not atomic: a SharedRef and all its copies are used under the big
// lock or on one thread.
#pragma once

#include <new>
#include <utility>

template <typename T>
class SharedRef {
public:
    SharedRef() = default;
    // Takes ownership of a new object (which may be null: then the ref is null
    // and nothing is allocated). When the count block cannot be allocated the
    // object is deleted and the ref stays null.
    explicit SharedRef(T* object) {
        if (object == nullptr) return;
        block_ = new (std::nothrow) Block{object, 1};
        if (block_ == nullptr) delete object;
    }
    SharedRef(const SharedRef& other) : block_(other.block_) {
        if (block_ != nullptr) ++block_->count;
    }
    SharedRef(SharedRef&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
    SharedRef& operator=(const SharedRef& other) {
        if (other.block_ != nullptr) ++other.block_->count;
        release();
        block_ = other.block_;
        return *this;
    }
    SharedRef& operator=(SharedRef&& other) noexcept {
        if (this != &other) {
            release();
            block_ = other.block_;
            other.block_ = nullptr;
        }
        return *this;
    }
    ~SharedRef() { release(); }

    // Drops this reference; the last one deletes the object and the block.
    void release() {
        Block* b = block_;
        block_ = nullptr;
        if (b != nullptr && --b->count == 0) {
            delete b->object;
            delete b;
        }
    }

    T* get() const { return block_ != nullptr ? block_->object : nullptr; }
    T* operator->() const { return get(); }
    T& operator*() const { return *get(); }
    explicit operator bool() const { return get() != nullptr; }
    bool is_null() const { return block_ == nullptr; }
    int count() const { return block_ != nullptr ? block_->count : 0; }

private:
    struct Block {
        T* object;
        int count;
    };
    Block* block_ = nullptr;
};
