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
};
