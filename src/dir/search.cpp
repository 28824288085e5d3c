// Directory search, kept in progress between calls for wildcard names, and
// directory modification: find, remove and insert an entry.
#include <cstring>

#include "dir/dir.h"
#include "dir/entries.h"
#include "disk/disk.h"
#include "ext2/ext2.h"

namespace {

// The search in progress: the directory of the last SEARCH_NEW, its pattern
// and where the next step starts.
struct SearchState {
  DirectoryData directory;
  char pattern[PATH_SIZE] = {};
  uint32_t position = 0;
};
SearchState search;

const char* shown(const char* text) { return text != nullptr ? text : "(null)"; }

void release_search() { search = SearchState{}; }

// A directory that cannot be read whole ends the run, with the name of the
// routine that needed it.
void load_directory_or_end(const ext2_inode& directory, DirectoryData& data, const char* routine) {
  switch (load_directory(directory, data)) {
    case DirLoad::Ok:
      return;
    case DirLoad::NoMemory:
      fprintf(opt.message_stream, "Memory problem in %s.\n", routine);
      end_program(-1);
    case DirLoad::ReadError:
      fprintf(opt.message_stream, "Problem in %s\n", routine);
      end_program(-1);
  }
}

void start_search(const ext2_inode* directory, const char* pattern) {
  release_search();
  if (directory == nullptr) return;
  load_directory_or_end(*directory, search.directory, "search_dir");
  copy_text(search.pattern, PATH_SIZE, pattern != nullptr ? pattern : "");
}

}  // namespace

uint32_t search_dir(const ext2_inode* directory, const char* pattern, char* entry_name, uint8_t mode) {
  print_message(DEBUG_DIR, "----------Executing search_dir--------------%s-----%i----\n", shown(pattern), mode);
  if (mode == SEARCH_RELEASE) {
    release_search();
    return 0;
  }
  if (mode == SEARCH_NEW) start_search(directory, pattern);
  if (!search.directory.bytes) return 0;
  EntryWalk walk(search.directory.bytes.get(), search.directory.valid, search.position);
  DirEntryView entry;
  uint32_t found = 0;
  while (found == 0 && walk.next(entry)) {
    if (entry.inode == 0) continue;  // a free slot
    print_message(DEBUG_DIR, "str=%s  name=%s\n", search.pattern, entry.name);
    if (match_name(search.pattern, entry.name) == 0) {
      if (entry_name != nullptr) copy_text(entry_name, PATH_SIZE, entry.name);
      found = entry.inode;
    }
  }
  search.position = walk.position();
  return found;
}

// ---------------------------------------------------------------- modify_dir

namespace {

// The found entry's own inode, read into a record of this routine so that
// the directory's record (usually inode_buffer) stays as it is.
uint16_t found_inode_mode(uint32_t n) {
  ext2_inode record;
  if (fetch_inode(n, record) != 0) {
    fprintf(opt.message_stream, "Disk problem in modify_inode.\n");
    end_program(-1);
  }
  return record.i_mode;
}

// Writes the blocks the change touched; a directory that cannot be written
// ends the run.
void store_directory(const ext2_inode& directory, const DirectoryData& data, const uint8_t* before) {
  if (!store_changed_blocks(directory, data.bytes.get(), before, data.size)) {
    fprintf(opt.message_stream, "Problem in modify_dir\n");
    end_program(-1);
  }
}

// The directory's bytes before a change, to find the blocks it touched.
MemoryBlock copy_of(const DirectoryData& data) {
  MemoryBlock copy = take_memory(data.size);
  if (!copy) {
    fprintf(opt.message_stream, "Memory problem in modify_dir.\n");
    end_program(-1);
  }
  std::memcpy(copy.get(), data.bytes.get(), data.size);
  return copy;
}

void fill_removed(entry_record& entry, uint32_t inode, const DirEntryView& removed, const char* pattern) {
  entry.inode = inode;
  if (inode == 0) return;
  entry.rec_len = removed.rec_len;
  entry.name_len = removed.name_len;
  entry.file_type = removed.file_type;
  std::memset(entry.name, 0, sizeof entry.name);
  std::strncpy(entry.name, pattern, EXT2_NAME_LEN);
}

}  // namespace

uint32_t modify_dir(const ext2_inode* directory, const char* pattern, entry_record* entry, uint16_t mode,
                    uint16_t* out_mode) {
  print_message(DEBUG_DIR, "----------Executing modify_dir--------------%s---------\n", shown(pattern));
  // The directory's record is kept apart: finding an entry reads another inode.
  const ext2_inode dir_record = *directory;
  DirectoryData data;
  load_directory_or_end(dir_record, data, "modify_dir");
  if (mode == DIR_ADD) {
    MemoryBlock before = copy_of(data);
    if (entry == nullptr || !insert_into(data.bytes.get(), data.valid, *entry)) return 0;
    store_directory(dir_record, data, before.get());
    return 1;
  }
  const char* wanted = pattern != nullptr ? pattern : "";
  DirEntryView current{};
  int64_t previous;
  uint32_t result = 0;
  auto matches = [wanted](const DirEntryView& e) { return match_name(wanted, e.name) == 0; };
  if (find_entry(data.bytes.get(), data.valid, matches, current, previous)) {
    print_message(DEBUG_DIR, "modify_dir found: %s  inode #%ld\n", current.name, long(current.inode));
    uint16_t found_mode = found_inode_mode(current.inode);
    if (out_mode != nullptr) *out_mode = found_mode;
    result = current.inode;
    if (mode == DIR_REMOVE) {
      MemoryBlock before = copy_of(data);
      unlink_entry(data.bytes.get(), current, previous);
      store_directory(dir_record, data, before.get());
    }
  }
  if (mode == DIR_REMOVE && entry != nullptr) fill_removed(*entry, result, current, wanted);
  return result;
}

void reset_dir_state() {
  release_search();
  list_filter = 0;
}
