// The allocation policy of the creating operations: first fit for inodes,
// one forward sweep from block 1 for blocks, and the free counts that move
// with every bit.
#include <algorithm>
#include <cstring>
#include <set>

#include "disk/disk.h"
#include "ext2/ext2.h"

namespace {

// The descriptor's count is asked first, so a full group is passed over without loading its bitmap
// into the one-block cache.
bool group_may_give_inode(uint32_t g) { return group_free_inodes(group_table[g]) > 0 && inode_bitmap_usable(g); }
bool group_may_give_block(uint32_t g) { return group_free_blocks(group_table[g]) > 0 && block_bitmap_usable(g); }

// The used part of a group's inode table grows to cover a taken inode;
// the slots it newly covers may never have been written, and e2fsck reads
// every inode of the used part. First fit takes the lowest free inode, so
// the new inode is the only slot added.
void extend_used_inode_table(uint32_t n) {
  uint32_t g = inode_group(n);
  ext2_group_desc& d = group_table[g];
  uint32_t per_group = mounted.inodes_per_group;
  uint32_t index = (n - 1) % per_group;
  // While the flag is set the whole table counts as unused, whatever the descriptor's own count
  // says.
  uint32_t unused = (d.bg_flags & EXT4_BG_INODE_UNINIT) ? per_group : itable_unused(d);
  // With 8192 inodes per group and 8000 unused, index 191 is already covered and returns here;
  // index 192 leaves 7999 unused.
  if (index < per_group - unused) return;
  uint32_t now_unused = per_group - index - 1;
  d.bg_itable_unused = uint16_t(now_unused);
  d.bg_itable_unused_hi = uint16_t(now_unused >> 16);
  uint32_t slot_size = inode_size();
  MemoryBlock zeros = take_memory(slot_size);
  uint64_t sector;
  uint16_t offset;
  inode_location(inode_table_of(d), index, sector, offset);
  if (zeros) std::memset(zeros.get(), 0, slot_size);
  if (!zeros || writedisk(zeros.get(), sector, offset, slot_size) != int32_t(slot_size)) {
    fprintf(opt.message_stream, "Disk problem: the slot of new inode %lu could not be cleared\n", (unsigned long)n);
    end_program(-1);
  }
}

bool release_check_on = false;
std::set<uint32_t> release_groups;

}  // namespace

// Returns 0 when no inode can be given. Neither the bit nor the counts change here, so a second
// call before the bit is set finds the same number.
uint32_t find_free_inode() {
  uint32_t per_group = mounted.inodes_per_group;
  for (uint32_t g = 0; g < group_count; ++g) {
    if (!group_may_give_inode(g)) continue;
    for (uint32_t i = 0; i < per_group; ++i) {
      uint32_t n = g * per_group + i + 1;
      // Numbers rise through both loops, so the first one past the total ends the whole search.
      if (n > super_block.s_inodes_count) return 0;
      if (modifyInodeBitmap(n, BITMAP_TEST) != 0) continue;
      if (inode_slot_unused(n)) return n;
      // The bit says free but the slot is in use: the group's bitmap loses its trust and the
      // search moves to the next group.
      distrust_inode_bitmap(g, n);
      break;
    }
  }
  return 0;
}

// Moves the counts only. The caller must set the inode's bit too, or bitmap and free count part
// and judge_group rejects the group on a later run.
void count_inode_taken(uint32_t n, bool directory) {
  if (has_group_checksums()) extend_used_inode_table(n);
  super_block.s_free_inodes_count--;
  ext2_group_desc& d = group_table[inode_group(n)];
  d.bg_free_inodes_count--;
  if (directory) d.bg_used_dirs_count++;
}

void count_inode_released(uint32_t n, bool directory) {
  super_block.s_free_inodes_count++;
  ext2_group_desc& d = group_table[inode_group(n)];
  d.bg_free_inodes_count++;
  if (directory) d.bg_used_dirs_count--;
}

void take_block(block_nr b) {
  modifyBlockBitmap(b, BITMAP_SET);
  set_free_blocks_count(free_blocks_count() - 1);
  group_table[block_group(b)].bg_free_blocks_count--;
}

void release_block(block_nr b) {
  if (release_check_on) {
    release_groups.insert(block_group(b));
    return;
  }
  // A block that is already free is left alone, so releasing it twice cannot raise the free counts
  // twice.
  if (modifyBlockBitmap(b, BITMAP_TEST) == 0) return;
  modifyBlockBitmap(b, BITMAP_CLEAR);
  set_free_blocks_count(free_blocks_count() + 1);
  group_table[block_group(b)].bg_free_blocks_count++;
}

void begin_release_check() {
  release_check_on = true;
  release_groups.clear();
}

// Judges the groups noted by release_block since begin_release_check, before anything is freed;
// otherwise modify_bitmap could end the program halfway through a release. An n of 0 means that no
// inode is to be checked.
bool end_release_check(uint32_t n) {
  release_check_on = false;
  for (uint32_t g : release_groups) {
    if (block_bitmap_usable(g)) continue;
    fprintf(opt.message_stream, "Sorry, the block bitmap of group %lu cannot be trusted - run e2fsck first\n",
            (unsigned long)g);
    return false;
  }
  if (n == 0 || inode_bitmap_usable(inode_group(n))) return true;
  fprintf(opt.message_stream, "Sorry, the inode bitmap of group %lu cannot be trusted - run e2fsck first\n",
          (unsigned long)inode_group(n));
  return false;
}

block_nr BlockAllocator::take() {
  const block_nr end = std::min(end_, blocks_count());
  while (cursor_ < end) {
    uint32_t g = block_group(cursor_);
    if (g != checked_group_) {
      if (!group_may_give_block(g)) {
        // Skips the rest of the group. With 8192 blocks per group and first data block 1, a cursor
        // in group 5 jumps to 49153.
        cursor_ = std::min<block_nr>(group_first_block(g) + mounted.blocks_per_group, end);
        continue;
      }
      checked_group_ = g;
    }
    if (modifyBlockBitmap(cursor_, BITMAP_TEST) == 0) break;
    ++cursor_;
  }
  if (cursor_ >= end) return 0;
  // The cursor moves past the block handed out and never turns back, so blocks given back later
  // are not offered again by this allocator.
  block_nr b = cursor_++;
  take_block(b);
  taken_.push_back(b);
  return b;
}

void BlockAllocator::serve_map_of(const ext2_inode& record) {
  // The limit is only ever lowered; a later record with extents does not lift it.
  if (!uses_extents(record)) end_ = std::min(end_, EXT2_MAP_BLOCK_LIMIT);
}

// Keeps the first blocks taken and releases the rest: with five taken, a first of 2 releases the
// last three.
void BlockAllocator::give_back_from(size_t first) {
  for (size_t i = first; i < taken_.size(); ++i) release_block(taken_[i]);
  taken_.resize(std::min(first, taken_.size()));
}

// Counts the runs that the next count free blocks form after skip of them, taking none. With 10,
// 11, 12, 13 and 20 free, skip 2 and count 3 give two runs: 12-13 and 20.
uint64_t free_runs_ahead(uint64_t skip, uint64_t count, uint32_t longest) {
  uint64_t runs = 0;
  uint32_t run = 0;
  block_nr previous = 0;
  for (block_nr b = 1; b < blocks_count() && count > 0; ++b) {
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

// For 1000 data blocks and 256 pointers per block, 988 lie past the 12 direct ones: 256 need one
// pointer block, the other 732 need three and one above them, five in all.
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
  // The capacity is multiplied before it is added, so depth 1 adds per_block and depth 2 its
  // square.
  for (uint32_t depth = 1; depth <= EXT2_MAP_DEPTHS; ++depth) total += capacity *= per_block;
  return total;
}

void reset_allocation_state() {
  release_check_on = false;
  release_groups.clear();
}
