// The allocation policy of the creating operations: first fit for inodes,
// one forward sweep from block 1 for blocks, and the free counts that move
// with every bit.
#include <algorithm>

#include "ext2/ext2.h"

uint32_t find_free_inode() {
  for (uint32_t n = 1; n <= super_block.s_inodes_count; ++n)
    if (modifyInodeBitmap(n, BITMAP_TEST) == 0) return n;
  return 0;
}

void take_block(uint32_t b) {
  modifyBlockBitmap(b, BITMAP_SET);
  super_block.s_free_blocks_count--;
  group_table[block_group(b)].bg_free_blocks_count--;
}

void release_block(uint32_t b) {
  modifyBlockBitmap(b, BITMAP_CLEAR);
  super_block.s_free_blocks_count++;
  group_table[block_group(b)].bg_free_blocks_count++;
}

uint32_t BlockAllocator::take() {
  while (cursor_ < super_block.s_blocks_count && modifyBlockBitmap(cursor_, BITMAP_TEST) != 0) ++cursor_;
  if (cursor_ >= super_block.s_blocks_count) return 0;
  uint32_t b = cursor_++;
  take_block(b);
  taken_.push_back(b);
  return b;
}

void BlockAllocator::give_back_from(size_t first) {
  for (size_t i = first; i < taken_.size(); ++i) release_block(taken_[i]);
  taken_.resize(std::min(first, taken_.size()));
}

uint64_t free_runs_ahead(uint64_t skip, uint64_t count, uint32_t longest) {
  uint64_t runs = 0;
  uint32_t run = 0;
  uint32_t previous = 0;
  for (uint32_t b = 1; b < super_block.s_blocks_count && count > 0; ++b) {
    if (modifyBlockBitmap(b, BITMAP_TEST) != 0) continue;
    if (skip > 0) {
      --skip;
      continue;
    }
    if (run == 0 || b != previous + 1 || run == longest) {
      ++runs;
      run = 0;
    }
    ++run;
    previous = b;
    --count;
  }
  return runs;
}

uint64_t indirection_blocks_for(uint64_t data_blocks, uint32_t per_block) {
  auto blocks_of = [](uint64_t n, uint64_t span) { return (n + span - 1) / span; };
  uint64_t rest = data_blocks - std::min<uint64_t>(data_blocks, EXT2_NDIR_BLOCKS);
  uint64_t count = 0;
  uint64_t capacity = per_block;
  // The region of each depth needs, at every height below its top, one
  // pointer block per span that height covers.
  for (uint32_t depth = 1; depth <= EXT2_MAP_DEPTHS && rest > 0; ++depth, capacity *= per_block) {
    uint64_t in_region = std::min(rest, capacity);
    uint64_t span = per_block;
    for (uint32_t height = 1; height <= depth; ++height, span *= per_block) count += blocks_of(in_region, span);
    rest -= in_region;
  }
  return count;
}

uint64_t max_data_blocks(uint32_t per_block) {
  uint64_t total = EXT2_NDIR_BLOCKS;
  uint64_t capacity = 1;
  for (uint32_t depth = 1; depth <= EXT2_MAP_DEPTHS; ++depth) total += capacity *= per_block;
  return total;
}
