// Where a file system keeps its journal: the inode its superblock names,
// and that inode's blocks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ext2/ext2.h"
#include "journal/journal.h"

// Whether the superblock says that the file system has a journal.
bool has_journal();
// The journal's inode, 0 when the journal lies on another device.
uint32_t journal_inode_number();
// Why the superblock names no journal inode (for a message), or "".
std::string journal_inode_problem();
// The inode's blocks, in runs (a damaged map ends the runs in block_list,
// with its message).
std::vector<JournalRun> journal_inode_runs(const ext2_inode& journal);
