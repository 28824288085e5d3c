// The inode table: finding, loading, storing and printing 128-byte inodes.
#include "disk/disk.h"
#include "ext2/ext2.h"

ext2_inode inode_buffer;

namespace {

bool locate_inode(uint32_t n, uint32_t& sector, uint16_t& offset) {
  uint32_t group = inode_group(n);
  if (group >= group_table.size()) return false;
  uint32_t index = (n - 1) % super_block.s_inodes_per_group;
  inode_location(group_table[group].bg_inode_table, index, sector, offset);
  return true;
}

bool in_range(uint32_t n) { return n != 0 && n <= super_block.s_inodes_count; }

void print_time_line(const char* label, int64_t value) { printf("%s%s\n", label, time_text(value)); }

}  // namespace

void inode_location(uint32_t table_block, uint32_t index, uint32_t& sector, uint16_t& offset) {
  uint64_t position = uint64_t(table_block) * BUF_SIZE + uint64_t(index) * EXT2_INODE_SIZE;
  sector = uint32_t(position / SECTOR_SIZE);
  offset = uint16_t(position % SECTOR_SIZE);
}

ext2_inode* load_inode(uint32_t n) {
  print_message(DEBUG_INODES, "----------Executing load_inode---# %li---------------------\n", long(n));
  if (!in_range(n)) {
    fprintf(opt.message_stream, "Inode value %lu was out of range in load_inode.\n Limit is %ld\n",
            (unsigned long)n, long(super_block.s_inodes_count));
    return nullptr;
  }
  if (fetch_inode(n, inode_buffer) != 0) {
    fprintf(opt.message_stream, "Disk problem in load_inode.\n");
    return nullptr;
  }
  if (opt.debug_mask & DEBUG_INODES) print_inode(&inode_buffer, n);
  return &inode_buffer;
}

int16_t fetch_inode(uint32_t n, ext2_inode& out) {
  uint32_t sector;
  uint16_t offset;
  uint8_t bytes[EXT2_INODE_SIZE];
  if (!in_range(n) || !locate_inode(n, sector, offset) ||
      readdisk(bytes, sector, offset, EXT2_INODE_SIZE) != EXT2_INODE_SIZE)
    return -1;
  decode_inode(bytes, out);
  return 0;
}

int16_t store_inode(uint32_t n, const ext2_inode* record) {
  print_message(DEBUG_INODES, "----------Executing store_inode---# %li---------------------\n", long(n));
  if (!in_range(n)) {
    fprintf(opt.message_stream, "Inode value %lu was out of range in store_inode.\n Limit is %ld\n",
            (unsigned long)n, long(super_block.s_inodes_count));
    print_message(DEBUG_INODES, "----------Leaving store_inode------------------------\n");
    return -1;
  }
  uint32_t sector;
  uint16_t offset;
  uint8_t bytes[EXT2_INODE_SIZE];
  encode_inode(*record, bytes);
  if (!locate_inode(n, sector, offset) || writedisk(bytes, sector, offset, EXT2_INODE_SIZE) != EXT2_INODE_SIZE) {
    fprintf(opt.message_stream, "Disk problem in store_inode.\n");
    return -1;
  }
  return 0;
}

void print_inode(const ext2_inode* record, uint32_t n) {
  if (record == nullptr) return;
  const ext2_inode& i = *record;
  printf("Print Inode ---------------");
  if (n != 0)
    printf("#: %li\n", long(n));
  else
    printf("\n");
  printf("File Mode: %o\n", i.i_mode);
  printf("Owner UID: %u\n", i.i_uid);
  printf("Size (bytes): %lu\n", (unsigned long)i.i_size);
  print_time_line("Access Time: ", int64_t(i.i_atime) + INODE_TIME_SHIFT);
  print_time_line("Creation Time: ", int64_t(i.i_ctime) + INODE_TIME_SHIFT);
  print_time_line("Modification Time: ", int64_t(i.i_mtime) + INODE_TIME_SHIFT);
  print_time_line("Deletion Time: ", i.i_dtime);
  printf("Owner GID: %u\n", i.i_gid);
  printf("Links Count: %u\n", i.i_links_count);
  printf("(512 byte)Blocks Count: %lu\n", (unsigned long)i.i_blocks);
  printf("File Flags: 0x%lX\n", (unsigned long)i.i_flags);
  printf("File Version: %lu\n", (unsigned long)i.i_generation);
  printf("File ACL: %lu\n", (unsigned long)i.i_file_acl);
  printf("Directory ACL: %lu\n", (unsigned long)i.i_dir_acl);
  printf("Fragment Address: %lu\n", (unsigned long)i.i_faddr);
  printf("Fragment Number: %u\n", i.l_i_frag);
  printf("Fragment Size: %u\n", i.l_i_fsize);
}

uint64_t file_size(const ext2_inode& inode) {
  uint64_t size = inode.i_size;
  if (super_block.s_rev_level != 0 && file_type(inode) == S_IFREG_) size |= uint64_t(inode.i_dir_acl) << 32;
  return size;
}
