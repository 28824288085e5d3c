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

void store_directory(const ext2_inode& directory, const DirectoryData& data) {
  if (write_inode(&directory, data.bytes.get(), data.size) == -1) {
    fprintf(opt.message_stream, "Problem in modify_dir\n");
    end_program(-1);
  }
}

void write_entry(uint8_t* p, const entry_record& entry, uint16_t rec_len, uint8_t name_len) {
  store_le32(p, entry.inode);
  store_le16(p + 4, rec_len);
  p[6] = name_len;
  p[7] = has_filetype() ? entry.file_type : 0;
  std::memcpy(p + DIR_ENTRY_HEADER, entry.name, name_len);
}

// Puts the new entry into a free slot that holds it whole, or into the
// slack behind a live entry when its shortened record and the new one fit
// strictly inside its rec_len. False when no place has room.
bool insert_entry(DirectoryData& data, const entry_record& entry) {
  uint8_t name_len = uint8_t(strnlen(entry.name, EXT2_NAME_LEN));
  if (name_len == 0) return false;
  uint16_t new_length = entry_length(name_len);
  EntryWalk walk(data.bytes.get(), data.valid);
  DirEntryView slot;
  while (walk.next(slot)) {
    uint8_t* p = data.bytes.get() + slot.offset;
    if (slot.inode == 0) {
      if (new_length > slot.rec_len) continue;
      write_entry(p, entry, slot.rec_len, name_len);
      return true;
    }
    uint16_t own_length = entry_length(slot.name_len);
    if (own_length + new_length >= slot.rec_len) continue;
    store_le16(p + 4, own_length);
    write_entry(p + own_length, entry, uint16_t(slot.rec_len - own_length), name_len);
    return true;
  }
  return false;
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
    if (entry == nullptr || !insert_entry(data, *entry)) return 0;
    store_directory(dir_record, data);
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
      unlink_entry(data.bytes.get(), current, previous);
      store_directory(dir_record, data);
    }
  }
  if (mode == DIR_REMOVE && entry != nullptr) fill_removed(*entry, result, current, wanted);
  return result;
}

void reset_dir_state() {
  release_search();
  list_filter = 0;
}
