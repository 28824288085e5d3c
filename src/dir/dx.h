// Hashed-index directories: the index that Linux keeps in a directory's
// first block (and, in big directories, in node blocks below it) maps name
// hashes to the leaf blocks that hold the entries. Reading it leads an
// exact name to its leaf in a handful of block reads.
#pragma once

#include <cstdint>

#include "dir/entries.h"
#include "dir/hash.h"
#include "ext2/ext2.h"
#include "qls.h"

// A directory's index flag: its first block holds the root of a hashed index.
constexpr uint32_t EXT2_INDEX_FL = 0x1000;

// Index blocks on the way from the root to a leaf: the root and at most
// one level of nodes below it, or two on a file system with the largedir
// feature.
constexpr uint32_t DX_MAX_LEVELS = 3;

// Where the count and limit of the entries lie in the root (behind "."
// and ".." and the 8-byte index information) and in a node (behind an
// empty 8-byte entry that hides the node from a linear scan).
constexpr uint32_t DX_ROOT_SLOTS = 0x20;
constexpr uint32_t DX_NODE_SLOTS = 0x08;
constexpr uint32_t DX_ENTRY_SIZE = 8;
constexpr uint32_t DX_ROOT_LEVELS_BYTE = 0x1E;
// The dx_tail behind the entries' limit on file systems with metadata
// checksums: a reserved word, then the block's checksum.
constexpr uint32_t DX_TAIL_SIZE = 8;

// One index block on the way to a leaf. Its entries are (hash, block)
// pairs; the first pair's hash is implied 0 and its place holds the limit
// and the count of entries instead.
struct DxLevel {
  MemoryBlock bytes;
  uint32_t logical = 0;
  block_nr physical = 0;
  uint32_t slots = 0;  // the first entry's offset in the block
  uint16_t count = 0;
  uint16_t limit = 0;
  uint16_t at = 0;  // the entry followed towards the leaf

  uint32_t hash(uint32_t i) const;
  uint32_t block(uint32_t i) const;
  void set_count(uint16_t n);
  // Puts (hash, block) right behind entry `at`; the caller has checked
  // that count is below limit.
  void insert_after_at(uint32_t hash, uint32_t block);
};

struct DxPath {
  DxLevel level[DX_MAX_LEVELS];
  uint32_t depth = 0;    // index blocks on the path: the root's levels + 1
  uint8_t version = 0;   // the hash in use, signedness included
  DxHash hash;           // of the name looked for
  uint32_t leaf() const { return level[depth - 1].block(level[depth - 1].at); }
  DxLevel& lowest() { return level[depth - 1]; }
};

enum class DxState { Plain, Sound, Damaged, Unreadable };

// Walks the index from the root to the leaf that names of this hash go
// to, checking every index block it reads (levels, limits, counts, the
// order of hashes, block numbers inside the directory and not already on
// the way). Plain: the directory has no index. Damaged: fault names what
// is wrong.
DxState dx_probe(const ext2_inode& directory, const char* name, DxPath& path, const char*& fault);

// After a leaf that did not hold the name: moves the path to the next leaf
// when it may hold names of the same hash (the index marks such a
// continuation). 1 moved, 0 no further leaf, -1 Damaged or unreadable
// (fault says which; null for a disk problem).
int dx_next_leaf(const ext2_inode& directory, DxPath& path, const char*& fault);

// Whether the directory has an index (flag set, as Linux reads it).
bool has_index(const ext2_inode& directory);

// The root's check alone, for changes that do not follow a name.
DxState dx_check_root(const ext2_inode& directory, const char*& fault);

// Index blocks a path may have on this file system: the root and one level
// of nodes, or two with the largedir feature.
uint32_t dx_levels_allowed();

// The entry limits of the root and of a node: the block's rest in 8-byte
// entries, less the checksum tail on file systems with metadata checksums.
uint16_t dx_root_limit();
uint16_t dx_node_limit();

// The hash of a name in a directory whose root names version (0 to 2).
DxHash dx_name_hash(const char* name, size_t len, uint8_t root_version);
// The hash of a name under the version a path uses.
DxHash dx_path_hash(const DxPath& path, const char* name, size_t len);

// Whether the file system lets directories be indexed at all, and the hash
// version it gives new indexes.
bool fs_has_dir_index();
uint8_t fs_default_hash_version();

// Reading: a damaged index is reported once per directory, and the
// directory is searched block by block instead.
void warn_damaged_index(const ext2_inode& directory, const char* fault);
// Writing: a damaged index is never changed.
void refuse_damaged_index(const char* fault);

// Back to the state at program start.
void reset_dx_state();
