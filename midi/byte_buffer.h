// ByteBuffer: an owned byte array of exact size; every assignment reallocates.
// Bytes lent by an input node's receive buffers go back there instead of to
// free() when the buffer lets go of them.
#pragma once

#include <cstdint>

// The receive buffers of one opening of an input node (midi/nodes.h).
struct ReceiveBytes;
// Gives bytes lent by those buffers back: any thread, no lock, no allocation
// (midi/input_path.cpp).
void receive_bytes_back(ReceiveBytes* home, uint8_t* bytes);

struct ByteBuffer {
    uint8_t* data = nullptr;   // null when empty
    int32_t length = 0;
    // Where the bytes came from when an input node lent them (null: malloc).
    ReceiveBytes* home = nullptr;

    ByteBuffer() = default;
    ~ByteBuffer() { clear(); }
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;

    // Frees the old bytes and copies n new ones; returns n (0, with the buffer
    // left empty, when the bytes cannot be allocated).
    int assign(const uint8_t* source, int n);
    void clear();
    // Takes n bytes as its own, without copying them: from malloc, or lent
    // by an input node's receive buffers (`from`), which take them back.
    void adopt(uint8_t* bytes, int32_t n, ReceiveBytes* from = nullptr) {
        clear();
        data = bytes;
        length = n;
        home = from;
    }
    // Gives its bytes up to the caller (who frees them, or gives them back
    // to their home), empty afterwards.
    uint8_t* release() {
        uint8_t* d = data;
        data = nullptr;
        length = 0;
        home = nullptr;
        return d;
    }
};
