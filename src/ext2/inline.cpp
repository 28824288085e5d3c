// Data kept inside the inode (the inline_data feature): the first 60 bytes
// lie in i_block, the rest in the value of the extended attribute
// "system.data" among the attributes that follow the inode's extra fields.
#include <cstring>
#include <vector>

#include "ext2/ext2.h"
#include "ext2/xattr.h"

namespace {

void damaged(const ext2_inode& record, const char* what) {
  fprintf(opt.message_stream, "Sorry, the inline data of inode %lu is damaged: %s\n", (unsigned long)record.i_ino,
          what);
}

uint32_t round_to_4(uint32_t n) { return (n + 3) & ~3u; }

// The value of system.data; found false when the inode has no such
// attribute, ok false when the attribute area is damaged.
struct Value {
  const uint8_t* bytes = nullptr;
  uint32_t size = 0;
  bool found = false;
  bool ok = true;
};

Value system_data(const ext2_inode& record) {
  Value v;
  const AttributeArea area = inode_attribute_area(record);
  if (area.size == 0) return v;
  std::vector<AttributeEntry> entries;
  const char* damage = nullptr;
  if (!walk_attribute_entries(area, entries, damage)) {
    v.ok = false;
    return v;
  }
  for (const AttributeEntry& e : entries) {
    if (!holds_inline_data(e)) continue;
    // A value kept in an inode of its own (ea_inode) is never inline data.
    if (e.value_inode != 0) {
      v.ok = false;
      return v;
    }
    v.bytes = e.value;
    v.size = e.value_size;
    v.found = true;
    return v;
  }
  return v;
}

// The inline bytes in order, i_block first: false after a message when the
// size claims more than the inode holds.
bool gather(const ext2_inode& record, uint8_t* out, uint32_t& length) {
  Value v = system_data(record);
  if (!v.ok) {
    damaged(record, "its attribute area is not valid");
    return false;
  }
  uint64_t size = record.i_size;
  if (size > EXT2_INLINE_BLOCK_BYTES + uint64_t(v.size)) {
    damaged(record, "its size is larger than the inode holds");
    return false;
  }
  inode_block_bytes(record, out);
  if (size > EXT2_INLINE_BLOCK_BYTES) std::memcpy(out + EXT2_INLINE_BLOCK_BYTES, v.bytes, size - EXT2_INLINE_BLOCK_BYTES);
  length = uint32_t(size);
  return true;
}

// Appends one entry to a directory block being built, with the length its
// name needs; the caller stretches the last one.
void put_entry(uint8_t* block, uint32_t& used, uint32_t& last, uint32_t inode, uint8_t type, const uint8_t* name,
               uint8_t name_len) {
  uint32_t length = round_to_4(8 + name_len);
  store_le32(block + used, inode);
  store_le16(block + used + 4, uint16_t(length));
  block[used + 6] = name_len;
  block[used + 7] = type;
  std::memcpy(block + used + 8, name, name_len);
  last = used;
  used += length;
}

constexpr uint8_t kTypeDirectory = 2;

}  // namespace

int32_t read_inline_data(const ext2_inode& record, uint8_t* out, uint32_t size) {
  uint8_t bytes[EXT2_INLINE_BLOCK_BYTES + EXT2_MAX_INODE_SIZE];
  uint32_t length = 0;
  if (!gather(record, bytes, length)) return -1;
  uint32_t n = std::min(length, size);
  std::memcpy(out, bytes, n);
  return int32_t(n);
}

bool inline_directory_block(const ext2_inode& record, uint8_t* block) {
  uint8_t bytes[EXT2_INLINE_BLOCK_BYTES + EXT2_MAX_INODE_SIZE];
  uint32_t length = 0;
  if (!gather(record, bytes, length)) return false;
  if (length < 4) {
    damaged(record, "it holds no parent directory");
    return false;
  }
  std::memset(block, 0, BUF_SIZE);
  uint32_t used = 0;
  uint32_t last = 0;
  const uint8_t dot[] = {'.', '.'};
  put_entry(block, used, last, record.i_ino, has_filetype() ? kTypeDirectory : 0, dot, 1);
  put_entry(block, used, last, load_le32(bytes), has_filetype() ? kTypeDirectory : 0, dot, 2);
  // Entries lie in two runs, the rest of i_block and the attribute's value,
  // each filled by its record lengths.
  const uint32_t runs[2][2] = {{4, std::min<uint32_t>(length, EXT2_INLINE_BLOCK_BYTES)},
                               {EXT2_INLINE_BLOCK_BYTES, std::max<uint32_t>(length, EXT2_INLINE_BLOCK_BYTES)}};
  for (const auto& run : runs) {
    for (uint32_t pos = run[0]; pos < run[1];) {
      const uint8_t* e = bytes + pos;
      if (pos + 8 > run[1]) {
        damaged(record, "a directory entry crosses its end");
        return false;
      }
      uint16_t rec_len = load_le16(e + 4);
      uint8_t name_len = e[6];
      if (rec_len < 8 || rec_len % 4 != 0 || rec_len > run[1] - pos || 8u + name_len > rec_len) {
        damaged(record, "a directory entry has a bad length");
        return false;
      }
      uint32_t inode = load_le32(e);
      if (inode != 0) {
        if (used + round_to_4(8 + name_len) > BUF_SIZE) {
          damaged(record, "its entries do not fit a block");
          return false;
        }
        put_entry(block, used, last, inode, e[7], e + 8, name_len);
      }
      pos += rec_len;
    }
  }
  store_le16(block + last + 4, uint16_t(BUF_SIZE - last));
  return true;
}
