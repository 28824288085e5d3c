// The one checked walk over the entries of a directory block, and the
// changes made to the entries of one block: removal and insertion.
#pragma once

#include <cstdint>

#include "ext2/ext2.h"
#include "qls.h"

// ext2_dir_entry: inode u32, rec_len u16, name_len u8, file_type u8, name.
constexpr uint32_t DIR_ENTRY_HEADER = 8;

// The entry that closes a directory block on file systems with metadata
// checksums: inode 0, a 12-byte record, no name, this file type, and the
// block's checksum in the place of a name.
constexpr uint32_t DIR_TAIL_SIZE = 12;
constexpr uint8_t DIR_TAIL_TYPE = 0xDE;

// Record length of a new or shortened entry with an n-byte name: header,
// name and a terminating zero, rounded up to a multiple of 4.
inline uint16_t entry_length(uint32_t name_len) { return uint16_t(4 * ((name_len + 8) / 4) + 4); }

// One entry as found on disk, with its name as NUL-terminated text (cut at a
// NUL byte inside the name, as the on-disk name carries no terminator).
struct DirEntryView {
  uint32_t offset;  // in its block
  uint32_t inode;
  uint16_t rec_len;
  uint8_t name_len;
  uint8_t file_type;
  // The entry names an inode beyond the file system's count: it is
  // warned about once, and neither followed, matched nor overwritten.
  bool damaged;
  char name[EXT2_NAME_LEN + 1];
  // An entry that names a file: not a free slot, not damaged.
  bool live() const { return inode != 0 && !damaged; }
};

// Steps through the chain of entries of one directory block from a start
// offset. It yields free slots (inode 0) too, since Linux leaves them at
// the start of a block with live entries after them, and damaged entries
// (an inode number beyond s_inodes_count, warned about here), whose
// records still lead to the next; callers step over both (live()). The
// chain ends at the block's end (valid bytes: less than a block only for
// a directory whose size is not whole blocks). A malformed entry
// (rec_len below 8, not a multiple of 4, too short for its name, crossing
// the block's end) would lead the walk astray: it prints a message, with
// the entry's place in the directory (base: the block's first byte there),
// and ends the program.
class EntryWalk {
 public:
  EntryWalk(const uint8_t* block, uint32_t valid, uint32_t position = 0, uint64_t base = 0)
      : data_(block), valid_(valid), position_(position), base_(base) {}
  // False at the end of the chain.
  bool next(DirEntryView& entry);
  uint32_t position() const { return position_; }
  // How many damaged entries the walk has yielded.
  uint32_t damaged_entries() const { return damaged_; }
  // The listing traces every entry it examines, the one that ends the
  // chain included; size is what the trace line reports.
  void trace_entries(uint64_t size) {
    tracing_ = true;
    traced_size_ = size;
  }

 private:
  const uint8_t* data_;
  uint32_t valid_;
  uint32_t position_;
  uint64_t base_;
  uint32_t damaged_ = 0;
  bool tracing_ = false;
  uint64_t traced_size_ = 0;
};

// The first live entry of the block for which accept(entry) holds;
// previous receives the offset of the entry before it, -1 when it begins
// the block (removal needs it). False when none does.
template <typename Accept>
bool find_entry(const uint8_t* block, uint32_t valid, uint64_t base, Accept accept, DirEntryView& found,
                int64_t& previous) {
  EntryWalk walk(block, valid, 0, base);
  previous = -1;
  while (walk.next(found)) {
    if (found.live() && accept(found)) return true;
    previous = found.offset;
  }
  return false;
}

// Takes the found entry out of its block. The entry before it absorbs its
// record; an entry that begins a block has none (a record never reaches
// across a block boundary), so it becomes a free slot with its rec_len
// kept, as Linux does.
void unlink_entry(uint8_t* block, const DirEntryView& found, int64_t previous);

// Where the entries of a directory block may reach: the whole block, less
// the checksum tail that file systems with metadata checksums keep at its
// end, which is never handed out.
uint32_t entries_end();

// Puts a new entry (its name, inode and file_type) into a free slot of the
// block that holds it whole, or into the slack behind a live entry when
// that entry's shortened record and the new one fit strictly inside its
// rec_len: the first such place in the block's order. False when no place
// has room. A damaged entry's record is never room.
bool place_entry(uint8_t* block, uint32_t valid, uint64_t base, const entry_record& entry);

// Whether place_entry would find room, without changing the block.
bool block_has_room(const uint8_t* block, uint32_t valid, uint64_t base, uint8_t name_len);

// Writes one entry with the given record length at p.
void write_entry(uint8_t* p, const entry_record& entry, uint16_t rec_len);

// Moves the live entries of the block to its start, in their order and at
// their smallest record lengths, so that all its free bytes lie behind the
// last of them; a block without live entries becomes one free slot. False,
// with the block unchanged, when its chain does not reach the end of the
// entries' part.
bool pack_block(uint8_t* block);

// Starts an empty directory block: one free slot to entries_end(), and the
// checksum tail behind it where the file system keeps one.
void start_empty_block(uint8_t* block);

// A new directory's first block: "." (self) and "..", which reaches to
// entries_end(), and the checksum tail where the file system keeps one.
void start_first_block(uint8_t* block, uint32_t self, uint32_t parent);
