// The name hashes of hashed-index directories: which leaf block of the
// index holds a name is decided by one of these, chosen per directory.
#pragma once

#include <cstddef>
#include <cstdint>

// Hash versions as a directory's index root records them (0 to 2); the
// unsigned variants (3 to 5) read the name's bytes as unsigned characters,
// which a file system says through a superblock flag, never in the root.
enum DxHashVersion : uint8_t {
  DX_HASH_LEGACY = 0,
  DX_HASH_HALF_MD4 = 1,
  DX_HASH_TEA = 2,
  DX_HASH_LEGACY_UNSIGNED = 3,
  DX_HASH_HALF_MD4_UNSIGNED = 4,
  DX_HASH_TEA_UNSIGNED = 5,
};
constexpr uint8_t DX_HASH_UNSIGNED_SHIFT = 3;

struct DxHash {
  uint32_t major = 0;  // orders the index; its lowest bit is always 0
  uint32_t minor = 0;
};

// The hash of a name of len bytes under version (0 to 5) with the
// file system's four seed words (all zero: the default seed). False for an
// unknown version.
bool dx_hash(const char* name, size_t len, uint8_t version, const uint32_t seed[4], DxHash& out);
