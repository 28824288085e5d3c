// Finding one entry of a directory through its index or block by block.
#include "dir/lookup.h"

#include <cstring>

#include "dir/dirblock.h"
#include "dir/dx.h"

namespace {

// Finds an entry by one of two routes, the hashed index for an exact name or a scan of the blocks
// in order, and both test entries one block at a time through the same caller's buffer. Missing
// lets a search go on, while any other result ends it at once. When the index gives no answer, the
// scan takes over, except that a change stops at a damaged index. The indexed flag carries that
// difference: it marks a Missing as final.
Lookup search_block(const ext2_inode& directory, uint32_t logical, const EntryTest& test, uint8_t* block,
                    FoundEntry& found) {
  block_nr physical = 0;
  switch (read_dir_block(directory, logical, block, physical)) {
    case BlockRead::Failed:
      return Lookup::Unreadable;
    case BlockRead::Hole:
      return Lookup::Missing;
    case BlockRead::Ok:
      break;
  }
  uint64_t base = dir_block_base(logical);
  if (!find_entry(block, dir_block_valid(directory, logical), base, test, found.entry, found.previous))
    return Lookup::Missing;
  found.logical = logical;
  found.physical = physical;
  return Lookup::Found;
}

Lookup search_all_blocks(const ext2_inode& directory, const EntryTest& test, uint8_t* block, FoundEntry& found) {
  uint32_t blocks = dir_blocks(directory);
  for (uint32_t logical = 0; logical < blocks; ++logical) {
    Lookup result = search_block(directory, logical, test, block, found);
    // An unreadable block ends the scan as well, since going on could report Missing for a name
    // that lies in it.
    if (result != Lookup::Missing) return result;
  }
  return Lookup::Missing;
}

}  // namespace

bool inline_directory_refused(const ext2_inode& directory) {
  if (!has_inline_data(directory)) return false;
  fprintf(opt.message_stream,
          "Sorry, directory inode %lu keeps its entries inside its inode (inline data) - qls cannot change it yet\n",
          (unsigned long)directory.i_ino);
  return true;
}

// An empty pattern counts as exact, and a backslash does not make '*' or '?' literal.
bool is_exact_name(const char* pattern) { return std::strpbrk(pattern, "*?") == nullptr; }

Lookup find_through_index(const ext2_inode& directory, const char* name, const EntryTest& test, uint8_t* block,
                          FoundEntry& found, Purpose purpose, bool& indexed) {
  indexed = false;
  // "." and ".." lie in the first block, before the index root; no leaf
  // holds them, and a search of the blocks in order meets them first.
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return Lookup::Missing;
  DxPath path;
  const char* fault = nullptr;
  DxState state = dx_probe(directory, name, path, fault);
  if (state == DxState::Plain) return Lookup::Missing;
  if (state == DxState::Unreadable) return Lookup::Unreadable;
  if (state == DxState::Sound) {
    indexed = true;
    // Each step moves on by at least one index entry, and no directory
    // holds more leaves than blocks.
    for (uint32_t visited = 0;; ++visited) {
      // In a directory of 5 blocks, visits 0 to 4 search a leaf each, and reaching a sixth is
      // taken as damage.
      if (visited == dir_blocks(directory)) {
        fault = "the index leads round in a loop";
        break;
      }
      Lookup result = search_block(directory, path.leaf(), test, block, found);
      if (result != Lookup::Missing) return result;
      int moved = dx_next_leaf(directory, path, fault);
      // No further leaf can hold the name, and indexed is still true, so the caller does not scan
      // the blocks.
      if (moved == 0) return Lookup::Missing;
      // A negative result without a fault text is a failed read, and one with a text is damage, so
      // this test has to come before the next.
      if (moved < 0 && fault == nullptr) return Lookup::Unreadable;
      if (moved < 0) break;
    }
    // Damage met on the way takes back the claim that the index answered, so that a read goes on
    // to the full scan.
    indexed = false;
  }
  if (purpose == Purpose::Change) {
    refuse_damaged_index(fault);
    return Lookup::Refused;
  }
  warn_damaged_index(directory, fault);
  return Lookup::Missing;
}

Lookup find_in_directory(const ext2_inode& directory, const char* exact, const EntryTest& test, uint8_t* block,
                         FoundEntry& found, Purpose purpose) {
  if (purpose == Purpose::Change && inline_directory_refused(directory)) return Lookup::Refused;
  if (has_index(directory)) {
    if (exact != nullptr) {
      bool indexed = false;
      Lookup result = find_through_index(directory, exact, test, block, found, purpose, indexed);
      // Missing without indexed, as for "." or a directory damaged but only read, falls through to
      // the scan below.
      if (indexed || result != Lookup::Missing) return result;
    } else if (purpose == Purpose::Change) {
      const char* fault = nullptr;
      // A pattern has no single hash to follow, so a change checks the index root alone before it
      // scans the blocks.
      DxState state = dx_check_root(directory, fault);
      if (state == DxState::Unreadable) return Lookup::Unreadable;
      if (state == DxState::Damaged) {
        refuse_damaged_index(fault);
        return Lookup::Refused;
      }
    }
  }
  return search_all_blocks(directory, test, block, found);
}

bool entry_may_change(const ext2_inode& directory, const char* name) {
  // The buffer and the found entry end with this call, so a caller learns only yes or no and has
  // to find the entry again to change it.
  MemoryBlock block = take_block_or_end("modify_dir");
  FoundEntry found;
  // The name is compared byte for byte, so a '*' in it stands for itself.
  auto named = [name](const DirEntryView& e) { return std::strcmp(e.name, name) == 0; };
  return find_in_directory(directory, name, named, block.get(), found, Purpose::Change) == Lookup::Found;
}
