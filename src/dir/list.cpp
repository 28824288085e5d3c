// The directory listing: one long line per entry, and the type and
// permission text.
#include <algorithm>
#include <cstring>

#include "dir/dir.h"
#include "dir/dirblock.h"
#include "dir/entries.h"
#include "disk/disk.h"
#include "ext2/ext2.h"

namespace {


// Walks a directory's blocks in order and prints each live entry that passes the name filter as
// soon as it is met, so the lines keep the order on disk. An entry's line has to be finished
// before the next inode is loaded, because both use one record. A symbolic link's line also needs
// its target, which is fetched from inline data, the inode's block field or a data block. A block
// or inode that cannot be read ends the program, while a missing target only changes its own line.
struct TypeLetter {
  uint16_t type;
  char letter;
};
constexpr TypeLetter kTypeLetters[] = {
    {S_IFLNK_, 'l'}, {S_IFDIR_, 'd'},  {S_IFREG_, '-'}, {S_IFCHR_, 'c'},
    {S_IFBLK_, 'b'}, {S_IFSOCK_, 's'}, {S_IFIFO_, 'p'},
};

void print_entry(const ext2_inode& inode, const char* name) {
  FILE* out = opt.listing_stream;
  const char* mode_text = build_mode(&inode.i_mode);
  // In ext2 the field that extends a regular file's size can mean something else for other types,
  // so those print i_size alone.
  uint64_t size = file_type(inode) == S_IFREG_ ? file_size(inode) : inode.i_size;
  // Ids are stored as two 16-bit halves: a low half of 1000 with a high half of 1 gives 66536.
  unsigned long owner = inode.i_uid + 65536ul * inode.l_i_uid_high;
  unsigned long group = inode.i_gid + 65536ul * inode.l_i_gid_high;
  fprintf(out, "%10s %4lu %4lu %9llu %s %s", mode_text, owner, group, (unsigned long long)size,
          time_text(int64_t(inode.i_ctime) + INODE_TIME_SHIFT), ShownText(out, name).c_str());
  if (file_type(inode) == S_IFLNK_) {
    MemoryBlock target = take_memory(BUF_SIZE);
    if (target && symlink_target(inode, reinterpret_cast<char*>(target.get()), BUF_SIZE))
      fprintf(out, " -> %s", ShownText(out, reinterpret_cast<char*>(target.get())).c_str());
    else
      fprintf(out, "-> Symlink name too long");
  }
  fprintf(out, "\n");
}

}  // namespace

bool is_fast_symlink(const ext2_inode& link) {
  // An extended-attribute block is counted in i_blocks but holds no target.
  uint64_t sectors = inode_sectors(link);
  // With 4096-byte blocks, a link of 8 sectors that has an attribute block comes to 8 - 8 = 0 and
  // is fast. The min keeps a smaller count from wrapping round to a huge unsigned value.
  if (link.i_file_acl != 0) sectors -= std::min<uint64_t>(sectors, BUF_SIZE / 512);
  return sectors == 0;
}

bool symlink_target(const ext2_inode& link, char* target, size_t size) {
  target[0] = '\0';
  if (size == 0) return false;
  // Inline data is tested first because such a link can also own no sectors, and would then be
  // taken for a fast one and read from the block field alone.
  if (has_inline_data(link)) {
    // A target kept as inline data, never as long as a block.
    uint8_t bytes[EXT2_INLINE_BLOCK_BYTES + EXT2_MAX_INODE_SIZE];
    int32_t n = read_inline_data(link, bytes, sizeof bytes);
    // A length equal to size is refused too, since the terminator needs one byte. The other two
    // kinds of target are cut to fit instead.
    if (n < 0 || uint32_t(n) >= size) return false;
    std::memcpy(target, bytes, size_t(n));
    target[n] = '\0';
    return true;
  }
  if (is_fast_symlink(link)) {
    uint8_t bytes[EXT2_FAST_LINK_LIMIT];
    inode_block_bytes(link, bytes);
    // The shortest bound wins: with i_size 5 and a zero byte at offset 3, three bytes are copied.
    size_t n = std::min<size_t>({strnlen(reinterpret_cast<const char*>(bytes), EXT2_FAST_LINK_LIMIT - 1),
                                 link.i_size, size - 1});
    std::memcpy(target, bytes, n);
    target[n] = '\0';
    return true;
  }
  // A longer target fills the link's first block, never all of it.
  if (link.i_size >= BUF_SIZE) return false;
  block_nr b = bmap(link, 0);
  MemoryBlock block = take_memory(BUF_SIZE);
  if (b == 0 || !block || readdisk(block.get(), block_sector(b), 0, BUF_SIZE) != BUF_SIZE) {
    fprintf(opt.message_stream, "Disk problem: the target block of a symbolic link cannot be read.\n");
    return false;
  }
  // The scan cannot leave the block just read, because i_size was found to be below BUF_SIZE
  // above.
  size_t n = std::min<size_t>({strnlen(reinterpret_cast<const char*>(block.get()), link.i_size), size - 1});
  std::memcpy(target, block.get(), n);
  target[n] = '\0';
  return true;
}

// The result lies in a static buffer that the next call overwrites, so it must be used or copied
// before then.
const char* build_mode(const uint16_t* mode) {
  static char text[11];
  static const char kTemplate[] = "-rwxrwxrwx";
  print_message(DEBUG_DIR, "----------Executing build_mode------------------------ %o\n", unsigned(*mode));
  // Ten characters and the terminator fill all 11 bytes, which also clears the letters of the
  // previous call.
  std::memcpy(text, "?---------", sizeof text);
  for (int bit = 0; bit <= 8; ++bit) {
    // Bit n belongs at position 9 - n. Mode 0644 has bits 8, 7, 5 and 2 set, which fill positions
    // 1, 2, 4 and 7 and give rw-r--r--.
    if (*mode & (1u << bit)) text[9 - bit] = kTemplate[9 - bit];
  }
  uint16_t type = *mode & S_IFMT_;
  bool known = false;
  for (const TypeLetter& t : kTypeLetters) {
    // Types are compared whole, not bit by bit, because their codes share bits: a socket's 0xC000
    // contains a directory's 0x4000.
    if (t.type == type) {
      text[0] = t.letter;
      known = true;
    }
  }
  if (!known) fprintf(opt.listing_stream, "Unknown Inode Mode %X\n", unsigned(*mode));
  return text;
}

void list_dir(const ext2_inode* directory, const char* work_path) {
  print_message(DEBUG_DIR, "----------Executing list_dir------------------------\n");
  char filter[PATH_SIZE] = "";
  if (list_filter == 1) last_component(work_path, filter);
  // The directory's record is kept apart: every entry's inode is loaded
  // into the shared record.
  const ext2_inode listed = *directory;
  MemoryBlock block = take_memory(BUF_SIZE);
  if (!block) {
    fprintf(opt.message_stream, "Memory problem in list_dir --%s--%s--%s--\n", filter, opt.entry_name, work_path);
    end_program(-1);
  }
  uint32_t blocks = dir_blocks(listed);
  for (uint32_t logical = 0; logical < blocks; ++logical) {
    block_nr physical;
    BlockRead r = read_dir_block(listed, logical, block.get(), physical);
    if (r == BlockRead::Failed) {
      fprintf(opt.message_stream, "Error with read_inode in dir\n");
      end_program(-1);
    }
    if (r == BlockRead::Hole) continue;
    EntryWalk walk(block.get(), dir_block_valid(listed, logical), 0, dir_block_base(logical));
    walk.trace_entries(listed.i_size);
    DirEntryView entry;
    while (walk.next(entry)) {
      if (!entry.live()) continue;  // a free slot or a damaged entry: live entries may follow
      // match_name gives 0 for a match. Filtering before load_inode saves reading the inodes of
      // entries that are not shown.
      if (list_filter == 1 && match_name(filter, entry.name) != 0) continue;
      const ext2_inode* inode = load_inode(entry.inode);
      if (inode == nullptr) {
        fprintf(opt.message_stream, "Error with load_inode in dir\n");
        end_program(-1);
      }
      print_entry(*inode, entry.name);
    }
  }
}
