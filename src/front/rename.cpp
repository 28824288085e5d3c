// The rename of an entry within its directory, and the change of rights,
// owner and group of every entry that matches a path.
#include <cstring>

#include "dir/dir.h"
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

// A directory that grew for the new name took blocks: the block bitmap
// and the free counts go to disk; the state of the file system stays as it
// was. A growth that stopped half way keeps what became part of the
// directory, so this runs after a failed insert too.
int store_growth() {
  modifyBlockBitmap(0, BITMAP_FLUSH);
  store_groups();
  if (write_super() < 0) return refuse("Error Writing Superblock\n");
  return 0;
}

int refuse_failed_insert() {
  store_growth();
  fprintf(opt.message_stream, "'%s' could not be added to the directory - '%s' keeps its name\n", new_name(),
          opt.source_path);
  return -1;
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

  entry_record entry{};
  if (modify_dir(&directory, name, &entry, DIR_FIND, nullptr) != 0) {
    fprintf(opt.message_stream, "'%s' already exists - cannot rename '%s'\n", name, opt.source_path);
    return -1;
  }
  const uint32_t object_n = modify_dir(&directory, opt.entry_name, &entry, DIR_FIND, nullptr);
  if (object_n == 0) return refuse("Could not delete file entry in directory\n");
  char old_name[EXT2_NAME_LEN + 1];
  copy_text(old_name, sizeof old_name, entry.name);

  // The new name is added before the old one goes, so that a stop in
  // between leaves the entry under both names, never under none. It keeps
  // the entry's inode and file type.
  std::memset(entry.name, 0, sizeof entry.name);
  copy_text(entry.name, sizeof entry.name, name);
  int inserted = insert_entry(directory_n, directory, entry);
  if (inserted == INSERT_FAILED) return refuse_failed_insert();
  if (inserted == INSERT_GREW && store_growth() != 0) return -1;
  if (!remove_entry_exact(directory, old_name, object_n)) return refuse("Could not delete file entry in directory\n");

  if (change_attributes(object_n) != 0) return refuse("Could not load file inode\n");
  lock.release();
  return 0;
}

int attribute_operation() {
  VolumeLockGuard lock;
  for (uint32_t n = opt.inode_number; n != 0; n = search_dir(nullptr, nullptr, opt.entry_name, SEARCH_NEXT)) {
    if (change_attributes(n) != 0) return refuse("Inode Error\n");
  }
  search_dir(nullptr, nullptr, nullptr, SEARCH_RELEASE);
  lock.release();
  return 0;
}
