// Large blocks: an anonymous mapping that starts on a huge-page boundary,
// with MADV_HUGEPAGE (a hint: with transparent huge pages off, the mapping
// simply has small pages). A mapping placed anywhere would hold a whole
// aligned huge page only by luck of its address (a 3 MiB one, for one in two
// places), and then filling it would take 512 faults per 2 MiB instead of one,
// from one run of the program to the next.
#include "platform/big_block.h"

#include <sys/mman.h>

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace {

constexpr size_t huge_page = size_t(2) << 20;

std::atomic<size_t> held{0};

}  // namespace

void* big_block_allocate(size_t bytes) {
    if (bytes < huge_page) {
        void* p = std::malloc(bytes > 0 ? bytes : 1);
        if (p != nullptr) held.fetch_add(bytes, std::memory_order_relaxed);
        return p;
    }
    size_t page = size_t(sysconf(_SC_PAGESIZE));
    size_t length = (bytes + page - 1) / page * page;
    // Room for the block wherever the boundary falls; what lies before the
    // boundary and after the block goes back at once.
    size_t room = length + huge_page - page;
    void* p = mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    char* start = static_cast<char*>(p);
    char* block = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(start) + huge_page - 1) & ~(huge_page - 1));
    if (block != start) munmap(start, size_t(block - start));
    char* end = start + room;
    if (end != block + length) munmap(block + length, size_t(end - (block + length)));
    madvise(block, length, MADV_HUGEPAGE);
    held.fetch_add(bytes, std::memory_order_relaxed);
    return block;
}

void big_block_free(void* block, size_t bytes) {
    if (block == nullptr) return;
    held.fetch_sub(bytes, std::memory_order_relaxed);
    if (bytes < huge_page)
        std::free(block);
    else
        munmap(block, bytes);
}

size_t big_block_shrink(void* block, size_t bytes, size_t keep) {
    if (block == nullptr || bytes < huge_page || keep >= bytes) return bytes;
    size_t page = size_t(sysconf(_SC_PAGESIZE));
    // A mapped block stays one: it keeps at least a huge page's worth, so
    // that it is freed as one again.
    size_t kept = (keep < huge_page ? huge_page : keep + page - 1) / page * page;
    if (kept >= bytes) return bytes;
    if (munmap(static_cast<char*>(block) + kept, bytes - kept) != 0) return bytes;
    held.fetch_sub(bytes - kept, std::memory_order_relaxed);
    return kept;
}

size_t big_block_held() { return held.load(std::memory_order_relaxed); }
