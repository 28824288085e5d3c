// Adding an entry to a directory for the creating operations: in place
// when a block has room, else by growing the directory: a directory
// without an index by one block, an indexed one by splitting the full leaf
// (and, when the index itself is full, an index block) as Linux does.
#pragma once

#include <cstdint>

#include "ext2/ext2.h"
#include "qls.h"

// Blocks that adding an entry with this name takes from the free ones at
// most: 0 when it fits where it would go, else the directory blocks of the
// growth and the pointer blocks of the block map that naming them needs.
// -1 after a message when the entry cannot be added at all (a damaged or
// full index, a size that is not whole blocks, an unreadable block).
int64_t directory_growth_blocks(const ext2_inode& directory, const char* name);

enum InsertResult : int { INSERT_FAILED = -1, INSERT_IN_PLACE = 1, INSERT_GREW = 2 };

// A new entry goes into a directory in two steps, so that the writes of
// neither can leave a name that leads nowhere. stage_entry writes only what
// leaves the directory's names as they are:
// - without an index, when no block has room: the block the directory
//   grows by (holding just the new entry, taken from allocator) and a
//   pointer or extent-tree block that this block first needs, which
//   nothing names yet;
// - with an index, when the leaf the name belongs to is full: the split of
//   that leaf (and first, when the index block above it is full, of index
//   blocks), each made part of the directory by its own ordered writes, so
//   that the leaf then has room. Its blocks come from an allocator of its
//   own and stay taken, as part of the directory, whatever follows.
// commit_entry then makes the entry part of the directory: one write of
// the block that takes it, or, after growth, the directory's inode (an
// existing pointer block names the new block first; a stop between the two
// leaves a block beyond i_size, which e2fsck -p takes in). The caller
// flushes between the steps and stores the free counts after INSERT_GREW.
struct StagedEntry {
  entry_record entry{};
  bool grows = false;
  uint32_t logical = 0;  // growth: the new block's place in the directory
  block_nr block = 0;    // growth: the new block
  bool mapped = false;   // growth: the in-memory map names it already
};
// INSERT_IN_PLACE or INSERT_GREW; INSERT_FAILED after a message (blocks a
// split made part of the directory stay so, with their bits set: the
// caller writes the bitmap and the free counts then too).
int stage_entry(uint32_t dir_ino, ext2_inode& directory, const entry_record& entry, BlockAllocator& allocator,
                StagedEntry& staged);
// False after a message.
bool commit_entry(uint32_t dir_ino, ext2_inode& directory, StagedEntry& staged, BlockAllocator& allocator);

// Whether a new entry of this name may go into block `logical`: any block
// of a directory without an index; in one with, only the leaf its index
// names for the name. 1 or 0; -1 after a message (a damaged index).
int name_belongs_in_block(const ext2_inode& directory, const char* name, uint32_t logical);

// Takes out the entry with exactly this name and inode number (the second
// half of a rename that adds the new name first: a name may hold '*' or
// '?', which a pattern would not match exactly). False when there is none
// or it could not be taken out (after a message).
bool remove_entry_exact(const ext2_inode& directory, const char* name, uint32_t inode);
