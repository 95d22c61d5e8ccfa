// Memory for large arrays that are filled once from start to end (a MIDI
// file's events, a score's merged list): a block of 2 MiB or more is mapped
// on its own, from a huge-page boundary, and asked to be backed by huge pages
// where the system offers them, so that filling it takes one page fault per
// 2 MiB rather than one per 4 KiB; a smaller one comes from malloc. Neither
// zeroes anything beyond what the system does.
#pragma once

#include <cstddef>

// Null when the memory cannot be had.
void* big_block_allocate(size_t bytes);
// Frees a block from big_block_allocate, given the same size; null is ignored.
void big_block_free(void* block, size_t bytes);
// Gives back what lies beyond the first `keep` bytes of a block of `bytes`,
// where it can (whole pages of a mapped block). Returns the size to free the
// block with from now on.
size_t big_block_shrink(void* block, size_t bytes, size_t keep);
// The bytes of the blocks given out and not yet freed, as asked for (less
// what shrinking gave back): for memory figures.
size_t big_block_held();
