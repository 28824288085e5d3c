// The ext2 core: superblock, block-group descriptors, inode table, bitmaps,
// block lists and file data. It speaks file-system blocks; only the sector
// access below it knows where the partition starts.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "qls.h"

// ---------------------------------------------------------------- superblock
extern ext2_super_block super_block;
constexpr uint32_t TRANSFER_SIZE = 32768;

// A file-system block number. A 64bit file system counts its blocks in 64
// bits and extents name 48-bit blocks; the block map of a file without
// extents names only 32-bit ones (map_new_block, BlockAllocator).
using block_nr = uint64_t;

// The mounted file system as its superblock describes it: the facts that
// stay fixed for the whole run, worked out once. load_super fills it when
// every check of the superblock has passed (the block size as soon as it
// is known good), load_groups adds the group count, reset_ext2_state
// clears it. The free counts change during a run: they stay in
// super_block, which is written back.
struct MountedFs {
  uint16_t block_size = 0;
  uint16_t blocks_per_transfer = 0;  // whole blocks in one TRANSFER_SIZE buffer
  block_nr blocks = 0;               // with 64bit, the high half counts too
  uint32_t first_data_block = 0;
  uint32_t blocks_per_group = 0;
  uint32_t inodes_per_group = 0;
  uint32_t group_count = 0;
  uint16_t descriptor_size = 0;
  uint32_t descriptors_per_block = 0;
  uint16_t inode_size = 0;
  uint32_t inode_table_blocks = 0;  // per group
  uint32_t checksum_seed = 0;       // from the superblock, or its UUID
  // Revision 1 and later: inode size, feature words, and the high half of
  // a regular file's size in i_dir_acl. Every feature below needs it, but
  // large_dir, which is read from its bit alone.
  bool revision_1 = false;
  bool filetype = false;
  bool extents = false;
  bool feature_64bit = false;
  bool flex_bg = false;
  bool meta_bg = false;
  bool large_dir = false;
  bool sparse_super = false;
  bool sparse_super2 = false;
  bool dir_index = false;
  bool huge_file = false;
  bool dir_nlink = false;
  bool metadata_csum = false;
  bool group_checksums = false;  // gdt_csum or metadata_csum

  bool operator==(const MountedFs&) const = default;
};
extern MountedFs mounted;
// What superblock s says, except the group count, which load_groups works
// out once it has checked the layout. Sizes that a check of load_super
// would refuse may come out 0.
MountedFs describe_file_system(const ext2_super_block& s);

// The long-standing names of two of the record's fields.
extern uint16_t& BUF_SIZE;  // block size in bytes: 1024, 2048 or 4096
extern uint16_t& NBLOCK;    // whole blocks in one 32768-byte transfer buffer

// Beyond this, a block number times the block size in sectors no longer
// fits the sector numbers of the disk access, and no extent can name it.
constexpr block_nr EXT4_MAX_BLOCKS = block_nr(1) << 48;
// The first block that the block map of a file cannot name.
constexpr block_nr EXT2_MAP_BLOCK_LIMIT = block_nr(1) << 32;

int16_t load_super();
int16_t write_super();
void print_super();
// The first write of a run that can leave the file system inconsistent when
// it ends halfway: s_state 0 ("not clean", so that Linux checks it at its
// next start) goes to the disk and is flushed before anything else is
// written. Nothing is written when the disk holds 0 already. 1, or -1
// after a message.
int16_t mark_not_clean();
// Puts back the s_state the run found, once everything the run wrote is on
// the disk, and flushes: the end of the operations that leave the state as
// it was. 1, or -1 after a message.
int16_t restore_state();
// The superblock as the disk holds it, with the needs-recovery flag added,
// straight to its place: Linux and e2fsck replay a journal only when the
// flag says so. 1, or -1 after a message.
int16_t flag_recovery_on_disk();

// On a file system with a journal, the writes of an operation go through
// it: from begin_operation on, they wait in memory (and every read sees
// them); commit_operation puts them in the journal as one transaction,
// then in their places, then empties the journal, each step flushed, so
// that a stop anywhere leaves the state before the operation or after it.
// abandon_operation drops them: the disk keeps the state before. Without a
// journal, writes go to their places at once and these do nothing.
// begin_operation: 1, or -1 after a message when the journal cannot be
// written exactly. commit_operation: 1, or -1 after a message; now is the
// commit's time.
int16_t begin_operation();
int16_t commit_operation(int64_t now);
void abandon_operation();
bool operation_journaled();
// Whether the operation's writes so far come within margin blocks of what
// one transaction may hold; false without a journal.
bool transaction_nearly_full(uint64_t margin);
// How many writes the operation has held so far: unchanged across a step
// that wrote nothing. 0 without a journal.
uint64_t operation_writes();
// Commits what the operation has written so far as a transaction of its
// own and goes on holding what follows for the next: the writes so far
// must leave a state that Linux's recovery may find. 1, or -1 after a
// message.
int16_t commit_part_of_operation(int64_t now);

// The first inode of the orphan list (linked on through i_dtime), which
// Linux's mount and e2fsck release, or cut to their size, before anything
// else: 0 for none. Changed in the record, written with the superblock.
uint32_t orphan_list_head();
void set_orphan_list_head(uint32_t n);

// A file system whose journal needs recovery (it was not unmounted
// cleanly) is read as Linux will see it after its replay: the journal is
// scanned, its committed blocks laid over every read in memory, and the
// file system mounted again through them, with one warning. Nothing is
// written. A journal that cannot be read exactly (damaged, on another
// device, of unknown features) leaves the disk as it is, with a warning.
// Call after load_groups; 1, or -1 when the second mount fails.
int16_t recover_journal_in_memory();
bool journal_replayed_in_memory();

// Sector of file-system block b, relative to the partition start.
inline uint64_t block_sector(block_nr b) { return b * BUF_SIZE / 512; }

// The superblock's block counts: with 64bit their high halves count too.
inline block_nr blocks_count() { return mounted.blocks; }
block_nr free_blocks_count();
block_nr reserved_blocks_count();
void set_free_blocks_count(block_nr count);

// Whether directory entries carry the file type (a revision-1 feature).
inline bool has_filetype() { return mounted.filetype; }
// Whether the file system's metadata carries CRC32C checksums, and the
// seed each of them starts from (from the superblock, or its UUID).
inline bool has_metadata_csum() { return mounted.metadata_csum; }
inline uint32_t checksum_seed() { return mounted.checksum_seed; }
// Whether the group descriptors carry checksums (CRC32C with metadata
// checksums, CRC16 with gdt_csum); only then do their flags for lazily
// initialised groups and their unused-inode counts mean anything.
inline bool has_group_checksums() { return mounted.group_checksums; }
inline bool has_feature_64bit() { return mounted.feature_64bit; }
inline bool has_flex_bg() { return mounted.flex_bg; }
inline bool has_meta_bg() { return mounted.meta_bg; }
inline bool has_sparse_super2() { return mounted.sparse_super2; }
// The CRC32C a superblock of these bytes carries at its end.
uint32_t superblock_checksum(const uint8_t* bytes);

// ---------------------------------------------------------------- group descriptors
// The descriptor table, read one descriptor block at a time when one of
// its groups is first needed (a write run reads it all when it mounts).
class GroupTable {
 public:
  GroupTable();
  ~GroupTable();
  // The descriptor of group g; a block that cannot be read, or a group
  // beyond the table, ends the run.
  ext2_group_desc& operator[](uint32_t g);
  uint32_t size() const { return count_; }
  // Whether group g's descriptor checksum matched when it was read.
  bool checksum_matches(uint32_t g);

  void reset(uint32_t count);
  void clear();
  void load_all();
  bool all_counts_sane();
  // Writes the primary copy of every descriptor block in which a
  // descriptor changed, with the checksums of the changed ones; false when
  // a write fails.
  bool store_changed();

 private:
  struct Block;
  bool read_blocks(uint32_t first, uint32_t n, uint8_t* into);
  void take_block(uint32_t k, const uint8_t* bytes);
  void load_block(uint32_t k);
  Block& block_of(uint32_t g);
  uint32_t count_ = 0;
  std::vector<std::unique_ptr<Block>> blocks_;
};

extern uint32_t& group_count;  // the record's group count
extern GroupTable group_table;

int16_t load_groups();
void store_groups();
void print_groups();
uint32_t block_group(block_nr b);
uint32_t inode_group(uint32_t n);

// The layout of the groups.
inline uint16_t descriptor_size() { return mounted.descriptor_size; }
inline uint32_t descriptors_per_block() { return mounted.descriptors_per_block; }
block_nr group_first_block(uint32_t g);
uint32_t blocks_in_group(uint32_t g);  // the last group may be shorter
inline uint32_t inode_table_blocks() { return mounted.inode_table_blocks; }  // per group
// Whether group g holds a copy of the superblock.
bool group_has_super(uint32_t g);
// The blocks at the start of group g taken by the superblock copy, the
// descriptor blocks and the blocks reserved for the table's growth.
uint32_t group_base_metadata_blocks(uint32_t g);

// The checksum a descriptor of group g with these bytes carries.
uint16_t group_descriptor_checksum(uint32_t g, const uint8_t* bytes);
// Whether the file system has descriptor checksums and group g's matched:
// only then are its flags and unused-inode count believed.
bool group_checksum_trusted(uint32_t g);
// Whether group g's descriptor carries flag (EXT4_BG_...) and is believed.
bool group_flag(uint32_t g, uint16_t flag);
uint32_t itable_unused(const ext2_group_desc& d);
// A group's free counts, with their high halves.
uint32_t group_free_blocks(const ext2_group_desc& d);
uint32_t group_free_inodes(const ext2_group_desc& d);
// Where a group's bitmaps and inode table lie: with descriptors of 64
// bytes or more, their high halves count too.
block_nr block_bitmap_of(const ext2_group_desc& d);
block_nr inode_bitmap_of(const ext2_group_desc& d);
block_nr inode_table_of(const ext2_group_desc& d);
// Whether inode n lies in the part of its group's inode table that Linux
// has never used (and may have left unwritten): it is free.
bool inode_never_used(uint32_t n);

// Back to the state at program start.
void reset_ext2_state();

// ---------------------------------------------------------------- inodes
// The one shared inode record: every successful load_inode overwrites it.
extern ext2_inode inode_buffer;

// Inode times are shown six hours later than they are stored.
constexpr int64_t INODE_TIME_SHIFT = 21600;
// A symbolic link whose target is shorter than this keeps it in i_block.
constexpr uint32_t EXT2_FAST_LINK_LIMIT = 60;

// Bytes of one inode on this file system: 128 on revision 0, else the
// superblock's size, which load_super has checked.
inline uint16_t inode_size() { return mounted.inode_size; }

// A new inode's times, all the given clock value: access, change and
// modification time and, where the inode is large enough, the creation
// time and the extra time fields (epoch bits of the seconds, nanoseconds 0),
// after the extra size Linux gives a new inode on this file system.
// The record must be zeroed before: bytes after the extra fields stay 0.
void stamp_new_inode(ext2_inode& record, int64_t seconds);

// With metadata checksums every inode carries a CRC32C: from the file
// system's seed over the inode number and i_generation (the seed the
// inode's own extent blocks start from too), then over the whole inode
// with the checksum fields taken as zeros. 128-byte inodes, and larger
// ones whose i_extra_isize ends before i_checksum_hi, keep its low half.
uint32_t inode_checksum_seed(uint32_t n, uint32_t generation);
uint32_t inode_checksum(uint32_t n, const uint8_t* bytes, uint16_t size);
// True without metadata checksums, and for a slot of zeros, which never
// held an inode.
bool inode_checksum_matches(uint32_t n, const uint8_t* bytes, uint16_t size);
// Puts the checksum into the encoded inode n.
void seal_inode(uint32_t n, uint8_t* bytes, uint16_t size);

void inode_location(block_nr table_block, uint32_t index, uint64_t& sector, uint16_t& offset);
// Loading checks the checksum: a wrong one is reported once per inode on a
// run that only reads, and ends a write run before it writes (anything more).
ext2_inode* load_inode(uint32_t n);
// Reads inode n into a record of the caller's, leaving inode_buffer as it
// is. 0, or -1 when n is out of range or cannot be read (no message).
int16_t fetch_inode(uint32_t n, ext2_inode& out);
// Whether inode n's slot holds no file, whatever the bitmap says: never
// used, zeros (as mke2fs and qls leave it), or deleted by Linux (no links,
// its deletion time set), with a checksum that matches. A slot that cannot
// be read, or whose checksum fails, is not believed to be free.
bool inode_slot_unused(uint32_t n);
// Writes the inode with its checksum.
int16_t store_inode(uint32_t n, const ext2_inode* record);
void print_inode(const ext2_inode* record, uint32_t n);

// The size of a file in bytes: on a revision-1 file system a regular
// file's high 32 bits lie in i_dir_acl.
uint64_t file_size(const ext2_inode& inode);
inline uint16_t file_type(const ext2_inode& inode) { return inode.i_mode & S_IFMT_; }

// The blocks an inode occupies, tree and pointer blocks included, in
// 512-byte units: i_blocks, with its high 16 bits on a huge-file file
// system, where the huge-file flag counts it in file-system blocks.
uint64_t inode_sectors(const ext2_inode& inode);
// Sets that count; false when it cannot be stored on this file system.
bool set_inode_sectors(ext2_inode& inode, uint64_t sectors);
// The count grows by that many file-system blocks.
bool add_inode_blocks(ext2_inode& inode, uint32_t blocks);

// A directory's link count, raised for a new subdirectory: on a file
// system with the dir_nlink feature a count past EXT4_LINK_MAX becomes 1,
// "more than can be counted", and stays there. False when the count would
// pass what the file system can hold.
constexpr uint32_t EXT4_LINK_MAX = 65000;
bool raise_directory_links(ext2_inode& directory);
// Lowered for a removed subdirectory: a count of 1 stays.
void lower_directory_links(ext2_inode& directory);

// ---------------------------------------------------------------- extended-attribute blocks
// A block of extended attributes starts with a 32-byte header: the magic,
// the number of inodes that share it, and (with metadata checksums) a
// CRC32C from the file system's seed over its 64-bit block number and the
// whole block with the checksum taken as zero.
constexpr uint32_t EXT2_XATTR_MAGIC = 0xEA020000;
// The block an inode's extended attributes lie in, 0 for none: i_file_acl,
// with its high 16 bits on a 64bit file system.
uint64_t attribute_block_of(const ext2_inode& inode);
uint32_t attribute_block_checksum(uint64_t b, const uint8_t* block);
bool is_attribute_block(const uint8_t* block);
// True without metadata checksums.
bool attribute_block_checksum_matches(uint64_t b, const uint8_t* block);
uint32_t attribute_block_users(const uint8_t* block);
// Sets the count of inodes sharing block b, and its checksum to match.
void set_attribute_block_users(uint64_t b, uint8_t* block, uint32_t users);

// ---------------------------------------------------------------- bitmaps
enum BitmapMode : int16_t { BITMAP_CLEAR = 0, BITMAP_SET = 1, BITMAP_TEST = 2, BITMAP_FLUSH = 4 };
int16_t modifyBlockBitmap(block_nr block, int16_t mode);
int16_t modifyInodeBitmap(uint32_t inode, int16_t mode);
// Whether a group's bitmap may be changed: judged when first read in the
// run, it has a matching checksum (where the file system keeps one), marks
// the group's own metadata in use (block bitmaps), and has as many free
// bits as the group's descriptor counts; in a group Linux has not
// initialised, the bitmap its layout gives agrees with that count. Loads
// the bitmap into the cache; warns once per group about one that may not.
bool block_bitmap_usable(uint32_t group);
bool inode_bitmap_usable(uint32_t group);
// The inode bitmap of group says free an inode that is in use (in_use):
// the group is left alone for the rest of the run, with a warning.
void distrust_inode_bitmap(uint32_t group, uint32_t in_use);
// The block bitmap that group's layout gives while its flag says Linux
// has not initialised it: BUF_SIZE bytes.
void uninitialised_block_bitmap(uint32_t group, uint8_t* bitmap);

// ---------------------------------------------------------------- the block map
// 12 direct entries in i_block, then one single, one double and one triple
// indirection block; a pointer block holds BUF_SIZE / 4 block numbers.
constexpr uint32_t EXT2_NDIR_BLOCKS = 12;
constexpr uint32_t EXT2_MAP_DEPTHS = 3;

// Where the map names file-relative block `logical`: in i_block[slot]
// itself (depth 0) or through depth pointer blocks, the top one named by
// i_block[slot], index[k] being the entry used in the k-th of them.
struct MapPath {
  uint32_t depth = 0;
  uint32_t slot = 0;
  uint32_t index[EXT2_MAP_DEPTHS] = {};
  // Whether the pointer block at step k (and so every one below it) is
  // first used by this block: the creating code starts new ones there.
  bool starts_pointer_block(uint32_t k) const;
  // Data blocks one entry of i_block[slot] (k = 0) or of the k-th pointer
  // block's parent covers, and how many of them lie before this one.
  uint64_t span(uint32_t k, uint32_t per_block) const;
  uint64_t offset_in_span(uint32_t k, uint32_t per_block) const;
};
// False when the map cannot name that block.
bool map_path(uint64_t logical, uint32_t per_block, MapPath& out);

// Names block b at file-relative index logical in the map of record,
// taking the pointer blocks it needs from allocator (record's i_blocks
// counts them) and rewriting the pointer block that gets the entry. A block
// map cannot name a block from 2^32 on: such a block is refused. False
// after a message.
class BlockAllocator;
bool map_new_block(ext2_inode& record, uint32_t logical, block_nr b, BlockAllocator& allocator);
// The data block at file-relative index logical of record, 0 for a hole
// (or beyond the map). Pointer blocks of the last lookup are kept, so a
// walk in order reads each only once. A block number outside the file
// system ends the run with a message.
block_nr bmap(const ext2_inode& record, uint32_t logical);

// Pointer blocks that naming block `logical` first needs.
uint32_t new_pointer_blocks(uint32_t logical);
// The same for record, whose tree may be an extent tree (whose blocks a
// write then relies on: a wrong checksum there ends the run).
uint32_t new_pointer_blocks(const ext2_inode& record, uint32_t logical);

// ---------------------------------------------------------------- extent trees
// An inode with the extents flag maps its blocks through an extent tree
// rooted in i_block instead of the block map; both kinds live side by side
// on one file system.
constexpr uint32_t EXT4_EXTENTS_FL = 0x80000;
constexpr uint32_t EXT4_HUGE_FILE_FL = 0x40000;
// An extent maps at most this many blocks; a length above it marks an
// uninitialized extent of (length - 32768) blocks.
constexpr uint32_t EXT4_INIT_MAX_LEN = 32768;
constexpr uint32_t EXT4_MAX_EXTENT_DEPTH = 5;
// The root in i_block holds at most four entries.
constexpr uint32_t EXT4_ROOT_ENTRIES = 4;

inline bool uses_extents(const ext2_inode& inode) { return (inode.i_flags & EXT4_EXTENTS_FL) != 0; }

// ---------------------------------------------------------------- inline data
constexpr uint32_t EXT4_INLINE_DATA_FL = 0x10000000;
// The bytes of i_block, where inline data begins.
constexpr uint32_t EXT2_INLINE_BLOCK_BYTES = 60;
inline bool has_inline_data(const ext2_inode& inode) { return (inode.i_flags & EXT4_INLINE_DATA_FL) != 0; }
// Copies up to size bytes of the inode's inline data to out: how many, or
// -1 after a message when the inode's attribute area or size is damaged.
int32_t read_inline_data(const ext2_inode& record, uint8_t* out, uint32_t size);
// An inline directory as one directory block of BUF_SIZE bytes: "." and
// "..", then its live entries. False after a message when damaged.
bool inline_directory_block(const ext2_inode& record, uint8_t* block);
// Whether new files get extent trees: the file system has the feature.
inline bool has_extents_feature() { return mounted.extents; }
// Entries an extent tree block holds; its checksum tail follows them.
inline uint32_t extent_entries_per_block() { return (BUF_SIZE - EXT4_EXT_NODE_HEADER) / EXT4_EXT_ENTRY_SIZE; }
// The checksum of an extent tree block of inode (ino, generation): over
// the header and eh_max entries, from the inode's own seed.
uint32_t extent_block_checksum(uint32_t ino, uint32_t generation, const uint8_t* block, uint16_t eh_max);

// The extents of a new file, collected as its blocks are taken in file
// order, then written out as its tree: in i_block while four extents do,
// else in leaf blocks under as many index levels as needed.
class ExtentBuilder {
 public:
  void add(uint32_t logical, block_nr b);
  // Tree blocks a file of that many extents takes.
  static uint64_t tree_blocks_for(uint64_t extents);
  // Writes the tree blocks (taken from allocator) and sets the root and
  // the extents flag in record, whose i_ino and i_generation are final.
  // tree_blocks receives the blocks taken. False after a message.
  bool finish(ext2_inode& record, BlockAllocator& allocator, uint32_t& tree_blocks);

 private:
  std::vector<ext4_extent> extents_;
};

// ---------------------------------------------------------------- block lists and file data
enum ReadControl : uint8_t { READ_KEEP = 1, READ_LAST = 2, READ_RELEASE = 3 };

// A record starts a new iteration over that inode's data blocks and
// returns the first; null returns the next. 0 when the list is exhausted.
// A 0 in the map is a hole: it is never returned. When logical is given,
// it receives the file-relative index of the block returned.
// unwritten, when given, tells whether the block lies in an uninitialized
// extent: allocated, but its bytes read as zeros.
block_nr block_list(const ext2_inode* record, uint32_t* logical = nullptr, bool* unwritten = nullptr);

// Walks the whole map of record before a write relies on it: damage, or a
// tree block with a wrong checksum, ends the run before anything changes.
void check_block_map(const ext2_inode& record);

// Release mode of block_list: while on, each pointer block is given back
// (bit and free counts) as soon as it has been read, so that the delete
// operation only releases the data blocks it is handed.
void set_block_release(bool on);

// The largest size a file of that mapping can have with this block size,
// as e2fsck has it: 2^32 blocks for an extent tree, what the block map
// names for the others. A size beyond it is damage; file_size_possible
// says so in a message.
uint64_t largest_file_size(const ext2_inode& record);
bool file_size_possible(const ext2_inode& record);

// Copies up to size bytes of the file into destination: a record starts at
// the file's first byte, null continues. A size beyond largest_file_size
// is refused at the start (-1). Bytes copied, 0 at the end, -1 on
// error. Holes read as zeros.
int64_t read_inode(const ext2_inode* record, void* destination, uint32_t size, uint8_t control);

// Past a hole (or an uninitialized extent) at the position read_inode has
// reached: the next read starts at the next byte that holds data, or at the
// end. The new position (a byte offset in the file).
uint64_t read_inode_skip_hole();

// The stretches of a file that hold data, in order, neighbours joined; the
// rest of its size reads as zeros. Walks the map, so call it before a
// read_inode of the file starts. False after a message when the size is
// damaged.
struct DataRun {
  uint64_t offset;
  uint64_t length;
};
bool file_data_runs(const ext2_inode& record, std::vector<DataRun>& runs);

// Overwrites the file's existing blocks, in order, with whole blocks of
// data. Bytes consumed, or -1.
int64_t write_inode(const ext2_inode* record, const void* data, uint32_t size);

// Whether block b can belong to a file: inside the file system, not 0.
bool block_in_range(block_nr b);

// ---------------------------------------------------------------- allocation
// The first inode whose bit is clear, searched from 1; 0 when none is.
// Groups whose descriptors count no free inode, and groups whose bitmaps
// cannot be trusted, are passed over without reading their bitmaps. An
// inode whose bit is clear but that is in use on the disk (it has links,
// or was never deleted) shows the bitmap lies: its group is distrusted and
// the search goes on in the next one.
uint32_t find_free_inode();
// The free counts (and, with lazily initialised groups, the used part of
// the inode table) follow an inode taken or given back; the caller sets or
// clears its bit. A taken inode beyond the used part of its table is
// zeroed on disk here, since Linux may have left that part unwritten: call
// it before the new inode is stored.
void count_inode_taken(uint32_t n, bool directory);
void count_inode_released(uint32_t n, bool directory);
// A block taken or given back: its bit and the free counts of the
// superblock and of its group move together. A block whose bit is
// already clear is not counted again.
void take_block(block_nr b);
void release_block(block_nr b);

// A check of a release before anything is changed: between the two calls
// release_block only notes each block's group. The end tells whether the
// block bitmaps of those groups and the inode bitmap of inode n (0: none)
// may be changed; false after a message.
void begin_release_check();
bool end_release_check(uint32_t n);

// The forward-moving first-fit block search of one operation: every block
// it hands out lies after the ones before, starting at block 1.
class BlockAllocator {
 public:
  // The first free block at or after the cursor, taken; 0 when the file
  // system has none left. Groups whose descriptors count no free block,
  // and groups whose bitmaps cannot be trusted, are passed over whole.
  block_nr take();
  // Gives back every block this allocator took from the first-th on (the
  // undo of a failed create).
  void give_back_from(size_t first);
  const std::vector<block_nr>& taken() const { return taken_; }
  // From now on only blocks that record's map can name: below 2^32 when
  // it is a block map (no extents flag). The search ends there as if the
  // file system did.
  void serve_map_of(const ext2_inode& record);

 private:
  block_nr cursor_ = 1;
  block_nr end_ = EXT4_MAX_BLOCKS;
  uint32_t checked_group_ = UINT32_MAX;  // the group found able to give blocks
  std::vector<block_nr> taken_;
};

// The runs of consecutive blocks (each at most longest) that a fresh
// BlockAllocator would hand out as its blocks skip + 1 to skip + count;
// fewer blocks than that may be free.
uint64_t free_runs_ahead(uint64_t skip, uint64_t count, uint32_t longest);

// Indirection blocks a file of data_blocks needs with per_block block
// numbers in one pointer block, and the most data blocks its map can name.
uint64_t indirection_blocks_for(uint64_t data_blocks, uint32_t per_block);
uint64_t max_data_blocks(uint32_t per_block);
