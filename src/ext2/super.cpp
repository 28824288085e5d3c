// The superblock: loaded and checked once per run, the only authority on
// the file system's counters afterwards, written back by the operations.
#include <cstdlib>
#include <cstring>

#include "disk/disk.h"
#include "disk/checksum.h"
#include "ext2/ext2.h"

ext2_super_block super_block;
MountedFs mounted;
uint16_t& BUF_SIZE = mounted.block_size;
uint16_t& NBLOCK = mounted.blocks_per_transfer;

namespace {

// s_state as the disk holds it, and as the run found it.
uint16_t state_on_disk = 0;
uint16_t state_at_start = 0;

constexpr uint32_t kSuperSector = 2;
constexpr uint32_t kSuperSize = 1024;
constexpr size_t kChecksumOffset = 0x3FC;
constexpr uint8_t kChecksumTypeCrc32c = 1;
constexpr size_t kUuidOffset = 0x68;
constexpr size_t kChecksumSeedOffset = 0x270;

// A block count whose high half counts only on a 64bit file system.
block_nr with_high_count(uint32_t lo, uint32_t hi, bool feature_64bit) {
  return feature_64bit ? block_nr(lo) | block_nr(hi) << 32 : lo;
}

// Incompatible features whose data this program reads and writes correctly.
// A journal that still needs recovery is replayed, in memory for a read
// and to the disk before a write (recover_journal_in_memory). With
// inline_data, what qls makes gets blocks
// as on any ext4 (the flag is per inode), and a directory kept in its inode
// is never changed (inline_directory_refused).
constexpr uint32_t kKnownIncompat = EXT2_FEATURE_INCOMPAT_FILETYPE | EXT4_FEATURE_INCOMPAT_EXTENTS |
                                    EXT3_FEATURE_INCOMPAT_RECOVER | EXT4_FEATURE_INCOMPAT_META_BG |
                                    EXT4_FEATURE_INCOMPAT_64BIT | EXT4_FEATURE_INCOMPAT_FLEX_BG |
                                    EXT4_FEATURE_INCOMPAT_CSUM_SEED | EXT4_FEATURE_INCOMPAT_INLINE_DATA;
// Read-only-compatible features a write run keeps intact: new inodes get at
// least the extra size the extra_isize feature asks for, and metadata
// checksums are written for every kind of metadata a write changes (the
// superblock, the group descriptors, the bitmaps, inodes, extent,
// extended-attribute and directory blocks).
constexpr uint32_t kKnownRoCompat = EXT2_FEATURE_RO_COMPAT_SPARSE_SUPER | EXT2_FEATURE_RO_COMPAT_LARGE_FILE |
                                    EXT4_FEATURE_RO_COMPAT_HUGE_FILE | EXT4_FEATURE_RO_COMPAT_DIR_NLINK |
                                    EXT4_FEATURE_RO_COMPAT_EXTRA_ISIZE | EXT4_FEATURE_RO_COMPAT_GDT_CSUM |
                                    EXT4_FEATURE_RO_COMPAT_METADATA_CSUM;

// Incompatible features whose files read right, but that a write would
// get wrong: casefold looks names up regardless of case (a name qls adds
// must hash as Linux folds it), mmp guards against two computers writing
// at once (a write run would have to take part in it), ea_inode keeps
// large attribute values in inodes of their own that no directory names,
// counting their owners (a delete would have to release them). A file
// system with mmp is only read while its mmp block says that no one has it
// in use.
constexpr uint32_t kReadOnlyIncompat =
    EXT4_FEATURE_INCOMPAT_MMP | EXT4_FEATURE_INCOMPAT_CASEFOLD | EXT4_FEATURE_INCOMPAT_EA_INODE;
// Read-only-compatible features that even reading cannot honour: with
// bigalloc the bitmaps and free counts are in clusters of blocks.
constexpr uint32_t kUnreadableRoCompat = EXT4_FEATURE_RO_COMPAT_BIGALLOC;
// Compatible features that make writing unsafe although a kernel that does
// not know them may write: with lazy_bg, the bitmaps of groups never used
// were never written and hold whatever the disk held.
constexpr uint32_t kUnwritableCompat = EXT2_FEATURE_COMPAT_LAZY_BG;

// The names e2fsprogs gives the feature bits, so that a refusal names what
// tune2fs and dumpe2fs show.
struct FeatureName {
  uint32_t bit;
  const char* name;
};
constexpr FeatureName kCompatNames[] = {
    {0x0001, "dir_prealloc"},  {0x0002, "imagic_inodes"}, {0x0004, "has_journal"},   {0x0008, "ext_attr"},
    {0x0010, "resize_inode"},  {0x0020, "dir_index"},     {0x0040, "lazy_bg"},       {0x0100, "snapshot_bitmap"},
    {0x0200, "sparse_super2"}, {0x0400, "fast_commit"},   {0x0800, "stable_inodes"}, {0x1000, "orphan_file"},
};
constexpr FeatureName kIncompatNames[] = {
    {0x00001, "compression"}, {0x00002, "filetype"},    {0x00004, "needs_recovery"}, {0x00008, "journal_dev"},
    {0x00010, "meta_bg"},     {0x00040, "extent"},      {0x00080, "64bit"},          {0x00100, "mmp"},
    {0x00200, "flex_bg"},     {0x00400, "ea_inode"},    {0x01000, "dirdata"},        {0x02000, "metadata_csum_seed"},
    {0x04000, "large_dir"},   {0x08000, "inline_data"}, {0x10000, "encrypt"},        {0x20000, "casefold"},
};
constexpr FeatureName kRoCompatNames[] = {
    {0x00001, "sparse_super"},  {0x00002, "large_file"},  {0x00008, "huge_file"},      {0x00010, "uninit_bg"},
    {0x00020, "dir_nlink"},     {0x00040, "extra_isize"}, {0x00100, "quota"},          {0x00200, "bigalloc"},
    {0x00400, "metadata_csum"}, {0x00800, "replica"},     {0x01000, "read-only"},      {0x02000, "project"},
    {0x04000, "shared_blocks"}, {0x08000, "verity"},      {0x10000, "orphan_present"},
};

// Room for every bit of one feature word by name, separated by blanks.
constexpr size_t kFeatureTextSize = 32 * 20;

// Appends the name of each set bit of mask, lowest first; a bit without a
// name is shown as e2fsprogs shows it, e.g. FEATURE_I31.
template <size_t N>
void append_feature_names(char* text, uint32_t mask, const FeatureName (&names)[N], char kind) {
  for (uint32_t bit_number = 0; bit_number < 32; ++bit_number) {
    uint32_t bit = uint32_t(1) << bit_number;
    if ((mask & bit) == 0) continue;
    char unnamed[16];
    const char* name = nullptr;
    for (const FeatureName& f : names)
      if (f.bit == bit) name = f.name;
    if (name == nullptr) {
      snprintf(unnamed, sizeof unnamed, "FEATURE_%c%u", kind, unsigned(bit_number));
      name = unnamed;
    }
    if (text[0] != '\0') append_text(text, kFeatureTextSize, " ");
    append_text(text, kFeatureTextSize, name);
  }
}

void print_time_line(const char* label, uint32_t value) { fprintf(opt.trace_stream, "%s%s\n", label, time_text(value)); }

// Features qls cannot honour: their data would be read or written
// wrongly, so the file system is refused before anything is touched.
bool features_supported() {
  if (super_block.s_rev_level == 0) return true;
  char names[kFeatureTextSize] = "";
  append_feature_names(names, super_block.s_feature_incompat & ~(kKnownIncompat | kReadOnlyIncompat), kIncompatNames,
                       'I');
  append_feature_names(names, super_block.s_feature_ro_compat & kUnreadableRoCompat, kRoCompatNames, 'R');
  if (names[0] != '\0') {
    fprintf(opt.message_stream, "Sorry, your file system uses features qls cannot handle: %s\n", names);
    return false;
  }
  if (opt.operation_mode != MODE_WRITE) return true;
  append_feature_names(names, super_block.s_feature_incompat & kReadOnlyIncompat, kIncompatNames, 'I');
  append_feature_names(names, super_block.s_feature_compat & kUnwritableCompat, kCompatNames, 'C');
  append_feature_names(names, super_block.s_feature_ro_compat & ~kKnownRoCompat, kRoCompatNames, 'R');
  if (names[0] != '\0') {
    fprintf(opt.message_stream, "Sorry, your file system uses features qls cannot write to: %s\n", names);
    return false;
  }
  return true;
}

constexpr size_t kMmpBlockOffset = 0x168;
constexpr uint32_t kMmpMagic = 0x004D4D50;
// The sequence number an mmp block holds while no one has the file system
// in use; any other means mounted, or being checked by e2fsck.
constexpr uint32_t kMmpSequenceClean = 0xFF4D4D50;

// Reading a file system that another computer is changing gives whatever
// its writes have reached: it is read only while its mmp block says clean.
bool mmp_allows_reading(const MountedFs& fs) {
  if (super_block.s_rev_level == 0 || (super_block.s_feature_incompat & EXT4_FEATURE_INCOMPAT_MMP) == 0) return true;
  uint64_t b = load_le64(super_block.raw + kMmpBlockOffset);
  uint8_t head[8];
  if (b <= fs.first_data_block || b >= fs.blocks) {
    fprintf(opt.message_stream, "Sorry, your file system's mmp block %llu lies outside it\n", (unsigned long long)b);
    return false;
  }
  if (readdisk(head, block_sector(b), 0, sizeof head) != int32_t(sizeof head)) {
    fprintf(opt.message_stream, "Disk problem in the mmp block %llu\n", (unsigned long long)b);
    return false;
  }
  if (load_le32(head) != kMmpMagic) {
    fprintf(opt.message_stream, "Sorry, your file system's mmp block %llu is damaged\n", (unsigned long long)b);
    return false;
  }
  if (load_le32(head + 4) == kMmpSequenceClean) return true;
  fprintf(opt.message_stream,
          "Sorry, the mmp block of your file system says it is in use (mounted, or being checked) - qls reads it only "
          "when it is not\n");
  return false;
}

// On revision 1 an inode is any power of two from 128 bytes up to the block size.
bool inode_size_supported() {
  if (super_block.s_rev_level == 0) return true;
  uint16_t size = super_block.s_inode_size;
  bool power_of_two = size != 0 && (size & (size - 1)) == 0;
  if (power_of_two && size >= EXT2_INODE_SIZE && size <= BUF_SIZE) return true;
  fprintf(opt.message_stream,
          "Sorry, your disk's inode size is %d - QFSKIT can only handle inode sizes of %d to %u bytes that are "
          "powers of two\n",
          size, EXT2_INODE_SIZE, BUF_SIZE);
  return false;
}

// With 64bit the descriptors may be larger than the classic 32 bytes: a
// power of two from 64 to 1024 bytes.
bool descriptor_size_supported(const MountedFs& fs) {
  if (!fs.feature_64bit) return true;
  uint16_t size = super_block.s_desc_size;
  if (size >= EXT4_MIN_DESC_SIZE_64BIT && size <= EXT4_MAX_DESC_SIZE && (size & (size - 1)) == 0) return true;
  fprintf(opt.message_stream,
          "Sorry, your file system's group descriptor size is %u - qls can only handle powers of two from %u to %u\n",
          size, EXT4_MIN_DESC_SIZE_64BIT, EXT4_MAX_DESC_SIZE);
  return false;
}

// The 64-bit block counts: beyond 2^48 blocks no extent can name a block
// and the sector arithmetic would overflow; a free or reserved count above
// the block count is damage.
bool block_counts_supported(const MountedFs& fs) {
  if (!fs.feature_64bit) return true;
  block_nr blocks = fs.blocks;
  if (blocks > EXT4_MAX_BLOCKS) {
    fprintf(opt.message_stream, "Sorry, your file system has %llu blocks - qls can only handle %llu\n",
            (unsigned long long)blocks, (unsigned long long)EXT4_MAX_BLOCKS);
    return false;
  }
  if (with_high_count(super_block.s_free_blocks_count, super_block.s_free_blocks_hi, fs.feature_64bit) > blocks ||
      with_high_count(super_block.s_r_blocks_count, super_block.s_r_blocks_count_hi, fs.feature_64bit) > blocks) {
    fprintf(opt.message_stream, "Damaged superblock: more free or reserved blocks than its %llu blocks\n",
            (unsigned long long)blocks);
    return false;
  }
  return true;
}

// Linux refuses a file system that claims more blocks than its device has
// ("bad geometry"): every structure past the partition's end is missing,
// and the group arithmetic would size its tables by the claim.
bool fits_partition(const MountedFs& fs) {
  block_nr partition_blocks = disk.partition_size * SECTOR_SIZE / fs.block_size;
  if (fs.blocks <= partition_blocks) return true;
  fprintf(opt.message_stream,
          "Damaged superblock: its %llu blocks do not fit the partition of %llu blocks (bad geometry)\n",
          (unsigned long long)fs.blocks, (unsigned long long)partition_blocks);
  return false;
}

// A checksum that does not match is reported on a run that only reads;
// a write run would rewrite the superblock, so it is refused.
bool super_checksum_acceptable(const MountedFs& fs) {
  if (!fs.metadata_csum) return true;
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
  // The checks below work on what the superblock says; the record takes
  // it once they have all passed, but for the block size, which the
  // messages and the mmp read need at once.
  MountedFs fs = describe_file_system(super_block);
  BUF_SIZE = fs.block_size;
  NBLOCK = fs.blocks_per_transfer;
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
  if (!inode_size_supported()) return -1;
  if (!super_checksum_acceptable(fs) || !features_supported() || !descriptor_size_supported(fs) ||
      !block_counts_supported(fs) || !fits_partition(fs))
    return -1;
  if (!mmp_allows_reading(fs)) return -1;
  mounted = fs;
  return 1;
}

MountedFs describe_file_system(const ext2_super_block& s) {
  MountedFs fs;
  uint32_t log = s.s_log_block_size;
  // The block size is a 16-bit value: from a shift of 6 on it is 0.
  fs.block_size = log < 16 ? uint16_t(1024u << log) : 0;
  fs.blocks_per_transfer = fs.block_size != 0 ? uint16_t(TRANSFER_SIZE / fs.block_size) : 0;
  fs.revision_1 = s.s_rev_level != 0;
  auto compat = [&](uint32_t bit) { return fs.revision_1 && (s.s_feature_compat & bit) != 0; };
  auto incompat = [&](uint32_t bit) { return fs.revision_1 && (s.s_feature_incompat & bit) != 0; };
  auto ro_compat = [&](uint32_t bit) { return fs.revision_1 && (s.s_feature_ro_compat & bit) != 0; };
  fs.filetype = incompat(EXT2_FEATURE_INCOMPAT_FILETYPE);
  fs.extents = incompat(EXT4_FEATURE_INCOMPAT_EXTENTS);
  fs.feature_64bit = incompat(EXT4_FEATURE_INCOMPAT_64BIT);
  fs.flex_bg = incompat(EXT4_FEATURE_INCOMPAT_FLEX_BG);
  fs.meta_bg = incompat(EXT4_FEATURE_INCOMPAT_META_BG);
  fs.large_dir = (s.s_feature_incompat & EXT4_FEATURE_INCOMPAT_LARGEDIR) != 0;
  fs.sparse_super = ro_compat(EXT2_FEATURE_RO_COMPAT_SPARSE_SUPER);
  fs.sparse_super2 = compat(EXT4_FEATURE_COMPAT_SPARSE_SUPER2);
  fs.dir_index = compat(EXT2_FEATURE_COMPAT_DIR_INDEX);
  fs.huge_file = ro_compat(EXT4_FEATURE_RO_COMPAT_HUGE_FILE);
  fs.dir_nlink = ro_compat(EXT4_FEATURE_RO_COMPAT_DIR_NLINK);
  fs.metadata_csum = ro_compat(EXT4_FEATURE_RO_COMPAT_METADATA_CSUM);
  fs.group_checksums = fs.metadata_csum || ro_compat(EXT4_FEATURE_RO_COMPAT_GDT_CSUM);

  fs.blocks = with_high_count(s.s_blocks_count, s.s_blocks_count_hi, fs.feature_64bit);
  fs.first_data_block = s.s_first_data_block;
  fs.blocks_per_group = s.s_blocks_per_group;
  fs.inodes_per_group = s.s_inodes_per_group;
  fs.descriptor_size = fs.feature_64bit ? s.s_desc_size : EXT2_MIN_DESC_SIZE;
  fs.descriptors_per_block = fs.descriptor_size != 0 ? fs.block_size / fs.descriptor_size : 0;
  fs.inode_size = fs.revision_1 ? s.s_inode_size : EXT2_INODE_SIZE;
  if (fs.block_size != 0)
    fs.inode_table_blocks =
        uint32_t((uint64_t(fs.inodes_per_group) * fs.inode_size + fs.block_size - 1) / fs.block_size);
  fs.checksum_seed = (s.s_feature_incompat & EXT4_FEATURE_INCOMPAT_CSUM_SEED)
                         ? load_le32(s.raw + kChecksumSeedOffset)
                         : crc32c(~0u, s.raw + kUuidOffset, 16);
  return fs;
}

block_nr free_blocks_count() {
  return with_high_count(super_block.s_free_blocks_count, super_block.s_free_blocks_hi, has_feature_64bit());
}
block_nr reserved_blocks_count() {
  return with_high_count(super_block.s_r_blocks_count, super_block.s_r_blocks_count_hi, has_feature_64bit());
}

// Without 64bit the high half is not the superblock's: it stays as found.
void set_free_blocks_count(block_nr count) {
  super_block.s_free_blocks_count = uint32_t(count);
  if (has_feature_64bit()) super_block.s_free_blocks_hi = uint32_t(count >> 32);
}

uint32_t superblock_checksum(const uint8_t* bytes) { return crc32c(~0u, bytes, kChecksumOffset); }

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
  // Through the journal an operation lands whole or not at all: the
  // file system never needs the check.
  if (operation_journaled()) return 1;
  super_block.s_state = 0;
  if (state_on_disk == 0) return 1;
  print_message(DEBUG_SUPER, "marking the file system not clean\n");
  if (write_super() != 1 || flushdisk() != 0) return -1;
  return 1;
}

int16_t restore_state() {
  // The old state may say "clean" only once everything else is on the disk.
  if (flushdisk() != 0) return -1;
  if (super_block.s_state == state_at_start) return 1;
  super_block.s_state = state_at_start;
  if (write_super() != 1 || flushdisk() != 0) return -1;
  return 1;
}

constexpr size_t kLastOrphanOffset = 0xE8;

uint32_t orphan_list_head() { return load_le32(super_block.raw + kLastOrphanOffset); }

void set_orphan_list_head(uint32_t n) { store_le32(super_block.raw + kLastOrphanOffset, n); }

int16_t flag_recovery_on_disk() {
  uint8_t bytes[kSuperSize];
  if (read_unpatched(bytes, kSuperSector, 0, kSuperSize) != int32_t(kSuperSize)) return -1;
  constexpr size_t kIncompatOffset = 0x60;
  store_le32(bytes + kIncompatOffset, load_le32(bytes + kIncompatOffset) | EXT3_FEATURE_INCOMPAT_RECOVER);
  if (has_metadata_csum()) store_le32(bytes + kChecksumOffset, superblock_checksum(bytes));
  if (write_in_place(bytes, kSuperSector, 0, kSuperSize) == int32_t(kSuperSize)) return 1;
  fprintf(opt.message_stream, "Drive unreadable in write_super.\n");
  return -1;
}

void reset_super_state() { state_on_disk = state_at_start = 0; }

// Shows the superblock as read, also while load_super has not yet taken
// it into the record.
void print_super() {
  const ext2_super_block& s = super_block;
  bool wide = describe_file_system(s).feature_64bit;
  fprintf(opt.trace_stream, "Inode Count: %lu\n", (unsigned long)s.s_inodes_count);
  fprintf(opt.trace_stream, "Block Count: %lu\n", (unsigned long)with_high_count(s.s_blocks_count, s.s_blocks_count_hi, wide));
  fprintf(opt.trace_stream, "Reserved Block Count: %lu\n",
         (unsigned long)with_high_count(s.s_r_blocks_count, s.s_r_blocks_count_hi, wide));
  fprintf(opt.trace_stream, "Free Blocks: %lu\n", (unsigned long)with_high_count(s.s_free_blocks_count, s.s_free_blocks_hi, wide));
  fprintf(opt.trace_stream, "Free Inodes: %lu\n", (unsigned long)s.s_free_inodes_count);
  fprintf(opt.trace_stream, "First Data Block: %lu\n", (unsigned long)s.s_first_data_block);
  fprintf(opt.trace_stream, "Log Block Size: %lu\n", (unsigned long)s.s_log_block_size);
  fprintf(opt.trace_stream, "Abs.Block Size: %u\n", BUF_SIZE);
  fprintf(opt.trace_stream, "Log Frag Size: %ld\n", long(s.s_log_frag_size));
  fprintf(opt.trace_stream, "Blocks per Group: %lu\n", (unsigned long)s.s_blocks_per_group);
  fprintf(opt.trace_stream, "Fragments per Group: %lu\n", (unsigned long)s.s_frags_per_group);
  fprintf(opt.trace_stream, "Inodes per Group: %lu\n", (unsigned long)s.s_inodes_per_group);
  print_time_line("Mount Time: ", s.s_mtime);
  print_time_line("Write Time: ", s.s_wtime);
  fprintf(opt.trace_stream, "Mount Count: %u\n", s.s_mnt_count);
  fprintf(opt.trace_stream, "Max Mount Count: %d\n", s.s_max_mnt_count);
  fprintf(opt.trace_stream, "Magic Number: %X  (%s)\n", s.s_magic, s.s_magic == EXT2_SUPER_MAGIC ? "OK" : "BAD");
  fprintf(opt.trace_stream, "File System State: %X\n", s.s_state);
  fprintf(opt.trace_stream, "Error Behaviour: %X\n", s.s_errors);
  fprintf(opt.trace_stream, "Minor Revision Level: %u\n", s.s_minor_rev_level);
  print_time_line("Last Check: ", s.s_lastcheck);
  fprintf(opt.trace_stream, "Check Interval: %lu\n", (unsigned long)s.s_checkinterval);
  fprintf(opt.trace_stream, "Creator OS: %lu\n", (unsigned long)s.s_creator_os);
  fprintf(opt.trace_stream, "Revision Level: %lu\n", (unsigned long)s.s_rev_level);
  fprintf(opt.trace_stream, "Reserved Block Default UID: %u\n", s.s_def_resuid);
  fprintf(opt.trace_stream, "Reserved Block Default GID: %u\n", s.s_def_resgid);
  fprintf(opt.trace_stream, "First Inode:              %lu\n", (unsigned long)s.s_first_ino);
  fprintf(opt.trace_stream, "Inode Size:               %u\n", s.s_inode_size);
  fprintf(opt.trace_stream, "Block Group No:\t      %u\n", s.s_block_group_nr);
  fprintf(opt.trace_stream, "Compatible Feature Set:   %lX\n", (unsigned long)s.s_feature_compat);
  fprintf(opt.trace_stream, "Incompatible Feature Set: %lX\n", (unsigned long)s.s_feature_incompat);
  fprintf(opt.trace_stream, "Read Only Feature Set:    %lX\n", (unsigned long)s.s_feature_ro_compat);
  fprintf(opt.trace_stream, "An' a bunch of padding we ain't gonna show ya!\n");
}
