// Adding entries to directories, growing them when they are full.
#include "dir/insert.h"

#include <cstring>

#include "dir/dir.h"
#include "dir/entries.h"
#include "disk/disk.h"
#include "ext2/extent_tree.h"

namespace {

constexpr uint32_t kDirectoryBufferLimit = 65536;

bool load_or_end(const ext2_inode& directory, DirectoryData& data) {
  if (load_directory(directory, data) == DirLoad::Ok) return true;
  fprintf(opt.message_stream, "Problem in modify_dir\n");
  end_program(-1);
}

bool write_block(const uint8_t* bytes, uint32_t b) {
  if (writedisk(bytes, block_sector(b), 0, BUF_SIZE) == BUF_SIZE) return true;
  fprintf(opt.message_stream, "Disk problem: directory block %lu could not be written.\n", (unsigned long)b);
  return false;
}

// The block a full directory grows by, holding just the new entry, which
// reaches to the block's end.
void fill_growth_block(uint8_t* block, const entry_record& entry) {
  std::memset(block, 0, BUF_SIZE);
  uint8_t name_len = uint8_t(strnlen(entry.name, EXT2_NAME_LEN));
  store_le32(block, entry.inode);
  store_le16(block + 4, BUF_SIZE);
  block[6] = name_len;
  block[7] = has_filetype() ? entry.file_type : 0;
  std::memcpy(block + DIR_ENTRY_HEADER, entry.name, name_len);
}

int stage_growth(ext2_inode& directory, StagedEntry& staged, BlockAllocator& allocator) {
  if (directory_growth_blocks(directory) == 0) {
    fprintf(opt.message_stream, "The directory is full and cannot grow past 64 KiB\n");
    return INSERT_FAILED;
  }
  staged.logical = directory.i_size / BUF_SIZE;
  staged.block = allocator.take();
  MemoryBlock block = take_memory(BUF_SIZE);
  if (staged.block == 0 || !block) {
    fprintf(opt.message_stream, "Disk full no more blocks free - could not grow the directory\n");
    return INSERT_FAILED;
  }
  fill_growth_block(block.get(), staged.entry);
  if (!write_block(block.get(), staged.block)) return INSERT_FAILED;
  // A pointer or extent-tree block that the new block first needs is new as
  // well: nothing names it until the directory's inode does, so it is taken
  // and written now, before the bitmap goes out. An existing one must not
  // name the new block before that is on the disk.
  if (new_pointer_blocks(directory, staged.logical) != 0) {
    if (!map_new_block(directory, staged.logical, staged.block, allocator)) return INSERT_FAILED;
    staged.mapped = true;
  }
  staged.grows = true;
  return INSERT_GREW;
}

}  // namespace

bool directory_has_room(const ext2_inode& directory, uint8_t name_len) {
  DirectoryData data;
  load_or_end(directory, data);
  uint16_t new_length = entry_length(name_len);
  EntryWalk walk(data.bytes.get(), data.valid);
  DirEntryView slot;
  while (walk.next(slot)) {
    if (slot.inode == 0 ? new_length <= slot.rec_len : entry_length(slot.name_len) + new_length < slot.rec_len)
      return true;
  }
  return false;
}

uint32_t directory_growth_blocks(const ext2_inode& directory) {
  if (directory.i_size % BUF_SIZE != 0) return 0;
  uint32_t logical = directory.i_size / BUF_SIZE;
  uint32_t blocks = 1 + new_pointer_blocks(directory, logical);
  uint64_t buffer = inode_sectors(directory) * 512 + uint64_t(blocks) * BUF_SIZE;
  return buffer < kDirectoryBufferLimit ? blocks : 0;
}

int stage_entry(uint32_t dir_ino, ext2_inode& directory, const entry_record& entry, BlockAllocator& allocator,
                StagedEntry& staged) {
  staged = StagedEntry{};
  staged.entry = entry;
  if (directory.i_flags & EXT2_INDEX_FL) {
    directory.i_flags &= ~EXT2_INDEX_FL;
    if (store_inode(dir_ino, &directory) != 0) return INSERT_FAILED;
  }
  if (directory_has_room(directory, uint8_t(strnlen(entry.name, EXT2_NAME_LEN)))) return INSERT_IN_PLACE;
  return stage_growth(directory, staged, allocator);
}

bool commit_entry(uint32_t dir_ino, ext2_inode& directory, StagedEntry& staged, BlockAllocator& allocator) {
  if (!staged.grows) {
    entry_record copy = staged.entry;
    if (modify_dir(&directory, "", &copy, DIR_ADD, nullptr) == 1) return true;
    fprintf(opt.message_stream, "No room for the new entry in its directory\n");
    return false;
  }
  directory.i_size += BUF_SIZE;
  if (!add_inode_blocks(directory, 1)) return false;
  if (!staged.mapped && uses_extents(directory) && extent_root_has_blocks(directory)) {
    // The new extent goes into a leaf on the disk. A leaf naming a block
    // past the directory's size is beyond e2fsck -p; a size past the last
    // mapped block is not (it cuts the size back). So the size goes first.
    if (store_inode(dir_ino, &directory) != 0 || flushdisk() != 0) return false;
    staged.mapped = map_new_block(directory, staged.logical, staged.block, allocator);
    return staged.mapped;
  }
  if (!staged.mapped && !map_new_block(directory, staged.logical, staged.block, allocator)) return false;
  staged.mapped = true;
  return store_inode(dir_ino, &directory) == 0;
}
