// ByteBuffer: an owned byte array of exact size; every assignment reallocates.
#pragma once

#include <cstdint>

struct ByteBuffer {
    uint8_t* data = nullptr;   // null when empty
    int32_t length = 0;

    ByteBuffer() = default;
    ~ByteBuffer() { clear(); }
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;

    // Frees the old bytes and copies n new ones; returns n (0, with the buffer
    // left empty, when the bytes cannot be allocated).
    int assign(const uint8_t* source, int n);
    void clear();
    // Takes n bytes from malloc as its own, without copying them.
    void adopt(uint8_t* bytes, int32_t n) {
        clear();
        data = bytes;
        length = n;
    }
    // Gives its bytes up (to be freed with free()), empty afterwards.
    uint8_t* release() {
        uint8_t* d = data;
        data = nullptr;
        length = 0;
        return d;
    }
};
