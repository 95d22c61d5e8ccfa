// Big blocks: a mapped one starts on a huge-page boundary whatever address
// the system gives (so that filling it takes whole huge pages), shrinking
// keeps a block that frees as one, and the bytes held are counted back to
// where they were.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "platform/big_block.h"

namespace {

constexpr size_t mib = size_t(1) << 20;

TEST(BigBlockTest, MappedBlocksStartOnAHugePageBoundaryAndAreCountedWhileHeld) {
    size_t base = big_block_held();
    // Several at once, so that they cannot all fall on a boundary by luck.
    const size_t sizes[] = {2 * mib, 3 * mib + 12345, 5 * mib, 2 * mib + 1};
    void* blocks[4];
    size_t total = 0;
    for (int i = 0; i < 4; ++i) {
        blocks[i] = big_block_allocate(sizes[i]);
        ASSERT_NE(blocks[i], nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(blocks[i]) % (2 * mib), 0u) << sizes[i] << " bytes";
        std::memset(blocks[i], 0x5A, sizes[i]);  // all of it is there to write
        total += sizes[i];
        EXPECT_EQ(big_block_held(), base + total);
    }
    // Shrunk, a block keeps at least a huge page and frees with the size given back.
    size_t kept = big_block_shrink(blocks[2], sizes[2], 100);
    EXPECT_EQ(kept, 2 * mib);
    EXPECT_EQ(static_cast<unsigned char*>(blocks[2])[100], 0x5A);
    EXPECT_EQ(big_block_held(), base + total - (sizes[2] - kept));
    for (int i = 0; i < 4; ++i) big_block_free(blocks[i], i == 2 ? kept : sizes[i]);
    EXPECT_EQ(big_block_held(), base);
}

TEST(BigBlockTest, SmallBlocksComeFromMallocAndAreCountedToo) {
    size_t base = big_block_held();
    void* small = big_block_allocate(1000);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(big_block_shrink(small, 1000, 10), 1000u);  // nothing to give back
    EXPECT_EQ(big_block_held(), base + 1000);
    big_block_free(small, 1000);
    big_block_free(nullptr, 5 * mib);
    EXPECT_EQ(big_block_held(), base);
}

}  // namespace
