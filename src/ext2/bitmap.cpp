// The block and inode bitmaps, each through a cache of one bitmap block
// that is written back when another group's block is needed or on flush.
#include "disk/disk.h"
#include "ext2/ext2.h"

namespace {

struct BitmapCache {
  const char* routine;     // for the messages
  const char* wrong_text;  // "wrong ... number in ...: %ld\n"
  MemoryBlock buffer;
  uint32_t cached_group = 0;
  bool dirty = false;
};

BitmapCache block_cache{"modifyBlockBitmap", "wrong block number in modifyBlockBitmap: %ld\n", nullptr, 0, false};
BitmapCache inode_cache{"modifyInodeBitmap", "wrong inode number in modifyInodeBitmap: %ld\n", nullptr, 0, false};

uint32_t bitmap_block(const BitmapCache& cache, uint32_t group) {
  const ext2_group_desc& g = group_table[group];
  return &cache == &block_cache ? g.bg_block_bitmap : g.bg_inode_bitmap;
}

[[noreturn]] void disk_problem(const BitmapCache& cache) {
  fprintf(opt.message_stream, "Disk problem in %s\n", cache.routine);
  end_program(-1);
}

void read_group(BitmapCache& cache, uint32_t group) {
  if (readdisk(cache.buffer.get(), block_sector(bitmap_block(cache, group)), 0, BUF_SIZE) != BUF_SIZE)
    disk_problem(cache);
  cache.cached_group = group;
  cache.dirty = false;
}

void write_back(BitmapCache& cache) {
  if (writedisk(cache.buffer.get(), block_sector(bitmap_block(cache, cache.cached_group)), 0, BUF_SIZE) != BUF_SIZE)
    disk_problem(cache);
  cache.dirty = false;
}

int16_t modify_bitmap(BitmapCache& cache, uint32_t number, uint32_t group, uint32_t bit, int16_t mode) {
  if (mode == BITMAP_FLUSH) {
    if (cache.buffer) {
      write_back(cache);
      cache.buffer.reset();
    }
    return 0;
  }
  if (mode != BITMAP_CLEAR && mode != BITMAP_SET && mode != BITMAP_TEST) return 0;
  // A number outside its bitmap block or outside the group table would
  // change some other block's bits.
  if (number == 0 || bit >= 8u * BUF_SIZE || group >= group_table.size()) {
    fprintf(opt.message_stream, cache.wrong_text, long(number));
    end_program(-1);
  }
  if (!cache.buffer) {
    cache.buffer = take_memory(BUF_SIZE);
    if (!cache.buffer) {
      fprintf(opt.message_stream, "Memory problem in %s.\n", cache.routine);
      end_program(-1);
    }
    read_group(cache, group);
  } else if (group != cache.cached_group) {
    if (cache.dirty) write_back(cache);
    read_group(cache, group);
  }
  uint8_t& byte = cache.buffer[bit / 8];
  uint8_t mask = uint8_t(1u << (bit % 8));
  switch (mode) {
    case BITMAP_CLEAR:
      byte &= uint8_t(~mask);
      cache.dirty = true;
      return 0;
    case BITMAP_SET:
      byte |= mask;
      cache.dirty = true;
      return 0;
    default:
      return (byte & mask) ? 1 : 0;
  }
}

}  // namespace

int16_t modifyBlockBitmap(uint32_t block, int16_t mode) {
  print_message(DEBUG_INODES, "----------Executing modifyBlockBitmap---Block:%ld--mode:%d------\n", long(block), mode);
  uint32_t relative = block - super_block.s_first_data_block;
  uint32_t per_group = super_block.s_blocks_per_group;
  if (block < super_block.s_first_data_block) relative = UINT32_MAX;
  return modify_bitmap(block_cache, block, per_group ? relative / per_group : UINT32_MAX,
                       per_group ? relative % per_group : UINT32_MAX, mode);
}

int16_t modifyInodeBitmap(uint32_t inode, int16_t mode) {
  print_message(DEBUG_INODES, "----------Executing modifyInodeBitmap---Inode:%ld--mode:%d------\n", long(inode), mode);
  uint32_t per_group = super_block.s_inodes_per_group;
  return modify_bitmap(inode_cache, inode, per_group ? (inode - 1) / per_group : UINT32_MAX,
                       per_group ? (inode - 1) % per_group : UINT32_MAX, mode);
}

void reset_bitmap_state() {
  for (BitmapCache* cache : {&block_cache, &inode_cache}) {
    cache->buffer.reset();
    cache->cached_group = 0;
    cache->dirty = false;
  }
}
