// Directory blocks read and written one at a time, found through the
// directory's block map, their checksums checked as they are read and put
// into their tails as they are written.
#include "dir/dirblock.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "dir/dx.h"
#include "dir/entries.h"
#include "disk/disk.h"
#include "disk/checksum.h"

namespace {

// The root block of an index: "." (12 bytes), ".." reaching over the rest
// of the block, then the 8-byte index information (a zero word, the hash
// version, the information's length, ...).
constexpr uint32_t kDotDotOffset = 12;
constexpr uint32_t kRootInfoOffset = 0x18;
constexpr uint8_t kRootInfoLength = 8;

// Blocks whose bad checksum this run has already reported, and whether a
// directory block has been written yet (what a refusal can say).
std::vector<block_nr> reported_blocks;
bool dir_block_stored = false;

uint32_t directory_seed(const ext2_inode& directory) {
  return inode_checksum_seed(directory.i_ino, directory.i_generation);
}

// Where an index block's limit and count lie; 0 for a leaf. As Linux
// tells them apart: in an indexed directory, the root has "." and ".."
// reaching over the rest of the block and its information, and a node
// starts with one empty entry over the whole block.
uint32_t index_count_offset(const ext2_inode& directory, const uint8_t* b) {
  if (!has_index(directory)) return 0;
  uint16_t first = load_le16(b + 4);
  if (first == BUF_SIZE) return DX_NODE_SLOTS;
  if (first == kDotDotOffset && load_le16(b + kDotDotOffset + 4) == BUF_SIZE - kDotDotOffset &&
      load_le32(b + kRootInfoOffset) == 0 && b[kRootInfoOffset + 5] == kRootInfoLength)
    return DX_ROOT_SLOTS;
  return 0;
}

bool has_leaf_tail(const uint8_t* b) {
  const uint8_t* tail = b + BUF_SIZE - DIR_TAIL_SIZE;
  return load_le32(tail) == 0 && load_le16(tail + 4) == DIR_TAIL_SIZE && tail[6] == 0 && tail[7] == DIR_TAIL_TYPE;
}

// What the checksum of a directory block says.
enum class DirChecksum {
  Right,
  Wrong,
  NoRoom,     // a leaf without a tail, or an index block whose limit leaves none
  Unchecked,  // an index block too damaged to tell: the index check says what is wrong
};

// Where a block's checksum goes and what it is.
struct ChecksumPlace {
  DirChecksum state = DirChecksum::Unchecked;  // Right: place and value are known
  uint32_t at = 0;
  uint32_t value = 0;
  bool index = false;
};

// A leaf's checksum covers everything before its tail. An index block's
// covers the block up to the last of its `count` entries, then the tail's
// reserved word and a zero word in the place of the checksum.
ChecksumPlace checksum_place(const ext2_inode& directory, const uint8_t* b) {
  ChecksumPlace place;
  uint32_t seed = directory_seed(directory);
  uint32_t count_offset = index_count_offset(directory, b);
  if (count_offset == 0) {
    if (!has_leaf_tail(b)) {
      place.state = DirChecksum::NoRoom;
      return place;
    }
    place.state = DirChecksum::Right;
    place.at = BUF_SIZE - 4;
    place.value = crc32c(seed, b, BUF_SIZE - DIR_TAIL_SIZE);
    return place;
  }
  place.index = true;
  uint32_t limit = load_le16(b + count_offset);
  uint32_t count = load_le16(b + count_offset + 2);
  uint32_t tail = count_offset + DX_ENTRY_SIZE * limit;
  if (tail + DX_TAIL_SIZE > BUF_SIZE) {
    place.state = DirChecksum::NoRoom;
    return place;
  }
  // Entries beyond the limit: the index check says what is wrong.
  if (count > limit) return place;
  static const uint8_t kZeroWord[4] = {};
  uint32_t crc = crc32c(seed, b, count_offset + DX_ENTRY_SIZE * count);
  crc = crc32c(crc, b + tail, 4);
  place.state = DirChecksum::Right;
  place.at = tail + 4;
  place.value = crc32c(crc, kZeroWord, sizeof kZeroWord);
  return place;
}

const char* block_kind(bool index) { return index ? "directory index block" : "directory block"; }

void report_checksum(const ext2_inode& directory, block_nr physical, DirChecksum state, bool index) {
  const char* problem = state == DirChecksum::Wrong ? "has a wrong checksum" : "has no room for its checksum";
  if (opt.operation_mode == MODE_WRITE) {
    fprintf(opt.message_stream, "Sorry, %s %lu of inode %lu %s - %s\n", block_kind(index), (unsigned long)physical,
            (unsigned long)directory.i_ino, problem,
            dir_block_stored ? "it was left as it is; run e2fsck" : "nothing was changed");
    end_program(-1);
  }
  if (std::find(reported_blocks.begin(), reported_blocks.end(), physical) != reported_blocks.end()) return;
  reported_blocks.push_back(physical);
  fprintf(opt.message_stream, "Warning: %s %lu of inode %lu %s\n", block_kind(index), (unsigned long)physical,
          (unsigned long)directory.i_ino, problem);
}

void check_read_block(const ext2_inode& directory, block_nr physical, const uint8_t* bytes) {
  if (!has_metadata_csum()) return;
  ChecksumPlace place = checksum_place(directory, bytes);
  DirChecksum state = place.state;
  if (state == DirChecksum::Right && load_le32(bytes + place.at) != place.value) state = DirChecksum::Wrong;
  if (state == DirChecksum::Wrong || state == DirChecksum::NoRoom) report_checksum(directory, physical, state, place.index);
}

}  // namespace

// A directory kept inline in its inode reads as one block, built from its
// entries there; it has no block on the disk (physical 0), so nothing is
// ever written back to it.
uint32_t dir_blocks(const ext2_inode& directory) {
  if (has_inline_data(directory)) return 1;
  return uint32_t((uint64_t(directory.i_size) + BUF_SIZE - 1) / BUF_SIZE);
}

uint32_t dir_block_valid(const ext2_inode& directory, uint32_t logical) {
  if (has_inline_data(directory)) return logical == 0 ? BUF_SIZE : 0;
  uint64_t base = dir_block_base(logical);
  if (base >= directory.i_size) return 0;
  uint64_t rest = directory.i_size - base;
  return rest < BUF_SIZE ? uint32_t(rest) : BUF_SIZE;
}

BlockRead read_dir_block(const ext2_inode& directory, uint32_t logical, uint8_t* bytes, block_nr& physical) {
  if (has_inline_data(directory)) {
    physical = 0;
    if (logical != 0) return BlockRead::Hole;
    return inline_directory_block(directory, bytes) ? BlockRead::Ok : BlockRead::Failed;
  }
  physical = bmap(directory, logical);
  if (physical == 0) return BlockRead::Hole;
  if (readdisk(bytes, block_sector(physical), 0, BUF_SIZE) != BUF_SIZE) return BlockRead::Failed;
  check_read_block(directory, physical, bytes);
  return BlockRead::Ok;
}

bool seal_dir_block(const ext2_inode& directory, block_nr physical, uint8_t* bytes) {
  if (!has_metadata_csum()) return true;
  ChecksumPlace place = checksum_place(directory, bytes);
  // The seed needs the directory's own number.
  if (place.state != DirChecksum::Right || directory.i_ino == 0) {
    fprintf(opt.message_stream,
            "Sorry, %s %lu of inode %lu has no room for its checksum - qls will not change it; let e2fsck -fD make "
            "room\n",
            block_kind(place.index), (unsigned long)physical, (unsigned long)directory.i_ino);
    return false;
  }
  store_le32(bytes + place.at, place.value);
  return true;
}

bool store_dir_block(const ext2_inode& directory, block_nr physical, uint8_t* bytes) {
  print_message(DEBUG_DIR, "writing directory block %lu\n", (unsigned long)physical);
  if (!seal_dir_block(directory, physical, bytes)) return false;
  if (block_in_range(physical) && writedisk(bytes, block_sector(physical), 0, BUF_SIZE) == BUF_SIZE) {
    dir_block_stored = true;
    return true;
  }
  fprintf(opt.message_stream, "Disk problem: directory block %lu could not be written.\n", (unsigned long)physical);
  return false;
}

void reset_dirblock_state() {
  reported_blocks.clear();
  dir_block_stored = false;
}

MemoryBlock take_block_or_end(const char* routine) {
  MemoryBlock block = take_memory(BUF_SIZE);
  if (!block) {
    fprintf(opt.message_stream, "Memory problem in %s.\n", routine);
    end_program(-1);
  }
  return block;
}
