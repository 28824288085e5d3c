// A directory's data, one block at a time: the blocks it has, reading one
// of them, and the one path by which a directory block goes to the disk.
#pragma once

#include <cstdint>

#include "ext2/ext2.h"
#include "qls.h"

// Blocks the directory's size covers.
uint32_t dir_blocks(const ext2_inode& directory);

// Bytes of block `logical` that belong to the directory: a whole block,
// less only in the last block of a size that is not whole blocks.
uint32_t dir_block_valid(const ext2_inode& directory, uint32_t logical);

// The directory's byte offset of the start of block `logical`.
inline uint64_t dir_block_base(uint32_t logical) { return uint64_t(logical) * BUF_SIZE; }

enum class BlockRead { Ok, Hole, Failed };

// Reads block `logical` of the directory into bytes (BUF_SIZE) and names
// the block it lies in. A hole holds no entries. Failed: the disk did not
// deliver it (the caller says so in its own words). A block whose checksum
// is wrong, or that has no room for one, is reported once on a run that
// only reads, which goes on; a write run, which decides from what it reads
// where it writes, stops there.
BlockRead read_dir_block(const ext2_inode& directory, uint32_t logical, uint8_t* bytes, block_nr& physical);

// Writes one block of the directory back to where it was read from, sealed
// first (seal_dir_block). Every change of a directory reaches the disk
// here, one whole block at a time. False after a message.
bool store_dir_block(const ext2_inode& directory, block_nr physical, uint8_t* bytes);

// On a file system with metadata checksums, puts the block's checksum,
// from the directory's seed (its inode number and generation), into its
// tail: the 12-byte entry that closes a leaf, or the 8 bytes behind the
// entries' limit of an index block. False after a message when the block
// has no tail to hold it (e2fsck -fD makes room).
bool seal_dir_block(const ext2_inode& directory, block_nr physical, uint8_t* bytes);

// Back to the state at program start.
void reset_dirblock_state();

// A buffer of one block, or the program ends with "Memory problem in
// <routine>.".
MemoryBlock take_block_or_end(const char* routine);
