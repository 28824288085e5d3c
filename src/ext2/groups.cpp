// The block-group descriptor table: loaded once, changed in memory by the
// writing operations, written back whole.
#include "disk/disk.h"
#include "ext2/ext2.h"

uint16_t group_count;
std::vector<ext2_group_desc> group_table;

namespace {

constexpr uint32_t kDescriptorSize = 32;

uint32_t compute_group_count() {
  const ext2_super_block& s = super_block;
  return (s.s_blocks_count - s.s_first_data_block + s.s_blocks_per_group - 1) / s.s_blocks_per_group;
}

// The table starts in the block after the superblock's: byte 2048 with
// 1024-byte blocks, byte BUF_SIZE otherwise.
uint32_t table_sector() { return BUF_SIZE == 1024 ? 4 : BUF_SIZE / SECTOR_SIZE; }

// A damaged superblock must not lead the group arithmetic outside the table.
bool layout_is_sane(uint32_t count) {
  const ext2_super_block& s = super_block;
  if (s.s_inodes_per_group == 0 || s.s_blocks_count <= s.s_first_data_block) {
    fprintf(opt.message_stream, "Damaged superblock: %lu blocks, first data block %lu, %lu inodes per group\n",
            (unsigned long)s.s_blocks_count, (unsigned long)s.s_first_data_block,
            (unsigned long)s.s_inodes_per_group);
    return false;
  }
  if (count > MAX_GROUPS) {
    fprintf(opt.message_stream, "Sorry, your file system has %lu block groups - qls can only handle %lu\n",
            (unsigned long)count, (unsigned long)MAX_GROUPS);
    return false;
  }
  if (uint64_t(s.s_inodes_count) > uint64_t(count) * s.s_inodes_per_group) {
    fprintf(opt.message_stream, "Damaged superblock: %lu inodes do not fit %lu groups of %lu\n",
            (unsigned long)s.s_inodes_count, (unsigned long)count, (unsigned long)s.s_inodes_per_group);
    return false;
  }
  return true;
}

}  // namespace

int16_t load_groups() {
  print_message(DEBUG_GROUPS, "------------------Executing 'load_groups'---------------------\n");
  if (super_block.s_blocks_per_group == 0) return -1;
  uint32_t count = compute_group_count();
  if (!layout_is_sane(count)) return -1;
  uint32_t size = count * kDescriptorSize;
  MemoryBlock bytes = take_memory(size);
  if (!bytes) {
    fprintf(opt.message_stream, "Memory problem in load_groups.\n");
    return -1;
  }
  if (readdisk(bytes.get(), table_sector(), 0, size) != int32_t(size)) {
    fprintf(opt.message_stream, "Disk problem in load_groups.\n");
    return -1;
  }
  group_count = uint16_t(count);
  group_table.assign(count, ext2_group_desc{});
  for (uint32_t g = 0; g < count; ++g) decode_group(bytes.get() + g * kDescriptorSize, group_table[g]);
  return 1;
}

void store_groups() {
  print_message(DEBUG_GROUPS, "------------------Executing 'store_groups'---------------------\n");
  if (super_block.s_blocks_per_group == 0) end_program(-1);
  uint32_t count = compute_group_count();
  if (count != group_table.size()) {
    fprintf(opt.message_stream, "Disk problem in store_groups: the group table changed its size\n");
    end_program(-1);
  }
  uint32_t size = count * kDescriptorSize;
  MemoryBlock bytes = take_memory(size);
  if (!bytes) {
    fprintf(opt.message_stream, "Memory problem in store_groups.\n");
    end_program(-1);
  }
  for (uint32_t g = 0; g < count; ++g) encode_group(group_table[g], bytes.get() + g * kDescriptorSize);
  if (writedisk(bytes.get(), table_sector(), 0, size) != int32_t(size)) {
    fprintf(opt.message_stream, "Disk problem in store_groups: the group table could not be written.\n");
    end_program(-1);
  }
}

void print_groups() {
  const ext2_super_block& s = super_block;
  for (uint32_t j = 0; j < group_count; ++j) {
    const ext2_group_desc& g = group_table[j];
    printf("----------------------------\n");
    printf("Group Number: %d    Blocks: %ld-%ld   Inodes:%ld-%ld\n", int(j),
           long(s.s_first_data_block + j * s.s_blocks_per_group),
           long(s.s_first_data_block + (j + 1) * s.s_blocks_per_group - 1), long(j * s.s_inodes_per_group + 1),
           long((j + 1) * s.s_inodes_per_group));
    printf("Blocks Bitmap Block: %lu\n", (unsigned long)g.bg_block_bitmap);
    printf("Inodes Bitmap Block: %lu\n", (unsigned long)g.bg_inode_bitmap);
    printf("Inodes Table Block: %lu\n", (unsigned long)g.bg_inode_table);
    printf("Free Blocks: %u\n", g.bg_free_blocks_count);
    printf("Free Inodes: %u\n", g.bg_free_inodes_count);
    printf("Used Directories: %u\n", g.bg_used_dirs_count);
  }
}

uint32_t block_group(uint32_t b) { return (b - super_block.s_first_data_block) / super_block.s_blocks_per_group; }

uint32_t inode_group(uint32_t n) { return (n - 1) / super_block.s_inodes_per_group; }

void reset_bitmap_state();
void reset_block_state();
void reset_super_state();

void reset_ext2_state() {
  reset_bitmap_state();
  reset_super_state();
  reset_block_state();
  inode_buffer = ext2_inode{};
  super_block = ext2_super_block{};
  BUF_SIZE = 0;
  NBLOCK = 0;
  group_count = 0;
  group_table.clear();
}
