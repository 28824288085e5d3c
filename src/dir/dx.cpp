// Reading the hashed index of a directory, checking every block of it that
// is read, since a damaged index must never lead a lookup or a change astray.
#include "dir/dx.h"

#include <cstring>

#include "dir/dirblock.h"

namespace {

// What the superblock says about indexes.
constexpr size_t kHashSeedOffset = 0xEC;
constexpr size_t kDefHashVersionOffset = 0xFC;
constexpr size_t kFlagsOffset = 0x160;
constexpr uint32_t EXT2_FLAGS_UNSIGNED_HASH = 0x0002;

// The root block: "." (12 bytes), ".." reaching over the rest, then the
// index information: a zero word, the hash version, the information's
// length, the levels of nodes below the root and flags.
constexpr uint32_t kDotDotOffset = 12;
constexpr uint32_t kInfoOffset = 0x18;
constexpr uint8_t kInfoLength = 8;


// The seed lies in the superblock as four little-endian words and is decoded to host order, so the
// same name hashes alike on either byte order.
void hash_seed(uint32_t seed[4]) {
  for (int k = 0; k < 4; ++k) seed[k] = load_le32(super_block.raw + kHashSeedOffset + 4 * k);
}

// Whether name bytes count as signed or unsigned while hashing. The two give different hashes for
// bytes above 0x7F, so a lookup must use the variant the index was built with.
bool names_hash_unsigned() { return (load_le32(super_block.raw + kFlagsOffset) & EXT2_FLAGS_UNSIGNED_HASH) != 0; }

// With metadata checksums the end of an index block is kept for its tail, so fewer entries fit and
// the limits expected by check_entries shrink to match.
uint32_t index_block_end() { return has_metadata_csum() ? BUF_SIZE - DX_TAIL_SIZE : BUF_SIZE; }

// Reads index block `logical` into a level's buffer.
DxState read_level(const ext2_inode& directory, uint32_t logical, DxLevel& level, const char*& fault) {
  // The buffer is taken on first use and reused when dx_next_leaf comes down through this level
  // again. No null check follows, since take_block_or_end ends the program when memory runs out.
  if (!level.bytes) level.bytes = take_block_or_end("search_dir");
  block_nr physical = 0;
  switch (read_dir_block(directory, logical, level.bytes.get(), physical)) {
    case BlockRead::Hole:
      fault = "an index block is missing";
      return DxState::Damaged;
    case BlockRead::Failed:
      // A null fault tells a disk failure from damage: there is no defect of the index to
      // describe.
      fault = nullptr;
      return DxState::Unreadable;
    case BlockRead::Ok:
      break;
  }
  // Recorded only after a successful read; check_child compares these numbers to detect loops.
  level.logical = logical;
  level.physical = physical;
  return DxState::Sound;
}

// The count, limit and order of one index block's entries.
DxState check_entries(DxLevel& level, uint16_t expected_limit, const char*& fault) {
  // The caller must have set level.slots, because roots and nodes keep their entries at different
  // offsets. Limit and count occupy the four bytes where entry 0 would have its hash.
  const uint8_t* slots = level.bytes.get() + level.slots;
  level.limit = load_le16(slots);
  level.count = load_le16(slots + 2);
  level.at = 0;
  // The limit must be exactly what the block can hold. With count then held to the limit, entry
  // offsets computed from an index below count stay inside the buffer.
  if (level.limit != expected_limit) {
    fault = "an index block has a wrong limit";
    return DxState::Damaged;
  }
  // The count includes entry 0, so even a block with a single child has a count of 1.
  // entry_for_hash relies on this to have an answer.
  if (level.count == 0 || level.count > level.limit) {
    fault = "an index block has a wrong count";
    return DxState::Damaged;
  }
  // Starts at 2 because entry 0 stores no hash and counts as 0, which entry 1 cannot be below.
  // Equal neighbours pass.
  for (uint32_t i = 2; i < level.count; ++i) {
    if (level.hash(i) < level.hash(i - 1)) {
      fault = "the hashes of an index block are out of order";
      return DxState::Damaged;
    }
  }
  return DxState::Sound;
}

DxState check_root(DxLevel& root, const char*& fault) {
  const uint8_t* b = root.bytes.get();
  bool dots = load_le16(b + 4) == kDotDotOffset && b[6] == 1 && b[8] == '.' &&
              load_le16(b + kDotDotOffset + 4) == BUF_SIZE - kDotDotOffset && b[kDotDotOffset + 6] == 2;
  if (!dots) {
    fault = "its first block holds no index root";
    return DxState::Damaged;
  }
  const uint8_t* info = b + kInfoOffset;
  if (load_le32(info) != 0 || info[5] != kInfoLength || (info[7] & 1) != 0) {
    fault = "the index root's information is not understood";
    return DxState::Damaged;
  }
  // The root names only the basic version; the unsigned variant is chosen from the superblock flag
  // in dx_probe, so a higher number here is refused.
  if (info[4] > DX_HASH_TEA) {
    fault = "the index uses an unknown hash version";
    return DxState::Damaged;
  }
  // The stored number leaves out the root, hence the 1 added. Where two levels are allowed, it may
  // be 0 or 1. dx_probe uses the same sum as path.depth.
  if (uint32_t(info[6]) + 1 > dx_levels_allowed()) {
    fault = "the index has more levels than allowed";
    return DxState::Damaged;
  }
  root.slots = DX_ROOT_SLOTS;
  return check_entries(root, dx_root_limit(), fault);
}

DxState check_node(DxLevel& node, const char*& fault) {
  const uint8_t* b = node.bytes.get();
  if (load_le32(b) != 0 || load_le16(b + 4) != BUF_SIZE) {
    fault = "an index node is no index node";
    return DxState::Damaged;
  }
  node.slots = DX_NODE_SLOTS;
  return check_entries(node, dx_node_limit(), fault);
}

// The last entry whose hash is not above the one looked for.
uint16_t entry_for_hash(const DxLevel& level, uint32_t hash) {
  // Entry 0 is the fallback when each stored hash is above the one sought. With hashes 0, 100,
  // 200, 300 and 250 sought, middle 2 moves low to 3, middle 3 moves high to 3, and the answer is
  // entry 2. A search for 50 gives entry 0.
  uint32_t low = 1, high = level.count;  // answer in [low - 1, high - 1]
  while (low < high) {
    uint32_t middle = low + (high - low) / 2;
    if (level.hash(middle) > hash)
      high = middle;
    else
      low = middle + 1;
  }
  return uint16_t(low - 1);
}

// The block an entry leads to must lie inside the directory, and neither
// be the root nor an index block already on the way down.
DxState check_child(const ext2_inode& directory, const DxPath& path, uint32_t k, uint32_t child,
                    const char*& fault) {
  if (child == 0 || child >= dir_blocks(directory)) {
    fault = "the index names a block outside the directory";
    return DxState::Damaged;
  }
  for (uint32_t j = 0; j <= k; ++j) {
    if (path.level[j].logical == child) {
      fault = "the index leads round in a loop";
      return DxState::Damaged;
    }
  }
  return DxState::Sound;
}

// Follows entry `at` of level k down to the leftmost entries below it.
DxState descend(const ext2_inode& directory, DxPath& path, uint32_t k, const char*& fault, bool by_hash) {
  // An index of depth 1 skips this loop, as the root's entries name leaves directly. The child's
  // number is checked before it is read, and its contents before an entry of it is followed.
  for (uint32_t j = k; j + 1 < path.depth; ++j) {
    uint32_t child = path.level[j].block(path.level[j].at);
    DxState s = check_child(directory, path, j, child, fault);
    if (s == DxState::Sound) s = read_level(directory, child, path.level[j + 1], fault);
    if (s == DxState::Sound) s = check_node(path.level[j + 1], fault);
    if (s != DxState::Sound) return s;
    // Without by_hash the level stays at entry 0, where check_entries has put it.
    if (by_hash) path.level[j + 1].at = entry_for_hash(path.level[j + 1], path.hash.major);
  }
  // Only the leaf's block number is checked; its contents are not read here.
  return check_child(directory, path, path.depth - 1, path.leaf(), fault);
}

// Physical block of the index root last warned about, 0 when there is none.
block_nr warned_root = 0;

}  // namespace

// Entry 0 covers the hashes below entry 1. Its hash field holds the limit and count, so those
// bytes must not be read as a hash.
uint32_t DxLevel::hash(uint32_t i) const {
  return i == 0 ? 0 : load_le32(bytes.get() + slots + DX_ENTRY_SIZE * i);
}

// The top four bits of an entry's block number are reserved: Linux
// ignores them.
uint32_t DxLevel::block(uint32_t i) const {
  constexpr uint32_t kBlockMask = 0x0FFFFFFF;
  return load_le32(bytes.get() + slots + DX_ENTRY_SIZE * i + 4) & kBlockMask;
}

// Changes the field and the block's bytes together so they cannot disagree. The block's checksum
// is not renewed until store_dir_block seals it.
void DxLevel::set_count(uint16_t n) {
  count = n;
  store_le16(bytes.get() + slots + 2, n);
}

// Needs count below limit, and a new_hash that fits between entry `at` and the one after it, or
// the order breaks. With count 4 and at 1, entries 2 and 3 move up one place, the new one becomes
// entry 2 and count becomes 5. `at` still points to the old entry.
void DxLevel::insert_after_at(uint32_t new_hash, uint32_t new_block) {
  uint8_t* first = bytes.get() + slots;
  uint32_t place = uint32_t(at) + 1;
  std::memmove(first + DX_ENTRY_SIZE * (place + 1), first + DX_ENTRY_SIZE * place,
               DX_ENTRY_SIZE * (count - place));
  store_le32(first + DX_ENTRY_SIZE * place, new_hash);
  store_le32(first + DX_ENTRY_SIZE * place + 4, new_block);
  set_count(uint16_t(count + 1));
}

// Levels of index blocks including the root, but not the leaves.
uint32_t dx_levels_allowed() { return mounted.large_dir ? 3 : 2; }

uint16_t dx_root_limit() { return uint16_t((index_block_end() - DX_ROOT_SLOTS) / DX_ENTRY_SIZE); }
uint16_t dx_node_limit() { return uint16_t((index_block_end() - DX_NODE_SLOTS) / DX_ENTRY_SIZE); }

bool fs_has_dir_index() { return mounted.dir_index; }

uint8_t fs_default_hash_version() {
  uint8_t version = super_block.raw[kDefHashVersionOffset];
  return version <= DX_HASH_TEA ? version : uint8_t(DX_HASH_HALF_MD4);
}

bool has_index(const ext2_inode& directory) { return (directory.i_flags & EXT2_INDEX_FL) != 0; }

DxHash dx_name_hash(const char* name, size_t len, uint8_t root_version) {
  uint8_t version = uint8_t(root_version + (names_hash_unsigned() ? DX_HASH_UNSIGNED_SHIFT : 0));
  uint32_t seed[4];
  hash_seed(seed);
  DxHash h;
  dx_hash(name, len, version, seed, h);
  return h;
}

// path.version already includes the unsigned shift, unlike the root_version given to dx_name_hash;
// adding it again would select another hash.
DxHash dx_path_hash(const DxPath& path, const char* name, size_t len) {
  uint32_t seed[4];
  hash_seed(seed);
  DxHash h;
  dx_hash(name, len, path.version, seed, h);
  return h;
}

// Checks the root block alone, without hashing a name or visiting nodes. Plain means there is no
// index to check.
DxState dx_check_root(const ext2_inode& directory, const char*& fault) {
  if (!has_index(directory)) return DxState::Plain;
  if (!fs_has_dir_index()) {
    fault = "the file system does not use directory indexes";
    return DxState::Damaged;
  }
  DxPath path;
  DxState s = read_level(directory, 0, path.level[0], fault);
  if (s == DxState::Sound) s = check_root(path.level[0], fault);
  return s;
}

DxState dx_probe(const ext2_inode& directory, const char* name, DxPath& path, const char*& fault) {
  // Depth stays 0 until the root has proved sound, so dx_next_leaf on a path that got no further
  // returns 0 at once.
  path.depth = 0;
  if (!has_index(directory)) return DxState::Plain;
  if (!fs_has_dir_index()) {
    fault = "the file system does not use directory indexes";
    return DxState::Damaged;
  }
  DxLevel& root = path.level[0];
  DxState s = read_level(directory, 0, root, fault);
  if (s == DxState::Sound) s = check_root(root, fault);
  if (s != DxState::Sound) return s;
  const uint8_t* info = root.bytes.get() + kInfoOffset;
  path.depth = uint32_t(info[6]) + 1;
  path.version = uint8_t(info[4] + (names_hash_unsigned() ? DX_HASH_UNSIGNED_SHIFT : 0));
  // At most EXT2_NAME_LEN bytes are hashed, even when the name is longer.
  path.hash = dx_path_hash(path, name, strnlen(name, EXT2_NAME_LEN));
  root.at = entry_for_hash(root, path.hash.major);
  return descend(directory, path, 0, fault, true);
}

int dx_next_leaf(const ext2_inode& directory, DxPath& path, const char*& fault) {
  // Climbs from the deepest level to the first with an entry left. In a depth of 2 with the node
  // at its last entry, k drops to 1 and the root advances. For a major hash of 0x1234, a next
  // entry of 0x1235 continues it and 0x1236 ends the walk with 0.
  uint32_t k = path.depth;
  while (k > 0 && uint32_t(path.level[k - 1].at) + 1 >= path.level[k - 1].count) --k;
  if (k == 0) return 0;
  DxLevel& level = path.level[k - 1];
  // A leaf whose names continue the hash of the one before it is entered
  // with that hash and the lowest bit set.
  if ((level.hash(level.at + 1u) & ~1u) != path.hash.major) return 0;
  level.at++;
  // The levels below start again at their leftmost entry, since names carrying on the same hash
  // come first there.
  for (uint32_t j = k; j < path.depth; ++j) path.level[j].at = 0;
  DxState s = descend(directory, path, k - 1, fault, false);
  if (s == DxState::Sound) return 1;
  // The path has already moved on, so it no longer describes the previous leaf. fault is null if a
  // block could not be read.
  return -1;
}

void warn_damaged_index(const ext2_inode& directory, const char* fault) {
  // The directory is recognised by the physical block of its root, so repeated lookups in it do
  // not repeat the warning.
  block_nr root = bmap(directory, 0);
  if (root == warned_root) return;
  warned_root = root;
  fprintf(opt.message_stream, "Warning: damaged directory index (%s) - searching the directory block by block\n",
          fault);
}

// Only prints; the caller has to abandon the change itself.
void refuse_damaged_index(const char* fault) {
  fprintf(opt.message_stream,
          "Sorry, the directory's hashed index is damaged (%s) - qls will not change it; let e2fsck -fD rebuild it\n",
          fault);
}

// Without this, a later run in the same process would stay silent about a root that an earlier run
// had reported.
void reset_dx_state() { warned_root = 0; }
