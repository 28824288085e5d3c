// The checked walk over directory entries and the loading of a directory.
#include "dir/entries.h"

#include <algorithm>
#include <cstring>

#include "disk/disk.h"
#include "ext2/ext2.h"

namespace {

// Directory buffers are sized in 16 bits.
constexpr uint64_t kDirectoryLimit = 65536;

[[noreturn]] void damaged_entry(uint32_t offset, uint16_t rec_len, uint8_t name_len) {
  fprintf(opt.message_stream,
          "Damaged directory: the entry at byte %lu has rec_len %u and name_len %u, which do not fit.\n",
          (unsigned long)offset, unsigned(rec_len), unsigned(name_len));
  end_program(-1);
}

}  // namespace

bool EntryWalk::next(DirEntryView& entry) {
  if (uint64_t(position_) + DIR_ENTRY_HEADER > valid_) return false;
  const uint8_t* p = data_ + position_;
  uint32_t inode = load_le32(p);
  uint16_t rec_len = load_le16(p + 4);
  uint8_t name_len = p[6];
  if (tracing_) {
    print_message(DEBUG_DIR, "\nDir Entry: size=%lu count=%i inode_num=%lu rec_len=%i name_len=%i\n",
                  (unsigned long)buffer_size_, int(position_), (unsigned long)inode, rec_len, name_len);
  }
  // An entry never spans two blocks, and its name lies inside its record.
  uint32_t room_in_block = BUF_SIZE - position_ % BUF_SIZE;
  if (rec_len < DIR_ENTRY_HEADER || rec_len % 4 != 0 || rec_len < DIR_ENTRY_HEADER + name_len ||
      rec_len > room_in_block || uint64_t(position_) + rec_len > valid_) {
    damaged_entry(position_, rec_len, name_len);
  }
  if (inode > super_block.s_inodes_count) return false;
  entry.offset = position_;
  entry.inode = inode;
  entry.rec_len = rec_len;
  entry.name_len = name_len;
  entry.file_type = p[7];
  size_t n = strnlen(reinterpret_cast<const char*>(p + DIR_ENTRY_HEADER), name_len);
  std::memcpy(entry.name, p + DIR_ENTRY_HEADER, n);
  entry.name[n] = '\0';
  position_ += rec_len;
  return true;
}

void unlink_entry(uint8_t* data, const DirEntryView& found, int64_t previous) {
  uint8_t* p = data + found.offset;
  if (previous >= 0) {
    uint8_t* before = data + previous;
    store_le16(before + 4, uint16_t(load_le16(before + 4) + found.rec_len));
    std::memset(p, 0, DIR_ENTRY_HEADER + found.name_len);
  } else {
    store_le32(p, 0);
    p[6] = 0;
    p[7] = 0;
    std::memset(p + DIR_ENTRY_HEADER, 0, found.name_len);
  }
}

DirLoad load_directory(const ext2_inode& directory, DirectoryData& out) {
  if (has_inline_data(directory)) {
    out.bytes = take_memory(BUF_SIZE);
    if (!out.bytes) return DirLoad::NoMemory;
    if (!inline_directory_block(directory, out.bytes.get())) return DirLoad::ReadError;
    out.size = out.valid = BUF_SIZE;
    return DirLoad::Ok;
  }
  uint64_t size = inode_sectors(directory) * 512;
  if (size == 0 || size >= kDirectoryLimit) return DirLoad::NoMemory;
  out.bytes = take_memory(size);
  if (!out.bytes) return DirLoad::NoMemory;
  std::memset(out.bytes.get(), 0, size);
  out.size = uint32_t(size);
  int64_t got = read_inode(&directory, out.bytes.get(), out.size, READ_LAST);
  if (got < 0) return DirLoad::ReadError;
  out.valid = uint32_t(got);
  return DirLoad::Ok;
}

namespace {

void write_entry(uint8_t* p, const entry_record& entry, uint16_t rec_len, uint8_t name_len) {
  store_le32(p, entry.inode);
  store_le16(p + 4, rec_len);
  p[6] = name_len;
  p[7] = has_filetype() ? entry.file_type : 0;
  std::memcpy(p + DIR_ENTRY_HEADER, entry.name, name_len);
}

// The smallest record that holds a name: header and name, rounded up to 4.
uint16_t smallest_record(uint8_t name_len) { return uint16_t((DIR_ENTRY_HEADER + name_len + 3) & ~3u); }

}  // namespace

bool insert_into(uint8_t* data, uint32_t valid, const entry_record& entry, uint32_t from, uint32_t to) {
  uint8_t name_len = uint8_t(strnlen(entry.name, EXT2_NAME_LEN));
  if (name_len == 0) return false;
  uint16_t new_length = entry_length(name_len);
  EntryWalk walk(data, valid, from);
  DirEntryView slot;
  while (walk.next(slot) && slot.offset < to) {
    uint8_t* p = data + slot.offset;
    if (slot.inode == 0) {
      if (new_length > slot.rec_len) continue;
      write_entry(p, entry, slot.rec_len, name_len);
      return true;
    }
    uint16_t own_length = entry_length(slot.name_len);
    if (own_length + new_length >= slot.rec_len) continue;
    store_le16(p + 4, own_length);
    write_entry(p + own_length, entry, uint16_t(slot.rec_len - own_length), name_len);
    return true;
  }
  return false;
}

bool pack_block(uint8_t* data, uint32_t block_start) {
  uint32_t block_end = block_start + BUF_SIZE;
  MemoryBlock packed = take_memory(BUF_SIZE);
  if (!packed) return false;
  std::memset(packed.get(), 0, BUF_SIZE);
  EntryWalk walk(data, block_end, block_start);
  DirEntryView entry;
  uint32_t at = 0;
  int64_t last = -1;
  while (walk.next(entry)) {
    if (entry.inode == 0) continue;
    uint16_t length = smallest_record(entry.name_len);
    std::memcpy(packed.get() + at, data + entry.offset, DIR_ENTRY_HEADER + entry.name_len);
    store_le16(packed.get() + at + 4, length);
    last = at;
    at += length;
  }
  if (walk.position() != block_end) return false;
  if (last < 0) {
    store_le16(packed.get() + 4, uint16_t(BUF_SIZE));
  } else {
    store_le16(packed.get() + last + 4, uint16_t(BUF_SIZE - last));
  }
  std::memcpy(data + block_start, packed.get(), BUF_SIZE);
  return true;
}

bool store_changed_blocks(const ext2_inode& directory, const uint8_t* data, const uint8_t* before, uint32_t size) {
  uint64_t end = std::min<uint64_t>(size, directory.i_size);
  for (uint32_t logical = 0; uint64_t(logical + 1) * BUF_SIZE <= end; ++logical) {
    uint32_t at = logical * BUF_SIZE;
    if (std::memcmp(data + at, before + at, BUF_SIZE) == 0) continue;
    uint32_t b = bmap(directory, logical);
    if (b == 0 || writedisk(data + at, block_sector(b), 0, BUF_SIZE) != BUF_SIZE) {
      fprintf(opt.message_stream, "Disk problem: block %lu of the directory could not be written.\n",
              (unsigned long)logical);
      return false;
    }
  }
  return true;
}
