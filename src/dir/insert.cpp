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
#include "disk/disk.h"
#include "ext2/extent_tree.h"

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

// Everything written so far is on the disk before anything written next:
// what names a block goes out only once the block is there.
void settle() {
  if (flushdisk() != 0) end_program(-1);
}

bool store_and_settle(const ext2_inode& directory, block_nr physical, uint8_t* bytes) {
  if (!store_dir_block(directory, physical, bytes)) return false;
  settle();
  return true;
}

// While a split is under way the directory's inode is stored without its
// index flag. In between its writes the index names blocks that do not yet
// hold what it says, or not all the blocks there are, and e2fsck -p gives
// up on an index in such a state; a directory without the flag is a list
// of blocks, which it does not hold against its index. The flag comes back
// once the index and its blocks agree again. With metadata checksums the
// flag stays: e2fsck would read the index blocks as leaves then, which
// have no room for a leaf's checksum tail, and find them damaged; a split
// cut short there leaves an index that e2fsck -fy rebuilds.
bool store_unindexed(uint32_t dir_ino, const ext2_inode& directory) {
  ext2_inode record = directory;
  if (!has_metadata_csum()) record.i_flags &= ~EXT2_INDEX_FL;
  return store_inode(dir_ino, &record) == 0;
}

// The blocks a split takes. Blocks that have become part of the directory
// stay taken when a later step fails; only the rest go back.
struct Growth {
  BlockAllocator allocator;
  size_t committed = 0;
  void give_back_uncommitted() { allocator.give_back_from(committed); }
};

// Blocks that naming `count` new blocks behind the directory's last one
// takes: the blocks themselves and the pointer or tree blocks they first
// need.
uint32_t blocks_with_map(const ext2_inode& directory, uint32_t count) {
  uint32_t total = count;
  for (uint32_t k = 0; k < count; ++k) total += new_pointer_blocks(directory, dir_blocks(directory) + k);
  return total;
}

// A block the directory is about to grow by: written, with a pointer or
// tree block that nothing names before the inode does, and their bits on
// the disk. False after a message.
struct NewBlock {
  uint32_t logical = 0;
  block_nr physical = 0;
  bool mapped = false;  // the in-memory map names it already
};

bool prepare_block(ext2_inode& directory, uint8_t* contents, Growth& growth, NewBlock& block) {
  block.logical = directory.i_size / BUF_SIZE;
  growth.allocator.serve_map_of(directory);
  block.physical = growth.allocator.take();
  if (block.physical == 0) {
    fprintf(opt.message_stream, "Disk full no more blocks free - could not grow the directory\n");
    return false;
  }
  if (!store_dir_block(directory, block.physical, contents)) return false;
  if (new_pointer_blocks(directory, block.logical) != 0) {
    if (!map_new_block(directory, block.logical, block.physical, growth.allocator)) return false;
    block.mapped = true;
  }
  modifyBlockBitmap(0, BITMAP_FLUSH);
  settle();
  return true;
}

// Makes a prepared block part of the directory: an existing pointer or
// tree block names it (beyond i_size: e2fsck -p takes it in), then the
// inode counts it.
bool attach_block(uint32_t dir_ino, ext2_inode& directory, const NewBlock& block, Growth& growth) {
  directory.i_size += BUF_SIZE;
  if (!add_inode_blocks(directory, 1)) return false;
  // An extent leaf on the disk that names a block past the directory's
  // size is beyond e2fsck -p, a size past the last mapped block is not:
  // there the size goes first, as in commit_entry.
  bool size_first = !block.mapped && uses_extents(directory) && extent_root_has_blocks(directory);
  if (size_first) {
    if (!store_unindexed(dir_ino, directory)) return false;
    settle();
  }
  if (!block.mapped && !map_new_block(directory, block.logical, block.physical, growth.allocator)) return false;
  // Named in the map on the disk now (or once the inode is): the block
  // stays taken, whatever follows.
  growth.committed = growth.allocator.taken().size();
  if (!size_first && !store_unindexed(dir_ino, directory)) return false;
  settle();
  return true;
}

// Both: the directory's next block holds `contents`. Its logical number,
// or 0 after a message (block 0 is never new).
uint32_t append_block(uint32_t dir_ino, ext2_inode& directory, uint8_t* contents, Growth& growth) {
  NewBlock block;
  if (!prepare_block(directory, contents, growth, block) || !attach_block(dir_ino, directory, block, growth))
    return 0;
  return block.logical;
}

// ---------------------------------------------------------------- without an index

bool plain_has_room(const ext2_inode& directory, uint8_t name_len) {
  MemoryBlock block = take_block_or_end("modify_dir");
  uint32_t blocks = dir_blocks(directory);
  for (uint32_t logical = 0; logical < blocks; ++logical) {
    block_nr physical;
    BlockRead r = read_dir_block(directory, logical, block.get(), physical);
    if (r == BlockRead::Failed) unreadable();
    if (r != BlockRead::Ok) continue;
    if (block_has_room(block.get(), dir_block_valid(directory, logical), dir_block_base(logical), name_len))
      return true;
  }
  return false;
}

// The block a full directory grows by holds just the new entry; it is
// written now, and named by commit_entry.
int stage_growth(ext2_inode& directory, StagedEntry& staged, BlockAllocator& allocator) {
  if (!whole_blocks(directory)) return INSERT_FAILED;
  staged.logical = directory.i_size / BUF_SIZE;
  allocator.serve_map_of(directory);
  staged.block = allocator.take();
  if (staged.block == 0) {
    fprintf(opt.message_stream, "Disk full no more blocks free - could not grow the directory\n");
    return INSERT_FAILED;
  }
  MemoryBlock block = take_block_or_end("modify_dir");
  start_empty_block(block.get());
  write_entry(block.get(), staged.entry, uint16_t(entries_end()));
  if (!store_dir_block(directory, staged.block, block.get())) return INSERT_FAILED;
  // A pointer or extent-tree block that the new block first needs is new as
  // well: nothing names it until the directory's inode does, so it is taken
  // and written now, before the bitmap goes out. An existing one must not
  // name the new block before that is on the disk.
  if (new_pointer_blocks(directory, staged.logical) != 0) {
    if (!map_new_block(directory, staged.logical, staged.block, allocator)) return INSERT_FAILED;
    staged.mapped = true;
  }
  staged.grows = true;
  return INSERT_GREW;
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

bool read_leaf(const ext2_inode& directory, uint32_t leaf, uint8_t* block, block_nr& physical) {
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
  return store_and_settle(directory, root.physical, root.bytes.get());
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
  if (!store_and_settle(directory, parent.physical, parent.bytes.get())) return false;
  node.set_count(kept);
  return store_and_settle(directory, node.physical, node.bytes.get());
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
// names, and the half the new name's hash belongs to has room for it. The
// entries change blocks, which no single write does: the new leaf is
// written, the index names it, the inode makes it part of the directory,
// and only then does the old leaf let its upper entries go. A stop
// between the last two leaves those entries in both leaves (e2fsck -p
// then asks before it drops one of each pair; none is ever lost).
bool split_leaf(uint32_t dir_ino, ext2_inode& directory, DxPath& path, const uint8_t* leaf, block_nr leaf_physical,
                const entry_record& entry, uint8_t* fresh, Growth& growth) {
  std::vector<LeafEntry> entries;
  EntryWalk walk(leaf, BUF_SIZE, 0, dir_block_base(path.leaf()));
  DirEntryView e;
  while (walk.next(e)) {
    if (e.inode == 0 || e.name_len == 0) continue;
    const char* name = reinterpret_cast<const char*>(leaf + e.offset + DIR_ENTRY_HEADER);
    entries.push_back({dx_path_hash(path, name, e.name_len).major, e.offset, entry_length(e.name_len)});
  }
  // A damaged entry has no hash that can be trusted to place it.
  if (walk.damaged_entries() != 0) {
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
  if (!lay_out(fresh, leaf, going) || !lay_out(trimmed.get(), leaf, staying)) {
    fprintf(opt.message_stream, "Sorry, the entries of a full directory block do not fit into two\n");
    return false;
  }
  // The half the index will lead the new name to must take it, or nothing
  // is split.
  uint32_t name_hash = dx_path_hash(path, entry.name, strnlen(entry.name, EXT2_NAME_LEN)).major;
  const uint8_t* home = name_hash >= split_hash + continued ? fresh : trimmed.get();
  if (!block_has_room(home, BUF_SIZE, 0, uint8_t(strnlen(entry.name, EXT2_NAME_LEN)))) {
    fprintf(opt.message_stream, "Sorry, the new entry does not fit into the split directory block\n");
    return false;
  }
  // The index, which e2fsck does not read while the flag is off, names
  // the new leaf before the inode makes it part of the directory: the
  // entries are in two blocks for one step only.
  NewBlock block;
  if (!prepare_block(directory, fresh, growth, block)) return false;
  DxLevel& index = path.lowest();
  index.insert_after_at(split_hash + continued, block.logical);
  if (!store_and_settle(directory, index.physical, index.bytes.get())) return false;
  if (!attach_block(dir_ino, directory, block, growth)) return false;
  return store_and_settle(directory, leaf_physical, trimmed.get());
}

// Splits until the leaf the name belongs to has room. Each round either
// finds room, splits the leaf, or makes room one index level further up:
// the rounds are bounded by the levels.
int split_for(uint32_t dir_ino, ext2_inode& directory, const entry_record& entry, Growth& growth) {
  MemoryBlock leaf = take_block_or_end("modify_dir");
  MemoryBlock fresh = take_block_or_end("modify_dir");
  uint8_t name_len = uint8_t(strnlen(entry.name, EXT2_NAME_LEN));
  bool grew = false;
  for (uint32_t round = 0; round <= DX_MAX_LEVELS + 2; ++round) {
    DxPath path;
    if (!probe_for_change(directory, entry.name, path)) return INSERT_FAILED;
    block_nr leaf_physical;
    if (!read_leaf(directory, path.leaf(), leaf.get(), leaf_physical)) return INSERT_FAILED;
    if (block_has_room(leaf.get(), BUF_SIZE, dir_block_base(path.leaf()), name_len))
      return grew ? INSERT_GREW : INSERT_IN_PLACE;
    if (full_index_levels(path) < 0) return INSERT_FAILED;
    if (!grew) {
      if (!store_unindexed(dir_ino, directory)) return INSERT_FAILED;
      settle();
    }
    bool ok = path.lowest().count < path.lowest().limit
                  ? split_leaf(dir_ino, directory, path, leaf.get(), leaf_physical, entry, fresh.get(), growth)
                  : grow_index(dir_ino, directory, path, fresh.get(), growth);
    if (!ok) return INSERT_FAILED;
    grew = true;
  }
  fprintf(opt.message_stream, "Sorry, the directory's index could not make room for the new entry\n");
  return INSERT_FAILED;
}

int stage_indexed(uint32_t dir_ino, ext2_inode& directory, const entry_record& entry) {
  if (!whole_blocks(directory)) return INSERT_FAILED;
  Growth growth;
  int result = split_for(dir_ino, directory, entry, growth);
  if (result == INSERT_FAILED) growth.give_back_uncommitted();
  // A split that stopped half way leaves the flag off (its message said
  // why): the directory's blocks are sound as a list. One refused before
  // it took a block changed nothing else.
  if (result == INSERT_FAILED && growth.committed == 0) store_inode(dir_ino, &directory);
  if (result == INSERT_GREW) {
    if (store_inode(dir_ino, &directory) != 0) return INSERT_FAILED;
    settle();
  }
  return result;
}

int64_t indexed_growth(const ext2_inode& directory, const char* name) {
  DxPath path;
  if (!probe_for_change(directory, name, path)) return -1;
  MemoryBlock leaf = take_block_or_end("modify_dir");
  block_nr physical;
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
  if (inline_directory_refused(directory)) return -1;
  if (has_index(directory)) return indexed_growth(directory, name);
  if (plain_has_room(directory, uint8_t(strnlen(name, EXT2_NAME_LEN)))) return 0;
  if (!whole_blocks(directory)) return -1;
  return blocks_with_map(directory, 1);
}

int stage_entry(uint32_t dir_ino, ext2_inode& directory, const entry_record& entry, BlockAllocator& allocator,
                StagedEntry& staged) {
  staged = StagedEntry{};
  staged.entry = entry;
  if (inline_directory_refused(directory)) return INSERT_FAILED;
  if (has_index(directory)) return stage_indexed(dir_ino, directory, entry);
  if (plain_has_room(directory, uint8_t(strnlen(entry.name, EXT2_NAME_LEN)))) return INSERT_IN_PLACE;
  return stage_growth(directory, staged, allocator);
}

bool commit_entry(uint32_t dir_ino, ext2_inode& directory, StagedEntry& staged, BlockAllocator& allocator) {
  if (!staged.grows) {
    entry_record copy = staged.entry;
    if (modify_dir(&directory, "", &copy, DIR_ADD, nullptr) == 1) return true;
    fprintf(opt.message_stream, "No room for the new entry in its directory\n");
    return false;
  }
  directory.i_size += BUF_SIZE;
  if (!add_inode_blocks(directory, 1)) return false;
  if (!staged.mapped && uses_extents(directory) && extent_root_has_blocks(directory)) {
    // The new extent goes into a leaf on the disk. A leaf naming a block
    // past the directory's size is beyond e2fsck -p; a size past the last
    // mapped block is not (it cuts the size back). So the size goes first.
    if (store_inode(dir_ino, &directory) != 0 || flushdisk() != 0) return false;
    staged.mapped = map_new_block(directory, staged.logical, staged.block, allocator);
    return staged.mapped;
  }
  if (!staged.mapped && !map_new_block(directory, staged.logical, staged.block, allocator)) return false;
  staged.mapped = true;
  return store_inode(dir_ino, &directory) == 0;
}

int name_belongs_in_block(const ext2_inode& directory, const char* name, uint32_t logical) {
  if (!has_index(directory)) return 1;
  DxPath path;
  if (!probe_for_change(directory, name, path)) return -1;
  return path.leaf() == logical ? 1 : 0;
}

bool remove_entry_exact(const ext2_inode& directory, const char* name, uint32_t inode) {
  MemoryBlock block = take_block_or_end("modify_dir");
  FoundEntry found;
  auto same = [name, inode](const DirEntryView& e) { return e.inode == inode && std::strcmp(e.name, name) == 0; };
  Lookup result = find_in_directory(directory, name, same, block.get(), found, Purpose::Change);
  if (result == Lookup::Unreadable) unreadable();
  if (result != Lookup::Found) return false;
  unlink_entry(block.get(), found.entry, found.previous);
  return store_dir_block(directory, found.physical, block.get());
}
