// Directory search, kept in progress between calls for wildcard names, and
// directory modification: find, remove and insert an entry. Both hold one
// directory block at a time, whatever the directory's size.
#include <cstring>

#include "dir/dir.h"
#include "dir/dirblock.h"
#include "dir/dx.h"
#include "dir/entries.h"
#include "dir/lookup.h"
#include "ext2/ext2.h"

namespace {

// The search in progress: the directory of the last SEARCH_NEW, its
// pattern, and where the next step starts: a block and a place in it.
struct SearchState {
  bool active = false;
  ext2_inode directory{};
  char pattern[PATH_SIZE] = {};
  uint32_t logical = 0;
  uint32_t position = 0;
  bool loaded = false;    // the block is in the buffer
  bool finished = false;  // the index gave the one answer
  uint32_t damaged = 0;   // damaged entries passed over
  MemoryBlock block;
};
SearchState search;

const char* shown(const char* text) { return text != nullptr ? text : "(null)"; }

void release_search() { search = SearchState{}; }

[[noreturn]] void unreadable(const char* routine) {
  fprintf(opt.message_stream, "Problem in %s\n", routine);
  end_program(-1);
}

bool matches_pattern(const DirEntryView& entry) {
  print_message(DEBUG_DIR, "str=%s  name=%s\n", search.pattern, entry.name);
  return match_name(search.pattern, entry.name) == 0;
}

// An exact name in an indexed directory: its leaf answers at once, and no
// further entry can match. False when the index cannot be used.
bool answer_through_index(char* entry_name, uint32_t& found_inode) {
  FoundEntry found;
  bool indexed = false;
  Lookup result = find_through_index(search.directory, search.pattern, matches_pattern, search.block.get(), found,
                                     Purpose::Read, indexed);
  if (result == Lookup::Unreadable) unreadable("search_dir");
  if (!indexed) return false;
  search.finished = true;
  found_inode = 0;
  if (result == Lookup::Found) {
    if (entry_name != nullptr) copy_text(entry_name, PATH_SIZE, found.entry.name);
    found_inode = found.entry.inode;
  }
  return true;
}

// The next match of the search from where it stands, block by block.
uint32_t scan_next(char* entry_name) {
  uint32_t blocks = dir_blocks(search.directory);
  while (!search.finished && search.logical < blocks) {
    if (!search.loaded) {
      block_nr physical;
      BlockRead r = read_dir_block(search.directory, search.logical, search.block.get(), physical);
      if (r == BlockRead::Failed) unreadable("search_dir");
      if (r == BlockRead::Hole) {
        search.logical++;
        search.position = 0;
        continue;
      }
      search.loaded = true;
    }
    EntryWalk walk(search.block.get(), dir_block_valid(search.directory, search.logical), search.position,
                   dir_block_base(search.logical));
    DirEntryView entry;
    while (walk.next(entry)) {
      if (!entry.live()) continue;  // a free slot, or a damaged entry
      if (matches_pattern(entry)) {
        search.position = walk.position();
        search.damaged += walk.damaged_entries();
        if (entry_name != nullptr) copy_text(entry_name, PATH_SIZE, entry.name);
        return entry.inode;
      }
    }
    search.damaged += walk.damaged_entries();
    search.logical++;
    search.position = 0;
    search.loaded = false;
  }
  return 0;
}

}  // namespace

uint32_t search_dir(const ext2_inode* directory, const char* pattern, char* entry_name, uint8_t mode) {
  print_message(DEBUG_DIR, "----------Executing search_dir--------------%s-----%i----\n", shown(pattern), mode);
  if (mode == SEARCH_RELEASE) {
    release_search();
    return 0;
  }
  if (mode == SEARCH_NEW) {
    release_search();
    if (directory == nullptr) return 0;
    search.block = take_block_or_end("search_dir");
    search.directory = *directory;
    search.active = true;
    copy_text(search.pattern, PATH_SIZE, pattern != nullptr ? pattern : "");
    uint32_t found = 0;
    if (has_index(search.directory) && is_exact_name(search.pattern) && answer_through_index(entry_name, found))
      return found;
  }
  if (!search.active) return 0;
  return scan_next(entry_name);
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

void store_or_end(const ext2_inode& directory, block_nr physical, uint8_t* block) {
  if (!store_dir_block(directory, physical, block)) unreadable("modify_dir");
}

// An indexed directory takes a new entry only in the leaf its index names
// for the name's hash: anywhere else Linux would never find it.
bool add_to_indexed(const ext2_inode& directory, uint8_t* block, const entry_record& entry) {
  DxPath path;
  const char* fault = nullptr;
  switch (dx_probe(directory, entry.name, path, fault)) {
    case DxState::Unreadable:
      unreadable("modify_dir");
    case DxState::Damaged:
      refuse_damaged_index(fault);
      return false;
    case DxState::Plain:
    case DxState::Sound:
      break;
  }
  uint32_t leaf = path.leaf();
  block_nr physical;
  BlockRead r = read_dir_block(directory, leaf, block, physical);
  if (r == BlockRead::Failed) unreadable("modify_dir");
  if (r == BlockRead::Hole) {
    refuse_damaged_index("an index block is missing");
    return false;
  }
  if (!place_entry(block, dir_block_valid(directory, leaf), dir_block_base(leaf), entry)) return false;
  store_or_end(directory, physical, block);
  return true;
}

// A directory without an index takes it in the first block with room.
bool add_to_plain(const ext2_inode& directory, uint8_t* block, const entry_record& entry) {
  uint32_t blocks = dir_blocks(directory);
  for (uint32_t logical = 0; logical < blocks; ++logical) {
    block_nr physical;
    BlockRead r = read_dir_block(directory, logical, block, physical);
    if (r == BlockRead::Failed) unreadable("modify_dir");
    if (r == BlockRead::Hole) continue;
    if (place_entry(block, dir_block_valid(directory, logical), dir_block_base(logical), entry)) {
      store_or_end(directory, physical, block);
      return true;
    }
  }
  return false;
}

// DIR_FIND: the entry as found, under its own name.
void fill_found(entry_record& entry, uint32_t inode, const DirEntryView& found) {
  entry.inode = inode;
  entry.rec_len = found.rec_len;
  entry.name_len = found.name_len;
  entry.file_type = found.file_type;
  std::memset(entry.name, 0, sizeof entry.name);
  copy_text(entry.name, sizeof entry.name, found.name);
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
  MemoryBlock block = take_block_or_end("modify_dir");
  if (mode == DIR_ADD) {
    if (entry == nullptr || entry->name[0] == '\0' || inline_directory_refused(dir_record)) return 0;
    bool added = has_index(dir_record) ? add_to_indexed(dir_record, block.get(), *entry)
                                       : add_to_plain(dir_record, block.get(), *entry);
    return added ? 1 : 0;
  }
  const char* wanted = pattern != nullptr ? pattern : "";
  auto matches = [wanted](const DirEntryView& e) { return match_name(wanted, e.name) == 0; };
  FoundEntry found;
  Purpose purpose = mode == DIR_REMOVE ? Purpose::Change : Purpose::Read;
  Lookup result = find_in_directory(dir_record, is_exact_name(wanted) ? wanted : nullptr, matches, block.get(),
                                    found, purpose);
  if (result == Lookup::Unreadable) unreadable("modify_dir");
  uint32_t inode = 0;
  if (result == Lookup::Found) {
    print_message(DEBUG_DIR, "modify_dir found: %s  inode #%ld\n", found.entry.name, long(found.entry.inode));
    uint16_t found_mode = found_inode_mode(found.entry.inode);
    if (out_mode != nullptr) *out_mode = found_mode;
    inode = found.entry.inode;
    if (mode == DIR_REMOVE) {
      // Only the leaf changes: the index still leads to the block, and a
      // name that is gone is simply not found there.
      unlink_entry(block.get(), found.entry, found.previous);
      store_or_end(dir_record, found.physical, block.get());
    }
  }
  if (mode == DIR_REMOVE && entry != nullptr) fill_removed(*entry, inode, found.entry, wanted);
  if (mode == DIR_FIND && entry != nullptr && inode != 0) fill_found(*entry, inode, found.entry);
  return inode;
}

uint32_t search_damaged_entries() { return search.damaged; }

void reset_entry_state();

void reset_dir_state() {
  release_search();
  reset_entry_state();
  reset_dx_state();
  reset_dirblock_state();
  list_filter = 0;
}
