// The extent trees of the ext2 core, as the block lists and the block map
// use them; the rest of the program reaches them only through block_list,
// bmap, map_new_block and ExtentBuilder.
#pragma once

#include <cstdint>

#include "ext2/ext2.h"

// Starts a walk over every block the tree of record maps, in file order,
// unwritten extents included. In release mode each tree block goes back to
// the free ones as soon as it has been read; in strict mode a tree block
// whose checksum is wrong ends the run instead of a warning (a write is
// about to rely on it).
void extent_walk_start(const ext2_inode& record, bool release, bool strict);
// The next block of the walk, 0 at its end; logical receives its
// file-relative index, unwritten whether it lies in an uninitialized
// extent (whose bytes read as zeros).
block_nr extent_walk_next(uint32_t* logical, bool* unwritten);
void extent_walk_end();
// A whole strict walk, extent by extent, before a write relies on the tree.
void extent_walk_check(const ext2_inode& record);

// The block holding file block logical: 0 for a hole or an uninitialized
// extent.
block_nr extent_bmap(const ext2_inode& record, uint32_t logical);

// Tree blocks that mapping block logical behind the last mapped one takes.
uint32_t extent_append_blocks(const ext2_inode& record, uint32_t logical);
// Maps block b at file block logical, behind every block mapped so far.
bool extent_append(ext2_inode& record, uint32_t logical, block_nr b, BlockAllocator& allocator);

// Whether the root in the inode indexes tree blocks: an append then
// changes a leaf on the disk, not the inode.
inline bool extent_root_has_blocks(const ext2_inode& record) { return (record.i_block[1] >> 16) != 0; }

void reset_extent_state();
