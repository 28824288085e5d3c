// Extended-attribute blocks: the block an inode names in i_file_acl, which
// several inodes with the same attributes may share, counting them in its
// header.
#include "disk/checksum.h"
#include "ext2/ext2.h"

namespace {

constexpr size_t kMagicOffset = 0;
constexpr size_t kRefcountOffset = 4;
constexpr size_t kChecksumOffset = 0x10;

}  // namespace

uint64_t attribute_block_of(const ext2_inode& inode) {
  // The upper bits count only with the 64-bit feature; without it the padding field is ignored.
  uint64_t high = has_feature_64bit() ? load_le16(inode.pad1) : 0;
  return high << 32 | inode.i_file_acl;
}

// The block's own number goes in first, so a copy at another place does not match. The checksum
// field is replaced by four zero bytes, which lets the same sum be computed before and after it is
// stored.
uint32_t attribute_block_checksum(uint64_t b, const uint8_t* block) {
  uint8_t number[8];
  store_le32(number, uint32_t(b));
  store_le32(number + 4, uint32_t(b >> 32));
  const uint8_t zero[4] = {};
  uint32_t crc = crc32c(checksum_seed(), number, sizeof number);
  crc = crc32c(crc, block, kChecksumOffset);
  crc = crc32c(crc, zero, sizeof zero);
  return crc32c(crc, block + kChecksumOffset + 4, BUF_SIZE - kChecksumOffset - 4);
}

bool is_attribute_block(const uint8_t* block) { return load_le32(block + kMagicOffset) == EXT2_XATTR_MAGIC; }

bool attribute_block_checksum_matches(uint64_t b, const uint8_t* block) {
  // Without metadata checksums there is nothing to compare, and the block passes.
  return !has_metadata_csum() || load_le32(block + kChecksumOffset) == attribute_block_checksum(b, block);
}

uint32_t attribute_block_users(const uint8_t* block) { return load_le32(block + kRefcountOffset); }

void set_attribute_block_users(uint64_t b, uint8_t* block, uint32_t users) {
  // The count must be stored before the checksum, which covers it. Only the buffer changes;
  // writing it to disk is left to the caller.
  store_le32(block + kRefcountOffset, users);
  if (has_metadata_csum()) store_le32(block + kChecksumOffset, attribute_block_checksum(b, block));
}
