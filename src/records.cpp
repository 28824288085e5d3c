// Decoding and encoding of the ext2 on-disk records, field by field,
// little-endian; bytes not interpreted go back to disk as they were read.
#include <cstring>

#include "qls.h"

// Takes the whole raw copy first, then each interpreted field from its own offset. The buffer must
// hold 1024 bytes, since the last field ends at 0x3FC + 4. Neither magic nor checksum is checked
// here.
void decode_super(const uint8_t* b, ext2_super_block& s) {
  std::memcpy(s.raw, b, sizeof s.raw);
  s.s_inodes_count = load_le32(b + 0);
  s.s_blocks_count = load_le32(b + 4);
  s.s_r_blocks_count = load_le32(b + 8);
  s.s_free_blocks_count = load_le32(b + 12);
  s.s_free_inodes_count = load_le32(b + 16);
  s.s_first_data_block = load_le32(b + 20);
  s.s_log_block_size = load_le32(b + 24);
  s.s_log_frag_size = int32_t(load_le32(b + 28));
  s.s_blocks_per_group = load_le32(b + 32);
  s.s_frags_per_group = load_le32(b + 36);
  s.s_inodes_per_group = load_le32(b + 40);
  s.s_mtime = load_le32(b + 44);
  s.s_wtime = load_le32(b + 48);
  s.s_mnt_count = load_le16(b + 52);
  s.s_max_mnt_count = int16_t(load_le16(b + 54));
  s.s_magic = load_le16(b + 56);
  s.s_state = load_le16(b + 58);
  s.s_errors = load_le16(b + 60);
  s.s_minor_rev_level = load_le16(b + 62);
  s.s_lastcheck = load_le32(b + 64);
  s.s_checkinterval = load_le32(b + 68);
  s.s_creator_os = load_le32(b + 72);
  s.s_rev_level = load_le32(b + 76);
  s.s_def_resuid = load_le16(b + 80);
  s.s_def_resgid = load_le16(b + 82);
  s.s_first_ino = load_le32(b + 84);
  s.s_inode_size = load_le16(b + 88);
  s.s_block_group_nr = load_le16(b + 90);
  s.s_feature_compat = load_le32(b + 92);
  s.s_feature_incompat = load_le32(b + 96);
  s.s_feature_ro_compat = load_le32(b + 100);
  s.s_min_extra_isize = load_le16(b + 348);
  s.s_want_extra_isize = load_le16(b + 350);
  s.s_reserved_gdt_blocks = load_le16(b + 0xCE);
  s.s_desc_size = load_le16(b + 0xFE);
  s.s_first_meta_bg = load_le32(b + 0x104);
  s.s_blocks_count_hi = load_le32(b + 0x150);
  s.s_r_blocks_count_hi = load_le32(b + 0x154);
  s.s_free_blocks_hi = load_le32(b + 0x158);
  s.s_log_groups_per_flex = b[0x174];
  s.s_checksum_type = b[0x175];
  s.s_backup_bgs[0] = load_le32(b + 0x24C);
  s.s_backup_bgs[1] = load_le32(b + 0x250);
  s.s_checksum = load_le32(b + 0x3FC);
}

void encode_super(const ext2_super_block& s, uint8_t* b) {
  // The raw copy has to come first, because the fields are then stored over it. Done last, it
  // would put back the old values and lose every change made to the fields.
  std::memcpy(b, s.raw, sizeof s.raw);
  store_le32(b + 0, s.s_inodes_count);
  store_le32(b + 4, s.s_blocks_count);
  store_le32(b + 8, s.s_r_blocks_count);
  store_le32(b + 12, s.s_free_blocks_count);
  store_le32(b + 16, s.s_free_inodes_count);
  store_le32(b + 20, s.s_first_data_block);
  store_le32(b + 24, s.s_log_block_size);
  store_le32(b + 28, uint32_t(s.s_log_frag_size));
  store_le32(b + 32, s.s_blocks_per_group);
  store_le32(b + 36, s.s_frags_per_group);
  store_le32(b + 40, s.s_inodes_per_group);
  store_le32(b + 44, s.s_mtime);
  store_le32(b + 48, s.s_wtime);
  store_le16(b + 52, s.s_mnt_count);
  store_le16(b + 54, uint16_t(s.s_max_mnt_count));
  store_le16(b + 56, s.s_magic);
  store_le16(b + 58, s.s_state);
  store_le16(b + 60, s.s_errors);
  store_le16(b + 62, s.s_minor_rev_level);
  store_le32(b + 64, s.s_lastcheck);
  store_le32(b + 68, s.s_checkinterval);
  store_le32(b + 72, s.s_creator_os);
  store_le32(b + 76, s.s_rev_level);
  store_le16(b + 80, s.s_def_resuid);
  store_le16(b + 82, s.s_def_resgid);
  store_le32(b + 84, s.s_first_ino);
  store_le16(b + 88, s.s_inode_size);
  store_le16(b + 90, s.s_block_group_nr);
  store_le32(b + 92, s.s_feature_compat);
  store_le32(b + 96, s.s_feature_incompat);
  store_le32(b + 100, s.s_feature_ro_compat);
  store_le16(b + 348, s.s_min_extra_isize);
  store_le16(b + 350, s.s_want_extra_isize);
  store_le16(b + 0xCE, s.s_reserved_gdt_blocks);
  store_le16(b + 0xFE, s.s_desc_size);
  store_le32(b + 0x104, s.s_first_meta_bg);
  store_le32(b + 0x150, s.s_blocks_count_hi);
  store_le32(b + 0x154, s.s_r_blocks_count_hi);
  store_le32(b + 0x158, s.s_free_blocks_hi);
  b[0x174] = s.s_log_groups_per_flex;
  b[0x175] = s.s_checksum_type;
  store_le32(b + 0x24C, s.s_backup_bgs[0]);
  store_le32(b + 0x250, s.s_backup_bgs[1]);
  // The checksum is stored as it stands in s, not computed here, so it has to be set after the
  // last change to the other fields and before encoding.
  store_le32(b + 0x3FC, s.s_checksum);
}

void decode_group(const uint8_t* b, ext2_group_desc& g, uint16_t size) {
  // Clears what a previously decoded group left in g. Without this a short descriptor would keep
  // the earlier group's high halves, since the early return skips them.
  g = ext2_group_desc{};
  g.bg_block_bitmap = load_le32(b + 0);
  g.bg_inode_bitmap = load_le32(b + 4);
  g.bg_inode_table = load_le32(b + 8);
  g.bg_free_blocks_count = load_le16(b + 12);
  g.bg_free_inodes_count = load_le16(b + 14);
  g.bg_used_dirs_count = load_le16(b + 16);
  g.bg_flags = load_le16(b + 18);
  g.bg_exclude_bitmap_lo = load_le32(b + 20);
  g.bg_block_bitmap_csum_lo = load_le16(b + 24);
  g.bg_inode_bitmap_csum_lo = load_le16(b + 26);
  g.bg_itable_unused = load_le16(b + 28);
  g.bg_checksum = load_le16(b + 30);
  if (size < EXT4_MIN_DESC_SIZE_64BIT) return;
  g.bg_block_bitmap_hi = load_le32(b + 32);
  g.bg_inode_bitmap_hi = load_le32(b + 36);
  g.bg_inode_table_hi = load_le32(b + 40);
  g.bg_free_blocks_count_hi = load_le16(b + 44);
  g.bg_free_inodes_count_hi = load_le16(b + 46);
  g.bg_used_dirs_count_hi = load_le16(b + 48);
  g.bg_itable_unused_hi = load_le16(b + 50);
  g.bg_exclude_bitmap_hi = load_le32(b + 52);
  g.bg_block_bitmap_csum_hi = load_le16(b + 56);
  g.bg_inode_bitmap_csum_hi = load_le16(b + 58);
}

void encode_group(const ext2_group_desc& g, uint8_t* b, uint16_t size) {
  store_le32(b + 0, g.bg_block_bitmap);
  store_le32(b + 4, g.bg_inode_bitmap);
  store_le32(b + 8, g.bg_inode_table);
  store_le16(b + 12, g.bg_free_blocks_count);
  store_le16(b + 14, g.bg_free_inodes_count);
  store_le16(b + 16, g.bg_used_dirs_count);
  store_le16(b + 18, g.bg_flags);
  store_le32(b + 20, g.bg_exclude_bitmap_lo);
  store_le16(b + 24, g.bg_block_bitmap_csum_lo);
  store_le16(b + 26, g.bg_inode_bitmap_csum_lo);
  store_le16(b + 28, g.bg_itable_unused);
  store_le16(b + 30, g.bg_checksum);
  // In a table of 32-byte descriptors the next group starts at b + 32, so storing the high halves
  // there would overwrite its bitmap and table addresses.
  if (size < EXT4_MIN_DESC_SIZE_64BIT) return;
  store_le32(b + 32, g.bg_block_bitmap_hi);
  store_le32(b + 36, g.bg_inode_bitmap_hi);
  store_le32(b + 40, g.bg_inode_table_hi);
  store_le16(b + 44, g.bg_free_blocks_count_hi);
  store_le16(b + 46, g.bg_free_inodes_count_hi);
  store_le16(b + 48, g.bg_used_dirs_count_hi);
  store_le16(b + 50, g.bg_itable_unused_hi);
  store_le32(b + 52, g.bg_exclude_bitmap_hi);
  store_le16(b + 56, g.bg_block_bitmap_csum_hi);
  store_le16(b + 58, g.bg_inode_bitmap_csum_hi);
}

namespace {

// Where the fields after the first 128 bytes lie in an inode.
constexpr uint16_t kExtraIsize = 128, kChecksumHi = 130, kCtimeExtra = 132, kMtimeExtra = 136, kAtimeExtra = 140,
                   kCrtime = 144, kCrtimeExtra = 148;

// Whether the field of width bytes at offset lies wholly inside the area
// that i_extra_isize declares and inside the inode: bytes past that area
// belong to the extended attributes kept in the inode.
bool extra_field_in_use(uint16_t extra_isize, uint16_t size, uint16_t offset, uint16_t width) {
  // Summed in 32 bits because i_extra_isize comes from disk and can be as large as 65535: 128 +
  // 65535 is 65663, which would wrap to 127 in 16 bits.
  uint32_t end = uint32_t(EXT2_INODE_SIZE) + extra_isize;
  if (end > size) end = size;
  // In a 256-byte inode with extra_isize 4 the area ends at 132, so the two bytes at 130 are in
  // use but the four at 132 are not. With 32 it ends at 160 and the last field, ending at 152,
  // fits too.
  return uint32_t(offset) + width <= end;
}

void decode_extra_fields(const uint8_t* b, ext2_inode& i, uint16_t size) {
  // Bounds the copy into tail below, however large an inode size the caller passes.
  if (size > EXT2_MAX_INODE_SIZE) size = EXT2_MAX_INODE_SIZE;
  // Zeroed before the early return, so a field the inode lacks reads as 0 and not as a value left
  // from an inode decoded into i before. decode_node_time takes a zero extra word as whole
  // seconds.
  i.i_extra_isize = i.i_checksum_hi = 0;
  i.i_ctime_extra = i.i_mtime_extra = i.i_atime_extra = i.i_crtime = i.i_crtime_extra = 0;
  if (size <= EXT2_INODE_SIZE) return;
  // tail keeps the bytes past the first 128, in-inode attributes and fields not in use among them,
  // so that encode_extra_fields can write them back unchanged.
  std::memcpy(i.tail, b + EXT2_INODE_SIZE, size - EXT2_INODE_SIZE);
  i.i_extra_isize = load_le16(b + kExtraIsize);
  // The lambda holds references, so it sees the capped size and the i_extra_isize loaded just
  // above. That load must stay ahead of the first call, or the zero set earlier would hide every
  // field.
  auto in_use = [&](uint16_t offset, uint16_t width) {
    return extra_field_in_use(i.i_extra_isize, size, offset, width);
  };
  if (in_use(kChecksumHi, 2)) i.i_checksum_hi = load_le16(b + kChecksumHi);
  if (in_use(kCtimeExtra, 4)) i.i_ctime_extra = load_le32(b + kCtimeExtra);
  if (in_use(kMtimeExtra, 4)) i.i_mtime_extra = load_le32(b + kMtimeExtra);
  if (in_use(kAtimeExtra, 4)) i.i_atime_extra = load_le32(b + kAtimeExtra);
  if (in_use(kCrtime, 4)) i.i_crtime = load_le32(b + kCrtime);
  if (in_use(kCrtimeExtra, 4)) i.i_crtime_extra = load_le32(b + kCrtimeExtra);
}

void encode_extra_fields(const ext2_inode& i, uint8_t* b, uint16_t size) {
  if (size > EXT2_MAX_INODE_SIZE) size = EXT2_MAX_INODE_SIZE;
  if (size <= EXT2_INODE_SIZE) return;
  // tail goes down first and the fields in use are stored over it. In the other order the old
  // bytes in tail would undo them.
  std::memcpy(b + EXT2_INODE_SIZE, i.tail, size - EXT2_INODE_SIZE);
  store_le16(b + kExtraIsize, i.i_extra_isize);
  auto in_use = [&](uint16_t offset, uint16_t width) {
    return extra_field_in_use(i.i_extra_isize, size, offset, width);
  };
  // A field outside the declared area is skipped and tail's bytes stay in its place, so attribute
  // data there survives. Setting i_crtime therefore changes nothing on disk unless i_extra_isize
  // is at least 20, as 144 + 4 = 128 + 20.
  if (in_use(kChecksumHi, 2)) store_le16(b + kChecksumHi, i.i_checksum_hi);
  if (in_use(kCtimeExtra, 4)) store_le32(b + kCtimeExtra, i.i_ctime_extra);
  if (in_use(kMtimeExtra, 4)) store_le32(b + kMtimeExtra, i.i_mtime_extra);
  if (in_use(kAtimeExtra, 4)) store_le32(b + kAtimeExtra, i.i_atime_extra);
  if (in_use(kCrtime, 4)) store_le32(b + kCrtime, i.i_crtime);
  if (in_use(kCrtimeExtra, 4)) store_le32(b + kCrtimeExtra, i.i_crtime_extra);
}

}  // namespace

// Reads the first 128 bytes whatever size says, so b must hold at least that many; size matters
// only to decode_extra_fields, which covers the rest.
void decode_inode(const uint8_t* b, ext2_inode& i, uint16_t size) {
  i.i_mode = load_le16(b + 0);
  i.i_uid = load_le16(b + 2);
  i.i_size = load_le32(b + 4);
  i.i_atime = load_le32(b + 8);
  i.i_ctime = load_le32(b + 12);
  i.i_mtime = load_le32(b + 16);
  i.i_dtime = load_le32(b + 20);
  i.i_gid = load_le16(b + 24);
  i.i_links_count = load_le16(b + 26);
  i.i_blocks = load_le32(b + 28);
  i.i_flags = load_le32(b + 32);
  std::memcpy(i.osd1, b + 36, sizeof i.osd1);
  // Fifteen words from 40 end at 100, where the generation follows. They are loaded as numbers
  // even when the inode keeps a short link's text or an extent root there; inode_block_bytes gives
  // the original bytes back.
  for (int k = 0; k < 15; ++k) i.i_block[k] = load_le32(b + 40 + 4 * k);
  i.i_generation = load_le32(b + 100);
  i.i_file_acl = load_le32(b + 104);
  i.i_dir_acl = load_le32(b + 108);
  i.i_faddr = load_le32(b + 112);
  i.l_i_frag = b[116];
  i.l_i_fsize = b[117];
  std::memcpy(i.pad1, b + 118, sizeof i.pad1);
  i.l_i_uid_high = load_le16(b + 120);
  i.l_i_gid_high = load_le16(b + 122);
  std::memcpy(i.reserved2, b + 124, sizeof i.reserved2);
  decode_extra_fields(b, i, size);
}

void encode_inode(const ext2_inode& i, uint8_t* b, uint16_t size) {
  store_le16(b + 0, i.i_mode);
  store_le16(b + 2, i.i_uid);
  store_le32(b + 4, i.i_size);
  store_le32(b + 8, i.i_atime);
  store_le32(b + 12, i.i_ctime);
  store_le32(b + 16, i.i_mtime);
  store_le32(b + 20, i.i_dtime);
  store_le16(b + 24, i.i_gid);
  store_le16(b + 26, i.i_links_count);
  store_le32(b + 28, i.i_blocks);
  store_le32(b + 32, i.i_flags);
  std::memcpy(b + 36, i.osd1, sizeof i.osd1);
  for (int k = 0; k < 15; ++k) store_le32(b + 40 + 4 * k, i.i_block[k]);
  store_le32(b + 100, i.i_generation);
  store_le32(b + 104, i.i_file_acl);
  store_le32(b + 108, i.i_dir_acl);
  store_le32(b + 112, i.i_faddr);
  b[116] = i.l_i_frag;
  b[117] = i.l_i_fsize;
  std::memcpy(b + 118, i.pad1, sizeof i.pad1);
  store_le16(b + 120, i.l_i_uid_high);
  store_le16(b + 122, i.l_i_gid_high);
  std::memcpy(b + 124, i.reserved2, sizeof i.reserved2);
  // Needs the size that decode_inode was given: a larger one would write tail bytes that were not
  // read for this inode, a smaller one would leave the end of the record unwritten.
  encode_extra_fields(i, b, size);
}

// Undoes the word loads of decode_inode, so the result is the same 60 bytes on a host of either
// byte order; a plain copy of i_block would have its words reversed on a big-endian one. An extent
// root fits exactly: a 12-byte header and four 12-byte entries.
void inode_block_bytes(const ext2_inode& i, uint8_t out[60]) {
  for (int k = 0; k < 15; ++k) store_le32(out + 4 * k, i.i_block[k]);
}

void decode_extent_header(const uint8_t* b, ext4_extent_header& h) {
  h.eh_magic = load_le16(b + 0);
  h.eh_entries = load_le16(b + 2);
  h.eh_max = load_le16(b + 4);
  h.eh_depth = load_le16(b + 6);
  h.eh_generation = load_le32(b + 8);
}

void encode_extent_header(const ext4_extent_header& h, uint8_t* b) {
  store_le16(b + 0, h.eh_magic);
  store_le16(b + 2, h.eh_entries);
  store_le16(b + 4, h.eh_max);
  store_le16(b + 6, h.eh_depth);
  store_le32(b + 8, h.eh_generation);
}

void decode_extent_idx(const uint8_t* b, ext4_extent_idx& e) {
  e.ei_block = load_le32(b + 0);
  e.ei_leaf_lo = load_le32(b + 4);
  e.ei_leaf_hi = load_le16(b + 8);
  e.ei_unused = load_le16(b + 10);
}

void encode_extent_idx(const ext4_extent_idx& e, uint8_t* b) {
  store_le32(b + 0, e.ei_block);
  store_le32(b + 4, e.ei_leaf_lo);
  store_le16(b + 8, e.ei_leaf_hi);
  store_le16(b + 10, e.ei_unused);
}

// The high part of the start, at 6, comes before the low word at 8, the reverse of an index entry;
// 1 and 2 there mean block 0x100000002. ee_len is kept raw: in ext4 a length above 32768 marks an
// unwritten extent, so 32769 stands for one such block.
void decode_extent(const uint8_t* b, ext4_extent& e) {
  e.ee_block = load_le32(b + 0);
  e.ee_len = load_le16(b + 4);
  e.ee_start_hi = load_le16(b + 6);
  e.ee_start_lo = load_le32(b + 8);
}

void encode_extent(const ext4_extent& e, uint8_t* b) {
  store_le32(b + 0, e.ee_block);
  store_le16(b + 4, e.ee_len);
  store_le16(b + 6, e.ee_start_hi);
  store_le32(b + 8, e.ee_start_lo);
}
