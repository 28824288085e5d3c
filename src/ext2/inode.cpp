// The inode table: finding, loading, storing and printing inodes, of any
// size from 128 bytes up to a block.
#include <algorithm>
#include <cstring>
#include <vector>

#include "disk/disk.h"
#include "disk/checksum.h"
#include "ext2/ext2.h"
#include "ext2/xattr.h"

ext2_inode inode_buffer;

namespace {

// Where the two halves of an inode's checksum lie: l_i_checksum_lo in the
// first 128 bytes, i_checksum_hi just after i_extra_isize.
constexpr uint16_t kChecksumLoOffset = 0x7C;
constexpr uint16_t kChecksumHiOffset = 0x82;
constexpr uint16_t kExtraIsizeOffset = 0x80;
constexpr uint16_t kGenerationOffset = 100;

// Inodes whose wrong checksum this run has already reported.
std::vector<uint32_t> reported_checksums;
// Whether this run has written an inode: a refusal after that cannot say
// that nothing was changed.
bool inode_stored = false;

// A walk over many inodes (a tree copied out) reads each part of the table
// once: the window of the table around the inode asked for is kept until
// anything is written. One read of an inode alone, interleaved with the
// reads of file data, would defeat the host's read-ahead.
constexpr uint32_t kInodeWindowBytes = 16384;
struct InodeWindow {
  uint64_t first = 0;  // the partition's byte the window starts at
  uint64_t partition_start = 0;
  uint16_t disk_number = 0;
  uint64_t changes = UINT64_MAX;
  std::vector<uint8_t> bytes;
} window;

// The high half is stored only where i_extra_isize reaches past it; a
// 128-byte inode, or one whose extra area is shorter, keeps 16 bits.
bool stores_checksum_hi(const uint8_t* bytes, uint16_t size) {
  return size > EXT2_INODE_SIZE && load_le16(bytes + kExtraIsizeOffset) >= kChecksumHiOffset + 2 - EXT2_INODE_SIZE;
}

uint32_t stored_inode_checksum(const uint8_t* bytes, uint16_t size) {
  uint32_t value = load_le16(bytes + kChecksumLoOffset);
  if (stores_checksum_hi(bytes, size)) value |= uint32_t(load_le16(bytes + kChecksumHiOffset)) << 16;
  return value;
}

// The part of the checksum the inode can hold.
uint32_t storable_checksum(uint32_t checksum, const uint8_t* bytes, uint16_t size) {
  return stores_checksum_hi(bytes, size) ? checksum : checksum & 0xFFFF;
}

// A slot of the table that holds nothing but zeros was never written by
// Linux (or was cleared): it carries no checksum to check.
bool all_zero(const uint8_t* bytes, uint16_t size) {
  return std::all_of(bytes, bytes + size, [](uint8_t b) { return b == 0; });
}

// A wrong checksum: a run that only reads warns once per inode and goes
// on; a write run relies on what it reads to decide where it writes, so it
// stops before it changes anything (or anything more).
void report_wrong_checksum(uint32_t n) {
  if (opt.operation_mode == MODE_WRITE) {
    fprintf(opt.message_stream, "Sorry, inode %lu has a wrong checksum - %s\n", (unsigned long)n,
            inode_stored ? "it was left as it is; run e2fsck" : "nothing was changed");
    end_program(-1);
  }
  if (std::find(reported_checksums.begin(), reported_checksums.end(), n) != reported_checksums.end()) return;
  reported_checksums.push_back(n);
  fprintf(opt.message_stream, "Warning: inode %lu has a wrong checksum\n", (unsigned long)n);
}

bool locate_inode(uint32_t n, uint64_t& sector, uint16_t& offset) {
  uint32_t group = inode_group(n);
  if (group >= group_table.size()) return false;
  uint32_t index = (n - 1) % mounted.inodes_per_group;
  inode_location(inode_table_of(group_table[group]), index, sector, offset);
  return true;
}

bool in_range(uint32_t n) { return n != 0 && n <= super_block.s_inodes_count; }

void print_time_line(const char* label, int64_t value) { fprintf(opt.trace_stream, "%s%s\n", label, time_text(value)); }

// The extra size Linux gives a new inode when the superblock asks for none:
// up to and including i_crtime_extra and the i_version_hi after it.
constexpr uint16_t kLinuxExtraIsize = 32;

// What i_extra_isize of a new inode is: the size the superblock asks for,
// at least its minimum. A value the inode cannot hold, or one e2fsck would
// refuse (not a multiple of 4, or too small to hold i_extra_isize and
// i_checksum_hi), gives way to Linux's own.
uint16_t new_extra_isize() {
  uint32_t room = inode_size() - EXT2_INODE_SIZE;
  uint32_t wanted = super_block.s_want_extra_isize;
  if (wanted < super_block.s_min_extra_isize) wanted = super_block.s_min_extra_isize;
  if (wanted == 0) wanted = kLinuxExtraIsize;
  if (wanted < 4 || wanted % 4 != 0 || wanted > room) wanted = kLinuxExtraIsize;
  return uint16_t(wanted);
}

// Bits 32 and 33 of a time, which the extra time fields hold below the
// nanoseconds: 0 until 2038.
uint32_t epoch_bits(int64_t seconds) {
  return uint32_t((seconds - int64_t(int32_t(uint32_t(seconds)))) >> 32) & 3;
}

}  // namespace

uint32_t inode_checksum_seed(uint32_t n, uint32_t generation) {
  uint8_t word[4];
  store_le32(word, n);
  uint32_t seed = crc32c(checksum_seed(), word, 4);
  store_le32(word, generation);
  return crc32c(seed, word, 4);
}

uint32_t inode_checksum(uint32_t n, const uint8_t* bytes, uint16_t size) {
  uint8_t copy[EXT2_MAX_INODE_SIZE];
  std::copy(bytes, bytes + size, copy);
  store_le16(copy + kChecksumLoOffset, 0);
  if (stores_checksum_hi(bytes, size)) store_le16(copy + kChecksumHiOffset, 0);
  return crc32c(inode_checksum_seed(n, load_le32(bytes + kGenerationOffset)), copy, size);
}

bool inode_checksum_matches(uint32_t n, const uint8_t* bytes, uint16_t size) {
  if (!has_metadata_csum() || all_zero(bytes, size)) return true;
  return stored_inode_checksum(bytes, size) == storable_checksum(inode_checksum(n, bytes, size), bytes, size);
}

void seal_inode(uint32_t n, uint8_t* bytes, uint16_t size) {
  if (!has_metadata_csum()) return;
  uint32_t checksum = inode_checksum(n, bytes, size);
  store_le16(bytes + kChecksumLoOffset, uint16_t(checksum));
  if (stores_checksum_hi(bytes, size)) store_le16(bytes + kChecksumHiOffset, uint16_t(checksum >> 16));
}

void reset_inode_state() {
  window.changes = UINT64_MAX;
  reported_checksums.clear();
  inode_stored = false;
}

void inode_location(block_nr table_block, uint32_t index, uint64_t& sector, uint16_t& offset) {
  uint64_t position = uint64_t(table_block) * BUF_SIZE + uint64_t(index) * inode_size();
  sector = position / SECTOR_SIZE;
  offset = uint16_t(position % SECTOR_SIZE);
}

ext2_inode* load_inode(uint32_t n) {
  print_message(DEBUG_INODES, "----------Executing load_inode---# %li---------------------\n", long(n));
  if (!in_range(n)) {
    fprintf(opt.message_stream, "Inode value %lu was out of range in load_inode.\n Limit is %ld\n",
            (unsigned long)n, long(super_block.s_inodes_count));
    return nullptr;
  }
  if (fetch_inode(n, inode_buffer) != 0) {
    fprintf(opt.message_stream, "Disk problem in load_inode.\n");
    return nullptr;
  }
  if (opt.debug_mask & DEBUG_INODES) print_inode(&inode_buffer, n);
  return &inode_buffer;
}

namespace {

bool window_holds(uint64_t first, uint32_t size) {
  return window.changes == disk_changes() && window.partition_start == disk.partition_start &&
         window.disk_number == disk.disk_number && window.first == first && window.bytes.size() == size;
}

// The part of group's inode table of kInodeWindowBytes that holds the slot
// at byte index_byte of it.
bool read_window_of(uint32_t group, uint64_t index_byte) {
  uint64_t table_bytes = uint64_t(mounted.inodes_per_group) * inode_size();
  uint64_t from = index_byte / kInodeWindowBytes * kInodeWindowBytes;
  uint32_t size = uint32_t(std::min<uint64_t>(kInodeWindowBytes, table_bytes - from));
  uint64_t first = uint64_t(inode_table_of(group_table[group])) * BUF_SIZE + from;
  if (window_holds(first, size)) return true;
  window.changes = UINT64_MAX;
  uint64_t sector = first / SECTOR_SIZE;
  if (sector > disk.partition_size || size / SECTOR_SIZE > disk.partition_size - sector) return false;
  window.bytes.resize(size);
  if (readdisk(window.bytes.data(), first / SECTOR_SIZE, 0, size) != int32_t(size)) return false;
  window.first = first;
  window.partition_start = disk.partition_start;
  window.disk_number = disk.disk_number;
  window.changes = disk_changes();
  return true;
}

// The bytes of inode n's slot as the table holds them; false when n is out
// of range or the slot cannot be read.
bool read_inode_slot(uint32_t n, uint8_t* bytes) {
  if (!in_range(n)) return false;
  uint32_t group = inode_group(n);
  if (group >= group_table.size()) return false;
  uint64_t index_byte = uint64_t((n - 1) % mounted.inodes_per_group) * inode_size();
  if (!read_window_of(group, index_byte)) {
    // A table that is only partly readable still gives the slots it can.
    uint64_t sector;
    uint16_t offset;
    const uint16_t size = inode_size();
    return locate_inode(n, sector, offset) && readdisk(bytes, sector, offset, size) == size;
  }
  std::memcpy(bytes, window.bytes.data() + (index_byte % kInodeWindowBytes), inode_size());
  return true;
}

}  // namespace

int16_t fetch_inode(uint32_t n, ext2_inode& out) {
  const uint16_t size = inode_size();
  uint8_t bytes[EXT2_MAX_INODE_SIZE];
  if (!in_range(n)) return -1;
  // Linux may never have written that part of the table: the inode is free.
  if (inode_never_used(n)) {
    out = ext2_inode{};
    return 0;
  }
  if (!read_inode_slot(n, bytes)) return -1;
  if (!inode_checksum_matches(n, bytes, size)) report_wrong_checksum(n);
  decode_inode(bytes, out, size);
  out.i_ino = n;
  return 0;
}

bool inode_slot_unused(uint32_t n) {
  if (!in_range(n)) return false;
  if (inode_never_used(n)) return true;
  const uint16_t size = inode_size();
  uint8_t bytes[EXT2_MAX_INODE_SIZE];
  if (!read_inode_slot(n, bytes) || !inode_checksum_matches(n, bytes, size)) return false;
  ext2_inode record;
  decode_inode(bytes, record, size);
  return record.i_links_count == 0 && (record.i_mode == 0 || record.i_dtime != 0);
}

int16_t store_inode(uint32_t n, const ext2_inode* record) {
  print_message(DEBUG_INODES, "----------Executing store_inode---# %li---------------------\n", long(n));
  if (!in_range(n)) {
    fprintf(opt.message_stream, "Inode value %lu was out of range in store_inode.\n Limit is %ld\n",
            (unsigned long)n, long(super_block.s_inodes_count));
    print_message(DEBUG_INODES, "----------Leaving store_inode------------------------\n");
    return -1;
  }
  uint64_t sector;
  uint16_t offset;
  // The whole inode goes back: what lies beyond the first 128 bytes comes
  // from the record, which keeps it as it was read.
  const uint16_t size = inode_size();
  uint8_t bytes[EXT2_MAX_INODE_SIZE];
  encode_inode(*record, bytes, size);
  seal_inode(n, bytes, size);
  inode_stored = true;
  if (!locate_inode(n, sector, offset) || writedisk(bytes, sector, offset, size) != size) {
    fprintf(opt.message_stream, "Disk problem in store_inode.\n");
    return -1;
  }
  return 0;
}

void print_inode(const ext2_inode* record, uint32_t n) {
  if (record == nullptr) return;
  const ext2_inode& i = *record;
  fprintf(opt.trace_stream, "Print Inode ---------------");
  if (n != 0)
    fprintf(opt.trace_stream, "#: %li\n", long(n));
  else
    fprintf(opt.trace_stream, "\n");
  fprintf(opt.trace_stream, "File Mode: %o\n", i.i_mode);
  fprintf(opt.trace_stream, "Owner UID: %u\n", i.i_uid);
  fprintf(opt.trace_stream, "Size (bytes): %lu\n", (unsigned long)i.i_size);
  print_time_line("Access Time: ", int64_t(i.i_atime) + INODE_TIME_SHIFT);
  print_time_line("Creation Time: ", int64_t(i.i_ctime) + INODE_TIME_SHIFT);
  print_time_line("Modification Time: ", int64_t(i.i_mtime) + INODE_TIME_SHIFT);
  print_time_line("Deletion Time: ", i.i_dtime);
  fprintf(opt.trace_stream, "Owner GID: %u\n", i.i_gid);
  fprintf(opt.trace_stream, "Links Count: %u\n", i.i_links_count);
  fprintf(opt.trace_stream, "(512 byte)Blocks Count: %lu\n", (unsigned long)i.i_blocks);
  fprintf(opt.trace_stream, "File Flags: 0x%lX\n", (unsigned long)i.i_flags);
  fprintf(opt.trace_stream, "File Version: %lu\n", (unsigned long)i.i_generation);
  fprintf(opt.trace_stream, "File ACL: %lu\n", (unsigned long)i.i_file_acl);
  fprintf(opt.trace_stream, "Directory ACL: %lu\n", (unsigned long)i.i_dir_acl);
  fprintf(opt.trace_stream, "Fragment Address: %lu\n", (unsigned long)i.i_faddr);
  fprintf(opt.trace_stream, "Fragment Number: %u\n", i.l_i_frag);
  fprintf(opt.trace_stream, "Fragment Size: %u\n", i.l_i_fsize);
}

uint64_t file_size(const ext2_inode& inode) {
  uint64_t size = inode.i_size;
  if (mounted.revision_1 && file_type(inode) == S_IFREG_) size |= uint64_t(inode.i_dir_acl) << 32;
  return size;
}

namespace {

// Bits 32 to 47 of the block count lie in the two bytes at offset 116
// (l_i_frag and l_i_fsize in the first ext2 layout).
uint16_t blocks_high(const ext2_inode& inode) { return uint16_t(inode.l_i_frag | (inode.l_i_fsize << 8)); }
void set_blocks_high(ext2_inode& inode, uint16_t value) {
  inode.l_i_frag = uint8_t(value);
  inode.l_i_fsize = uint8_t(value >> 8);
}

uint32_t sectors_per_block() { return BUF_SIZE / 512u; }

}  // namespace

uint64_t inode_sectors(const ext2_inode& inode) {
  if (!mounted.huge_file) return inode.i_blocks;
  uint64_t count = uint64_t(blocks_high(inode)) << 32 | inode.i_blocks;
  return (inode.i_flags & EXT4_HUGE_FILE_FL) ? count * sectors_per_block() : count;
}

bool set_inode_sectors(ext2_inode& inode, uint64_t sectors) {
  bool huge = mounted.huge_file;
  inode.i_flags &= ~EXT4_HUGE_FILE_FL;
  if (sectors <= UINT32_MAX) {
    inode.i_blocks = uint32_t(sectors);
    if (huge) set_blocks_high(inode, 0);
    return true;
  }
  if (!huge) {
    fprintf(opt.message_stream, "Sorry, a file this large needs the huge_file feature on this file system\n");
    return false;
  }
  // Counted in 512-byte units while 48 bits hold it, in blocks beyond.
  uint64_t count = sectors;
  if (count >> 48 != 0) {
    inode.i_flags |= EXT4_HUGE_FILE_FL;
    count /= sectors_per_block();
  }
  inode.i_blocks = uint32_t(count);
  set_blocks_high(inode, uint16_t(count >> 32));
  return true;
}

bool add_inode_blocks(ext2_inode& inode, uint32_t blocks) {
  return set_inode_sectors(inode, inode_sectors(inode) + uint64_t(blocks) * sectors_per_block());
}

bool raise_directory_links(ext2_inode& directory) {
  bool dir_nlink = mounted.dir_nlink;
  if (dir_nlink && directory.i_links_count == 1) return true;
  if (directory.i_links_count >= EXT4_LINK_MAX) {
    if (!dir_nlink) {
      fprintf(opt.message_stream, "Sorry, the directory already holds as many subdirectories as it can count\n");
      return false;
    }
    directory.i_links_count = 1;
    return true;
  }
  directory.i_links_count++;
  return true;
}

void lower_directory_links(ext2_inode& directory) {
  // 2 is the least a directory counts ("." and its entry in the parent);
  // 1 means more subdirectories than the count holds, and stays.
  if (directory.i_links_count > 2) directory.i_links_count--;
}

uint32_t new_inode_attribute_room() {
  const uint32_t room = inode_size() - EXT2_INODE_SIZE;
  const uint32_t extra = inode_size() == EXT2_INODE_SIZE ? 0 : new_extra_isize();
  return room > extra ? room - extra : 0;
}

void stamp_new_inode(ext2_inode& record, int64_t seconds) {
  const uint32_t base = uint32_t(seconds);
  record.i_atime = record.i_ctime = record.i_mtime = base;
  if (inode_size() == EXT2_INODE_SIZE) return;
  record.i_extra_isize = new_extra_isize();
  const uint32_t extra = epoch_bits(seconds);
  record.i_atime_extra = record.i_ctime_extra = record.i_mtime_extra = record.i_crtime_extra = extra;
  record.i_crtime = base;
}
