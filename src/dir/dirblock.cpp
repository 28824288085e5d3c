// Directory blocks read and written one at a time, found through the
// directory's block map.
#include "dir/dirblock.h"

#include <cstring>

#include "disk/disk.h"

// A directory kept inline in its inode reads as one block, built from its
// entries there; it has no block on the disk (physical 0), so nothing is
// ever written back to it.
uint32_t dir_blocks(const ext2_inode& directory) {
  if (has_inline_data(directory)) return 1;
  return uint32_t((uint64_t(directory.i_size) + BUF_SIZE - 1) / BUF_SIZE);
}

uint32_t dir_block_valid(const ext2_inode& directory, uint32_t logical) {
  if (has_inline_data(directory)) return logical == 0 ? BUF_SIZE : 0;
  uint64_t base = dir_block_base(logical);
  if (base >= directory.i_size) return 0;
  uint64_t rest = directory.i_size - base;
  return rest < BUF_SIZE ? uint32_t(rest) : BUF_SIZE;
}

BlockRead read_dir_block(const ext2_inode& directory, uint32_t logical, uint8_t* bytes, block_nr& physical) {
  if (has_inline_data(directory)) {
    physical = 0;
    if (logical != 0) return BlockRead::Hole;
    return inline_directory_block(directory, bytes) ? BlockRead::Ok : BlockRead::Failed;
  }
  physical = bmap(directory, logical);
  if (physical == 0) return BlockRead::Hole;
  if (readdisk(bytes, block_sector(physical), 0, BUF_SIZE) != BUF_SIZE) return BlockRead::Failed;
  return BlockRead::Ok;
}

bool store_dir_block(block_nr physical, const uint8_t* bytes) {
  print_message(DEBUG_DIR, "writing directory block %llu\n", (unsigned long long)physical);
  if (block_in_range(physical) && writedisk(bytes, block_sector(physical), 0, BUF_SIZE) == BUF_SIZE) return true;
  fprintf(opt.message_stream, "Disk problem: directory block %llu could not be written.\n",
          (unsigned long long)physical);
  return false;
}

MemoryBlock take_block_or_end(const char* routine) {
  MemoryBlock block = take_memory(BUF_SIZE);
  if (!block) {
    fprintf(opt.message_stream, "Memory problem in %s.\n", routine);
    end_program(-1);
  }
  return block;
}
