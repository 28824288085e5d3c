// Block lists and file data: the block map turned into a stream of data
// blocks, file reads in runs of physically consecutive blocks, and the
// rewrite of a file's existing blocks.
#include <algorithm>
#include <cstring>

#include "disk/disk.h"
#include "ext2/ext2.h"
#include "ext2/extent_tree.h"

namespace {

constexpr int kLevels = int(EXT2_MAP_DEPTHS);

struct PointerLevel {
  MemoryBlock buffer;
  uint32_t block = 0;  // the pointer block now in the buffer, 0 for none
};

struct Iterator {
  uint32_t per_block = 0;      // P: block numbers in one pointer block
  uint32_t total = 0;          // blocks the inode owns, pointer blocks included
  uint32_t counter = 0;        // blocks passed so far, pointer blocks included
  uint32_t logical = 0;        // next file-relative block to look at
  uint32_t logical_end = 0;    // blocks the file's size covers
  uint32_t map[15] = {};
  PointerLevel levels[kLevels];  // [0]: lists data blocks, [1]: single blocks, [2]: double blocks
  bool active = false;
  bool extents = false;  // the inode maps its blocks by an extent tree
};
Iterator it;

// On only while the delete operation walks the file it deletes: every other
// walk of a delete run (its parent directory, path resolution) must keep
// its pointer blocks.
bool releasing = false;
bool release_mode() { return releasing; }

void release_pointer_buffers() {
  for (PointerLevel& level : it.levels) {
    level.buffer.reset();
    level.block = 0;
  }
}

[[noreturn]] void block_out_of_range(block_nr b) {
  fprintf(opt.message_stream, "Block %llu named in a block map lies outside the file system of %llu blocks\n",
          (unsigned long long)b, (unsigned long long)blocks_count());
  end_program(-1);
}

// Makes pointer block b the one in use at level k (0-based).
const uint8_t* load_level(int k, uint32_t b) {
  PointerLevel& level = it.levels[k];
  if (level.block == b && level.buffer) return level.buffer.get();
  if (!block_in_range(b)) block_out_of_range(b);
  if (!level.buffer) {
    level.buffer = take_memory(BUF_SIZE);
    if (!level.buffer) {
      fprintf(opt.message_stream, "Memory problem in block_list.\n");
      end_program(-1);
    }
  }
  if (readdisk(level.buffer.get(), block_sector(b), 0, BUF_SIZE) != BUF_SIZE) {
    fprintf(opt.message_stream, "Disk problem in block_list.\n");
    end_program(-1);
  }
  level.block = b;
  it.counter++;
  // While a file is deleted, each pointer block goes back as soon as it has
  // been read; the caller releases the data blocks it is handed.
  if (release_mode()) release_block(b);
  return level.buffer.get();
}

uint32_t entry_of(const uint8_t* pointer_block, uint32_t index) { return load_le32(pointer_block + 4 * index); }

// The data block at file-relative index it.logical, or 0 for a hole; on a
// hole in a pointer block, *skip receives how many logical blocks the hole
// covers from it.logical on.
uint32_t lookup(uint32_t* skip) {
  *skip = 1;
  MapPath path;
  if (!map_path(it.logical, it.per_block, path)) {
    fprintf(opt.message_stream, "You want too many blocks in block_list.\n");
    end_program(-1);
  }
  uint32_t b = it.map[path.slot];
  for (uint32_t k = 0; k < path.depth; ++k) {
    if (b == 0) {
      uint64_t rest = path.span(k, it.per_block) - path.offset_in_span(k, it.per_block);
      *skip = uint32_t(std::min<uint64_t>(rest, UINT32_MAX));
      return 0;
    }
    // Level 0 holds the pointer block that lists data blocks.
    const uint8_t* block = load_level(int(path.depth - 1 - k), b);
    b = entry_of(block, path.index[k]);
  }
  return b;
}

}  // namespace

// ---------------------------------------------------------------- the map's arithmetic

bool map_path(uint64_t logical, uint32_t per_block, MapPath& out) {
  out = MapPath{};
  if (logical < EXT2_NDIR_BLOCKS) {
    out.slot = uint32_t(logical);
    return true;
  }
  uint64_t rest = logical - EXT2_NDIR_BLOCKS;
  uint64_t capacity = per_block;
  for (uint32_t depth = 1; depth <= EXT2_MAP_DEPTHS; ++depth, capacity *= per_block) {
    if (rest >= capacity) {
      rest -= capacity;
      continue;
    }
    out.depth = depth;
    out.slot = EXT2_NDIR_BLOCKS + depth - 1;
    for (uint32_t k = depth; k-- > 0;) {
      out.index[k] = uint32_t(rest % per_block);
      rest /= per_block;
    }
    return true;
  }
  return false;
}

bool MapPath::starts_pointer_block(uint32_t k) const {
  if (k >= depth) return false;
  for (uint32_t j = k; j < depth; ++j)
    if (index[j] != 0) return false;
  return true;
}

uint64_t MapPath::span(uint32_t k, uint32_t per_block) const {
  uint64_t covered = 1;
  for (uint32_t j = k; j < depth; ++j) covered *= per_block;
  return covered;
}

uint64_t MapPath::offset_in_span(uint32_t k, uint32_t per_block) const {
  uint64_t offset = 0;
  for (uint32_t j = k; j < depth; ++j) offset = offset * per_block + index[j];
  return offset;
}

uint32_t new_pointer_blocks(const ext2_inode& record, uint32_t logical) {
  return uses_extents(record) ? extent_append_blocks(record, logical) : new_pointer_blocks(logical);
}

uint32_t new_pointer_blocks(uint32_t logical) {
  MapPath path;
  if (!map_path(logical, BUF_SIZE / 4, path)) return 0;
  uint32_t count = 0;
  for (uint32_t k = 0; k < path.depth; ++k) count += path.starts_pointer_block(k) ? 1 : 0;
  return count;
}

namespace {

void release_bmap_cache();

bool write_pointer_block(const uint8_t* bytes, uint32_t b) {
  // A copy of the block that bmap keeps would be stale now.
  release_bmap_cache();
  if (writedisk(bytes, block_sector(b), 0, BUF_SIZE) == BUF_SIZE) return true;
  fprintf(opt.message_stream, "Disk problem: indirection block %lu could not be written.\n", (unsigned long)b);
  return false;
}

}  // namespace

bool map_new_block(ext2_inode& record, uint32_t logical, block_nr b, BlockAllocator& allocator) {
  if (uses_extents(record)) return extent_append(record, logical, b, allocator);
  if (b >= EXT2_MAP_BLOCK_LIMIT) {
    fprintf(opt.message_stream, "Sorry, block %llu lies beyond the blocks the map of inode %lu can name\n",
            (unsigned long long)b, (unsigned long)record.i_ino);
    return false;
  }
  allocator.serve_map_of(record);
  MapPath path;
  if (!map_path(logical, BUF_SIZE / 4, path)) {
    fprintf(opt.message_stream, "You want too many blocks in block_list.\n");
    return false;
  }
  if (path.depth == 0) {
    record.i_block[path.slot] = uint32_t(b);
    return true;
  }
  MemoryBlock pointers = take_memory(BUF_SIZE);
  if (!pointers) {
    fprintf(opt.message_stream, "Memory problem in insert_entry.\n");
    return false;
  }
  // Walks down the path: a pointer block first used here is new and empty,
  // any other is read, and each level's entry is written before the next.
  uint32_t* parent_slot = &record.i_block[path.slot];
  uint32_t holder = 0;  // the pointer block whose entry index[k - 1] names the next
  for (uint32_t k = 0; k < path.depth; ++k) {
    uint32_t block = k == 0 ? *parent_slot : load_le32(pointers.get() + 4 * path.index[k - 1]);
    bool fresh = path.starts_pointer_block(k) || block == 0;
    if (fresh) {
      block = uint32_t(allocator.take());
      if (block == 0 || !add_inode_blocks(record, 1)) return false;
      if (k == 0) {
        *parent_slot = block;
      } else {
        store_le32(pointers.get() + 4 * path.index[k - 1], block);
        if (!write_pointer_block(pointers.get(), holder)) return false;
      }
      std::memset(pointers.get(), 0, BUF_SIZE);
    } else if (!block_in_range(block) || readdisk(pointers.get(), block_sector(block), 0, BUF_SIZE) != BUF_SIZE) {
      fprintf(opt.message_stream, "Disk problem: the directory's indirection block cannot be read.\n");
      return false;
    }
    holder = block;
  }
  store_le32(pointers.get() + 4 * path.index[path.depth - 1], uint32_t(b));
  return write_pointer_block(pointers.get(), holder);
}

namespace {

// The pointer blocks of the last bmap, one per height, apart from the
// iterator's so that a lookup never disturbs a walk in progress.
struct PointerCache {
  MemoryBlock buffer;
  uint32_t block = 0;
};
PointerCache bmap_cache[EXT2_MAP_DEPTHS];

const uint8_t* cached_pointer_block(uint32_t height, uint32_t b) {
  PointerCache& cache = bmap_cache[height - 1];
  if (cache.block == b && cache.buffer) return cache.buffer.get();
  if (!block_in_range(b)) block_out_of_range(b);
  if (!cache.buffer) cache.buffer = take_memory(BUF_SIZE);
  if (!cache.buffer) {
    fprintf(opt.message_stream, "Memory problem in block_list.\n");
    end_program(-1);
  }
  cache.block = 0;
  if (readdisk(cache.buffer.get(), block_sector(b), 0, BUF_SIZE) != BUF_SIZE) {
    fprintf(opt.message_stream, "Disk problem in block_list.\n");
    end_program(-1);
  }
  cache.block = b;
  return cache.buffer.get();
}

void release_bmap_cache() {
  for (PointerCache& cache : bmap_cache) {
    cache.buffer.reset();
    cache.block = 0;
  }
}

}  // namespace

block_nr bmap(const ext2_inode& record, uint32_t logical) {
  if (uses_extents(record)) return extent_bmap(record, logical);
  if (has_inline_data(record)) return 0;
  MapPath path;
  if (!map_path(logical, BUF_SIZE / 4, path)) return 0;
  uint32_t b = record.i_block[path.slot];
  for (uint32_t k = 0; k < path.depth && b != 0; ++k) {
    const uint8_t* pointers = cached_pointer_block(path.depth - k, b);
    b = entry_of(pointers, path.index[k]);
  }
  if (b != 0 && !block_in_range(b)) block_out_of_range(b);
  return b;
}

void set_block_release(bool on) { releasing = on; }

bool block_in_range(block_nr b) { return b != 0 && b < blocks_count(); }

block_nr block_list(const ext2_inode* record, uint32_t* logical, bool* unwritten) {
  print_message(DEBUG_INODES, "----------Executing block_list------------------------\n");
  if (record != nullptr) {
    release_pointer_buffers();
    it.extents = uses_extents(*record);
    // Inline data owns no blocks: its i_block holds bytes of the file.
    it.active = !it.extents && !has_inline_data(*record);
    if (it.extents) extent_walk_start(*record, release_mode(), false);
    it.per_block = BUF_SIZE / 4;
    uint64_t owned = inode_sectors(*record) * 512 / BUF_SIZE;
    // An extended-attribute block is counted in i_blocks but is no part of the data.
    if (attribute_block_of(*record) != 0 && owned > 0) owned--;
    it.total = uint32_t(std::min<uint64_t>(owned, UINT32_MAX));
    it.counter = 0;
    it.logical = 0;
    uint64_t blocks_by_size = (file_size(*record) + BUF_SIZE - 1) / BUF_SIZE;
    it.logical_end = uint32_t(std::min<uint64_t>(blocks_by_size, UINT32_MAX));
    std::memcpy(it.map, record->i_block, sizeof it.map);
  }
  if (unwritten != nullptr) *unwritten = false;
  if (it.extents) {
    // The tree itself says which blocks the file owns, past its size too
    // (blocks reserved ahead of the data).
    uint32_t at = 0;
    block_nr b = extent_walk_next(&at, unwritten);
    if (b == 0) {
      it.extents = false;
      return 0;
    }
    if (logical != nullptr) *logical = at;
    print_message(DEBUG_INODES, "block_list:%u %lu\n", unsigned(at), (unsigned long)b);
    return b;
  }
  while (it.active && it.counter < it.total && it.logical < it.logical_end) {
    uint32_t skip;
    uint32_t b = lookup(&skip);
    if (b == 0) {
      it.logical = skip > it.logical_end - it.logical ? it.logical_end : it.logical + skip;
      continue;
    }
    if (!block_in_range(b)) block_out_of_range(b);
    if (logical != nullptr) *logical = it.logical;
    print_message(DEBUG_INODES, "block_list:%u %lu\n", unsigned(it.logical), (unsigned long)b);
    it.logical++;
    it.counter++;
    return b;
  }
  it.active = false;
  release_pointer_buffers();
  return 0;
}

void check_block_map(const ext2_inode& record) {
  if (uses_extents(record)) {
    extent_walk_check(record);
    return;
  }
  for (block_nr b = block_list(&record); b != 0; b = block_list(nullptr)) {
  }
}

// ---------------------------------------------------------------- read_inode

namespace {

struct BlockRef {
  uint32_t logical = 0;
  block_nr physical = 0;  // 0: no further block
};

// The next block that holds data: a block of an uninitialized extent reads
// as zeros, like a hole.
BlockRef next_block(const ext2_inode* record) {
  BlockRef ref;
  bool unwritten = false;
  ref.physical = block_list(record, &ref.logical, &unwritten);
  while (ref.physical != 0 && unwritten) ref.physical = block_list(nullptr, &ref.logical, &unwritten);
  return ref;
}

struct Reader {
  MemoryBlock run_buffer;
  uint64_t limit = 0;
  uint64_t delivered = 0;
  uint32_t run_first = 0;  // logical index of the first block in the run buffer
  uint32_t run = 0;        // blocks the run buffer holds
  BlockRef current;
  BlockRef look_ahead;
};
Reader reader;

// Extends a run from reader.current while the next block follows it on the
// disk and in the file; hard disks only, at most NBLOCK blocks.
uint32_t gather_run() {
  uint32_t run = 1;
  while (run < NBLOCK && is_hard_disk() && reader.look_ahead.physical != 0 &&
         reader.look_ahead.physical == reader.current.physical + run &&
         reader.look_ahead.logical == reader.current.logical + run) {
    reader.look_ahead = next_block(nullptr);
    ++run;
  }
  print_message(DEBUG_DISK, "--->starting at %ld   blocks in sequence=%ld\n", long(reader.current.physical),
                long(run));
  return run;
}

}  // namespace

uint64_t largest_file_size(const ext2_inode& record) {
  if (uses_extents(record)) return (uint64_t(1) << 32) * BUF_SIZE - 1;
  return max_data_blocks(BUF_SIZE / 4) * BUF_SIZE;
}

bool file_size_possible(const ext2_inode& record) {
  if (has_inline_data(record) || file_size(record) <= largest_file_size(record)) return true;
  fprintf(opt.message_stream,
          "Damaged inode %lu: its size of %llu bytes is beyond the %llu bytes a file can have here - nothing is "
          "copied\n",
          (unsigned long)record.i_ino, (unsigned long long)file_size(record),
          (unsigned long long)largest_file_size(record));
  return false;
}

int64_t read_inode(const ext2_inode* record, void* destination, uint32_t size, uint8_t control) {
  print_message(DEBUG_INODES, "----------Executing read_inode--------------size=%lu---ctrl=%x\n", (unsigned long)size,
                control);
  if (control == READ_RELEASE) {
    reader.run_buffer.reset();
    return 0;
  }
  if (record != nullptr) {
    if (!file_size_possible(*record)) return -1;
    if (!reader.run_buffer) {
      reader.run_buffer = take_memory(size_t(NBLOCK) * BUF_SIZE);
      if (!reader.run_buffer) {
        fprintf(opt.message_stream, "Memory problem in read_inode. %u -- %u\n", NBLOCK, BUF_SIZE);
        return -1;
      }
    }
    reader.limit = file_size(*record);
    reader.delivered = 0;
    reader.run = 0;
    if (has_inline_data(*record)) {
      // The whole file lies in the inode: it becomes the run buffer's one run.
      int32_t n = read_inline_data(*record, reader.run_buffer.get(), NBLOCK * BUF_SIZE);
      if (n < 0) return -1;
      reader.limit = uint32_t(n);
      reader.run_first = 0;
      reader.run = (uint32_t(n) + BUF_SIZE - 1) / BUF_SIZE;
      reader.current = reader.look_ahead = BlockRef{};
    } else {
      reader.current = next_block(record);
      reader.look_ahead = next_block(nullptr);
    }
  }
  if (!reader.run_buffer) return -1;
  uint8_t* out = static_cast<uint8_t*>(destination);
  uint64_t copied = 0;
  while (copied < size && reader.delivered < reader.limit) {
    uint64_t wanted = std::min<uint64_t>(size - copied, reader.limit - reader.delivered);
    uint32_t l = uint32_t(reader.delivered / BUF_SIZE);
    uint32_t offset = uint32_t(reader.delivered % BUF_SIZE);
    uint64_t n;
    if (reader.run != 0 && l >= reader.run_first && l < reader.run_first + reader.run) {
      uint64_t at = uint64_t(l - reader.run_first) * BUF_SIZE + offset;
      n = std::min<uint64_t>(wanted, uint64_t(reader.run) * BUF_SIZE - at);
      std::memcpy(out + copied, reader.run_buffer.get() + at, n);
    } else if (reader.current.physical == 0 || reader.current.logical > l) {
      // A hole: the file's bytes there are zeros.
      n = std::min<uint64_t>(wanted, BUF_SIZE - offset);
      std::memset(out + copied, 0, n);
    } else {
      uint32_t run = gather_run();
      uint32_t bytes = run * BUF_SIZE;
      // A whole run that the caller wants entire goes straight to its buffer.
      bool direct = offset == 0 && wanted >= bytes;
      uint8_t* target = direct ? out + copied : reader.run_buffer.get();
      if (readdisk(target, block_sector(reader.current.physical), 0, bytes) != int32_t(bytes)) {
        fprintf(opt.message_stream, "Disk problem in read_inode.\n");
        return -1;
      }
      uint32_t first = reader.current.logical;
      reader.current = reader.look_ahead;
      reader.look_ahead = next_block(nullptr);
      if (direct) {
        reader.run = 0;
        n = bytes;
      } else {
        reader.run_first = first;
        reader.run = run;
        continue;
      }
    }
    copied += n;
    reader.delivered += n;
  }
  if (control == READ_LAST) reader.run_buffer.reset();
  return int64_t(copied);
}

uint64_t read_inode_skip_hole() {
  if (!reader.run_buffer) return reader.delivered;
  uint32_t l = uint32_t(reader.delivered / BUF_SIZE);
  bool buffered = reader.run != 0 && l >= reader.run_first && l < reader.run_first + reader.run;
  if (buffered) return reader.delivered;
  if (reader.current.physical == 0)
    reader.delivered = reader.limit;
  else if (reader.current.logical > l)
    reader.delivered = std::min<uint64_t>(reader.limit, uint64_t(reader.current.logical) * BUF_SIZE);
  return reader.delivered;
}

bool file_data_runs(const ext2_inode& record, std::vector<DataRun>& runs) {
  runs.clear();
  uint64_t size = file_size(record);
  if (has_inline_data(record)) {
    if (size > 0) runs.push_back({0, size});
    return true;
  }
  if (!file_size_possible(record)) return false;
  uint32_t logical = 0;
  bool unwritten = false;
  for (block_nr b = block_list(&record, &logical, &unwritten); b != 0; b = block_list(nullptr, &logical, &unwritten)) {
    uint64_t offset = uint64_t(logical) * BUF_SIZE;
    // Blocks kept ahead of the data, past the size, hold none of it.
    if (unwritten || offset >= size) continue;
    uint64_t length = std::min<uint64_t>(BUF_SIZE, size - offset);
    if (!runs.empty() && runs.back().offset + runs.back().length == offset)
      runs.back().length += length;
    else
      runs.push_back({offset, length});
  }
  return true;
}

int64_t write_inode(const ext2_inode* record, const void* data, uint32_t size) {
  print_message(DEBUG_INODES, "----------Executing write_inode--------------size=%lu\n", (unsigned long)size);
  if (record == nullptr) {
    fprintf(opt.message_stream, "Can not call write_inode with i==NULL\n");
    return -1;
  }
  if (has_inline_data(*record)) {
    fprintf(opt.message_stream, "Sorry, inode %lu keeps its data inline - qls does not rewrite it\n",
            (unsigned long)record->i_ino);
    return -1;
  }
  uint64_t consumed = std::min<uint64_t>(size, file_size(*record));
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  uint32_t logical = 0;
  // A block of an uninitialized extent would go on reading as zeros
  // whatever is written into it: such a file is not rewritten at all.
  bool unwritten = false;
  for (block_nr b = block_list(record, &logical, &unwritten); b != 0; b = block_list(nullptr, &logical, &unwritten)) {
    if (unwritten) {
      fprintf(opt.message_stream, "Sorry, block %lu of this file is not initialized - it cannot be rewritten\n",
              (unsigned long)logical);
      return -1;
    }
  }
  // Only whole blocks are written: a directory's size is a multiple of the
  // block size.
  for (block_nr b = block_list(record, &logical); b != 0; b = block_list(nullptr, &logical)) {
    uint64_t start = uint64_t(logical) * BUF_SIZE;
    if (start + BUF_SIZE > consumed) continue;
    if (writedisk(bytes + start, block_sector(b), 0, BUF_SIZE) != BUF_SIZE) {
      fprintf(opt.message_stream, "Disk problem in write_inode: block %llu could not be written.\n",
              (unsigned long long)b);
      return -1;
    }
  }
  return int64_t(consumed);
}

void reset_block_state() {
  releasing = false;
  reset_extent_state();
  release_bmap_cache();
  release_pointer_buffers();
  it = Iterator{};
  reader.run_buffer.reset();
  reader = Reader{};
}
