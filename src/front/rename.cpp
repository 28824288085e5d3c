// The rename of an entry within its directory, and the change of rights,
// owner and group of every entry that matches a path.
#include <cstring>

#include "dir/dir.h"
#include "dir/dirblock.h"
#include "dir/entries.h"
#include "dir/insert.h"
#include "dir/lookup.h"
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

// The block that holds the old entry takes the new one in its place: one
// write renames, so a stop leaves either name, never both or none. Packing
// the block's entries makes room when its free bytes are scattered. False
// when the block has too little room.
bool rename_within_block(uint8_t* renamed, const ext2_inode& directory, const FoundEntry& old,
                         const entry_record& entry) {
  uint32_t valid = dir_block_valid(directory, old.logical);
  uint64_t base = dir_block_base(old.logical);
  unlink_entry(renamed, old.entry, old.previous);
  if (place_entry(renamed, valid, base, entry)) return true;
  return valid == BUF_SIZE && pack_block(renamed) && place_entry(renamed, valid, base, entry);
}

// A file's new name goes where the directory takes a new entry (another
// block, or one the directory grows by), then the old name goes: a stop
// between leaves two names of one inode, whose link count e2fsck -p
// raises. The file system is not clean meanwhile.
int rename_by_adding(uint32_t directory_n, ext2_inode& directory, const entry_record& entry, const char* old_name) {
  int64_t growth = directory_growth_blocks(directory, entry.name);
  bool no_blocks = growth > 0 && uint64_t(growth) > free_blocks_count();
  if (growth < 0 || no_blocks) {
    if (no_blocks) fprintf(opt.message_stream, "Disk full no more blocks free - could not grow the directory\n");
    fprintf(opt.message_stream, "No room for '%s' in the directory - '%s' keeps its name\n",
            ShownText(opt.message_stream, new_name()).c_str(),
            ShownText(opt.message_stream, opt.source_path).c_str());
    return -1;
  }
  if (mark_not_clean() != 1) return -1;
  BlockAllocator allocator;
  StagedEntry staged;
  int staged_as = stage_entry(directory_n, directory, entry, allocator, staged);
  if (staged_as != INSERT_IN_PLACE) {
    // Blocks a split made part of the directory stay, also after a failure.
    modifyBlockBitmap(0, BITMAP_FLUSH);
    store_groups();
    if (write_super() < 0) return refuse("Error Writing Superblock\n");
  }
  if (staged_as == INSERT_FAILED) {
    fprintf(opt.message_stream, "No room for '%s' in the directory - '%s' keeps its name\n",
            ShownText(opt.message_stream, new_name()).c_str(),
            ShownText(opt.message_stream, opt.source_path).c_str());
    return -1;
  }
  commit_writes();
  if (!commit_entry(directory_n, directory, staged, allocator)) return -1;
  commit_writes();
  if (!remove_entry_exact(directory, old_name, entry.inode)) return refuse("Could not delete file entry in directory\n");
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
    fprintf(opt.message_stream, "'%s' cannot be the new name of '%s': %s\n",
            ShownText(opt.message_stream, name).c_str(),
            ShownText(opt.message_stream, opt.source_path).c_str(), fault);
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
    fprintf(opt.message_stream, "'%s' already exists - cannot rename '%s'\n",
            ShownText(opt.message_stream, name).c_str(),
            ShownText(opt.message_stream, opt.source_path).c_str());
    return -1;
  }
  if (inline_directory_kept(directory)) return -1;
  MemoryBlock block = take_block_or_end("modify_dir");
  FoundEntry old;
  auto named = [](const DirEntryView& e) { return std::strcmp(e.name, opt.entry_name) == 0; };
  switch (find_in_directory(directory, opt.entry_name, named, block.get(), old, Purpose::Change)) {
    case Lookup::Found:
      break;
    case Lookup::Refused:
      return -1;
    case Lookup::Unreadable:
      return refuse("Problem in modify_dir\n");
    case Lookup::Missing:
      return refuse("Could not delete file entry in directory\n");
  }
  const uint32_t object_n = old.entry.inode;
  ext2_inode object;
  if (fetch_inode(object_n, object) != 0) return refuse("Disk problem in modify_inode.\n");
  char old_name[EXT2_NAME_LEN + 1];
  copy_text(old_name, sizeof old_name, old.entry.name);

  // The entry keeps its inode and file type under the new name.
  entry_record entry{};
  entry.inode = object_n;
  entry.file_type = old.entry.file_type;
  copy_text(entry.name, sizeof entry.name, name);
  entry.name_len = uint8_t(std::strlen(entry.name));

  int belongs = name_belongs_in_block(directory, name, old.logical);
  if (belongs < 0) return -1;
  MemoryBlock renamed = take_block_or_end("modify_dir");
  std::memcpy(renamed.get(), block.get(), BUF_SIZE);
  bool in_place = belongs == 1 && rename_within_block(renamed.get(), directory, old, entry);
  // Two names of one directory at once are beyond what e2fsck -p repairs:
  // a directory is renamed in one write or not at all.
  if (!in_place && file_type(object) == S_IFDIR_) {
    fprintf(opt.message_stream,
            "Sorry, there is no room for '%s' in the directory block that holds '%s' - a directory's new name "
            "must fit there; try a shorter one\n",
            ShownText(opt.message_stream, name).c_str(), ShownText(opt.message_stream, opt.source_path).c_str());
    return -1;
  }
  if (in_place) {
    if (!store_dir_block(directory, old.physical, renamed.get())) return refuse("Problem in modify_dir\n");
  } else if (rename_by_adding(directory_n, directory, entry, old_name) != 0) {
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
