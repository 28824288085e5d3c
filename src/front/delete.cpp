// The delete operation of the write family: a file, a symbolic link or an
// empty directory leaves its directory, and its inode and blocks go back to
// the free ones.
#include <cstring>

#include "dir/dir.h"
#include "dir/lookup.h"
#include "disk/disk.h"
#include "ext2/ext2.h"
#include "front/entry_choice.h"
#include "front/front.h"
#include "platform/pc.h"

namespace {

bool is_directory(const ext2_inode& inode) { return file_type(inode) == S_IFDIR_; }

// Empty means nothing but "." and "..": any third entry keeps it.
bool directory_is_empty(const ext2_inode& directory) {
  char name[PATH_SIZE] = {};
  bool empty = true;
  for (uint32_t n = search_dir(&directory, "*", name, SEARCH_NEW); n != 0 && empty;
       n = search_dir(nullptr, nullptr, name, SEARCH_NEXT)) {
    if (!is_dot_entry(name)) empty = false;
  }
  // A damaged entry may still stand for a file that e2fsck can bring back.
  if (search_damaged_entries() != 0) empty = false;
  search_dir(nullptr, nullptr, nullptr, SEARCH_RELEASE);
  return empty;
}

// Every data block of the inode goes back; block_list gives back the
// indirection blocks itself as it passes them while a delete runs.
void release_data_blocks(const ext2_inode& object) {
  long counter = 0;
  set_block_release(true);
  for (block_nr b = block_list(&object); b != 0; b = block_list(nullptr)) {
    release_block(b);
    print_message(DEBUG_FRONT, "Deleting %4ld.block: blocknum=%ld\n", counter++, long(b));
  }
  set_block_release(false);
}

// An extended-attribute block may be shared by several inodes and counts
// its users: it only goes back with the last of them, else its count drops.
// It is read and checked before anything changes.
struct AttributeBlock {
  block_nr number = 0;  // 0: the inode has none
  MemoryBlock bytes;
  bool goes_back() const { return number != 0 && attribute_block_users(bytes.get()) <= 1; }
};

bool refuse_attribute_block(const char* what, uint64_t b, uint32_t owner) {
  fprintf(opt.message_stream, "Sorry, the extended-attribute block %llu of inode %lu %s - nothing was changed\n",
          (unsigned long long)b, (unsigned long)owner, what);
  return false;
}

// False after a message: a block that is not one, or whose checksum is
// wrong, is refused rather than risk freeing a block that something else
// owns or writing a count over what is not one.
bool load_attribute_block(const ext2_inode& object, uint32_t owner, AttributeBlock& out) {
  const uint64_t b = attribute_block_of(object);
  if (b == 0) return true;
  if (!block_in_range(b))
    return refuse_attribute_block("lies outside the file system", b, owner);
  out.bytes = take_memory(BUF_SIZE);
  if (!out.bytes || readdisk(out.bytes.get(), block_sector(b), 0, BUF_SIZE) != BUF_SIZE) {
    fprintf(opt.message_stream, "Could not read the extended-attribute block %lu of inode %lu\n",
            (unsigned long)b, (unsigned long)owner);
    return false;
  }
  if (!is_attribute_block(out.bytes.get())) return refuse_attribute_block("does not hold attributes", b, owner);
  if (!attribute_block_checksum_matches(b, out.bytes.get()))
    return refuse_attribute_block("has a wrong checksum", b, owner);
  if (attribute_block_users(out.bytes.get()) == 0) return refuse_attribute_block("counts no users", b, owner);
  out.number = b;
  return true;
}

// False after a message.
bool drop_attribute_block(AttributeBlock& block) {
  if (block.number == 0) return true;
  if (block.goes_back()) {
    release_block(block.number);
    print_message(DEBUG_FRONT, "Deleting extended-attribute block=%ld\n", long(block.number));
    return true;
  }
  uint32_t users = attribute_block_users(block.bytes.get()) - 1;
  set_attribute_block_users(block.number, block.bytes.get(), users);
  print_message(DEBUG_FRONT, "Extended-attribute block %ld has %ld users left\n", long(block.number), long(users));
  if (writedisk(block.bytes.get(), block_sector(block.number), 0, BUF_SIZE) == BUF_SIZE) return true;
  fprintf(opt.message_stream, "Could not write the extended-attribute block %lu\n", (unsigned long)block.number);
  return false;
}

void release_inode(uint32_t n, const ext2_inode& object) {
  modifyInodeBitmap(n, BITMAP_CLEAR);
  modifyInodeBitmap(0, BITMAP_FLUSH);
  count_inode_released(n, is_directory(object));
}

// Whether every bitmap the release of the inode and its blocks would
// change can be trusted, found before anything is changed by walking the
// blocks as the release will.
bool release_is_safe(uint32_t n, const ext2_inode& object, const AttributeBlock& attributes) {
  begin_release_check();
  release_data_blocks(object);
  if (attributes.goes_back()) release_block(attributes.number);
  return end_release_check(n);
}

// The removed directory's ".." no longer refers to its parent. A parent
// that cannot be loaded keeps its count; the caller ends with -1.
bool lower_parent_link_count(uint32_t parent_n) {
  const ext2_inode* loaded = load_inode(parent_n);
  if (loaded == nullptr) {
    fprintf(opt.message_stream,
            "Could not load directory inode - the link count of the parent directory stays unchanged\n");
    return false;
  }
  ext2_inode parent = *loaded;
  lower_directory_links(parent);
  return store_inode(parent_n, &parent) == 0;
}

// The inode dies before its name goes: a stop between leaves a name of a
// deleted inode, which e2fsck -p clears, where the other order would leave
// an inode with data and no name, which it does not repair.
void kill_inode(uint32_t n, const ext2_inode& object) {
  ext2_inode dead = object;
  dead.i_links_count = 0;
  dead.i_dtime = uint32_t(pc::machine().dos->clock_seconds());
  if (store_inode(n, &dead) != 0) end_program(-1);
  commit_writes();
}

}  // namespace

int delete_operation() {
  EntryChoice choice = choose_entry();
  if (choice != EntryChoice::Chosen) return refuse_unchosen_entry(choice, "delete");
  return delete_entry(opt.inode_number, opt.entry_name);
}

int delete_entry(uint32_t parent_n, const char* name) {
  VolumeLockGuard lock;
  const ext2_inode* loaded = load_inode(parent_n);
  if (loaded == nullptr) return refuse("Could not load directory inode\n");
  const ext2_inode parent = *loaded;

  const uint32_t object_n = modify_dir(&parent, name, nullptr, DIR_FIND, nullptr);
  if (object_n == 0) return refuse("Could not delete file entry in directory\n");
  if (inline_directory_kept(parent)) return -1;
  if (!entry_may_change(parent, name)) return refuse("Could not delete file entry in directory\n");
  // Loaded before anything changes, so that an unreadable inode leaves the
  // directory as it was.
  loaded = load_inode(object_n);
  if (loaded == nullptr) return refuse("Could not load file inode\n");
  const ext2_inode object = *loaded;
  if (is_directory(object) && !directory_is_empty(object)) return refuse("Cannot delete directory - is not empty\n");
  // A damaged map would stop the release half-way: it is walked whole
  // before anything changes.
  check_block_map(object);

  bool last_name = is_directory(object) || object.i_links_count <= 1;
  AttributeBlock attributes;
  if (last_name && !load_attribute_block(object, object_n, attributes)) return -1;
  if (last_name && !release_is_safe(object_n, object, attributes)) return -1;

  if (mark_not_clean() != 1) return refuse("Error Writing Superblock\n");
  if (last_name) kill_inode(object_n, object);

  // The name, the blocks and the inode go together: once the inode is dead
  // (or keeps other names), no order among these writes matters to e2fsck -p.
  entry_record removed{};
  if (modify_dir(&parent, name, &removed, DIR_REMOVE, nullptr) != object_n)
    return refuse("Could not delete file entry in directory\n");
  int status = 0;
  if (!last_name) {
    // Other names still lead to the inode: only this name goes.
    ext2_inode linked = object;
    linked.i_links_count--;
    if (store_inode(object_n, &linked) != 0) status = -1;
  } else {
    release_data_blocks(object);
    if (!drop_attribute_block(attributes)) status = -1;
    modifyBlockBitmap(0, BITMAP_FLUSH);
    release_inode(object_n, object);
    store_groups();
    const ext2_inode cleared{};
    if (store_inode(object_n, &cleared) != 0) status = -1;
    if (is_directory(object) && !lower_parent_link_count(parent_n)) status = -1;
  }
  // Written whatever went wrong before: the free counts belong with the
  // bitmaps already on disk.
  if (write_super() < 0) return refuse("Error Writing Superblock\n");
  commit_writes();
  lock.release();
  return status;
}
