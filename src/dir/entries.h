// The one checked walk over the entries of a directory held in memory,
// and the loading of a whole directory, shared by search, modification and
// listing.
#pragma once

#include <cstdint>

#include "ext2/ext2.h"
#include "qls.h"

// ext2_dir_entry: inode u32, rec_len u16, name_len u8, file_type u8, name.
constexpr uint32_t DIR_ENTRY_HEADER = 8;

// Record length of a new or shortened entry with an n-byte name: header,
// name and a terminating zero, rounded up to a multiple of 4.
inline uint16_t entry_length(uint32_t name_len) { return uint16_t(4 * ((name_len + 8) / 4) + 4); }

// One entry as found on disk, with its name as NUL-terminated text (cut at a
// NUL byte inside the name, as the on-disk name carries no terminator).
struct DirEntryView {
  uint32_t offset;
  uint32_t inode;
  uint16_t rec_len;
  uint8_t name_len;
  uint8_t file_type;
  char name[EXT2_NAME_LEN + 1];
};

// Steps through the chain of entries from a start offset. It yields free
// slots (inode 0) too, since Linux leaves them at the start of a block with
// live entries after them; callers step over them. The chain ends at the
// end of the data or at an inode number beyond s_inodes_count. A malformed
// entry (rec_len below 8, not a multiple of 4, too short for its name,
// crossing a block boundary or the end of the data) would lead the walk
// astray: it prints a message and ends the program.
class EntryWalk {
 public:
  EntryWalk(const uint8_t* data, uint32_t valid, uint32_t position = 0)
      : data_(data), valid_(valid), position_(position) {}
  // False at the end of the chain; the position then stays on the entry
  // that ended it, so a later walk from there ends again.
  bool next(DirEntryView& entry);
  uint32_t position() const { return position_; }
  // The listing traces every entry it examines, the one that ends the
  // chain included; buffer_size is what the trace line reports.
  void trace_entries(uint32_t buffer_size) {
    tracing_ = true;
    buffer_size_ = buffer_size;
  }

 private:
  const uint8_t* data_;
  uint32_t valid_;
  uint32_t position_;
  bool tracing_ = false;
  uint32_t buffer_size_ = 0;
};

// The first live entry of the chain for which accept(entry) holds; previous
// receives the offset of the entry before it in its block, -1 when it
// begins a block (removal needs it). False when none does.
template <typename Accept>
bool find_entry(const uint8_t* data, uint32_t valid, Accept accept, DirEntryView& found, int64_t& previous) {
  EntryWalk walk(data, valid);
  previous = -1;
  while (walk.next(found)) {
    if (found.offset % BUF_SIZE == 0) previous = -1;
    if (found.inode != 0 && accept(found)) return true;
    previous = found.offset;
  }
  return false;
}

// Takes the found entry out of the chain. The entry before it in the same
// block absorbs its record; an entry that begins a block has none (a
// record never reaches across a block boundary), so it becomes a free slot
// with its rec_len kept, as Linux does.
void unlink_entry(uint8_t* data, const DirEntryView& found, int64_t previous);

// Puts entry (inode, file_type, name) into the first free slot that holds
// it whole, or into the slack behind a live entry when that entry's
// shortened record and the new one fit strictly inside its rec_len, looking
// at the entries from byte `from` up to byte `to` of data. False when none
// has room.
bool insert_into(uint8_t* data, uint32_t valid, const entry_record& entry, uint32_t from = 0,
                 uint32_t to = UINT32_MAX);

// Moves the live entries of the block at block_start to its start, in their
// order and at their smallest record lengths, so that all the block's free
// bytes lie behind the last of them; a block without live entries becomes
// one free slot. False, with the block unchanged, when its chain does not
// reach the block's end.
bool pack_block(uint8_t* data, uint32_t block_start);

// Writes the blocks among the directory's first `size` bytes whose bytes
// differ from before: a change of one entry is one write. False after a
// message.
bool store_changed_blocks(const ext2_inode& directory, const uint8_t* data, const uint8_t* before, uint32_t size);

// A whole directory in one buffer of i_blocks × 512 bytes (zero beyond what
// was read): the directory's allocated size, not its i_size.
struct DirectoryData {
  MemoryBlock bytes;
  uint32_t size = 0;   // the buffer: i_blocks × 512
  uint32_t valid = 0;  // the bytes read_inode delivered; entries end there
};

enum class DirLoad { Ok, NoMemory, ReadError };

// Reads the directory with read_inode(..., READ_LAST). NoMemory also for
// directories of 65536 bytes or more, which the 16-bit buffer size cannot
// hold. The caller prints its own message.
DirLoad load_directory(const ext2_inode& directory, DirectoryData& out);
