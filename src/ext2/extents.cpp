// Extent trees: every node checked as it is read, the walk in file order
// behind block_list, the lookup behind bmap, the building of a new file's
// tree and the append of one block behind a growing directory.
#include <algorithm>
#include <cstring>
#include <vector>

#include "disk/disk.h"
#include "disk/checksum.h"
#include "ext2/ext2.h"
#include "ext2/extent_tree.h"

namespace {

constexpr uint32_t kRootSpace = 60;
// File blocks are 32-bit and the last one never exists: every extent ends
// at or before this block.
constexpr uint64_t kLogicalEnd = 0xFFFFFFFFull;

// One node as read: its bytes (a copy of i_block for the root), where it
// lies and its checked header.
struct Node {
  MemoryBlock buffer;
  uint8_t root[kRootSpace] = {};
  block_nr block = 0;  // 0 for the root
  ext4_extent_header header{};
  uint8_t* bytes() { return block == 0 ? root : buffer.get(); }
  const uint8_t* bytes() const { return block == 0 ? root : buffer.get(); }
  uint8_t* entry(uint32_t k) { return bytes() + EXT4_EXT_NODE_HEADER + EXT4_EXT_ENTRY_SIZE * k; }
  const uint8_t* entry(uint32_t k) const { return bytes() + EXT4_EXT_NODE_HEADER + EXT4_EXT_ENTRY_SIZE * k; }
};

// The file-block range a node may map: [lower, upper).
struct Bounds {
  uint64_t lower = 0;
  uint64_t upper = kLogicalEnd;
};

uint32_t extent_length(const ext4_extent& e) {
  return e.ee_len > EXT4_INIT_MAX_LEN ? e.ee_len - EXT4_INIT_MAX_LEN : e.ee_len;
}
bool is_unwritten(const ext4_extent& e) { return e.ee_len > EXT4_INIT_MAX_LEN; }
block_nr extent_start(const ext4_extent& e) { return block_nr(e.ee_start_hi) << 32 | e.ee_start_lo; }
block_nr index_child(const ext4_extent_idx& e) { return block_nr(e.ei_leaf_hi) << 32 | e.ei_leaf_lo; }

// The 48-bit physical start of an extent or index entry: low 32 bits and
// high 16.
ext4_extent extent_at(uint32_t logical, uint16_t length, block_nr start) {
  return ext4_extent{logical, length, uint16_t(start >> 32), uint32_t(start)};
}

// Where a node lies, for the messages.
const char* place_of(block_nr block) {
  static char text[32];
  if (block == 0) return "the inode";
  snprintf(text, sizeof text, "block %llu", (unsigned long long)block);
  return text;
}

[[noreturn]] void damaged(uint32_t ino, block_nr block, const char* what) {
  fprintf(opt.message_stream, "Damaged extent tree of inode %lu: %s in %s.\n", (unsigned long)ino, what,
          place_of(block));
  end_program(-1);
}

// A run of blocks inside the file system (a damaged high half may name
// one far past its end).
bool blocks_in_range(block_nr first, uint64_t count) {
  return block_in_range(first) && first + count <= blocks_count();
}

uint32_t tail_offset(uint16_t eh_max) { return EXT4_EXT_NODE_HEADER + EXT4_EXT_ENTRY_SIZE * eh_max; }

void verify_tail(const ext2_inode& record, const Node& node, bool strict) {
  if (!has_metadata_csum()) return;
  uint32_t stored = load_le32(node.bytes() + tail_offset(node.header.eh_max));
  if (extent_block_checksum(record.i_ino, record.i_generation, node.bytes(), node.header.eh_max) == stored) return;
  if (strict) {
    fprintf(opt.message_stream, "Sorry, extent block %llu of inode %lu has a wrong checksum - nothing was changed\n",
            (unsigned long long)node.block, (unsigned long)record.i_ino);
    end_program(-1);
  }
  fprintf(opt.message_stream, "Warning: extent block %llu of inode %lu has a wrong checksum\n",
          (unsigned long long)node.block, (unsigned long)record.i_ino);
}

// The header's own rules: magic, entries within max, max within the
// node's space, depth within the limit and, below the root, the one its
// parent implies.
void check_header(uint32_t ino, const Node& node, uint32_t space, int expected_depth) {
  const ext4_extent_header& h = node.header;
  char what[96];
  if (h.eh_magic != EXT4_EXT_MAGIC) {
    snprintf(what, sizeof what, "the header has magic 0x%04X, not 0x%04X", h.eh_magic, EXT4_EXT_MAGIC);
    damaged(ino, node.block, what);
  }
  uint32_t room = (space - EXT4_EXT_NODE_HEADER) / EXT4_EXT_ENTRY_SIZE;
  if (h.eh_max == 0 || h.eh_max > room) {
    snprintf(what, sizeof what, "the header claims room for %u entries where %lu fit", h.eh_max, (unsigned long)room);
    damaged(ino, node.block, what);
  }
  if (h.eh_entries > h.eh_max) {
    snprintf(what, sizeof what, "the header counts %u entries, beyond its maximum of %u", h.eh_entries, h.eh_max);
    damaged(ino, node.block, what);
  }
  if (h.eh_depth > EXT4_MAX_EXTENT_DEPTH) {
    snprintf(what, sizeof what, "the header gives depth %u, beyond %lu", h.eh_depth,
             (unsigned long)EXT4_MAX_EXTENT_DEPTH);
    damaged(ino, node.block, what);
  }
  if (expected_depth >= 0 && h.eh_depth != uint32_t(expected_depth)) {
    snprintf(what, sizeof what, "the header gives depth %u below a node of depth %d", h.eh_depth,
             expected_depth + 1);
    damaged(ino, node.block, what);
  }
  if (h.eh_depth > 0 && h.eh_entries == 0) damaged(ino, node.block, "an index node holds no entries");
}

// Every entry of a node: in order, inside the range the parent gives it,
// naming blocks of the file system.
void check_entries(uint32_t ino, const Node& node, Bounds bounds) {
  uint64_t next_free = bounds.lower;  // the first file block a further entry may map
  for (uint32_t k = 0; k < node.header.eh_entries; ++k) {
    if (node.header.eh_depth == 0) {
      ext4_extent e;
      decode_extent(node.entry(k), e);
      uint32_t length = extent_length(e);
      if (length == 0) damaged(ino, node.block, "an extent maps no blocks");
      if (e.ee_block < next_free) damaged(ino, node.block, "extents overlap or are out of order");
      if (uint64_t(e.ee_block) + length > kLogicalEnd)
        damaged(ino, node.block, "an extent reaches past the last file block (2^32)");
      if (uint64_t(e.ee_block) + length > bounds.upper)
        damaged(ino, node.block, "an extent reaches past the range its index entry gives");
      if (!blocks_in_range(extent_start(e), length))
        damaged(ino, node.block, "an extent names blocks outside the file system");
      next_free = uint64_t(e.ee_block) + length;
    } else {
      ext4_extent_idx e;
      decode_extent_idx(node.entry(k), e);
      if (e.ei_block < next_free) damaged(ino, node.block, "index entries overlap or are out of order");
      if (e.ei_block >= bounds.upper) damaged(ino, node.block, "an index entry lies past the range of its node");
      if (!blocks_in_range(index_child(e), 1))
        damaged(ino, node.block, "an index entry names a block outside the file system");
      next_free = uint64_t(e.ei_block) + 1;
    }
  }
}

void load_root(const ext2_inode& record, Node& node) {
  node.block = 0;
  node.buffer.reset();
  inode_block_bytes(record, node.root);
  decode_extent_header(node.root, node.header);
  check_header(record.i_ino, node, kRootSpace, -1);
  check_entries(record.i_ino, node, Bounds{});
}

// Reads tree block b into node and checks it: its header, its entries in
// bounds, its checksum (a warning, or the end of the run when strict).
void load_block(const ext2_inode& record, Node& node, block_nr b, int expected_depth, Bounds bounds, bool strict) {
  if (!node.buffer) node.buffer = take_memory(BUF_SIZE);
  if (!node.buffer) {
    fprintf(opt.message_stream, "Memory problem in block_list.\n");
    end_program(-1);
  }
  node.block = 0;
  if (readdisk(node.buffer.get(), block_sector(b), 0, BUF_SIZE) != BUF_SIZE) {
    fprintf(opt.message_stream, "Disk problem in block_list.\n");
    end_program(-1);
  }
  node.block = b;
  decode_extent_header(node.buffer.get(), node.header);
  check_header(record.i_ino, node, BUF_SIZE, expected_depth);
  check_entries(record.i_ino, node, bounds);
  verify_tail(record, node, strict);
}

// The range entry k of an index node gives its child.
Bounds child_bounds(const Node& node, uint32_t k, Bounds parent) {
  ext4_extent_idx e;
  decode_extent_idx(node.entry(k), e);
  Bounds b{e.ei_block, parent.upper};
  if (k + 1 < node.header.eh_entries) {
    ext4_extent_idx next;
    decode_extent_idx(node.entry(k + 1), next);
    b.upper = next.ei_block;
  }
  return b;
}

block_nr child_of(const Node& node, uint32_t k) {
  ext4_extent_idx e;
  decode_extent_idx(node.entry(k), e);
  return index_child(e);
}

// ---------------------------------------------------------------- the walk

struct WalkLevel {
  Node node;
  Bounds bounds;
  uint32_t position = 0;  // next entry to take
};

struct Walk {
  bool active = false;
  bool release = false;
  bool strict = false;
  ext2_inode record{};
  WalkLevel levels[EXT4_MAX_EXTENT_DEPTH + 1];
  uint32_t level = 0;  // the node whose entries are being taken
  uint64_t mapped_end = 0;  // end of the last extent taken: later ones start at or after it
  ext4_extent extent{};
  uint32_t taken = 0;  // blocks of extent handed out
};
Walk walk;

// Moves to the next extent in file order, descending through index nodes;
// false when the tree has no more.
bool next_extent() {
  for (;;) {
    WalkLevel& here = walk.levels[walk.level];
    if (here.position < here.node.header.eh_entries) {
      uint32_t k = here.position++;
      if (here.node.header.eh_depth == 0) {
        decode_extent(here.node.entry(k), walk.extent);
        if (walk.extent.ee_block < walk.mapped_end)
          damaged(walk.record.i_ino, here.node.block, "extents overlap or are out of order");
        walk.mapped_end = uint64_t(walk.extent.ee_block) + extent_length(walk.extent);
        walk.taken = 0;
        return true;
      }
      Bounds bounds = child_bounds(here.node, k, here.bounds);
      if (bounds.lower < walk.mapped_end) damaged(walk.record.i_ino, here.node.block, "index entries overlap");
      block_nr child = child_of(here.node, k);
      int depth = int(here.node.header.eh_depth) - 1;
      WalkLevel& below = walk.levels[walk.level + 1];
      load_block(walk.record, below.node, child, depth, bounds, walk.strict);
      // While a file is deleted each tree block goes back once read; the
      // caller releases the data blocks it is handed.
      if (walk.release) release_block(child);
      below.bounds = bounds;
      below.position = 0;
      walk.level++;
      continue;
    }
    if (walk.level == 0) return false;
    walk.level--;
  }
}

}  // namespace

void extent_walk_start(const ext2_inode& record, bool release, bool strict) {
  extent_walk_end();
  walk.record = record;
  walk.release = release;
  walk.strict = strict;
  load_root(record, walk.levels[0].node);
  walk.levels[0].bounds = Bounds{};
  walk.levels[0].position = 0;
  walk.level = 0;
  walk.mapped_end = 0;
  walk.extent = ext4_extent{};
  walk.taken = 0;
  walk.active = true;
}

block_nr extent_walk_next(uint32_t* logical, bool* unwritten) {
  if (!walk.active) return 0;
  while (walk.taken >= extent_length(walk.extent)) {
    if (!next_extent()) {
      extent_walk_end();
      return 0;
    }
  }
  uint32_t k = walk.taken++;
  if (logical != nullptr) *logical = walk.extent.ee_block + k;
  if (unwritten != nullptr) *unwritten = is_unwritten(walk.extent);
  return extent_start(walk.extent) + k;
}

void extent_walk_check(const ext2_inode& record) {
  extent_walk_start(record, false, true);
  while (next_extent()) {
  }
  extent_walk_end();
}

void extent_walk_end() {
  for (WalkLevel& level : walk.levels) {
    level.node.buffer.reset();
    level.node.block = 0;
  }
  walk.active = false;
}

// ---------------------------------------------------------------- lookup

namespace {

// The nodes of the last lookup, one per level below the root, each with
// the bounds it was checked against.
struct CachedNode {
  Node node;
  Bounds bounds;
  uint32_t ino = 0;
};
CachedNode lookup_cache[EXT4_MAX_EXTENT_DEPTH];

void release_lookup_cache() {
  for (CachedNode& c : lookup_cache) {
    c.node.buffer.reset();
    c.node.block = 0;
  }
}

const Node& cached_block(const ext2_inode& record, uint32_t level, block_nr b, int depth, Bounds bounds) {
  CachedNode& c = lookup_cache[level - 1];
  if (c.node.block != b || c.ino != record.i_ino || c.bounds.lower != bounds.lower ||
      c.bounds.upper != bounds.upper) {
    load_block(record, c.node, b, depth, bounds, false);
    c.bounds = bounds;
    c.ino = record.i_ino;
  }
  return c.node;
}

// The last entry of a node whose first file block is at or before logical;
// -1 when logical lies before them all.
int last_entry_at_or_before(const Node& node, uint32_t logical) {
  int found = -1;
  for (uint32_t k = 0; k < node.header.eh_entries; ++k) {
    uint32_t first = load_le32(node.entry(k));
    if (first > logical) break;
    found = int(k);
  }
  return found;
}

}  // namespace

block_nr extent_bmap(const ext2_inode& record, uint32_t logical) {
  Node root;
  load_root(record, root);
  const Node* node = &root;
  Bounds bounds;
  for (uint32_t level = 1; node->header.eh_depth > 0; ++level) {
    int k = last_entry_at_or_before(*node, logical);
    if (k < 0) return 0;
    Bounds below = child_bounds(*node, uint32_t(k), bounds);
    node = &cached_block(record, level, child_of(*node, uint32_t(k)), int(node->header.eh_depth) - 1, below);
    bounds = below;
  }
  int k = last_entry_at_or_before(*node, logical);
  if (k < 0) return 0;
  ext4_extent e;
  decode_extent(node->entry(uint32_t(k)), e);
  if (logical >= uint64_t(e.ee_block) + extent_length(e) || is_unwritten(e)) return 0;
  return extent_start(e) + (logical - e.ee_block);
}

// ---------------------------------------------------------------- checksums and new nodes

uint32_t extent_block_checksum(uint32_t ino, uint32_t generation, const uint8_t* block, uint16_t eh_max) {
  return crc32c(inode_checksum_seed(ino, generation), block, tail_offset(eh_max));
}

namespace {

void init_node(uint8_t* bytes, uint16_t eh_max, uint16_t depth) {
  ext4_extent_header h{EXT4_EXT_MAGIC, 0, eh_max, depth, 0};
  encode_extent_header(h, bytes);
}

// Writes a tree block with its checksum tail.
bool write_tree_block(const ext2_inode& record, uint8_t* bytes, block_nr b) {
  ext4_extent_header h;
  decode_extent_header(bytes, h);
  if (has_metadata_csum())
    store_le32(bytes + tail_offset(h.eh_max), extent_block_checksum(record.i_ino, record.i_generation, bytes, h.eh_max));
  release_lookup_cache();
  if (writedisk(bytes, block_sector(b), 0, BUF_SIZE) == BUF_SIZE) return true;
  fprintf(opt.message_stream, "Disk problem: extent tree block %llu could not be written.\n", (unsigned long long)b);
  return false;
}

void set_root(ext2_inode& record, const uint8_t root[kRootSpace]) {
  for (int k = 0; k < 15; ++k) record.i_block[k] = load_le32(root + 4 * k);
  record.i_flags |= EXT4_EXTENTS_FL;
}

void append_entry(Node& node, const uint8_t entry[EXT4_EXT_ENTRY_SIZE]) {
  std::memcpy(node.entry(node.header.eh_entries), entry, EXT4_EXT_ENTRY_SIZE);
  node.header.eh_entries++;
  encode_extent_header(node.header, node.bytes());
}

void encode_index(uint32_t first, block_nr child, uint8_t out[EXT4_EXT_ENTRY_SIZE]) {
  encode_extent_idx(ext4_extent_idx{first, uint32_t(child), uint16_t(child >> 32), 0}, out);
}

}  // namespace

void ExtentBuilder::add(uint32_t logical, block_nr b) {
  if (!extents_.empty()) {
    ext4_extent& last = extents_.back();
    if (last.ee_len < EXT4_INIT_MAX_LEN && last.ee_block + last.ee_len == logical &&
        extent_start(last) + last.ee_len == b) {
      last.ee_len++;
      return;
    }
  }
  extents_.push_back(extent_at(logical, 1, b));
}

uint64_t ExtentBuilder::tree_blocks_for(uint64_t extents) {
  uint64_t per_block = extent_entries_per_block();
  uint64_t blocks = 0;
  for (uint64_t entries = extents; entries > EXT4_ROOT_ENTRIES;) {
    entries = (entries + per_block - 1) / per_block;
    blocks += entries;
  }
  return blocks;
}

bool ExtentBuilder::finish(ext2_inode& record, BlockAllocator& allocator, uint32_t& tree_blocks) {
  tree_blocks = 0;
  // One level's entries, encoded, with the first file block each maps.
  std::vector<uint8_t> entries(extents_.size() * EXT4_EXT_ENTRY_SIZE);
  std::vector<uint32_t> firsts;
  for (size_t k = 0; k < extents_.size(); ++k) {
    encode_extent(extents_[k], entries.data() + k * EXT4_EXT_ENTRY_SIZE);
    firsts.push_back(extents_[k].ee_block);
  }
  MemoryBlock block = take_memory(BUF_SIZE);
  if (!block) {
    fprintf(opt.message_stream, "Memory allocation error during file copy\n");
    return false;
  }
  uint32_t per_block = extent_entries_per_block();
  uint16_t depth = 0;
  // Full nodes from the left, level by level, until the root holds the rest.
  while (firsts.size() > EXT4_ROOT_ENTRIES) {
    std::vector<uint8_t> upper;
    std::vector<uint32_t> upper_firsts;
    for (size_t from = 0; from < firsts.size(); from += per_block) {
      size_t n = std::min<size_t>(per_block, firsts.size() - from);
      block_nr b = allocator.take();
      if (b == 0) return false;
      tree_blocks++;
      std::memset(block.get(), 0, BUF_SIZE);
      init_node(block.get(), uint16_t(per_block), depth);
      std::memcpy(block.get() + EXT4_EXT_NODE_HEADER, entries.data() + from * EXT4_EXT_ENTRY_SIZE,
                  n * EXT4_EXT_ENTRY_SIZE);
      store_le16(block.get() + 2, uint16_t(n));
      if (!write_tree_block(record, block.get(), b)) return false;
      uint8_t index[EXT4_EXT_ENTRY_SIZE];
      encode_index(firsts[from], b, index);
      upper.insert(upper.end(), index, index + EXT4_EXT_ENTRY_SIZE);
      upper_firsts.push_back(firsts[from]);
    }
    entries.swap(upper);
    firsts.swap(upper_firsts);
    depth++;
  }
  uint8_t root[kRootSpace] = {};
  init_node(root, EXT4_ROOT_ENTRIES, depth);
  // An empty file has no entries (and the vector no buffer to copy from).
  if (!entries.empty()) std::memcpy(root + EXT4_EXT_NODE_HEADER, entries.data(), entries.size());
  store_le16(root + 2, uint16_t(firsts.size()));
  set_root(record, root);
  return true;
}

// ---------------------------------------------------------------- appending

namespace {

// The right-most path from the root down to the last leaf, every node
// checked strictly: the append is about to change them.
struct RightPath {
  std::vector<Node> nodes;  // [0] the root, back() the last leaf
  std::vector<bool> dirty;  // nodes this append changed or made
};

void load_right_path(const ext2_inode& record, RightPath& path) {
  path.nodes.clear();
  path.nodes.emplace_back();
  load_root(record, path.nodes[0]);
  Bounds bounds;
  while (path.nodes.back().header.eh_depth > 0) {
    Node& parent = path.nodes.back();
    uint32_t k = parent.header.eh_entries - 1u;
    Bounds below = child_bounds(parent, k, bounds);
    block_nr child = child_of(parent, k);
    int depth = int(parent.header.eh_depth) - 1;
    path.nodes.emplace_back();
    load_block(record, path.nodes.back(), child, depth, below, true);
    bounds = below;
  }
  path.dirty.assign(path.nodes.size(), false);
}

bool has_room(const Node& node) { return node.header.eh_entries < node.header.eh_max; }

// The last extent of the leaf, when it can take block b at logical too.
ext4_extent* mergeable_last(Node& leaf, ext4_extent& last, uint32_t logical, block_nr b) {
  if (leaf.header.eh_entries == 0) return nullptr;
  decode_extent(leaf.entry(leaf.header.eh_entries - 1u), last);
  if (is_unwritten(last) || last.ee_len >= EXT4_INIT_MAX_LEN) return nullptr;
  if (uint64_t(last.ee_block) + last.ee_len != logical || extent_start(last) + last.ee_len != b) return nullptr;
  return &last;
}

// The end of what the tree maps (its last leaf's last extent).
uint64_t mapped_end(const Node& leaf) {
  if (leaf.header.eh_entries == 0) return 0;
  ext4_extent last;
  decode_extent(leaf.entry(leaf.header.eh_entries - 1u), last);
  return uint64_t(last.ee_block) + extent_length(last);
}

// The lowest level above the leaf whose node can take one more entry, -1
// when none can.
int lowest_level_with_room(const RightPath& path) {
  for (int k = int(path.nodes.size()) - 2; k >= 0; --k)
    if (has_room(path.nodes[size_t(k)])) return k;
  return -1;
}

}  // namespace

uint32_t extent_append_blocks(const ext2_inode& record, uint32_t logical) {
  RightPath path;
  load_right_path(record, path);
  Node& leaf = path.nodes.back();
  // A block that some extent covers already, or the last block the tree
  // can map, cannot be appended; the append itself refuses it. Whether the
  // block will continue the last extent is not known yet: the count
  // assumes a new extent.
  if (logical < mapped_end(leaf) || logical >= kLogicalEnd - 1) return 0;
  if (has_room(leaf)) return 0;
  int k = lowest_level_with_room(path);
  uint32_t leaf_level = uint32_t(path.nodes.size()) - 1;
  // Growing in depth moves the root into a block, which has room below.
  return k >= 0 ? leaf_level - uint32_t(k) : 1 + leaf_level;
}

bool extent_append(ext2_inode& record, uint32_t logical, block_nr b, BlockAllocator& allocator) {
  RightPath path;
  load_right_path(record, path);
  if (logical < mapped_end(path.nodes.back()) || uint64_t(logical) + 1 > kLogicalEnd) {
    fprintf(opt.message_stream, "Sorry, block %lu of inode %lu cannot be added behind its last extent\n",
            (unsigned long)logical, (unsigned long)record.i_ino);
    return false;
  }
  ext4_extent last;
  if (mergeable_last(path.nodes.back(), last, logical, b) != nullptr) {
    last.ee_len++;
    encode_extent(last, path.nodes.back().entry(path.nodes.back().header.eh_entries - 1u));
  } else {
    uint32_t per_block = extent_entries_per_block();
    while (!has_room(path.nodes.back())) {
      int k = lowest_level_with_room(path);
      if (k < 0) {
        // The root moves into a new block of its own and becomes an index
        // node with one entry: the tree grows in depth.
        block_nr moved = allocator.take();
        if (moved == 0 || !add_inode_blocks(record, 1)) return false;
        Node copy;
        copy.buffer = take_memory(BUF_SIZE);
        if (!copy.buffer) return false;
        copy.block = moved;
        std::memset(copy.buffer.get(), 0, BUF_SIZE);
        Node& root = path.nodes[0];
        copy.header = root.header;
        copy.header.eh_max = uint16_t(per_block);
        encode_extent_header(copy.header, copy.buffer.get());
        std::memcpy(copy.entry(0), root.entry(0), size_t(root.header.eh_entries) * EXT4_EXT_ENTRY_SIZE);
        uint32_t first = root.header.eh_entries > 0 ? load_le32(root.entry(0)) : 0;
        std::memset(root.root, 0, kRootSpace);
        init_node(root.root, EXT4_ROOT_ENTRIES, uint16_t(copy.header.eh_depth + 1));
        root.header = ext4_extent_header{EXT4_EXT_MAGIC, 0, EXT4_ROOT_ENTRIES, uint16_t(copy.header.eh_depth + 1), 0};
        uint8_t index[EXT4_EXT_ENTRY_SIZE];
        encode_index(first, moved, index);
        append_entry(root, index);
        path.nodes.insert(path.nodes.begin() + 1, std::move(copy));
        path.dirty.insert(path.dirty.begin() + 1, true);
        continue;
      }
      // A new chain of nodes below level k, one per level down to a new
      // leaf, each starting at the appended block.
      for (size_t level = size_t(k) + 1; level < path.nodes.size(); ++level) {
        block_nr nb = allocator.take();
        if (nb == 0 || !add_inode_blocks(record, 1)) return false;
        Node& node = path.nodes[level];
        uint16_t depth = node.header.eh_depth;
        if (!node.buffer) node.buffer = take_memory(BUF_SIZE);
        if (!node.buffer) return false;
        node.block = nb;
        std::memset(node.buffer.get(), 0, BUF_SIZE);
        init_node(node.buffer.get(), uint16_t(per_block), depth);
        decode_extent_header(node.buffer.get(), node.header);
        path.dirty[level] = true;
        uint8_t index[EXT4_EXT_ENTRY_SIZE];
        encode_index(logical, nb, index);
        append_entry(path.nodes[level - 1], index);
        path.dirty[level - 1] = true;
      }
    }
    uint8_t extent[EXT4_EXT_ENTRY_SIZE];
    encode_extent(extent_at(logical, 1, b), extent);
    append_entry(path.nodes.back(), extent);
  }
  path.dirty.back() = true;
  // Children before parents: a node is on the disk before anything names it.
  for (size_t level = path.nodes.size(); level-- > 1;)
    if (path.dirty[level] && !write_tree_block(record, path.nodes[level].bytes(), path.nodes[level].block))
      return false;
  set_root(record, path.nodes[0].root);
  return true;
}

void reset_extent_state() {
  extent_walk_end();
  walk = Walk{};
  release_lookup_cache();
  for (CachedNode& c : lookup_cache) c = CachedNode{};
}
