// The rename of an entry within its directory, and the change of rights,
// owner and group of every entry that matches a path.
#include <cstring>

#include "dir/dir.h"
#include "dir/entries.h"
#include "dir/insert.h"
#include "ext2/ext2.h"
#include "front/entry_choice.h"
#include "front/front.h"

namespace {

// The new name as typed; "." as the second argument stood for the source
// path itself, which is no name either.
const char* new_name() { return opt.dot_destination_flag ? "." : opt.destination_path; }

// Why the new name cannot be an entry's name, or null when it can.
const char* name_fault(const char* name) {
  size_t n = std::strlen(name);
  if (n == 0) return "it is empty";
  if (is_dot_entry(name)) return "'.' and '..' belong to every directory";
  if (n > EXT2_NAME_LEN) return "it is longer than 255 bytes";
  if (std::strchr(name, '/') != nullptr) return "a rename stays within its directory, so it holds no '/'";
  return nullptr;
}

// A copy of a directory's bytes, to change in memory before any write.
MemoryBlock copy_of(const uint8_t* bytes, uint32_t size) {
  MemoryBlock copy = take_memory(size);
  if (!copy) {
    fprintf(opt.message_stream, "Memory problem in modify_dir.\n");
    end_program(-1);
  }
  std::memcpy(copy.get(), bytes, size);
  return copy;
}
MemoryBlock copy_of(const DirectoryData& data) { return copy_of(data.bytes.get(), data.size); }

void store_or_end(const ext2_inode& directory, const uint8_t* now, const uint8_t* before, uint32_t size) {
  if (store_changed_blocks(directory, now, before, size)) return;
  fprintf(opt.message_stream, "Problem in modify_dir\n");
  end_program(-1);
}

// The directory block that holds the old entry takes the new one in its
// place: one write renames, so a stop leaves either name, never both or
// none. Packing the block's entries makes room when its free bytes are
// scattered. False when the block has too little room.
bool rename_within_block(uint8_t* renamed, const DirectoryData& data, const DirEntryView& old, int64_t previous,
                         const entry_record& entry) {
  uint32_t start = old.offset - old.offset % BUF_SIZE;
  unlink_entry(renamed, old, previous);
  if (insert_into(renamed, data.valid, entry, start, start + BUF_SIZE)) return true;
  return pack_block(renamed, start) && insert_into(renamed, data.valid, entry, start, start + BUF_SIZE);
}

// A file's new name goes into another block of the directory first, then
// the old name goes: a stop between leaves two names of one inode, whose
// link count e2fsck -p raises. The file system is not clean meanwhile.
void rename_across_blocks(const ext2_inode& directory, const DirectoryData& data, uint8_t* added,
                          const DirEntryView& old, int64_t previous) {
  if (mark_not_clean() != 1) end_program(-1);
  store_or_end(directory, added, data.bytes.get(), data.size);
  commit_writes();
  MemoryBlock with_new = copy_of(added, data.size);
  unlink_entry(added, old, previous);
  store_or_end(directory, added, with_new.get(), data.size);
}

// A directory with no room for the new name grows by a block holding it;
// then the old name goes, as across blocks.
int rename_with_growth(uint32_t directory_n, ext2_inode& directory, const DirectoryData& data,
                       const entry_record& entry, const DirEntryView& old, int64_t previous) {
  uint32_t growth = directory_growth_blocks(directory);
  if (growth == 0 || growth > super_block.s_free_blocks_count) {
    fprintf(opt.message_stream, growth == 0 ? "The directory is full and cannot grow past 64 KiB\n"
                                            : "Disk full no more blocks free - could not grow the directory\n");
    fprintf(opt.message_stream, "No room for '%s' in the directory - '%s' keeps its name\n", new_name(),
            opt.source_path);
    return -1;
  }
  if (mark_not_clean() != 1) return -1;
  BlockAllocator allocator;
  StagedEntry staged;
  if (stage_entry(directory_n, directory, entry, allocator, staged) == INSERT_FAILED) return -1;
  modifyBlockBitmap(0, BITMAP_FLUSH);
  store_groups();
  if (write_super() < 0) return refuse("Error Writing Superblock\n");
  commit_writes();
  if (!commit_entry(directory_n, directory, staged, allocator)) return -1;
  commit_writes();
  MemoryBlock without_old = copy_of(data);
  unlink_entry(without_old.get(), old, previous);
  store_or_end(directory, without_old.get(), data.bytes.get(), data.size);
  return 0;
}

int change_attributes(uint32_t n) {
  const ext2_inode* loaded = load_inode(n);
  if (loaded == nullptr) return -1;
  ext2_inode inode = *loaded;
  apply_attributes(inode);
  return store_inode(n, &inode) == 0 ? 0 : -1;
}

}  // namespace

int rename_operation() {
  const char* name = new_name();
  if (const char* fault = name_fault(name)) {
    fprintf(opt.message_stream, "'%s' cannot be the new name of '%s': %s\n", name, opt.source_path, fault);
    return -1;
  }
  EntryChoice choice = choose_entry();
  if (choice != EntryChoice::Chosen) return refuse_unchosen_entry(choice, "rename");

  VolumeLockGuard lock;
  search_dir(nullptr, nullptr, nullptr, SEARCH_RELEASE);
  const uint32_t directory_n = opt.inode_number;
  const ext2_inode* loaded = load_inode(directory_n);
  if (loaded == nullptr) return refuse("Could not load directory inode\n");
  ext2_inode directory = *loaded;

  if (modify_dir(&directory, name, nullptr, DIR_FIND, nullptr) != 0) {
    fprintf(opt.message_stream, "'%s' already exists - cannot rename '%s'\n", name, opt.source_path);
    return -1;
  }
  DirectoryData data;
  if (load_directory(directory, data) != DirLoad::Ok) return refuse("Problem in modify_dir\n");
  DirEntryView old{};
  int64_t previous;
  auto named = [](const DirEntryView& e) { return std::strcmp(e.name, opt.entry_name) == 0; };
  if (!find_entry(data.bytes.get(), data.valid, named, old, previous))
    return refuse("Could not delete file entry in directory\n");
  const uint32_t object_n = old.inode;
  ext2_inode object;
  if (fetch_inode(object_n, object) != 0) return refuse("Disk problem in modify_inode.\n");

  // The entry keeps its inode and file type under the new name.
  entry_record entry{};
  entry.inode = old.inode;
  entry.file_type = old.file_type;
  copy_text(entry.name, sizeof entry.name, name);
  entry.name_len = uint8_t(std::strlen(entry.name));

  MemoryBlock renamed = copy_of(data);
  bool in_place = rename_within_block(renamed.get(), data, old, previous, entry);
  MemoryBlock added = copy_of(data);
  bool elsewhere = !in_place && insert_into(added.get(), data.valid, entry);
  // Two names of one directory at once are beyond what e2fsck -p repairs:
  // a directory is renamed in one write or not at all.
  if (!in_place && file_type(object) == S_IFDIR_) {
    fprintf(opt.message_stream,
            "Sorry, there is no room for '%s' in the directory block that holds '%s' - a directory's new name "
            "must fit there; try a shorter one\n",
            name, opt.source_path);
    return -1;
  }
  // A hashed index would not know the new name: it goes, before the entries change.
  if (directory.i_flags & EXT2_INDEX_FL) {
    directory.i_flags &= ~EXT2_INDEX_FL;
    if (store_inode(directory_n, &directory) != 0) return -1;
    if (in_place) commit_writes();
  }
  if (in_place) {
    store_or_end(directory, renamed.get(), data.bytes.get(), data.size);
  } else if (elsewhere) {
    rename_across_blocks(directory, data, added.get(), old, previous);
  } else if (rename_with_growth(directory_n, directory, data, entry, old, previous) != 0) {
    return -1;
  }

  if (change_attributes(object_n) != 0) return refuse("Could not load file inode\n");
  if (restore_state() != 1) return -1;
  lock.release();
  return 0;
}

int attribute_operation() {
  VolumeLockGuard lock;
  for (uint32_t n = opt.inode_number; n != 0; n = search_dir(nullptr, nullptr, opt.entry_name, SEARCH_NEXT)) {
    if (change_attributes(n) != 0) return refuse("Inode Error\n");
  }
  search_dir(nullptr, nullptr, nullptr, SEARCH_RELEASE);
  // Each inode is one write that leaves the file system consistent: a
  // stop between two of them needs no check, so the state stays as it is.
  commit_writes();
  lock.release();
  return 0;
}
