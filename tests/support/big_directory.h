// Disk images that hold one directory of many entries, made by the real
// e2fsprogs once per build and kept in the build directory: populating a
// directory of 100,000 entries takes seconds, copying the image per test
// takes milliseconds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct BigDirectory {
  // A name unique among the cached images; the other fields make it.
  std::string key;
  uint32_t block_size = 1024;
  uint32_t entries = 100000;
  // Indexed by e2fsck -D (the file system keeps the dir_index feature);
  // otherwise the feature is turned off and the directory is a plain one.
  bool indexed = true;
  // Given to mke2fs after the defaults (e.g. "-E", "hash_seed=...").
  std::vector<std::string> mke2fs_options;
  // debugfs commands run before the directory is populated, e.g.
  // "ssv def_hash_version tea" or "ssv flags 2".
  std::vector<std::string> setup;
  // Names are big_name(i) for i below entries; a few carry bytes above
  // 0x7F (see big_name), so that signed and unsigned hashes differ.
  bool high_bytes = false;
};

// The directory every image holds its entries in.
constexpr const char* kBigDir = "/big";
// Where the file system starts in the image (a partition at 1 MiB).
constexpr uint64_t kBigOffset = 1048576;

// The i-th name. The first, middle and last name (0, entries / 2,
// entries - 1) are small regular files holding "first\n", "middle\n" and
// "last\n"; every other entry is a FIFO (it needs no data block).
std::string big_name(const BigDirectory& d, uint32_t i);

// The cached image, made when it is missing (under a lock, so tests that
// run side by side make it once). Copy it before changing it.
std::string big_directory_image(const BigDirectory& d);

}  // namespace testsupport
