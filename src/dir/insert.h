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

// Adds entry (inode, file_type, name) to directory number dir_ino, whose
// record the caller holds in directory. A hashed-index flag is cleared, so
// the index can never disagree with the entries. When no entry has room
// the directory grows by one block taken from allocator, holding just the
// new entry; the record is updated and stored. The caller stores the free
// counts after INSERT_GREW. INSERT_FAILED after a message.
int insert_entry(uint32_t dir_ino, ext2_inode& directory, const entry_record& entry, BlockAllocator& allocator);

// Takes out the entry with exactly this name and inode number (the undo of
// an insert: a name may hold '*' or '?', which a pattern would not match
// exactly). False when there is none.
bool remove_entry_exact(const ext2_inode& directory, const char* name, uint32_t inode);
