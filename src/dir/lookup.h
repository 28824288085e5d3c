// Finding one entry of a directory: through its hashed index when an exact
// name is looked for and the index is sound, else block by block.
#pragma once

#include <cstdint>
#include <functional>

#include "dir/entries.h"
#include "ext2/ext2.h"

// The entry found and where it lies: its block (left in the caller's
// buffer), and the entry before it in that block (-1: it begins the block).
struct FoundEntry {
  DirEntryView entry{};
  int64_t previous = -1;
  uint32_t logical = 0;
  block_nr physical = 0;
};

enum class Lookup {
  Found,
  Missing,
  Unreadable,  // a directory block could not be read
  Refused,     // a change was asked of a directory whose index is damaged, or that is kept in its inode (said so)
};

// A directory kept inside its inode (inline_data) has no block its entries
// could be written back to: true, after a message, for such a directory.
// Every path that changes entries asks first; the writing operations name
// the directory by its path before they get here.
bool inline_directory_refused(const ext2_inode& directory);

// Whether a pattern names exactly one name ('*' and '?' make it a pattern).
bool is_exact_name(const char* pattern);

using EntryTest = std::function<bool(const DirEntryView&)>;

enum class Purpose { Read, Change };

// The first live entry that test accepts. exact, when not null, is the one
// name test can accept: an indexed directory then leads to its leaf (or
// leaves, when names of its hash continue into the next). A damaged index
// is searched around when reading (with a warning) and refused when the
// entry is to be changed. block: one block, which holds the entry's block
// on Found.
Lookup find_in_directory(const ext2_inode& directory, const char* exact, const EntryTest& test, uint8_t* block,
                         FoundEntry& found, Purpose purpose);

// Through the index alone. Missing with indexed false when the index
// cannot answer: the directory has none, or a damaged one (a change is then
// refused), or the name is "." or "..", which no leaf holds; a read then
// searches the blocks in order instead.
Lookup find_through_index(const ext2_inode& directory, const char* name, const EntryTest& test, uint8_t* block,
                          FoundEntry& found, Purpose purpose, bool& indexed);

// Whether the entry of exactly this name can be found for a change: false
// when there is none, a block cannot be read, or (after a message) the
// index on its way is damaged. Asked before the first write of a change
// that ends with the entry's removal.
bool entry_may_change(const ext2_inode& directory, const char* name);
