// The create operation of the write family: a host file copied in as a new
// regular file, a new directory (through the template file) or a new
// symbolic link; and the destination checks that find the parent.
#include <algorithm>
#include <cstring>
#include <vector>

#include "dir/dir.h"
#include "dir/dirblock.h"
#include "dir/entries.h"
#include "dir/insert.h"
#include "disk/disk.h"
#include "ext2/ext2.h"
#include "ext2/xattr.h"
#include "front/front.h"
#include "platform/pc.h"

namespace {

constexpr uint8_t kTypeRegular = 1, kTypeCharacter = 3, kTypeBlock = 4, kTypeFifo = 5, kTypeDirectory = 2,
                  kTypeSymlink = 7;

[[noreturn]] void fail() { end_program(-1); }

// i_extra_isize that covers i_ctime_extra, i_mtime_extra and i_atime_extra.
constexpr uint16_t kExtraThroughAtime = 16;

// An extra time field as Linux fills it: the nanoseconds above bits 32 and
// 33 of the seconds.
uint32_t extra_time(int64_t seconds, uint32_t nanoseconds) {
  uint32_t epoch = uint32_t((seconds - int64_t(int32_t(uint32_t(seconds)))) >> 32) & 3;
  return nanoseconds << 2 | epoch;
}

// A device's numbers as Linux keeps them in i_block: the old 16-bit form in
// the first word when both fit in 8 bits, else 0 there and the 32-bit form
// (12-bit major, 20-bit minor split around it) in the second.
void encode_device(ext2_inode& record, uint32_t major, uint32_t minor) {
  if (major < 256 && minor < 256) {
    record.i_block[0] = major << 8 | minor;
    return;
  }
  record.i_block[1] = (minor & 0xFF) | (major & 0xFFF) << 8 | (minor & ~0xFFu) << 12;
}

// ---------------------------------------------------------------- destination checks

// A name that would break the directory tree or cannot be stored.
bool valid_new_name(const char* name) {
  size_t n = std::strlen(name);
  if (n > 0 && n <= EXT2_NAME_LEN && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0 &&
      std::strchr(name, '/') == nullptr)
    return true;
  fprintf(opt.message_stream, "'%s' cannot be the name of a new Linux entry\n",
          ShownText(opt.message_stream, name).c_str());
  return false;
}

// The parent path: up to and including the last '/' after the first
// character, or "/".
void cut_to_parent(char* path) {
  for (size_t i = std::strlen(path); i-- > 1;) {
    if (path[i] == '/') {
      path[i + 1] = '\0';
      return;
    }
  }
  copy_text(path, PATH_SIZE, "/");
}

[[noreturn]] void invalid_parent() {
  fprintf(opt.message_stream, "Invalid Linux path! QPUT can only copy files to existing directories\n");
  fail();
}

void refuse_existing() {
  fprintf(opt.message_stream, "Linux-file '%s' exists - can't overwrite - please delete first\n",
          ShownText(opt.message_stream, opt.work_path).c_str());
  fail();
}

}  // namespace

void resolve_destination() {
  copy_text(opt.work_path, PATH_SIZE, opt.destination_path);
  if (eatpath(opt.destination_path, opt.entry_name, SEARCH_NEW) != 0) refuse_existing();
  copy_text(opt.destination_path, PATH_SIZE, opt.work_path);
  cut_to_parent(opt.destination_path);
  // The parent resolves as a listing of it would: links on the way are
  // followed and a path naming a directory gives that directory.
  opt.operation_mode = MODE_LIST;
  uint32_t parent = eatpath(opt.destination_path, opt.entry_name, SEARCH_NEW);
  opt.operation_mode = MODE_WRITE;
  // With its trailing '/', the parent path names a directory only when the
  // walk ended on one; otherwise the listing rule gave the file's directory.
  if (parent == 0) invalid_parent();
  if (list_filter != 0) invalid_parent();
  opt.inode_number = parent;
  const char* slash = std::strrchr(opt.work_path, '/');
  const char* name = slash != nullptr ? slash + 1 : opt.work_path;
  last_argument_counter = slash != nullptr ? long(slash - opt.work_path) : -1;
  copy_text(opt.destination_path, PATH_SIZE, name);
}

namespace {

// ---------------------------------------------------------------- the copy

struct IndirectionBuffer {
  MemoryBlock bytes;
  block_nr block = 0;
};

class Create {
 public:
  explicit Create(const NewEntry& entry) : entry_(entry) {}
  int run();
  uint32_t new_ino() const { return new_ino_; }

 private:
  bool prepare();
  bool prepare_attributes();
  uint32_t blocks_needed() const;
  uint32_t data_and_map_blocks() const;
  uint32_t attribute_blocks() const { return attributes_.block.empty() ? 0 : 1; }
  bool write_attribute_block();
  bool build_directory_block();
  bool open_source();
  int64_t read_source(uint8_t* into, uint32_t size);
  bool stage_new_entry();
  void store_unlinked_inode();
  void commit_new_entry();
  void link_new_inode();
  bool copy_data();
  bool copy_ranges();
  bool fill_from_ranges(uint64_t window, uint32_t size);
  bool new_pointer_block_at(const MapPath& path, uint32_t k) const;
  bool write_link_block();
  bool fill_chunk(uint32_t& n);
  bool allocate_chunk(uint32_t n);
  bool allocate_for_data_block();
  bool start_level(uint32_t height);
  bool write_chunk(uint32_t n);
  bool write_indirection(IndirectionBuffer& level, const char* trace);
  bool write_pointer_levels();
  bool finish_copy();
  bool commit_copy_so_far();
  void build_inode();
  [[noreturn]] void undo(const char* message);
  bool is_directory() const { return entry_.kind == CREATE_DIRECTORY; }
  bool is_symlink() const { return entry_.kind == CREATE_SYMLINK; }
  bool is_slow_link() const { return is_symlink() && std::strlen(entry_.link_target) >= EXT2_FAST_LINK_LIMIT; }
  bool has_data() const { return entry_.kind == CREATE_FILE || is_directory(); }
  void take_look();
  uint8_t entry_type() const;

  const NewEntry& entry_;
  uint32_t parent_ino_ = 0;
  ext2_inode parent_{};
  uint32_t new_ino_ = 0;
  const char* name_ = nullptr;
  pc::Handle source_ = pc::kNoHandle;
  int64_t source_size_ = -1;
  MemoryBlock copy_buffer_;
  BlockAllocator allocator_;
  ext2_inode image_{};
  uint64_t file_size_ = 0;
  uint32_t data_blocks_ = 0;   // mapped so far
  uint32_t next_logical_ = 0;  // where the next one goes in the file
  // The map's place of the last block mapped, which tells which pointer
  // blocks a block after a hole still shares with it.
  MapPath last_path_{};
  bool mapped_any_ = false;
  // A file with holes: its runs of blocks that hold data, and how far its
  // data ranges have been read.
  std::vector<BlockRun> block_runs_;
  size_t range_ = 0;
  uint64_t range_done_ = 0;
  uint32_t indirection_blocks_ = 0;
  // On a file system with extents the new file's blocks are mapped by an
  // extent tree, written once all its data is.
  bool extents_ = false;
  ExtentBuilder builder_;
  // The pointer block being filled at each height: [0] lists data blocks,
  // [1] single indirection blocks, [2] double ones.
  IndirectionBuffer levels_[EXT2_MAP_DEPTHS];
  std::vector<block_nr> chunk_blocks_;
  // A new directory's first block, built in memory; read as its source.
  MemoryBlock directory_block_;
  uint32_t directory_block_read_ = 0;
  StagedEntry staged_;
  // The new inode's extended attributes: the part kept in the inode, and
  // the block the rest goes to.
  NewInodeAttributes attributes_;
  block_nr attribute_block_ = 0;
  uint16_t links_ = 0;  // the new inode's links once its entry is on the disk
  bool inode_marked_ = false;
  bool inode_counted_ = false;
  // A copy larger than one transaction of the journal can hold is
  // committed in parts, the file on the orphan list until its entry
  // follows: Linux's recovery releases it if the copy ends before.
  bool orphaned_ = false;
  uint32_t next_orphan_ = 0;
};

// The most blocks a chunk of the copy and the commit of the copy so far
// may add to a transaction: a chunk's bitmaps, descriptors and pointer
// blocks, then the inode, the superblock and the pointer blocks being
// filled; and what the entry needs after the last one.
constexpr uint64_t kBlocksAfterAPart = 64;

uint32_t per_block() { return BUF_SIZE / 4; }

// The blocks that hold data of a file with holes: every block a data range
// touches, runs that touch merged. False when the ranges are out of order,
// overlap or reach past the file's size.
bool block_runs_of(const std::vector<DataRange>& ranges, uint64_t size, std::vector<BlockRun>& runs) {
  uint64_t after_last = 0;
  for (const DataRange& r : ranges) {
    if (r.length == 0) continue;
    if (r.offset < after_last || r.offset > size || r.length > size - r.offset) return false;
    after_last = r.offset + r.length;
    uint64_t first = r.offset / BUF_SIZE, end = (after_last + BUF_SIZE - 1) / BUF_SIZE;
    if (!runs.empty() && runs.back().first + runs.back().count >= first)
      runs.back().count = end - runs.back().first;
    else
      runs.push_back({first, end - first});
  }
  return true;
}

void close_source(pc::Handle& h) {
  if (h != pc::kNoHandle) pc::machine().dos->close(h);
  h = pc::kNoHandle;
}

// Data and indirection blocks of the file, its attribute block, and a
// block (with its pointer block) for the parent when it must grow: all
// must be free before anything on the disk changes.
uint32_t Create::blocks_needed() const {
  return uint32_t(std::min<uint64_t>(uint64_t(data_and_map_blocks()) + attribute_blocks(), UINT32_MAX));
}

uint32_t Create::data_and_map_blocks() const {
  if (is_symlink()) return is_slow_link() ? 1 : 0;
  if (!has_data()) return 0;
  uint64_t size = is_directory() ? BUF_SIZE : uint64_t(source_size_);
  uint64_t data = (size + BUF_SIZE - 1) / BUF_SIZE;
  uint64_t pointer_blocks = indirection_blocks_for(data, per_block());
  if (entry_.holes) {
    // Each run may start pointer blocks of its own at every height.
    uint64_t mapped = 0, run_pointer_blocks = 0;
    for (const BlockRun& run : block_runs_) {
      mapped += run.count;
      run_pointer_blocks += indirection_blocks_for(run.first + run.count, per_block()) -
                            indirection_blocks_for(run.first, per_block()) + EXT2_MAP_DEPTHS;
    }
    data = mapped;
    pointer_blocks = std::min(pointer_blocks, run_pointer_blocks);
  }
  // How many extents the free space will split the data into is only
  // known as it is taken: the count allows one for every block.
  uint64_t tree = extents_ ? ExtentBuilder::tree_blocks_for(data) : pointer_blocks;
  uint64_t total = data + tree;
  return uint32_t(std::min<uint64_t>(total, UINT32_MAX));
}

bool Create::prepare() {
  search_dir(nullptr, nullptr, nullptr, SEARCH_RELEASE);
  name_ = entry_.name;
  if (!valid_new_name(name_)) return false;
  if (!prepare_attributes()) return false;
  if (super_block.s_free_inodes_count == 0 || free_blocks_count() == 0) {
    fprintf(opt.message_stream, "Disk full no free inodes or blocks\n");
    return false;
  }
  copy_buffer_ = take_memory(TRANSFER_SIZE);
  if (!copy_buffer_) {
    fprintf(opt.message_stream, "Memory allocation error in qput\n");
    return false;
  }
  parent_ino_ = entry_.parent_ino;
  print_message(DEBUG_FRONT, "\ninode_num=%ld\n", long(parent_ino_));
  const ext2_inode* parent = load_inode(parent_ino_);
  if (parent == nullptr) {
    fprintf(opt.message_stream, "Could not load directory inode\n");
    return false;
  }
  parent_ = *parent;
  if (file_type(parent_) != S_IFDIR_) invalid_parent();
  if (inline_directory_kept(parent_)) return false;
  // A parent that cannot count another subdirectory is refused before
  // anything is written.
  ext2_inode counted = parent_;
  if (is_directory() && !raise_directory_links(counted)) return false;
  // A name the parent already holds (a link whose target does not resolve
  // passes the first check) must not get a second entry.
  if (modify_dir(&parent_, name_, nullptr, DIR_FIND, nullptr) != 0 &&
      std::strpbrk(name_, "*?") == nullptr)
    refuse_existing();
  if (entry_.kind == CREATE_FILE && !open_source()) return false;
  // A target kept in i_block, or a device's numbers, need no map at all.
  extents_ = has_extents_feature() && (is_slow_link() || has_data());
  // Without extents the new file gets a block map (image_ has no extents
  // flag yet), which names blocks below 2^32 only.
  if (!extents_) allocator_.serve_map_of(image_);
  uint64_t limit = mounted.revision_1 ? UINT64_MAX : UINT32_MAX;
  if (source_size_ > 0 && uint64_t(source_size_) > limit) {
    fprintf(opt.message_stream, "'%s' is 4 GiB or larger: a revision 0 file system cannot hold it\n",
            entry_.shown);
    return false;
  }
  uint64_t map_limit = extents_ ? uint64_t(UINT32_MAX) - 1 : max_data_blocks(per_block());
  if (source_size_ > 0 && (uint64_t(source_size_) + BUF_SIZE - 1) / BUF_SIZE > map_limit) {
    fprintf(opt.message_stream, "'%s' is larger than a file of this file system can be\n", entry_.shown);
    return false;
  }
  uint64_t needed = blocks_needed();
  ext2_inode trial{};
  if (!set_inode_sectors(trial, needed * (BUF_SIZE / 512))) return false;
  int64_t growth = directory_growth_blocks(parent_, name_);
  if (growth < 0) return false;
  needed += uint64_t(growth);
  bool size_known = entry_.kind != CREATE_FILE || source_size_ >= 0;
  if (size_known && needed > free_blocks_count() && extents_) {
    // Near a full disk the tree is counted as it will be: the extents the
    // free blocks after the parent's growth make up.
    uint64_t data = (is_directory() ? BUF_SIZE : uint64_t(source_size_) + BUF_SIZE - 1) / BUF_SIZE;
    uint64_t extents = free_runs_ahead(growth + attribute_blocks(), data, EXT4_INIT_MAX_LEN);
    needed = growth + attribute_blocks() + data + ExtentBuilder::tree_blocks_for(extents);
  }
  if (size_known && needed > free_blocks_count()) {
    fprintf(opt.message_stream, "Disk full no free inodes or blocks\n");
    return false;
  }
  return true;
}

// The attributes are encoded before anything is written: a set the file
// system cannot hold refuses the entry.
bool Create::prepare_attributes() {
  if (entry_.attributes.empty()) return true;
  if (!mounted.revision_1) {
    fprintf(opt.message_stream, "Sorry, a revision 0 file system cannot hold the extended attributes of '%s'\n",
            ShownText(opt.message_stream, entry_.shown).c_str());
    return false;
  }
  std::string why;
  if (encode_new_attributes(entry_.attributes, new_inode_attribute_room(), attributes_, why)) return true;
  fprintf(opt.message_stream, "Sorry, '%s' cannot be written: %s\n", ShownText(opt.message_stream, entry_.shown).c_str(),
          why.c_str());
  return false;
}

// The attribute block is the first of the new blocks on the disk: a copy
// committed in parts names it from its first part on.
bool Create::write_attribute_block() {
  attribute_block_ = allocator_.take();
  if (attribute_block_ == 0) return false;
  uint8_t* block = attributes_.block.data();
  seal_new_attribute_block(attribute_block_, block);
  print_message(DEBUG_FRONT, "writing attribute block %llu\n", (unsigned long long)attribute_block_);
  if (writedisk(block, block_sector(attribute_block_), 0, BUF_SIZE) == BUF_SIZE) return true;
  fprintf(opt.message_stream, "Disk problem: attribute block %llu could not be written\n",
          (unsigned long long)attribute_block_);
  return false;
}

bool Create::open_source() {
  if (entry_.read_data) {
    source_size_ = entry_.data_size;
    if (entry_.holes && (source_size_ < 0 || !block_runs_of(entry_.data_ranges, uint64_t(source_size_), block_runs_))) {
      fprintf(opt.message_stream, "The map of the holes of '%s' is damaged\n", entry_.shown);
      return false;
    }
    return true;
  }
  pc::Dos& dos = *pc::machine().dos;
  source_ = dos.open_read(entry_.shown);
  if (source_ == pc::kNoHandle) {
    fprintf(opt.message_stream, "Can't open DOS-file '%s'", entry_.shown);
    return false;
  }
  source_size_ = dos.file_size(source_);
  return true;
}

// The "." and ".." entries of the new directory; "..", the last entry,
// spans the rest of the block (up to its checksum tail, where it has one).
bool Create::build_directory_block() {
  directory_block_ = take_memory(BUF_SIZE);
  if (!directory_block_) {
    fprintf(opt.message_stream, "Memory problem in main - exiting\n");
    return false;
  }
  // Sealed from the new inode's seed: its number, and generation 0.
  image_.i_ino = new_ino_;
  start_first_block(directory_block_.get(), new_ino_, parent_ino_);
  if (!seal_dir_block(image_, 0, directory_block_.get())) return false;
  source_size_ = BUF_SIZE;
  return true;
}

// The next bytes of the source: the host file, or a new directory's block.
int64_t Create::read_source(uint8_t* into, uint32_t size) {
  if (!is_directory())
    return entry_.read_data ? entry_.read_data(into, size) : pc::machine().dos->read(source_, into, size);
  uint32_t n = std::min<uint32_t>(size, BUF_SIZE - directory_block_read_);
  std::memcpy(into, directory_block_.get() + directory_block_read_, n);
  directory_block_read_ += n;
  return n;
}

// Fills the copy buffer until it holds a whole chunk or the source ends: a
// pipe may hand over fewer bytes than asked long before its end.
bool Create::fill_chunk(uint32_t& n) {
  n = 0;
  while (n < TRANSFER_SIZE) {
    int64_t got = read_source(copy_buffer_.get() + n, TRANSFER_SIZE - n);
    if (got < 0) {
      fprintf(opt.message_stream, "Error reading DOS-file '%s'\n", entry_.shown);
      return false;
    }
    if (got == 0) break;
    n += uint32_t(got);
  }
  return true;
}

// Writes a filled indirection block to its own block.
bool Create::write_indirection(IndirectionBuffer& level, const char* trace) {
  print_message(DEBUG_FRONT, "%s", trace);
  if (writedisk(level.bytes.get(), block_sector(level.block), 0, BUF_SIZE) == BUF_SIZE) return true;
  fprintf(opt.message_stream, "Disk problem: indirection block %llu could not be written\n",
          (unsigned long long)level.block);
  return false;
}

// Names of the pointer blocks by height, for the trace.
struct LevelNames {
  const char* write_trace;
  const char* total_name;
};
constexpr LevelNames kLevelNames[EXT2_MAP_DEPTHS] = {
    {"writing single indirection block\n", "Single Indirection block"},
    {"writing double indirection block\n", "Double indirection block"},
    {"writing triple indirection block\n", "Triple indirection block"},
};

// A new pointer block at a height (1: single): the one filled before goes
// to disk.
bool Create::start_level(uint32_t height) {
  IndirectionBuffer& level = levels_[height - 1];
  const LevelNames& names = kLevelNames[height - 1];
  if (level.bytes) {
    if (!write_indirection(level, names.write_trace)) return false;
  } else {
    level.bytes = take_memory(BUF_SIZE);
    if (!level.bytes) {
      fprintf(opt.message_stream, "Memory allocation error during file copy\n");
      return false;
    }
  }
  level.block = allocator_.take();
  if (level.block == 0) return false;
  std::memset(level.bytes.get(), 0, BUF_SIZE);
  indirection_blocks_++;
  print_message(DEBUG_FRONT, "totalBlocks=%ld  %s=%ld\n", long(data_blocks_), names.total_name, long(level.block));
  return true;
}

// The blocks of the next data block in the map's order: the pointer blocks
// that begin with it, from the top down, then the data block.
bool Create::allocate_for_data_block() {
  if (extents_) {
    block_nr b = allocator_.take();
    if (b == 0) return false;
    builder_.add(next_logical_++, b);
    data_blocks_++;
    chunk_blocks_.push_back(b);
    return true;
  }
  MapPath path;
  if (!map_path(next_logical_, per_block(), path)) return false;
  for (uint32_t k = 0; k < path.depth; ++k) {
    if (!new_pointer_block_at(path, k)) continue;
    uint32_t height = path.depth - k;
    if (!start_level(height)) return false;
    uint32_t block = uint32_t(levels_[height - 1].block);
    if (k == 0)
      image_.i_block[path.slot] = block;
    else
      store_le32(levels_[height].bytes.get() + 4 * path.index[k - 1], block);
  }
  block_nr b = allocator_.take();
  if (b == 0) return false;
  if (path.depth == 0)
    image_.i_block[path.slot] = uint32_t(b);
  else
    store_le32(levels_[0].bytes.get() + 4 * path.index[path.depth - 1], uint32_t(b));
  data_blocks_++;
  next_logical_++;
  last_path_ = path;
  mapped_any_ = true;
  chunk_blocks_.push_back(b);
  return true;
}

// The pointer block at step k of path (named by i_block[slot] and the
// indexes above it) is new unless the last block mapped went through it.
bool Create::new_pointer_block_at(const MapPath& path, uint32_t k) const {
  if (!mapped_any_ || last_path_.slot != path.slot) return true;
  for (uint32_t j = 0; j < k; ++j)
    if (last_path_.index[j] != path.index[j]) return true;
  return false;
}

bool Create::allocate_chunk(uint32_t n) {
  chunk_blocks_.clear();
  uint32_t blocks = (n + BUF_SIZE - 1) / BUF_SIZE;
  for (uint32_t i = 0; i < blocks; ++i)
    if (!allocate_for_data_block()) return false;
  return true;
}

// On a hard disk each run of consecutive blocks goes out in one request; a
// floppy is written block by block.
bool Create::write_chunk(uint32_t n) {
  // The tail of a last, partial block is written as zeros.
  std::memset(copy_buffer_.get() + n, 0, chunk_blocks_.size() * BUF_SIZE - n);
  for (size_t i = 0; i < chunk_blocks_.size();) {
    size_t run = 1;
    while (is_hard_disk() && i + run < chunk_blocks_.size() && chunk_blocks_[i + run] == chunk_blocks_[i] + run) ++run;
    if (is_hard_disk())
      print_message(DEBUG_FRONT, "x=%ld Sequence of %ld blocks from block=%ld to %ld\n", long(i), long(run),
                    long(chunk_blocks_[i]), long(chunk_blocks_[i + run - 1]));
    uint32_t bytes = uint32_t(run) * BUF_SIZE;
    if (write_in_place(copy_buffer_.get() + i * BUF_SIZE, block_sector(chunk_blocks_[i]), 0, bytes) != int32_t(bytes)) {
      fprintf(opt.message_stream, "Disk problem: data blocks from %llu could not be written\n",
              (unsigned long long)chunk_blocks_[i]);
      return false;
    }
    i += run;
  }
  return true;
}

bool Create::copy_data() {
  if (entry_.holes) return copy_ranges();
  for (;;) {
    uint32_t n = 0;
    if (!fill_chunk(n)) return false;
    print_message(DEBUG_FRONT, "reading %lu byte from DOS\n", (unsigned long)n);
    if (n == 0) break;
    // Extent trees are built once the data is in: only a block map can be
    // committed halfway, and only it needs to be.
    if (!extents_ && transaction_nearly_full(kBlocksAfterAPart) && !commit_copy_so_far()) return false;
    if (!allocate_chunk(n)) undo("Disk full no more blocks free - could not completely copy file\n");
    if (!write_chunk(n)) return false;
    file_size_ += n;
    if (n < TRANSFER_SIZE) break;
  }
  return finish_copy();
}

// The copy buffer filled with the file's bytes from window on, zeros where
// no data range lies; the ranges are read in order, each once.
bool Create::fill_from_ranges(uint64_t window, uint32_t size) {
  std::memset(copy_buffer_.get(), 0, size);
  const std::vector<DataRange>& ranges = entry_.data_ranges;
  for (; range_ < ranges.size(); ++range_, range_done_ = 0) {
    const DataRange& r = ranges[range_];
    uint64_t at = r.offset + range_done_;
    if (r.length > 0 && at >= window + size) return true;
    if (at < window) {
      fprintf(opt.message_stream, "The map of the holes of '%s' is damaged\n", entry_.shown);
      return false;
    }
    uint64_t end = std::min(r.offset + r.length, window + size);
    while (at < end) {
      int64_t got = read_source(copy_buffer_.get() + (at - window), uint32_t(end - at));
      if (got <= 0) {
        fprintf(opt.message_stream, "Error reading DOS-file '%s'\n", entry_.shown);
        return false;
      }
      at += uint64_t(got);
      range_done_ += uint64_t(got);
    }
    if (range_done_ < r.length) return true;
  }
  return true;
}

// Only the blocks that hold data are taken and written; the rest of the
// file stays holes, in the extent tree or the block map alike.
bool Create::copy_ranges() {
  for (const BlockRun& run : block_runs_) {
    for (uint64_t b = run.first; b < run.first + run.count;) {
      uint32_t blocks = uint32_t(std::min<uint64_t>(TRANSFER_SIZE / BUF_SIZE, run.first + run.count - b));
      uint32_t bytes = blocks * BUF_SIZE;
      if (!fill_from_ranges(b * BUF_SIZE, bytes)) return false;
      if (!extents_ && transaction_nearly_full(kBlocksAfterAPart) && !commit_copy_so_far()) return false;
      next_logical_ = uint32_t(b);
      if (!allocate_chunk(bytes)) undo("Disk full no more blocks free - could not completely copy file\n");
      if (!write_chunk(bytes)) return false;
      b += blocks;
      file_size_ = std::min<uint64_t>(uint64_t(source_size_), b * BUF_SIZE);
    }
  }
  file_size_ = uint64_t(source_size_);
  return finish_copy();
}

// A target too long for i_block goes into one data block of the link,
// zero-filled behind it, as Linux keeps it.
bool Create::write_link_block() {
  size_t length = std::strlen(entry_.link_target);
  if (length >= BUF_SIZE) {
    fprintf(opt.message_stream, "Symbolic link target too long - at most %u characters\n", unsigned(BUF_SIZE - 1));
    return false;
  }
  block_nr b = allocator_.take();
  if (b == 0) return false;
  std::memset(copy_buffer_.get(), 0, BUF_SIZE);
  std::memcpy(copy_buffer_.get(), entry_.link_target, length);
  if (writedisk(copy_buffer_.get(), block_sector(b), 0, BUF_SIZE) != BUF_SIZE) {
    fprintf(opt.message_stream, "Disk problem: data blocks from %llu could not be written\n", (unsigned long long)b);
    return false;
  }
  if (extents_) {
    image_.i_ino = new_ino_;
    builder_.add(0, b);
    if (!builder_.finish(image_, allocator_, indirection_blocks_)) return false;
  } else if (!map_new_block(image_, 0, b, allocator_)) {
    return false;
  }
  data_blocks_ = 1;
  modifyBlockBitmap(0, BITMAP_FLUSH);
  return true;
}

// The pointer blocks being filled, as far as they are.
bool Create::write_pointer_levels() {
  for (uint32_t height = 1; height <= EXT2_MAP_DEPTHS; ++height) {
    IndirectionBuffer& level = levels_[height - 1];
    if (level.bytes && !write_indirection(level, kLevelNames[height - 1].write_trace)) return false;
  }
  return true;
}

bool Create::finish_copy() {
  // The tree's blocks follow the data; they are on the disk before the
  // inode that names them.
  if (extents_) {
    image_.i_ino = new_ino_;
    if (!builder_.finish(image_, allocator_, indirection_blocks_)) return false;
  }
  modifyBlockBitmap(0, BITMAP_FLUSH);
  if (!write_pointer_levels()) return false;
  for (IndirectionBuffer& level : levels_) level.bytes.reset();
  return true;
}

// The file as far as it is copied, complete but unlinked, at the head of
// the orphan list (its i_dtime the inode after it), goes into a
// transaction with its bitmaps, counts and pointer blocks.
bool Create::commit_copy_so_far() {
  if (!write_pointer_levels()) return false;
  if (!inode_counted_) count_inode_taken(new_ino_, is_directory());
  inode_counted_ = true;
  modifyBlockBitmap(0, BITMAP_FLUSH);
  modifyInodeBitmap(0, BITMAP_FLUSH);
  store_groups();
  build_inode();
  image_.i_links_count = 0;
  if (!orphaned_) {
    next_orphan_ = orphan_list_head();
    set_orphan_list_head(new_ino_);
    orphaned_ = true;
  }
  image_.i_dtime = next_orphan_;
  print_message(DEBUG_FRONT, "committing the copy so far: %lu blocks\n", (unsigned long)data_blocks_);
  if (store_inode(new_ino_, &image_) != 0 || write_super() != 1) return false;
  return commit_part_of_operation(pc::machine().dos->clock_seconds()) == 1;
}

void Create::build_inode() {
  image_.i_uid = image_.l_i_uid_high = image_.i_gid = image_.l_i_gid_high = 0;
  // Access and modification time too, not only the change time: otherwise
  // Linux shows the new entry as made in 1970.
  stamp_new_inode(image_, pc::machine().dos->clock_seconds());
  set_inode_sectors(image_, (uint64_t(data_blocks_) + indirection_blocks_ + attribute_blocks()) * (BUF_SIZE / 512));
  if (is_symlink()) {
    image_.i_mode = S_IFLNK_ | 0777;
    image_.i_links_count = 1;
    image_.i_generation = 1;
    size_t length = std::strlen(entry_.link_target);
    image_.i_size = uint32_t(length);
    if (!is_slow_link()) {
      uint8_t text[EXT2_FAST_LINK_LIMIT] = {};
      std::memcpy(text, entry_.link_target, length);
      for (int k = 0; k < 15; ++k) image_.i_block[k] = load_le32(text + 4 * k);
    }
  } else if (is_directory()) {
    image_.i_mode = S_IFDIR_ | 0777;
    image_.i_links_count = 2;
    image_.i_size = BUF_SIZE;
  } else if (entry_.kind == CREATE_SPECIAL) {
    image_.i_mode = uint16_t(entry_.look->mode & S_IFMT_);
    image_.i_links_count = 1;
    encode_device(image_, entry_.look->dev_major, entry_.look->dev_minor);
  } else {
    image_.i_mode = S_IFREG_ | 0777;
    image_.i_links_count = 1;
    image_.i_size = uint32_t(file_size_);
    image_.i_dir_acl = uint32_t(file_size_ >> 32);
    // Sizes from 2 GiB on need the large-file feature on the disk.
    if (file_size_ > 0x7FFFFFFFull) super_block.s_feature_ro_compat |= EXT2_FEATURE_RO_COMPAT_LARGE_FILE;
  }
  if (entry_.look != nullptr) take_look();
  apply_attributes(image_);
  if (entry_.attributes.empty()) return;
  // After the extra fields, which stamp_new_inode has sized.
  if (!place_new_attributes(image_, attributes_, attribute_block_))
    undo("The extended attributes do not fit in the new inode\n");
  super_block.s_feature_compat |= EXT2_FEATURE_COMPAT_EXT_ATTR;
}

// A host entry's rights, owner and times; the change time stays the run's.
void Create::take_look() {
  const EntryLook& look = *entry_.look;
  image_.i_mode = uint16_t((image_.i_mode & S_IFMT_) | (look.mode & 07777));
  image_.i_uid = uint16_t(look.uid);
  image_.l_i_uid_high = uint16_t(look.uid >> 16);
  image_.i_gid = uint16_t(look.gid);
  image_.l_i_gid_high = uint16_t(look.gid >> 16);
  image_.i_atime = uint32_t(look.atime);
  image_.i_mtime = uint32_t(look.mtime);
  // The extra fields hold the nanoseconds where the inode has them.
  if (inode_size() == EXT2_INODE_SIZE || image_.i_extra_isize < kExtraThroughAtime) return;
  image_.i_atime_extra = extra_time(look.atime, look.atime_ns);
  image_.i_mtime_extra = extra_time(look.mtime, look.mtime_ns);
}

uint8_t Create::entry_type() const {
  if (is_directory()) return kTypeDirectory;
  if (is_symlink()) return kTypeSymlink;
  if (entry_.kind != CREATE_SPECIAL) return kTypeRegular;
  uint32_t type = entry_.look->mode & S_IFMT_;
  return type == S_IFCHR_ ? kTypeCharacter : type == S_IFBLK_ ? kTypeBlock : kTypeFifo;
}

// Takes back what this run took before its entry was written, then ends
// the run with the message. Until then nothing on the disk names the new
// inode or its blocks, so only their bits and counts go back.
void Create::undo(const char* message) {
  fprintf(opt.message_stream, "%s", message);
  allocator_.give_back_from(0);
  modifyBlockBitmap(0, BITMAP_FLUSH);
  if (inode_marked_) {
    modifyInodeBitmap(new_ino_, BITMAP_CLEAR);
    modifyInodeBitmap(0, BITMAP_FLUSH);
  }
  if (inode_counted_) count_inode_released(new_ino_, is_directory());
  if (orphaned_) {
    // Parts of the copy are committed: the unlinked file goes as a deleted
    // one does, in a last transaction.
    set_orphan_list_head(next_orphan_);
    image_.i_dtime = image_.i_ctime;
    store_inode(new_ino_, &image_);
  }
  store_groups();
  write_super();
  if (orphaned_) commit_operation(pc::machine().dos->clock_seconds());
  close_source(source_);
  fail();
}

bool Create::stage_new_entry() {
  entry_record entry{};
  entry.inode = new_ino_;
  entry.file_type = entry_type();
  copy_text(entry.name, sizeof entry.name, name_);
  entry.name_len = uint8_t(std::strlen(entry.name));
  return stage_entry(parent_ino_, parent_, entry, allocator_, staged_) != INSERT_FAILED;
}

// The new inode, complete but without a link: e2fsck -p takes it as free
// (and frees its blocks) until the entry and the link follow.
void Create::store_unlinked_inode() {
  if (!inode_counted_) count_inode_taken(new_ino_, is_directory());
  inode_counted_ = true;
  modifyBlockBitmap(0, BITMAP_FLUSH);
  modifyInodeBitmap(0, BITMAP_FLUSH);
  store_groups();
  build_inode();
  links_ = image_.i_links_count;
  image_.i_links_count = 0;
  image_.i_dtime = image_.i_ctime;
  print_message(DEBUG_FRONT, "writing inode\n");
  if (store_inode(new_ino_, &image_) != 0) fail();
  print_message(DEBUG_FRONT, "writing superblock\n");
  if (write_super() != 1) {
    fprintf(opt.message_stream, "Error Writing Superblock\n");
    fail();
  }
}

// One write names the new inode: the parent's block that takes the entry,
// or the parent's inode after growth. A new directory's ".." refers to the
// parent, whose link count goes up with it.
void Create::commit_new_entry() {
  if (is_directory() && !raise_directory_links(parent_)) fail();
  if (!commit_entry(parent_ino_, parent_, staged_, allocator_)) {
    fprintf(opt.message_stream, "Could not add the new entry to its directory\n");
    fail();
  }
  if (is_directory() && !staged_.grows && store_inode(parent_ino_, &parent_) != 0) fail();
}

void Create::link_new_inode() {
  image_.i_links_count = links_;
  image_.i_dtime = 0;
  if (store_inode(new_ino_, &image_) != 0) fail();
  if (!orphaned_) return;
  set_orphan_list_head(next_orphan_);
  if (write_super() != 1) fail();
}

// The order of the writes keeps every stop between two of them harmless
// for e2fsck -p: the "not clean" mark; then everything that nothing names
// yet (bits, counts, data, pointer blocks, a block the parent grows by,
// the unlinked inode); then the entry; then the link. A flush lies between
// the steps, so no write of a later one reaches the disk before an earlier.
int Create::run() {
  if (!prepare()) {
    close_source(source_);
    return -1;
  }
  VolumeLockGuard lock;
  new_ino_ = find_free_inode();
  if (new_ino_ == 0) {
    fprintf(opt.message_stream, "No free inode found, although the superblock counts %lu\n",
            (unsigned long)super_block.s_free_inodes_count);
    return -1;
  }
  print_message(DEBUG_FRONT, "Found free inode=%ld\n", long(new_ino_));
  if (is_directory() && !build_directory_block()) return -1;
  if (mark_not_clean() != 1) return refuse("Error Writing Superblock\n");

  modifyInodeBitmap(new_ino_, BITMAP_SET);
  inode_marked_ = true;
  if (attribute_blocks() != 0 && !write_attribute_block()) undo("The extended attributes could not be written\n");
  if (has_data() && !copy_data()) undo("The file could not be copied\n");
  if (is_slow_link() && !write_link_block()) undo("The symbolic link could not be written\n");
  close_source(source_);
  if (!stage_new_entry()) undo("Could not add the new entry to its directory\n");
  store_unlinked_inode();
  commit_writes();

  commit_new_entry();
  commit_writes();

  link_new_inode();
  commit_writes();
  lock.release();
  return 0;
}

}  // namespace

// The order keeps every stop harmless for e2fsck -p: the "not clean" mark;
// the raised link count (one more than the names, which e2fsck lowers);
// a block the parent grows by with its bits and counts; then the entry.
int hard_link_entry(uint32_t parent_ino, const char* name, uint32_t target_ino) {
  search_dir(nullptr, nullptr, nullptr, SEARCH_RELEASE);
  if (!valid_new_name(name)) return -1;
  const ext2_inode* loaded = load_inode(parent_ino);
  if (loaded == nullptr) return refuse("Could not load directory inode\n");
  ext2_inode parent = *loaded;
  if (file_type(parent) != S_IFDIR_) invalid_parent();
  if (inline_directory_kept(parent)) return -1;
  int64_t growth = directory_growth_blocks(parent, name);
  if (growth < 0) return -1;
  if (uint64_t(growth) > free_blocks_count()) return refuse("Disk full no free inodes or blocks\n");
  loaded = load_inode(target_ino);
  if (loaded == nullptr) return refuse("Could not load the inode of the hard link\n");
  ext2_inode target = *loaded;
  if (target.i_links_count >= EXT4_LINK_MAX) return refuse("Too many hard links to one inode\n");
  VolumeLockGuard lock;
  if (mark_not_clean() != 1) return refuse("Error Writing Superblock\n");

  target.i_links_count++;
  target.i_ctime = uint32_t(pc::machine().dos->clock_seconds());
  if (store_inode(target_ino, &target) != 0) fail();
  commit_writes();

  entry_record entry{};
  entry.inode = target_ino;
  uint16_t type = file_type(target);
  entry.file_type = type == S_IFLNK_   ? kTypeSymlink
                    : type == S_IFCHR_ ? kTypeCharacter
                    : type == S_IFBLK_ ? kTypeBlock
                    : type == S_IFIFO_ ? kTypeFifo
                                       : kTypeRegular;
  copy_text(entry.name, sizeof entry.name, name);
  entry.name_len = uint8_t(std::strlen(entry.name));
  BlockAllocator allocator;
  StagedEntry staged;
  int staged_as = stage_entry(parent_ino, parent, entry, allocator, staged);
  modifyBlockBitmap(0, BITMAP_FLUSH);
  store_groups();
  if (write_super() != 1) fail();
  if (staged_as == INSERT_FAILED) return refuse("Could not add the new entry to its directory\n");
  commit_writes();

  if (!commit_entry(parent_ino, parent, staged, allocator))
    return refuse("Could not add the new entry to its directory\n");
  commit_writes();
  lock.release();
  return 0;
}

int create_entry(const NewEntry& entry, uint32_t* ino) {
  Create create(entry);
  int status = create.run();
  if (status == 0 && ino != nullptr) *ino = create.new_ino();
  return status;
}

int create_operation() {
  NewEntry entry;
  entry.parent_ino = opt.inode_number;
  entry.name = opt.destination_path;
  entry.kind = opt.create_kind;
  entry.shown = opt.source_path;
  entry.link_target = opt.source_path;
  return create_entry(entry, nullptr);
}
