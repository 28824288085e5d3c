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

// Adds entry (inode, file_type, name) to directory number dir_ino, whose
// record the caller holds in directory. When no block has room the
// directory grows by free blocks (its record is updated and stored); a
// block that has become part of the directory stays so, also when a later
// step fails. The caller writes the block bitmap and the free counts after
// INSERT_GREW, and after INSERT_FAILED (a message said why).
int insert_entry(uint32_t dir_ino, ext2_inode& directory, const entry_record& entry);

// Takes out the entry with exactly this name and inode number (the undo of
// an insert, and the second half of a rename: a name may hold '*' or '?',
// which a pattern would not match exactly). False when there is none or it
// could not be taken out (after a message).
bool remove_entry_exact(const ext2_inode& directory, const char* name, uint32_t inode);
