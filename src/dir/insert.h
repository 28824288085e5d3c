// Adding an entry to a directory for the creating operations: in place
// when an entry has room, else by growing the directory by one block.
#pragma once

#include <cstdint>

#include "ext2/ext2.h"
#include "qls.h"

// A directory's index flag: its first block holds a hashed index that only
// Linux keeps up to date.
constexpr uint32_t EXT2_INDEX_FL = 0x1000;

// Whether an entry with a name of name_len bytes fits into the directory
// as it is (a free slot, or the slack behind a live entry).
bool directory_has_room(const ext2_inode& directory, uint8_t name_len);

// Blocks that growing the directory by one block takes (the block, and an
// indirection block when it passes 12 blocks); 0 when it cannot grow: its
// buffer would reach 64 KiB, or its size is not made of whole blocks.
uint32_t directory_growth_blocks(const ext2_inode& directory);

enum InsertResult : int { INSERT_FAILED = -1, INSERT_IN_PLACE = 1, INSERT_GREW = 2 };

// A new entry goes into a directory in two steps, so that the writes of
// neither can leave a name that leads nowhere. stage_entry writes only what
// nothing names yet: when no entry has room, the block the directory grows
// by (holding just the new entry, taken from allocator) and a pointer block
// that this block first needs. It also clears a hashed-index flag, so the
// index can never disagree with the entries. commit_entry then makes the
// entry part of the directory: one write of the block that takes it, or,
// after growth, the directory's inode (an existing pointer block names the
// new block first; a stop between the two leaves a block beyond i_size,
// which e2fsck -p takes in). The caller flushes between the steps and
// stores the free counts of a growth.
struct StagedEntry {
  entry_record entry{};
  bool grows = false;
  uint32_t logical = 0;  // growth: the new block's place in the directory
  uint32_t block = 0;    // growth: the new block
  bool mapped = false;   // growth: the in-memory map names it already
};
// INSERT_IN_PLACE or INSERT_GREW; INSERT_FAILED after a message.
int stage_entry(uint32_t dir_ino, ext2_inode& directory, const entry_record& entry, BlockAllocator& allocator,
                StagedEntry& staged);
// False after a message.
bool commit_entry(uint32_t dir_ino, ext2_inode& directory, StagedEntry& staged, BlockAllocator& allocator);
