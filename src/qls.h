// Shared declarations of qls: the option state, the global file-system
// state, the ext2 records and the mode names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

// ---------------------------------------------------------------- options

// Linux's PATH_MAX: a path of at most 4095 bytes and its terminator. A
// symbolic link's target is shorter still (less than a block).
constexpr size_t PATH_SIZE = 4096;
constexpr size_t SHORT_TEXT_SIZE = 32;

enum OperationMode : uint16_t { MODE_LIST = 0, MODE_READ = 1, MODE_WRITE = 2, MODE_PARTITIONS = 3 };
enum WriteSubMode : uint16_t { WRITE_ATTRIBUTES = 0, WRITE_DELETE = 1, WRITE_CREATE = 2, WRITE_RENAME = 3 };
// CREATE_SPECIAL (a fifo or device) comes only from a tree copied in.
enum CreateKind : uint16_t { CREATE_FILE = 0, CREATE_DIRECTORY = 1, CREATE_SYMLINK = 2, CREATE_SPECIAL = 3 };

// Debug bits of print_message.
enum DebugBit : uint16_t {
  DEBUG_FRONT = 1,
  DEBUG_DISK = 2,
  DEBUG_SUPER = 4,
  DEBUG_DIR = 8,
  DEBUG_GROUPS = 16,
  DEBUG_INODES = 32,
};

// Program-wide option state and per-run buffers; one instance, reset at the
// start of every run.
struct Options {
  uint16_t operation_mode;
  uint16_t write_sub_mode;
  uint16_t create_kind;
  uint16_t quiet_flag;
  uint16_t old_conversion_flag;
  uint16_t force_extensions_flag;
  uint16_t no_extensions_flag;
  uint16_t debug_mask;
  uint16_t nt_flag;
  uint16_t windows_flag;
  uint8_t dos_major;
  uint8_t dos_minor;
  char drive_name[SHORT_TEXT_SIZE];
  FILE* message_stream;
  FILE* listing_stream;
  // Where print_message and the read operation's "Skip" lines go: standard
  // output, but standard error while a file's bytes go to standard output.
  FILE* trace_stream;
  // Standard output and standard error are the console (a terminal): names
  // from the disk are shown there with their control characters escaped.
  uint8_t console_output_flag;
  uint8_t console_error_flag;

  char mode_text[SHORT_TEXT_SIZE];
  char uid_text[SHORT_TEXT_SIZE];
  char gid_text[SHORT_TEXT_SIZE];
  uint16_t access_rights_value;
  uint8_t source_given_flag;
  uint8_t destination_given_flag;
  uint8_t dot_destination_flag;
  // -r: a whole tree is copied; -tar: a tree is written as an archive.
  uint8_t tree_flag;
  uint8_t archive_flag;
  uint32_t inode_number;

  // The path buffers come last: a reset empties them rather than clearing
  // all their bytes (see reset_options).
  char base_directory[PATH_SIZE];
  char source_path[PATH_SIZE];
  char destination_path[PATH_SIZE];
  char work_path[PATH_SIZE];
  char entry_name[PATH_SIZE];
  // For -r and -tar: the second argument as the user gave it (a host path).
  char host_path[PATH_SIZE];
};
extern Options opt;

// Every field of opt as at program start: 0, and each path buffer empty.
void reset_options();

// Prints like printf on the trace stream when level & debug mask is not 0;
// returns the characters written.
int print_message(uint16_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Ends the program at once with the given exit status. It unwinds to the
// entry point (so tests and the fuzzer can run whole runs in-process); no
// caller below the front end catches it.
[[noreturn]] void end_program(int status);
struct ProgramEnd {
  int status;
};

// All heap use of the program goes through these two. A request of 0 bytes
// gets null.
void* get_memory(size_t size);
void release_memory(void* address);

// A block from get_memory that goes back through release_memory when its
// owner goes out of scope, also when the program ends from inside.
struct MemoryRelease {
  void operator()(void* address) const { release_memory(address); }
};
using MemoryBlock = std::unique_ptr<uint8_t[], MemoryRelease>;
inline MemoryBlock take_memory(size_t size) { return MemoryBlock(static_cast<uint8_t*>(get_memory(size))); }

// Bounded text copies into the fixed buffers: the result always fits with
// its terminator, a longer text is cut. Only for texts known to fit, or
// whose cut changes nothing that matters (a message).
void copy_text(char* dest, size_t dest_size, const char* src);
void append_text(char* dest, size_t dest_size, const char* src);

// The same copies for a text that names something (a path, a drive, an
// owner), where a cut would name something else: false, with dest as it
// was, when the result would not fit with its terminator.
bool copy_whole_text(char* dest, size_t dest_size, const char* src);
bool append_whole_text(char* dest, size_t dest_size, const char* src);

// A text from the disk (a name, a path through it, a link target) as it is
// shown on stream. On the console its control characters are escaped, so
// that a disk cannot clear the screen, set the window title or forge a
// line: each byte 0 to 31 and 127, and each C1 control 128 to 159 (alone or
// in its two-byte UTF-8 form), becomes a backslash and three octal digits,
// and a backslash becomes two. Anywhere else (a pipe, a file) the text
// passes byte for byte. Lives until the end of the full expression:
//   fprintf(out, "'%s'\n", ShownText(out, name).c_str());
class ShownText {
 public:
  ShownText(FILE* stream, const char* text);
  ShownText(const ShownText&) = delete;
  ShownText& operator=(const ShownText&) = delete;
  const char* c_str() const { return shown_; }

 private:
  // Room for a link target of a block (4096 bytes) with every byte escaped.
  static constexpr size_t kSize = 4 * 4096 + 1;
  char escaped_[kSize];
  const char* shown_;
};

// Whether stream is standard output or standard error and that is the console.
bool on_console(FILE* stream);

// Local time in the 24-character layout of ctime, without its newline.
const char* time_text(int64_t seconds);

// Little-endian access to on-disk bytes.
inline uint16_t load_le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t load_le32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t load_le64(const uint8_t* p) { return uint64_t(load_le32(p)) | (uint64_t(load_le32(p + 4)) << 32); }
inline void store_le16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void store_le32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// Big-endian access, for the journal's records.
inline uint32_t load_be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint64_t load_be64(const uint8_t* p) { return (uint64_t(load_be32(p)) << 32) | load_be32(p + 4); }
inline void store_be32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// Resets every piece of program-wide state of all subsystems to its value
// at program start (called at the start of each run).
void reset_program_state();

// ---------------------------------------------------------------- ext2 records
// Each record is decoded from and encoded to its on-disk bytes explicitly;
// bytes the program does not interpret are kept and written back as read.

constexpr uint16_t EXT2_SUPER_MAGIC = 0xEF53;
constexpr uint32_t EXT2_ROOT_INO = 2;
// The inode of revision 0, and the first 128 bytes of every larger one.
constexpr uint16_t EXT2_INODE_SIZE = 128;
// An inode is never larger than a block, and blocks stop at 4096 bytes.
constexpr uint16_t EXT2_MAX_INODE_SIZE = 4096;
constexpr uint32_t EXT3_FEATURE_COMPAT_HAS_JOURNAL = 0x0004;
constexpr uint32_t EXT2_FEATURE_COMPAT_LAZY_BG = 0x0040;
constexpr uint32_t EXT2_FEATURE_INCOMPAT_FILETYPE = 0x0002;
constexpr uint32_t EXT3_FEATURE_INCOMPAT_RECOVER = 0x0004;
constexpr uint32_t EXT2_FEATURE_RO_COMPAT_SPARSE_SUPER = 0x0001;
constexpr uint32_t EXT2_FEATURE_RO_COMPAT_LARGE_FILE = 0x0002;
constexpr uint32_t EXT4_FEATURE_RO_COMPAT_EXTRA_ISIZE = 0x0040;
// Where the group descriptors, bitmaps and inode tables lie, and how they
// are checked.
constexpr uint32_t EXT4_FEATURE_COMPAT_SPARSE_SUPER2 = 0x0200;
constexpr uint32_t EXT4_FEATURE_INCOMPAT_META_BG = 0x0010;
constexpr uint32_t EXT4_FEATURE_INCOMPAT_64BIT = 0x0080;
constexpr uint32_t EXT4_FEATURE_INCOMPAT_FLEX_BG = 0x0200;
constexpr uint32_t EXT4_FEATURE_INCOMPAT_CSUM_SEED = 0x2000;
constexpr uint32_t EXT4_FEATURE_INCOMPAT_INLINE_DATA = 0x8000;
constexpr uint32_t EXT4_FEATURE_INCOMPAT_EA_INODE = 0x0400;
constexpr uint32_t EXT4_FEATURE_RO_COMPAT_GDT_CSUM = 0x0010;
constexpr uint32_t EXT4_FEATURE_RO_COMPAT_METADATA_CSUM = 0x0400;
constexpr uint32_t EXT4_FEATURE_INCOMPAT_MMP = 0x0100;
constexpr uint32_t EXT4_FEATURE_INCOMPAT_CASEFOLD = 0x20000;
constexpr uint32_t EXT4_FEATURE_RO_COMPAT_BIGALLOC = 0x0200;
constexpr uint32_t EXT2_FEATURE_COMPAT_DIR_INDEX = 0x0020;
constexpr uint32_t EXT4_FEATURE_INCOMPAT_LARGEDIR = 0x4000;
constexpr uint32_t EXT4_FEATURE_INCOMPAT_EXTENTS = 0x0040;
constexpr uint32_t EXT4_FEATURE_RO_COMPAT_HUGE_FILE = 0x0008;
constexpr uint32_t EXT4_FEATURE_RO_COMPAT_DIR_NLINK = 0x0020;

constexpr uint16_t S_IFMT_ = 0xF000;
constexpr uint16_t S_IFSOCK_ = 0xC000;
constexpr uint16_t S_IFLNK_ = 0xA000;
constexpr uint16_t S_IFREG_ = 0x8000;
constexpr uint16_t S_IFBLK_ = 0x6000;
constexpr uint16_t S_IFDIR_ = 0x4000;
constexpr uint16_t S_IFCHR_ = 0x2000;
constexpr uint16_t S_IFIFO_ = 0x1000;

struct ext2_super_block {
  uint32_t s_inodes_count;
  uint32_t s_blocks_count;
  uint32_t s_r_blocks_count;
  uint32_t s_free_blocks_count;
  uint32_t s_free_inodes_count;
  uint32_t s_first_data_block;
  uint32_t s_log_block_size;
  int32_t s_log_frag_size;
  uint32_t s_blocks_per_group;
  uint32_t s_frags_per_group;
  uint32_t s_inodes_per_group;
  uint32_t s_mtime;
  uint32_t s_wtime;
  uint16_t s_mnt_count;
  int16_t s_max_mnt_count;
  uint16_t s_magic;
  uint16_t s_state;
  uint16_t s_errors;
  uint16_t s_minor_rev_level;
  uint32_t s_lastcheck;
  uint32_t s_checkinterval;
  uint32_t s_creator_os;
  uint32_t s_rev_level;
  uint16_t s_def_resuid;
  uint16_t s_def_resgid;
  uint32_t s_first_ino;
  uint16_t s_inode_size;
  uint16_t s_block_group_nr;
  uint32_t s_feature_compat;
  uint32_t s_feature_incompat;
  uint32_t s_feature_ro_compat;
  uint16_t s_min_extra_isize;   // offset 348: every inode's i_extra_isize is at least this
  uint16_t s_want_extra_isize;  // offset 350: what new inodes should get
  uint16_t s_reserved_gdt_blocks;  // after the descriptor table, for growing it
  uint16_t s_desc_size;            // with 64bit: bytes per group descriptor
  uint32_t s_first_meta_bg;        // with meta_bg: the first group of descriptors kept per meta group
  uint32_t s_blocks_count_hi;      // with 64bit: the high halves of the three block counts
  uint32_t s_r_blocks_count_hi;
  uint32_t s_free_blocks_hi;
  uint8_t s_log_groups_per_flex;   // with flex_bg: groups whose bitmaps and tables lie together
  uint8_t s_checksum_type;         // with metadata_csum: 1, CRC32C
  uint32_t s_backup_bgs[2];        // with sparse_super2: the groups holding backups
  uint32_t s_checksum;             // with metadata_csum: CRC32C of the bytes before it
  uint8_t raw[1024];  // the record as read; the fields above are merged into it on encoding
};
void decode_super(const uint8_t* bytes, ext2_super_block& s);
void encode_super(const ext2_super_block& s, uint8_t* bytes);

// The first 32 bytes are the classic descriptor; a file system with the
// 64bit feature has descriptors of s_desc_size bytes whose bytes 32 to 63
// hold the high halves. Bytes beyond those are not interpreted: encoding
// leaves them as they are in the buffer.
constexpr uint16_t EXT2_MIN_DESC_SIZE = 32;
constexpr uint16_t EXT4_MIN_DESC_SIZE_64BIT = 64;
constexpr uint16_t EXT4_MAX_DESC_SIZE = 1024;
constexpr uint16_t EXT4_BG_INODE_UNINIT = 0x0001;  // the inode bitmap was never written: all free
constexpr uint16_t EXT4_BG_BLOCK_UNINIT = 0x0002;  // the block bitmap was never written
constexpr uint16_t EXT4_BG_INODE_ZEROED = 0x0004;  // the inode table is known to be zeros
struct ext2_group_desc {
  uint32_t bg_block_bitmap;
  uint32_t bg_inode_bitmap;
  uint32_t bg_inode_table;
  uint16_t bg_free_blocks_count;
  uint16_t bg_free_inodes_count;
  uint16_t bg_used_dirs_count;
  uint16_t bg_flags;
  uint32_t bg_exclude_bitmap_lo;
  uint16_t bg_block_bitmap_csum_lo;
  uint16_t bg_inode_bitmap_csum_lo;
  uint16_t bg_itable_unused;
  uint16_t bg_checksum;
  uint32_t bg_block_bitmap_hi;
  uint32_t bg_inode_bitmap_hi;
  uint32_t bg_inode_table_hi;
  uint16_t bg_free_blocks_count_hi;
  uint16_t bg_free_inodes_count_hi;
  uint16_t bg_used_dirs_count_hi;
  uint16_t bg_itable_unused_hi;
  uint32_t bg_exclude_bitmap_hi;
  uint16_t bg_block_bitmap_csum_hi;
  uint16_t bg_inode_bitmap_csum_hi;
};
// size is the descriptor size: 32, or with 64bit s_desc_size; the high
// halves are read and written only when it is 64 or more.
void decode_group(const uint8_t* bytes, ext2_group_desc& g, uint16_t size);
void encode_group(const ext2_group_desc& g, uint8_t* bytes, uint16_t size);

struct ext2_inode {
  uint16_t i_mode;
  uint16_t i_uid;
  uint32_t i_size;
  uint32_t i_atime;
  uint32_t i_ctime;
  uint32_t i_mtime;
  uint32_t i_dtime;
  uint16_t i_gid;
  uint16_t i_links_count;
  uint32_t i_blocks;
  uint32_t i_flags;
  uint8_t osd1[4];
  uint32_t i_block[15];
  uint32_t i_generation;
  uint32_t i_file_acl;
  uint32_t i_dir_acl;
  uint32_t i_faddr;
  uint8_t l_i_frag;
  uint8_t l_i_fsize;
  uint8_t pad1[2];
  uint16_t l_i_uid_high;
  uint16_t l_i_gid_high;
  uint8_t reserved2[4];
  // Beyond the first 128 bytes, on file systems with larger inodes. The
  // fields are those of the area i_extra_isize says is in use (0 where it
  // ends before them); the bytes after it hold extended attributes.
  uint16_t i_extra_isize;
  uint16_t i_checksum_hi;
  uint32_t i_ctime_extra;  // (nanoseconds << 2) | bits 32 and 33 of the seconds
  uint32_t i_mtime_extra;
  uint32_t i_atime_extra;
  uint32_t i_crtime;
  uint32_t i_crtime_extra;
  // Bytes 128 up to the inode size as read, written back as they are
  // wherever the fields above do not lie. What lies beyond the inode size
  // is never read nor written (a load leaves it as it was).
  uint8_t tail[EXT2_MAX_INODE_SIZE - EXT2_INODE_SIZE];
  // Not on disk: the number the record was loaded as or will be stored
  // as; the checksums of its extent blocks start from it.
  uint32_t i_ino;
};
// size: the inode size of the file system, EXT2_INODE_SIZE up to
// EXT2_MAX_INODE_SIZE; bytes holds that many.
void decode_inode(const uint8_t* bytes, ext2_inode& i, uint16_t size);
void encode_inode(const ext2_inode& i, uint8_t* bytes, uint16_t size);
// The 60 bytes of i_block as they lie on disk (a fast symbolic link's target).
void inode_block_bytes(const ext2_inode& i, uint8_t out[60]);

constexpr size_t EXT2_NAME_LEN = 255;
// The caller-side form of a directory entry.
struct entry_record {
  uint32_t inode;
  uint16_t rec_len;
  uint8_t name_len;
  uint8_t file_type;
  char name[EXT2_NAME_LEN + 1];
};

// An extent tree node: a 12-byte header, then eh_entries 12-byte entries,
// index entries above the leaves (eh_depth > 0), extents in them. The root
// lies in i_block; a node in a block of its own ends in a checksum tail.
constexpr uint16_t EXT4_EXT_MAGIC = 0xF30A;
constexpr uint32_t EXT4_EXT_NODE_HEADER = 12;
constexpr uint32_t EXT4_EXT_ENTRY_SIZE = 12;

struct ext4_extent_header {
  uint16_t eh_magic;
  uint16_t eh_entries;
  uint16_t eh_max;
  uint16_t eh_depth;
  uint32_t eh_generation;
};
void decode_extent_header(const uint8_t* bytes, ext4_extent_header& h);
void encode_extent_header(const ext4_extent_header& h, uint8_t* bytes);

struct ext4_extent_idx {
  uint32_t ei_block;    // first file block the subtree maps
  uint32_t ei_leaf_lo;  // the node below
  uint16_t ei_leaf_hi;
  uint16_t ei_unused;
};
void decode_extent_idx(const uint8_t* bytes, ext4_extent_idx& e);
void encode_extent_idx(const ext4_extent_idx& e, uint8_t* bytes);

struct ext4_extent {
  uint32_t ee_block;  // first file block
  uint16_t ee_len;    // blocks; above 32768 an uninitialized extent of ee_len - 32768
  uint16_t ee_start_hi;
  uint32_t ee_start_lo;
};
void decode_extent(const uint8_t* bytes, ext4_extent& e);
void encode_extent(const ext4_extent& e, uint8_t* bytes);
