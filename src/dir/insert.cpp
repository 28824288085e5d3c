// Adding entries to directories, growing them when they are full: by a
// block at the end, or, in an indexed directory, by splits of its leaves
// and index blocks.
#include "dir/insert.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "dir/dir.h"
#include "dir/dirblock.h"
#include "dir/dx.h"
#include "dir/entries.h"
#include "dir/lookup.h"

namespace {

[[noreturn]] void unreadable() {
  fprintf(opt.message_stream, "Problem in modify_dir\n");
  end_program(-1);
}

bool whole_blocks(const ext2_inode& directory) {
  if (directory.i_size % BUF_SIZE == 0) return true;
  fprintf(opt.message_stream, "Sorry, the directory's size (%lu bytes) is not made of whole blocks - it cannot grow\n",
          (unsigned long)directory.i_size);
  return false;
}

// The blocks a growth takes. Blocks that have become part of the directory
// stay taken when a later step fails; only the rest go back.
struct Growth {
  BlockAllocator allocator;
  size_t committed = 0;
  ~Growth() { allocator.give_back_from(committed); }
};

// Pointer blocks that naming `count` new blocks behind the directory's
// last one needs, and the blocks themselves.
uint32_t blocks_with_map(const ext2_inode& directory, uint32_t count) {
  uint32_t total = count;
  for (uint32_t k = 0; k < count; ++k) total += new_pointer_blocks(dir_blocks(directory) + k);
  return total;
}

// Makes `contents` the directory's next block: marked in the bitmap on
// disk and written first, then named in the block map, then counted in the
// size, so that nothing ever leads to a block that does not yet hold what
// it should, or that the bitmap still calls free. Its logical number, or 0
// after a message (block 0 is never new).
uint32_t append_block(uint32_t dir_ino, ext2_inode& directory, const uint8_t* contents, Growth& growth) {
  uint32_t logical = directory.i_size / BUF_SIZE;
  uint32_t b = growth.allocator.take();
  if (b == 0) {
    fprintf(opt.message_stream, "Disk full no more blocks free - could not grow the directory\n");
    return 0;
  }
  modifyBlockBitmap(0, BITMAP_FLUSH);
  if (!store_dir_block(b, contents)) return 0;
  if (!map_new_block(directory, logical, b, growth.allocator)) return 0;
  // Named in the map on the disk now: the block stays taken, whatever
  // follows.
  growth.committed = growth.allocator.taken().size();
  // Pointer blocks the map took on the way.
  modifyBlockBitmap(0, BITMAP_FLUSH);
  directory.i_size += BUF_SIZE;
  directory.i_blocks += BUF_SIZE / 512;
  if (store_inode(dir_ino, &directory) != 0) return 0;
  return logical;
}

// ---------------------------------------------------------------- without an index

int grow_plain(uint32_t dir_ino, ext2_inode& directory, const entry_record& entry, Growth& growth) {
  if (!whole_blocks(directory)) return INSERT_FAILED;
  MemoryBlock block = take_block_or_end("modify_dir");
  start_empty_block(block.get());
  write_entry(block.get(), entry, uint16_t(entries_end()));
  return append_block(dir_ino, directory, block.get(), growth) != 0 ? INSERT_GREW : INSERT_FAILED;
}

bool plain_has_room(const ext2_inode& directory, uint8_t name_len) {
  MemoryBlock block = take_block_or_end("modify_dir");
  uint32_t blocks = dir_blocks(directory);
  for (uint32_t logical = 0; logical < blocks; ++logical) {
    uint32_t physical;
    BlockRead r = read_dir_block(directory, logical, block.get(), physical);
    if (r == BlockRead::Failed) unreadable();
    if (r != BlockRead::Ok) continue;
    bool chain_ended = false;
    if (block_has_room(block.get(), dir_block_valid(directory, logical), dir_block_base(logical), name_len,
                       &chain_ended))
      return true;
    if (chain_ended) break;
  }
  return false;
}

// ---------------------------------------------------------------- with an index

// A probe for a change: a damaged index is refused.
bool probe_for_change(const ext2_inode& directory, const char* name, DxPath& path) {
  const char* fault = nullptr;
  switch (dx_probe(directory, name, path, fault)) {
    case DxState::Unreadable:
      unreadable();
    case DxState::Damaged:
      refuse_damaged_index(fault);
      return false;
    case DxState::Plain:
    case DxState::Sound:
      break;
  }
  return true;
}

bool read_leaf(const ext2_inode& directory, uint32_t leaf, uint8_t* block, uint32_t& physical) {
  BlockRead r = read_dir_block(directory, leaf, block, physical);
  if (r == BlockRead::Failed) unreadable();
  if (r == BlockRead::Hole || dir_block_valid(directory, leaf) != BUF_SIZE) {
    refuse_damaged_index("an index block is missing");
    return false;
  }
  return true;
}

// Index blocks that must be split (or, for the root, pushed down a level)
// before the full leaf at the end of the path can be split: every full one
// from the lowest up. -1 when the root is full and no level may be added.
int full_index_levels(const DxPath& path) {
  int full = 0;
  for (uint32_t j = path.depth; j-- > 0;) {
    if (path.level[j].count < path.level[j].limit) return full;
    ++full;
  }
  if (path.depth >= dx_levels_allowed()) {
    fprintf(opt.message_stream,
            "Sorry, the directory's hashed index is full (%lu levels) - it can take no further entry\n",
            (unsigned long)path.depth);
    return -1;
  }
  return full;
}

// A new index node holding `count` entries copied from `from` (the first
// of them becomes the node's count and limit).
void build_node(uint8_t* node, const uint8_t* from, uint16_t count) {
  std::memset(node, 0, BUF_SIZE);
  store_le16(node + 4, BUF_SIZE);  // the empty entry that hides the node from a linear scan
  std::memcpy(node + DX_NODE_SLOTS, from, size_t(count) * DX_ENTRY_SIZE);
  store_le16(node + DX_NODE_SLOTS, dx_node_limit());
  store_le16(node + DX_NODE_SLOTS + 2, count);
}

// The root is full: its entries move into a new node below it, and the
// root keeps the one entry that leads there. One write of the root makes
// the new level part of the index.
bool add_index_level(uint32_t dir_ino, ext2_inode& directory, DxPath& path, uint8_t* fresh,
                     Growth& growth) {
  DxLevel& root = path.level[0];
  build_node(fresh, root.bytes.get() + root.slots, root.count);
  uint32_t node = append_block(dir_ino, directory, fresh, growth);
  if (node == 0) return false;
  root.set_count(1);
  store_le32(root.bytes.get() + root.slots + 4, node);
  root.bytes[DX_ROOT_LEVELS_BYTE]++;
  return store_dir_block(root.physical, root.bytes.get());
}

// A full node at level k gives its upper half of entries to a new node,
// which its parent then names. Written in this order (new node, parent,
// old node), a stop in between leaves some leaves named twice, never one
// named nowhere.
bool split_index_node(uint32_t dir_ino, ext2_inode& directory, DxPath& path, uint32_t k, uint8_t* fresh,
                      Growth& growth) {
  DxLevel& node = path.level[k];
  DxLevel& parent = path.level[k - 1];
  uint16_t kept = uint16_t(node.count / 2);
  uint16_t moved = uint16_t(node.count - kept);
  uint32_t first_hash = node.hash(kept);
  build_node(fresh, node.bytes.get() + node.slots + DX_ENTRY_SIZE * kept, moved);
  uint32_t logical = append_block(dir_ino, directory, fresh, growth);
  if (logical == 0) return false;
  parent.insert_after_at(first_hash, logical);
  if (!store_dir_block(parent.physical, parent.bytes.get())) return false;
  node.set_count(kept);
  return store_dir_block(node.physical, node.bytes.get());
}

// Makes room in the lowest index block of the path: splits the highest of
// the full ones whose parent has room, or adds a level below the root.
bool grow_index(uint32_t dir_ino, ext2_inode& directory, DxPath& path, uint8_t* fresh, Growth& growth) {
  uint32_t k = path.depth - 1;
  while (k > 0 && path.level[k - 1].count == path.level[k - 1].limit) --k;
  if (k == 0) return add_index_level(dir_ino, directory, path, fresh, growth);
  return split_index_node(dir_ino, directory, path, k, fresh, growth);
}

// One live entry of a leaf being split.
struct LeafEntry {
  uint32_t hash;
  uint32_t offset;
  uint16_t length;  // the record it takes in its new block
};

// Lays entries out one behind the other from the start of an empty block;
// the last reaches to the end of the entries' part. False when they do
// not fit.
bool lay_out(uint8_t* target, const uint8_t* source, const std::vector<LeafEntry>& entries) {
  start_empty_block(target);
  uint32_t at = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (at + entries[i].length > entries_end()) return false;
    const uint8_t* from = source + entries[i].offset;
    uint8_t name_len = from[6];
    uint16_t rec_len = i + 1 == entries.size() ? uint16_t(entries_end() - at) : entries[i].length;
    std::memcpy(target + at, from, DIR_ENTRY_HEADER + name_len);
    store_le16(target + at + 4, rec_len);
    at += entries[i].length;
  }
  return true;
}

// Which entries go: those of the highest hashes, as many as take about
// half of the entries' records, but never all or none. Entries of one hash
// may straddle the split; the index then marks the new block as their
// continuation.
size_t split_point(const std::vector<LeafEntry>& by_hash) {
  uint32_t total = 0;
  for (const LeafEntry& e : by_hash) total += e.length;
  uint32_t half = total / 2, moved = 0;
  size_t i = by_hash.size();
  while (i > 1 && moved + by_hash[i - 1].length / 2u <= half) moved += by_hash[--i].length;
  if (i == by_hash.size() || i <= 1) return by_hash.size() / 2;
  return i;
}

// The leaf at the end of the path is full and its index block has room:
// the entries of the upper hashes move to a new leaf, which the index then
// names; the new entry goes into the half its hash belongs to. Written in
// this order (new leaf, index block, old leaf), a stop in between leaves
// at worst names in both leaves, which e2fsck resolves; no name is lost.
bool split_leaf(uint32_t dir_ino, ext2_inode& directory, DxPath& path, const uint8_t* leaf, uint32_t leaf_physical,
                const entry_record& entry, uint8_t* fresh, Growth& growth) {
  std::vector<LeafEntry> entries;
  EntryWalk walk(leaf, BUF_SIZE, 0, dir_block_base(path.leaf()));
  DirEntryView e;
  while (walk.next(e)) {
    if (e.inode == 0 || e.name_len == 0) continue;
    const char* name = reinterpret_cast<const char*>(leaf + e.offset + DIR_ENTRY_HEADER);
    entries.push_back({dx_path_hash(path, name, e.name_len).major, e.offset, entry_length(e.name_len)});
  }
  // The entries behind one that ends the chain would not be carried over.
  if (walk.ended_chain()) {
    fprintf(opt.message_stream, "Sorry, a full directory block holds an inode number beyond the file system's - it is not split\n");
    return false;
  }
  if (entries.size() < 2) {
    fprintf(opt.message_stream, "Sorry, a full directory block holds too few entries to be split\n");
    return false;
  }
  std::sort(entries.begin(), entries.end(),
            [](const LeafEntry& a, const LeafEntry& b) { return a.hash != b.hash ? a.hash < b.hash : a.offset < b.offset; });
  size_t split = split_point(entries);
  uint32_t split_hash = entries[split].hash;
  uint32_t continued = entries[split - 1].hash == split_hash ? 1 : 0;
  std::vector<LeafEntry> staying(entries.begin(), entries.begin() + long(split));
  std::vector<LeafEntry> going(entries.begin() + long(split), entries.end());
  // The entries that stay keep their order on disk.
  std::sort(staying.begin(), staying.end(), [](const LeafEntry& a, const LeafEntry& b) { return a.offset < b.offset; });

  MemoryBlock trimmed = take_block_or_end("modify_dir");
  uint32_t name_hash = dx_path_hash(path, entry.name, strnlen(entry.name, EXT2_NAME_LEN)).major;
  uint8_t* home = name_hash >= split_hash ? fresh : trimmed.get();
  if (!lay_out(fresh, leaf, going) || !lay_out(trimmed.get(), leaf, staying) || !place_entry(home, BUF_SIZE, 0, entry)) {
    fprintf(opt.message_stream, "Sorry, the new entry does not fit into the split directory block\n");
    return false;
  }
  uint32_t logical = append_block(dir_ino, directory, fresh, growth);
  if (logical == 0) return false;
  DxLevel& index = path.lowest();
  index.insert_after_at(split_hash + continued, logical);
  if (!store_dir_block(index.physical, index.bytes.get())) return false;
  return store_dir_block(leaf_physical, trimmed.get());
}

int insert_indexed(uint32_t dir_ino, ext2_inode& directory, const entry_record& entry, Growth& growth) {
  if (!whole_blocks(directory)) return INSERT_FAILED;
  MemoryBlock leaf = take_block_or_end("modify_dir");
  MemoryBlock fresh = take_block_or_end("modify_dir");
  bool grew = false;
  // Each round either places the entry, splits its leaf, or makes room one
  // index level further up: the rounds are bounded by the levels.
  for (uint32_t round = 0; round <= DX_MAX_LEVELS + 1; ++round) {
    DxPath path;
    if (!probe_for_change(directory, entry.name, path)) return INSERT_FAILED;
    uint32_t leaf_physical;
    if (!read_leaf(directory, path.leaf(), leaf.get(), leaf_physical)) return INSERT_FAILED;
    if (place_entry(leaf.get(), BUF_SIZE, dir_block_base(path.leaf()), entry)) {
      if (!store_dir_block(leaf_physical, leaf.get())) return INSERT_FAILED;
      return grew ? INSERT_GREW : INSERT_IN_PLACE;
    }
    if (full_index_levels(path) < 0) return INSERT_FAILED;
    bool done = path.lowest().count < path.lowest().limit;
    bool ok = done ? split_leaf(dir_ino, directory, path, leaf.get(), leaf_physical, entry, fresh.get(), growth)
                   : grow_index(dir_ino, directory, path, fresh.get(), growth);
    if (!ok) return INSERT_FAILED;
    grew = true;
    if (done) return INSERT_GREW;
  }
  fprintf(opt.message_stream, "Sorry, the directory's index could not make room for the new entry\n");
  return INSERT_FAILED;
}

int64_t indexed_growth(const ext2_inode& directory, const char* name) {
  DxPath path;
  if (!probe_for_change(directory, name, path)) return -1;
  MemoryBlock leaf = take_block_or_end("modify_dir");
  uint32_t physical;
  if (!read_leaf(directory, path.leaf(), leaf.get(), physical)) return -1;
  uint8_t name_len = uint8_t(strnlen(name, EXT2_NAME_LEN));
  if (block_has_room(leaf.get(), BUF_SIZE, dir_block_base(path.leaf()), name_len)) return 0;
  if (!whole_blocks(directory)) return -1;
  int full = full_index_levels(path);
  if (full < 0) return -1;
  return blocks_with_map(directory, uint32_t(full) + 1);
}

}  // namespace

int64_t directory_growth_blocks(const ext2_inode& directory, const char* name) {
  if (has_index(directory)) return indexed_growth(directory, name);
  if (plain_has_room(directory, uint8_t(strnlen(name, EXT2_NAME_LEN)))) return 0;
  if (!whole_blocks(directory)) return -1;
  return blocks_with_map(directory, 1);
}

int insert_entry(uint32_t dir_ino, ext2_inode& directory, const entry_record& entry) {
  Growth growth;
  if (has_index(directory)) return insert_indexed(dir_ino, directory, entry, growth);
  entry_record copy = entry;
  if (modify_dir(&directory, "", &copy, DIR_ADD, nullptr) == 1) return INSERT_IN_PLACE;
  return grow_plain(dir_ino, directory, entry, growth);
}

bool remove_entry_exact(const ext2_inode& directory, const char* name, uint32_t inode) {
  MemoryBlock block = take_block_or_end("modify_dir");
  FoundEntry found;
  auto same = [name, inode](const DirEntryView& e) { return e.inode == inode && std::strcmp(e.name, name) == 0; };
  Lookup result = find_in_directory(directory, name, same, block.get(), found, Purpose::Change);
  if (result == Lookup::Unreadable) unreadable();
  if (result != Lookup::Found) return false;
  unlink_entry(block.get(), found.entry, found.previous);
  return store_dir_block(found.physical, block.get());
}
