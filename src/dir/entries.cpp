// The checked walk over directory entries and the loading of a directory.
#include "dir/entries.h"

#include <cstring>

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
