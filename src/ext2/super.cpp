// The superblock: loaded and checked once per run, the only authority on
// the file system's counters afterwards, written back by the operations.
#include "disk/disk.h"
#include "ext2/checksum.h"
#include "ext2/ext2.h"

ext2_super_block super_block;
uint16_t BUF_SIZE;
uint16_t NBLOCK;

namespace {

// s_state as the disk holds it, and as the run found it.
uint16_t state_on_disk = 0;
uint16_t state_at_start = 0;

constexpr uint32_t kSuperSector = 2;
constexpr uint32_t kSuperSize = 1024;
constexpr size_t kChecksumOffset = 0x3FC;
constexpr uint8_t kChecksumTypeCrc32c = 1;
// Incompatible features whose data this program reads and writes correctly.
constexpr uint32_t kKnownIncompat = EXT2_FEATURE_INCOMPAT_FILETYPE | EXT4_FEATURE_INCOMPAT_EXTENTS |
                                    EXT4_FEATURE_INCOMPAT_META_BG | EXT4_FEATURE_INCOMPAT_64BIT |
                                    EXT4_FEATURE_INCOMPAT_FLEX_BG | EXT4_FEATURE_INCOMPAT_CSUM_SEED;
// Metadata checksums are written right for the superblock, the group
// descriptors and the bitmaps, but not yet for inodes and directories:
// until they are, a write run refuses such a file system.
constexpr uint32_t kWrittenChecksums = 0;
// Read-only-compatible features a write run keeps intact.
constexpr uint32_t kKnownRoCompat = EXT2_FEATURE_RO_COMPAT_SPARSE_SUPER | EXT2_FEATURE_RO_COMPAT_LARGE_FILE |
                                    EXT4_FEATURE_RO_COMPAT_HUGE_FILE | EXT4_FEATURE_RO_COMPAT_DIR_NLINK |
                                    EXT4_FEATURE_RO_COMPAT_GDT_CSUM | kWrittenChecksums;
// Block numbers are 32-bit throughout.
constexpr uint64_t kMaxBlocks = UINT32_MAX;

void print_time_line(const char* label, uint32_t value) { printf("%s%s\n", label, time_text(value)); }

// Features qls cannot honour: their data would be read or written
// wrongly, so the file system is refused before anything is touched.
bool features_supported() {
  if (super_block.s_rev_level == 0) return true;
  uint32_t incompat = super_block.s_feature_incompat & ~kKnownIncompat;
  if (incompat != 0) {
    fprintf(opt.message_stream,
            "Sorry, your file system uses incompatible features (0x%lX) that qls cannot handle\n",
            (unsigned long)incompat);
    return false;
  }
  uint32_t ro_compat = super_block.s_feature_ro_compat & ~kKnownRoCompat;
  if (opt.operation_mode == MODE_WRITE && ro_compat != 0) {
    fprintf(opt.message_stream,
            "Sorry, your file system uses read-only features (0x%lX) that qls cannot write to\n",
            (unsigned long)ro_compat);
    return false;
  }
  return true;
}

// With 64bit the descriptors may be larger than the classic 32 bytes: a
// power of two from 64 to 1024 bytes.
bool descriptor_size_supported() {
  if (!has_feature_64bit()) return true;
  uint16_t size = super_block.s_desc_size;
  if (size >= EXT4_MIN_DESC_SIZE_64BIT && size <= EXT4_MAX_DESC_SIZE && (size & (size - 1)) == 0) return true;
  fprintf(opt.message_stream,
          "Sorry, your file system's group descriptor size is %u - qls can only handle powers of two from %u to %u\n",
          size, EXT4_MIN_DESC_SIZE_64BIT, EXT4_MAX_DESC_SIZE);
  return false;
}

// The high halves of the block counts: beyond 2^32 blocks qls cannot
// address the file system; a free or reserved count above the block count
// is damage.
bool block_counts_supported() {
  if (!has_feature_64bit()) return true;
  const ext2_super_block& s = super_block;
  uint64_t blocks = uint64_t(s.s_blocks_count) | (uint64_t(s.s_blocks_count_hi) << 32);
  if (blocks > kMaxBlocks) {
    fprintf(opt.message_stream, "Sorry, your file system has %llu blocks - qls can only handle %llu\n",
            (unsigned long long)blocks, (unsigned long long)kMaxBlocks);
    return false;
  }
  if (s.s_free_blocks_hi != 0 || s.s_r_blocks_count_hi != 0) {
    fprintf(opt.message_stream, "Damaged superblock: more free or reserved blocks than its %lu blocks\n",
            (unsigned long)s.s_blocks_count);
    return false;
  }
  return true;
}

// A checksum that does not match is reported on a run that only reads;
// a write run would rewrite the superblock, so it is refused.
bool super_checksum_acceptable() {
  if (!has_metadata_csum()) return true;
  if (super_block.s_checksum_type != kChecksumTypeCrc32c) {
    fprintf(opt.message_stream, "Sorry, your file system's checksum type %u is unknown to qls\n",
            super_block.s_checksum_type);
    return false;
  }
  if (superblock_checksum(super_block.raw) == super_block.s_checksum) return true;
  if (opt.operation_mode == MODE_WRITE) {
    fprintf(opt.message_stream,
            "Sorry, the checksum of the superblock does not match its contents - qls writes only to a file system "
            "whose checksums are right: run e2fsck first\n");
    return false;
  }
  fprintf(opt.message_stream, "WARNING: the checksum of the superblock does not match its contents\n");
  return true;
}

}  // namespace

int16_t load_super() {
  print_message(DEBUG_SUPER, "-------------Executing 'load_super'--------------\n");
  uint8_t bytes[kSuperSize];
  if (readdisk(bytes, kSuperSector, 0, kSuperSize) != int32_t(kSuperSize)) {
    fprintf(opt.message_stream, "Drive unreadable.\n");
    return -1;
  }
  decode_super(bytes, super_block);
  state_on_disk = state_at_start = super_block.s_state;
  uint32_t log = super_block.s_log_block_size;
  // The block size is a 16-bit value: from a shift of 6 on it is 0.
  BUF_SIZE = log < 16 ? uint16_t(1024u << log) : 0;
  NBLOCK = BUF_SIZE != 0 ? uint16_t(TRANSFER_SIZE / BUF_SIZE) : 0;
  if (BUF_SIZE != 1024 && BUF_SIZE != 2048 && BUF_SIZE != 4096) {
    fprintf(opt.message_stream, "Bad block size\t%u - BUF_SIZE=%u  - NBLOCK=%u\n", BUF_SIZE, NBLOCK,
            unsigned(TRANSFER_SIZE));
    end_program(-1);
  }
  if (opt.debug_mask & DEBUG_SUPER) print_super();
  if (super_block.s_magic != EXT2_SUPER_MAGIC) {
    fprintf(opt.message_stream, "Bad magic number in superblock. Not Linux.\n");
    return -1;
  }
  if (super_block.s_rev_level != 0 && super_block.s_inode_size != EXT2_INODE_SIZE) {
    fprintf(opt.message_stream, "Sorry, your disk's inode size is %d - QFSKIT can only handle inode size %d\n",
            super_block.s_inode_size, EXT2_INODE_SIZE);
    return -1;
  }
  if (!super_checksum_acceptable() || !features_supported() || !descriptor_size_supported() ||
      !block_counts_supported())
    return -1;
  return 1;
}

bool has_filetype() {
  return super_block.s_rev_level != 0 && (super_block.s_feature_incompat & EXT2_FEATURE_INCOMPAT_FILETYPE) != 0;
}

bool has_extents_feature() {
  return super_block.s_rev_level != 0 && (super_block.s_feature_incompat & EXT4_FEATURE_INCOMPAT_EXTENTS) != 0;
}

constexpr size_t kUuidOffset = 0x68;
constexpr size_t kChecksumSeedOffset = 0x270;

bool has_metadata_csum() {
  return super_block.s_rev_level != 0 && (super_block.s_feature_ro_compat & EXT4_FEATURE_RO_COMPAT_METADATA_CSUM) != 0;
}

bool has_group_checksums() {
  return has_metadata_csum() ||
         (super_block.s_rev_level != 0 && (super_block.s_feature_ro_compat & EXT4_FEATURE_RO_COMPAT_GDT_CSUM) != 0);
}

namespace {
bool has_incompat(uint32_t feature) {
  return super_block.s_rev_level != 0 && (super_block.s_feature_incompat & feature) != 0;
}
}  // namespace

bool has_feature_64bit() { return has_incompat(EXT4_FEATURE_INCOMPAT_64BIT); }
bool has_flex_bg() { return has_incompat(EXT4_FEATURE_INCOMPAT_FLEX_BG); }
bool has_meta_bg() { return has_incompat(EXT4_FEATURE_INCOMPAT_META_BG); }
bool has_sparse_super2() {
  return super_block.s_rev_level != 0 && (super_block.s_feature_compat & EXT4_FEATURE_COMPAT_SPARSE_SUPER2) != 0;
}

uint32_t superblock_checksum(const uint8_t* bytes) { return crc32c(~0u, bytes, kChecksumOffset); }

uint32_t checksum_seed() {
  if (super_block.s_feature_incompat & EXT4_FEATURE_INCOMPAT_CSUM_SEED)
    return load_le32(super_block.raw + kChecksumSeedOffset);
  return crc32c(~0u, super_block.raw + kUuidOffset, 16);
}

int16_t write_super() {
  print_message(DEBUG_SUPER, "-------------Executing 'write_super'--------------\n");
  uint8_t bytes[kSuperSize];
  if (has_metadata_csum()) {
    encode_super(super_block, bytes);
    super_block.s_checksum = superblock_checksum(bytes);
  }
  encode_super(super_block, bytes);
  if (writedisk(bytes, kSuperSector, 0, kSuperSize) != int32_t(kSuperSize)) {
    fprintf(opt.message_stream, "Drive unreadable in write_super.\n");
    return -1;
  }
  state_on_disk = super_block.s_state;
  return 1;
}

int16_t mark_not_clean() {
  super_block.s_state = 0;
  if (state_on_disk == 0) return 1;
  print_message(DEBUG_SUPER, "marking the file system not clean\n");
  if (write_super() != 1 || flushdisk() != 0) return -1;
  return 1;
}

int16_t restore_state() {
  if (super_block.s_state == state_at_start) return 1;
  // The old state may say "clean" only once everything else is on the disk.
  if (flushdisk() != 0) return -1;
  super_block.s_state = state_at_start;
  if (write_super() != 1 || flushdisk() != 0) return -1;
  return 1;
}

void reset_super_state() { state_on_disk = state_at_start = 0; }

void print_super() {
  const ext2_super_block& s = super_block;
  printf("Inode Count: %lu\n", (unsigned long)s.s_inodes_count);
  printf("Block Count: %lu\n", (unsigned long)s.s_blocks_count);
  printf("Reserved Block Count: %lu\n", (unsigned long)s.s_r_blocks_count);
  printf("Free Blocks: %lu\n", (unsigned long)s.s_free_blocks_count);
  printf("Free Inodes: %lu\n", (unsigned long)s.s_free_inodes_count);
  printf("First Data Block: %lu\n", (unsigned long)s.s_first_data_block);
  printf("Log Block Size: %lu\n", (unsigned long)s.s_log_block_size);
  printf("Abs.Block Size: %u\n", BUF_SIZE);
  printf("Log Frag Size: %ld\n", long(s.s_log_frag_size));
  printf("Blocks per Group: %lu\n", (unsigned long)s.s_blocks_per_group);
  printf("Fragments per Group: %lu\n", (unsigned long)s.s_frags_per_group);
  printf("Inodes per Group: %lu\n", (unsigned long)s.s_inodes_per_group);
  print_time_line("Mount Time: ", s.s_mtime);
  print_time_line("Write Time: ", s.s_wtime);
  printf("Mount Count: %u\n", s.s_mnt_count);
  printf("Max Mount Count: %d\n", s.s_max_mnt_count);
  printf("Magic Number: %X  (%s)\n", s.s_magic, s.s_magic == EXT2_SUPER_MAGIC ? "OK" : "BAD");
  printf("File System State: %X\n", s.s_state);
  printf("Error Behaviour: %X\n", s.s_errors);
  printf("Minor Revision Level: %u\n", s.s_minor_rev_level);
  print_time_line("Last Check: ", s.s_lastcheck);
  printf("Check Interval: %lu\n", (unsigned long)s.s_checkinterval);
  printf("Creator OS: %lu\n", (unsigned long)s.s_creator_os);
  printf("Revision Level: %lu\n", (unsigned long)s.s_rev_level);
  printf("Reserved Block Default UID: %u\n", s.s_def_resuid);
  printf("Reserved Block Default GID: %u\n", s.s_def_resgid);
  printf("First Inode:              %lu\n", (unsigned long)s.s_first_ino);
  printf("Inode Size:               %u\n", s.s_inode_size);
  printf("Block Group No:\t      %u\n", s.s_block_group_nr);
  printf("Compatible Feature Set:   %lX\n", (unsigned long)s.s_feature_compat);
  printf("Incompatible Feature Set: %lX\n", (unsigned long)s.s_feature_incompat);
  printf("Read Only Feature Set:    %lX\n", (unsigned long)s.s_feature_ro_compat);
  printf("An' a bunch of padding we ain't gonna show ya!\n");
}
