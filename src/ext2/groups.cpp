// The block-group descriptors: read one descriptor block at a time when a
// group is first needed, changed in memory by the writing operations, and
// written back block by block, only where something changed. Also the
// layout of a group: where its superblock backup, descriptor blocks,
// bitmaps and inode table lie.
#include <cstring>

#include "disk/disk.h"
#include "disk/checksum.h"
#include "ext2/ext2.h"

// Maps block and inode numbers to block groups and serves the descriptor of a group from a table
// that is filled on demand. load_groups holds the superblock's numbers to their limits, sets
// group_count and sizes group_table; the arithmetic elsewhere here relies on that having
// succeeded. A descriptor block enters the table through take_block, which decodes it and checks
// placement and checksum. Callers change descriptors through the reference that operator[]
// returns, and store_groups later compares them with the bytes as read to find what to write.
// reset_ext2_state drops the table together with the superblock and mount state it was built from.
uint32_t& group_count = mounted.group_count;
// Shared by the whole program. An entry of its block list stays null until that descriptor block
// is read.
GroupTable group_table;

namespace {

constexpr size_t kUuidOffset = 0x68;
// The checksum is the two bytes at 30 and 31, the end of the 32-byte part of a descriptor; larger
// descriptors go on behind it.
constexpr size_t kDescriptorChecksumOffset = 30;

// Groups are numbered in 32 bits: a count beyond that is refused by
// load_groups.
uint64_t compute_group_count() {
  // Rounds up, so a partial last group counts. With first data block 1 and 8192 blocks per group,
  // 8193 blocks give (8192 + 8191) / 8192 = 1 group and 8194 blocks give 2. blocks_per_group must
  // not be 0; both callers test that first.
  const MountedFs& fs = mounted;
  if (fs.blocks <= fs.first_data_block) return 0;
  return (fs.blocks - fs.first_data_block + fs.blocks_per_group - 1) / fs.blocks_per_group;
}

// Depends on group_count, so it is valid only after load_groups has set it. The sum is made in 64
// bits because a count close to the 32-bit limit would wrap when rounded up.
uint32_t descriptor_blocks() {
  return uint32_t((uint64_t(group_count) + descriptors_per_block() - 1) / descriptors_per_block());
}

// The first data block is where the superblock's block begins: block 1
// with 1024-byte blocks, block 0 otherwise. Everything else is placed
// relative to it.
uint32_t expected_first_data_block() { return BUF_SIZE == 1024 ? 1 : 0; }

// A damaged superblock must not lead the group arithmetic outside the
// table or a bitmap.
bool layout_is_sane(uint32_t count) {
  const MountedFs& fs = mounted;
  // An inodes_per_group of 0 would make inode_group divide by zero, and a file system that ends at
  // or before its first data block has no groups at all.
  if (fs.inodes_per_group == 0 || fs.blocks <= fs.first_data_block ||
      fs.first_data_block != expected_first_data_block()) {
    fprintf(opt.message_stream, "Damaged superblock: %llu blocks, first data block %lu, %lu inodes per group\n",
            (unsigned long long)fs.blocks, (unsigned long)fs.first_data_block, (unsigned long)fs.inodes_per_group);
    return false;
  }
  // A bitmap is one block with a bit per block or inode, so 1024-byte blocks allow at most 8192 of
  // either in a group.
  if (fs.blocks_per_group > 8u * BUF_SIZE || fs.inodes_per_group > 8u * BUF_SIZE) {
    fprintf(opt.message_stream,
            "Damaged superblock: groups of %lu blocks and %lu inodes do not fit bitmaps of one block\n",
            (unsigned long)fs.blocks_per_group, (unsigned long)fs.inodes_per_group);
    return false;
  }
  // Without this an inode number within s_inodes_count could map to a group past the end of the
  // table.
  if (uint64_t(super_block.s_inodes_count) > uint64_t(count) * fs.inodes_per_group) {
    fprintf(opt.message_stream, "Damaged superblock: %lu inodes do not fit %lu groups of %lu\n",
            (unsigned long)super_block.s_inodes_count, (unsigned long)count, (unsigned long)fs.inodes_per_group);
    return false;
  }
  return true;
}

// With meta_bg the descriptor blocks from s_first_meta_bg on each lie in
// the group they describe first; the earlier ones follow the superblock.
bool meta_layout_is_sane() {
  // Equality is allowed: then all descriptor blocks follow the superblock and none lies in a meta
  // group.
  if (!has_meta_bg() || super_block.s_first_meta_bg <= descriptor_blocks()) return true;
  fprintf(opt.message_stream, "Damaged superblock: the first meta group %lu lies beyond the %lu descriptor blocks\n",
          (unsigned long)super_block.s_first_meta_bg, (unsigned long)descriptor_blocks());
  return false;
}

// The primary copy of descriptor block k.
block_nr descriptor_block_location(uint32_t k) {
  // With 64 descriptors to a block, block 2 describes groups 128 to 191 and so lies at the start
  // of group 128, one block further in if that group begins with a superblock backup.
  if (has_meta_bg() && k >= super_block.s_first_meta_bg) {
    uint32_t first_group = k * descriptors_per_block();
    return group_first_block(first_group) + (group_has_super(first_group) ? 1 : 0);
  }
  // The classic table starts right behind the superblock's block: with 1024-byte blocks,
  // descriptor block 0 is block 2.
  return block_nr(mounted.first_data_block) + 1 + k;
}

// The high half is widened before the shift; shifting a 32-bit value by 32 would be undefined.
block_nr with_high(uint32_t lo, uint32_t hi) { return block_nr(lo) | (block_nr(hi) << 32); }

// The end is exclusive: a one-block bitmap at end - 1 passes, one at end does not.
bool within(uint64_t first, uint64_t count, uint64_t start, uint64_t end) {
  return first >= start && first + count <= end;
}

// A descriptor whose bitmaps or inode table lie outside the file system
// (or, without flex_bg, outside its own group) would lead reads and writes
// into other data.
bool descriptor_is_sane(uint32_t g, const ext2_group_desc& d) {
  uint64_t start = mounted.first_data_block;
  uint64_t end = blocks_count();
  const char* where = "the file system";
  // flex_bg lets a group's bitmaps and inode table lie in other groups, so only the bounds of the
  // file system apply then. Otherwise the range shrinks to the group itself, whose end
  // blocks_in_group shortens for the last one.
  if (!has_flex_bg()) {
    start = group_first_block(g);
    end = start + blocks_in_group(g);
    where = "its group";
  }
  struct Place {
    const char* name;
    uint64_t block;
    uint64_t count;
  };
  const Place places[] = {
      {"block bitmap", block_bitmap_of(d), 1},
      {"inode bitmap", inode_bitmap_of(d), 1},
      {"inode table", inode_table_of(d), inode_table_blocks()},
  };
  for (const Place& p : places) {
    if (within(p.block, p.count, start, end)) continue;
    fprintf(opt.message_stream, "Damaged group descriptor %lu: its %s at block %llu lies outside %s\n",
            (unsigned long)g, p.name, (unsigned long long)p.block, where);
    return false;
  }
  return true;
}

uint32_t with_high16(uint16_t lo, uint16_t hi) { return uint32_t(lo) | (uint32_t(hi) << 16); }

// Counts beyond the group's size mean the descriptor is damaged: a write
// would move them further from the truth.
bool descriptor_counts_are_sane(uint32_t g, const ext2_group_desc& d) {
  // The limits are those of a full group, also for a shorter last one. Never-used inodes are free
  // as well, so their number may not exceed the free count; it is taken as 0 where no valid
  // checksum vouches for the field.
  uint32_t blocks = mounted.blocks_per_group;
  uint32_t inodes = mounted.inodes_per_group;
  uint32_t free_inodes = with_high16(d.bg_free_inodes_count, d.bg_free_inodes_count_hi);
  uint32_t unused = group_checksum_trusted(g) ? itable_unused(d) : 0;
  if (with_high16(d.bg_free_blocks_count, d.bg_free_blocks_count_hi) <= blocks && free_inodes <= inodes &&
      with_high16(d.bg_used_dirs_count, d.bg_used_dirs_count_hi) <= inodes && unused <= free_inodes)
    return true;
  fprintf(opt.message_stream, "Damaged group descriptor %lu: its counts do not fit a group of %lu blocks and %lu inodes\n",
          (unsigned long)g, (unsigned long)blocks, (unsigned long)inodes);
  return false;
}

// Write runs are stricter: the whole table is loaded and its counts checked in advance, and a
// wrong checksum ends the program instead of giving a warning.
bool writing_run() { return opt.operation_mode == MODE_WRITE; }

}  // namespace

// ---------------------------------------------------------------- layout

block_nr group_first_block(uint32_t g) {
  // g is widened before the multiplication, as block numbers can exceed 32 bits although group
  // numbers do not.
  return block_nr(mounted.first_data_block) + block_nr(g) * mounted.blocks_per_group;
}

// The last group may be short: with 10000 blocks, first data block 1 and 8192 per group, group 1
// starts at 8193 and has 1807 blocks. A group starting beyond the end has 0, where a plain
// subtraction would wrap.
uint32_t blocks_in_group(uint32_t g) {
  block_nr first = group_first_block(g);
  block_nr left = first < blocks_count() ? blocks_count() - first : 0;
  return uint32_t(left < mounted.blocks_per_group ? left : mounted.blocks_per_group);
}

namespace {
// Whether a is a power of b (b, b*b, ...).
bool is_power_of(uint32_t a, uint32_t b) {
  while (a > b && a % b == 0) a /= b;
  // What is left equals b only for a true power: 27 by 3 goes 9, 3 and matches, while 45 goes 15,
  // 5 and stops. An a of 1 gives false, so group_has_super deals with group 1 itself.
  return a == b;
}
}  // namespace

// The order of the tests matters. With sparse_super2 only group 0 and the two listed groups count,
// so that test precedes the general rule for group 1. With sparse_super the backups are in 0, 1
// and the powers of 3, 5 and 7, that is 3, 5, 7, 9, 25, 27, 49 and so on; these are odd, so even
// groups drop out early.
bool group_has_super(uint32_t g) {
  if (g == 0) return true;
  if (has_sparse_super2()) return g == super_block.s_backup_bgs[0] || g == super_block.s_backup_bgs[1];
  if (g == 1 || !mounted.sparse_super) return true;
  if (g % 2 == 0) return false;
  return is_power_of(g, 3) || is_power_of(g, 5) || is_power_of(g, 7);
}

// Counts the superblock and descriptor blocks at the start of group g, without bitmaps and inode
// table. A classic group with a backup, 2 descriptor blocks and 256 reserved ones gives 1 + 2 +
// 256 = 259; one without a backup gives 0.
uint32_t group_base_metadata_blocks(uint32_t g) {
  uint32_t per_block = descriptors_per_block();
  bool in_meta_part = has_meta_bg() && g / per_block >= super_block.s_first_meta_bg;
  uint32_t count = group_has_super(g) ? 1 : 0;
  if (!in_meta_part) {
    if (count == 0) return 0;
    // A backup of the superblock comes with the whole classic table and
    // the blocks reserved for its growth.
    return count + (has_meta_bg() ? super_block.s_first_meta_bg
                                  : descriptor_blocks() + super_block.s_reserved_gdt_blocks);
  }
  // A meta group keeps its descriptor block in its first, second and last group.
  uint32_t position = g % per_block;
  // With 64 descriptors to a block these are positions 0, 1 and 63 of the meta group. The
  // superblock backup is counted independently, so such a group can have 0, 1 or 2 blocks.
  if (position == 0 || position == 1 || position == per_block - 1) count++;
  return count;
}

// ---------------------------------------------------------------- checksums

uint16_t group_descriptor_checksum(uint32_t g, const uint8_t* bytes) {
  // The group number goes into the sum, so a descriptor copied to another group's place does not
  // match. The stored checksum never influences the result, which lets store_changed compute a new
  // one while the old is still in the bytes.
  uint16_t size = descriptor_size();
  uint8_t group[4];
  store_le32(group, g);
  if (has_metadata_csum()) {
    // metadata_csum sums two zero bytes in place of the checksum field and keeps the low 16 bits
    // of the crc32c.
    static const uint8_t kZero[2] = {0, 0};
    uint32_t crc = crc32c(checksum_seed(), group, sizeof group);
    crc = crc32c(crc, bytes, kDescriptorChecksumOffset);
    crc = crc32c(crc, kZero, sizeof kZero);
    crc = crc32c(crc, bytes + kDescriptorChecksumOffset + 2, size - kDescriptorChecksumOffset - 2);
    return uint16_t(crc & 0xFFFF);
  }
  // The older scheme starts from the file system's UUID and leaves the checksum field out
  // altogether. For 32-byte descriptors the part behind the field is empty.
  uint16_t crc = crc16(0xFFFF, super_block.raw + kUuidOffset, 16);
  crc = crc16(crc, group, sizeof group);
  crc = crc16(crc, bytes, kDescriptorChecksumOffset);
  return crc16(crc, bytes + kDescriptorChecksumOffset + 2, size - kDescriptorChecksumOffset - 2);
}

// checksum_matches also reports true where the file system keeps no checksums, so the feature has
// to be tested too. The answer reflects the state when the block was read, and asking may read the
// block.
bool group_checksum_trusted(uint32_t g) { return has_group_checksums() && group_table.checksum_matches(g); }

uint32_t itable_unused(const ext2_group_desc& d) { return with_high16(d.bg_itable_unused, d.bg_itable_unused_hi); }
uint32_t group_free_blocks(const ext2_group_desc& d) {
  return with_high16(d.bg_free_blocks_count, d.bg_free_blocks_count_hi);
}
uint32_t group_free_inodes(const ext2_group_desc& d) {
  return with_high16(d.bg_free_inodes_count, d.bg_free_inodes_count_hi);
}

// decode_group leaves the high halves 0 for descriptors of 32 bytes.
block_nr block_bitmap_of(const ext2_group_desc& d) { return with_high(d.bg_block_bitmap, d.bg_block_bitmap_hi); }
block_nr inode_bitmap_of(const ext2_group_desc& d) { return with_high(d.bg_inode_bitmap, d.bg_inode_bitmap_hi); }
block_nr inode_table_of(const ext2_group_desc& d) { return with_high(d.bg_inode_table, d.bg_inode_table_hi); }

// A flag counts only under a matching checksum; otherwise it reads as not set.
bool group_flag(uint32_t g, uint16_t flag) {
  return group_checksum_trusted(g) && (group_table[g].bg_flags & flag) != 0;
}

// Inode numbers start at 1. The unused inodes are the tail of a group's table: with 8192 per group
// and 8000 unused, indexes from 192 on were never used. False means only that this cannot be told
// from the descriptor.
bool inode_never_used(uint32_t n) {
  uint32_t g = inode_group(n);
  if (g >= group_table.size() || !group_checksum_trusted(g)) return false;
  const ext2_group_desc& d = group_table[g];
  if (d.bg_flags & EXT4_BG_INODE_UNINIT) return true;
  uint32_t index = (n - 1) % mounted.inodes_per_group;
  uint32_t unused = itable_unused(d);
  // The first test keeps the subtraction from wrapping when the count is larger than the group.
  return unused <= mounted.inodes_per_group && index >= mounted.inodes_per_group - unused;
}

// ---------------------------------------------------------------- the table

struct GroupTable::Block {
  MemoryBlock raw;                        // the block as it lies on disk
  std::vector<ext2_group_desc> descriptors;
  std::vector<bool> checksum_ok;
};

// Defaulted here because Block is a complete type only from this point on, which destroying the
// owned blocks requires.
GroupTable::GroupTable() = default;
GroupTable::~GroupTable() = default;

// Clearing before resizing leaves all entries null, so nothing from an earlier mount survives. 65
// groups at 64 to a block need 2 entries.
void GroupTable::reset(uint32_t count) {
  count_ = count;
  blocks_.clear();
  if (count > 0) blocks_.resize(size_t((uint64_t(count) + descriptors_per_block() - 1) / descriptors_per_block()));
}

void GroupTable::clear() {
  count_ = 0;
  blocks_.clear();
}

// The n blocks must be adjacent on the disk, since only the first one's location is looked up. A
// short read counts as failure.
bool GroupTable::read_blocks(uint32_t first, uint32_t n, uint8_t* into) {
  block_nr location = descriptor_block_location(first);
  uint32_t size = n * BUF_SIZE;
  return readdisk(into, block_sector(location), 0, size) == int32_t(size);
}

// Both ways of loading end here. A descriptor pointing outside its allowed range ends the program
// in any run; a wrong checksum does so only when writing, while reading goes on and
// group_checksum_trusted then disregards that group's flags and unused count.
void GroupTable::take_block(uint32_t k, const uint8_t* bytes) {
  auto block = std::make_unique<Block>();
  block->raw = take_memory(BUF_SIZE);
  if (!block->raw) {
    fprintf(opt.message_stream, "Memory problem in load_groups.\n");
    end_program(-1);
  }
  std::memcpy(block->raw.get(), bytes, BUF_SIZE);
  uint32_t per_block = descriptors_per_block();
  uint32_t first = k * per_block;
  // The last block may be partly filled: with 70 groups and 64 to a block, block 1 starts at group
  // 64 and holds 6.
  uint32_t n = count_ - first < per_block ? count_ - first : per_block;
  uint16_t size = descriptor_size();
  block->descriptors.resize(n);
  block->checksum_ok.assign(n, true);
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* at = bytes + i * size;
    decode_group(at, block->descriptors[i], size);
    if (has_group_checksums())
      block->checksum_ok[i] = group_descriptor_checksum(first + i, at) == block->descriptors[i].bg_checksum;
  }
  blocks_[k] = std::move(block);
  for (uint32_t i = 0; i < n; ++i) {
    if (!descriptor_is_sane(first + i, blocks_[k]->descriptors[i])) end_program(-1);
    if (blocks_[k]->checksum_ok[i]) continue;
    if (writing_run()) {
      fprintf(opt.message_stream,
              "Sorry, the checksum of group descriptor %lu does not match its contents - qls writes only to a file "
              "system whose checksums are right: run e2fsck first\n",
              (unsigned long)(first + i));
      end_program(-1);
    }
    fprintf(opt.message_stream, "WARNING: the checksum of group descriptor %lu does not match its contents\n",
            (unsigned long)(first + i));
  }
}

void GroupTable::load_block(uint32_t k) {
  MemoryBlock bytes = take_memory(BUF_SIZE);
  if (!bytes) {
    fprintf(opt.message_stream, "Memory problem in load_groups.\n");
    end_program(-1);
  }
  if (!read_blocks(k, 1, bytes.get())) {
    fprintf(opt.message_stream, "Disk problem in load_groups.\n");
    end_program(-1);
  }
  take_block(k, bytes.get());
}

// Does not check g; callers compare it with count_ first.
GroupTable::Block& GroupTable::block_of(uint32_t g) {
  uint32_t k = g / descriptors_per_block();
  if (!blocks_[k]) load_block(k);
  return *blocks_[k];
}

// May read from the disk, and ends the program if that fails. The reference stays valid until
// reset or clear, since loaded blocks are not replaced. A change made through it reaches the disk
// only with store_changed.
ext2_group_desc& GroupTable::operator[](uint32_t g) {
  if (g >= count_) {
    fprintf(opt.message_stream, "Group %lu lies beyond the %lu groups of the file system\n", (unsigned long)g,
            (unsigned long)count_);
    end_program(-1);
  }
  return block_of(g).descriptors[g % descriptors_per_block()];
}

bool GroupTable::checksum_matches(uint32_t g) {
  if (g >= count_) return false;
  return block_of(g).checksum_ok[g % descriptors_per_block()];
}

void GroupTable::load_all() {
  // Consecutive descriptor blocks come in transfers of up to 32 KiB.
  uint32_t per_transfer = TRANSFER_SIZE / BUF_SIZE;
  MemoryBlock bytes = take_memory(TRANSFER_SIZE);
  if (!bytes) {
    fprintf(opt.message_stream, "Memory problem in load_groups.\n");
    end_program(-1);
  }
  uint32_t total = uint32_t(blocks_.size());
  for (uint32_t k = 0; k < total;) {
    // Reading a loaded block again would discard changes made to its descriptors.
    if (blocks_[k]) {
      ++k;
      continue;
    }
    uint32_t n = 1;
    // The run ends at a loaded block or where the disk locations stop being consecutive, as they
    // do between meta groups.
    while (n < per_transfer && k + n < total && !blocks_[k + n] &&
           descriptor_block_location(k + n) == descriptor_block_location(k) + n)
      ++n;
    if (!read_blocks(k, n, bytes.get())) {
      fprintf(opt.message_stream, "Disk problem in load_groups.\n");
      end_program(-1);
    }
    for (uint32_t i = 0; i < n; ++i) take_block(k + i, bytes.get() + i * BUF_SIZE);
    k += n;
  }
}

// Meant to follow load_all; otherwise the indexing reads the missing blocks one at a time.
bool GroupTable::all_counts_sane() {
  for (uint32_t g = 0; g < count_; ++g)
    if (!descriptor_counts_are_sane(g, (*this)[g])) return false;
  return true;
}

bool GroupTable::store_changed() {
  uint32_t per_block = descriptors_per_block();
  uint16_t size = descriptor_size();
  MemoryBlock bytes = take_memory(BUF_SIZE);
  if (!bytes) {
    fprintf(opt.message_stream, "Memory problem in store_groups.\n");
    return false;
  }
  for (uint32_t k = 0; k < blocks_.size(); ++k) {
    // A block that was never read cannot have changed.
    if (!blocks_[k]) continue;
    Block& block = *blocks_[k];
    // Encoding over a copy of the old bytes keeps the space behind the last descriptor of a partly
    // filled block as it was.
    std::memcpy(bytes.get(), block.raw.get(), BUF_SIZE);
    for (uint32_t i = 0; i < block.descriptors.size(); ++i) {
      uint8_t* at = bytes.get() + i * size;
      encode_group(block.descriptors[i], at, size);
      // A descriptor keeps its checksum as read unless one of its fields
      // changed.
      if (has_group_checksums() && std::memcmp(at, block.raw.get() + i * size, size) != 0) {
        block.descriptors[i].bg_checksum = group_descriptor_checksum(k * per_block + i, at);
        store_le16(at + kDescriptorChecksumOffset, block.descriptors[i].bg_checksum);
      }
    }
    if (std::memcmp(bytes.get(), block.raw.get(), BUF_SIZE) == 0) continue;
    print_message(DEBUG_GROUPS, "writing descriptor block %lu\n", (unsigned long)k);
    // Only the primary copy is written. On failure, blocks with lower numbers may already be on
    // the disk.
    if (writedisk(bytes.get(), block_sector(descriptor_block_location(k)), 0, BUF_SIZE) != BUF_SIZE) return false;
    // Done only after a successful write, so a failed block still differs and a later call would
    // write it again.
    std::memcpy(block.raw.get(), bytes.get(), BUF_SIZE);
  }
  return true;
}

// ---------------------------------------------------------------- the routines

int16_t load_groups() {
  print_message(DEBUG_GROUPS, "------------------Executing 'load_groups'---------------------\n");
  // compute_group_count divides by this.
  if (mounted.blocks_per_group == 0) return -1;
  uint64_t groups = compute_group_count();
  if (groups > UINT32_MAX) {
    fprintf(opt.message_stream, "Sorry, your file system has %llu block groups - qls can only handle %lu\n",
            (unsigned long long)groups, (unsigned long)UINT32_MAX);
    return -1;
  }
  uint32_t count = uint32_t(groups);
  if (!layout_is_sane(count)) return -1;
  // Must be set before meta_layout_is_sane, which derives the number of descriptor blocks from it.
  group_count = count;
  if (!meta_layout_is_sane()) return -1;
  group_table.reset(count);
  // A write run reads the whole table first: every descriptor it might
  // change is checked before anything on the disk does. Other runs read
  // a descriptor block when one of its groups is first needed; the first
  // one (it holds the root directory's group) at once.
  if (writing_run()) {
    group_table.load_all();
    if (!group_table.all_counts_sane()) return -1;
  } else {
    // The indexing is done for its effect: it loads and checks descriptor block 0.
    group_table[0];
  }
  return 1;
}

void store_groups() {
  print_message(DEBUG_GROUPS, "------------------Executing 'store_groups'---------------------\n");
  if (mounted.blocks_per_group == 0) end_program(-1);
  // Should the superblock's numbers have changed since loading, the table's entries would no
  // longer correspond to the groups on the disk.
  if (compute_group_count() != group_table.size()) {
    fprintf(opt.message_stream, "Disk problem in store_groups: the group table changed its size\n");
    end_program(-1);
  }
  if (!group_table.store_changed()) {
    fprintf(opt.message_stream, "Disk problem in store_groups: the group table could not be written.\n");
    end_program(-1);
  }
}

void print_groups() {
  const MountedFs& fs = mounted;
  for (uint32_t j = 0; j < group_count; ++j) {
    // Loads blocks not read so far, so a damaged descriptor can end the program in the middle of
    // the listing.
    const ext2_group_desc& g = group_table[j];
    fprintf(opt.trace_stream, "----------------------------\n");
    fprintf(opt.trace_stream, "Group Number: %d    Blocks: %ld-%ld   Inodes:%ld-%ld\n", int(j), long(group_first_block(j)),
           long(group_first_block(j) + fs.blocks_per_group - 1), long(j * fs.inodes_per_group + 1),
           long((j + 1) * fs.inodes_per_group));
    fprintf(opt.trace_stream, "Blocks Bitmap Block: %lu\n", (unsigned long)block_bitmap_of(g));
    fprintf(opt.trace_stream, "Inodes Bitmap Block: %lu\n", (unsigned long)inode_bitmap_of(g));
    fprintf(opt.trace_stream, "Inodes Table Block: %lu\n", (unsigned long)inode_table_of(g));
    fprintf(opt.trace_stream, "Free Blocks: %u\n", g.bg_free_blocks_count);
    fprintf(opt.trace_stream, "Free Inodes: %u\n", g.bg_free_inodes_count);
    fprintf(opt.trace_stream, "Used Directories: %u\n", g.bg_used_dirs_count);
  }
}

// load_groups has checked that every group number fits 32 bits.
uint32_t block_group(block_nr b) {
  // b must not lie before the first data block, or the subtraction wraps. With first data block 1
  // and 8192 per group, block 8192 is in group 0 and 8193 in group 1.
  return uint32_t((b - mounted.first_data_block) / mounted.blocks_per_group);
}

// Inode numbers start at 1, so with 8192 per group inode 8192 still belongs to group 0. n must not
// be 0.
uint32_t inode_group(uint32_t n) { return (n - 1) / mounted.inodes_per_group; }

void reset_bitmap_state();
void reset_block_state();
void reset_super_state();
void reset_allocation_state();
void reset_recovery_state();
void reset_transaction_state();
void reset_inode_state();

// Discards descriptor changes not yet stored, so store_groups has to come first if they are to be
// kept. Resetting mounted also resets group_count, which refers into it.
void reset_ext2_state() {
  reset_bitmap_state();
  reset_super_state();
  reset_block_state();
  reset_allocation_state();
  reset_recovery_state();
  reset_transaction_state();
  reset_inode_state();
  inode_buffer = ext2_inode{};
  super_block = ext2_super_block{};
  mounted = MountedFs{};
  group_table.clear();
}
