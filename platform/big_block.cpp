// Large blocks: an anonymous mapping with MADV_HUGEPAGE (a hint: with
// transparent huge pages off, the mapping simply has small pages).
#include "platform/big_block.h"

#include <sys/mman.h>

#include <unistd.h>

#include <cstdlib>

namespace {

constexpr size_t huge_page = size_t(2) << 20;

}  // namespace

void* big_block_allocate(size_t bytes) {
    if (bytes < huge_page) return std::malloc(bytes > 0 ? bytes : 1);
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    madvise(p, bytes, MADV_HUGEPAGE);
    return p;
}

void big_block_free(void* block, size_t bytes) {
    if (block == nullptr) return;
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
    return kept;
}
