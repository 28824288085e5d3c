// What the copy of a tree to the host and the archive of a tree share: the
// sources a path names, the counting for the progress line, and the pieces
// of a file they take from the disk.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "ext2/ext2.h"
#include "ext2/xattr.h"
#include "front/progress.h"

// File data moves in buffers of 8 chunks.
constexpr uint64_t kTreeCopyBufferSize = uint64_t{8} * TRANSFER_SIZE;

// One tree to copy: the file, link or directory a source path names (each
// match, for a pattern).
struct TreeSource {
  uint32_t ino = 0;
  std::string path;  // on the disk: "/home/user"
  std::string name;  // its last component, empty for the root directory
  bool only_one = false;  // the path named it exactly, no pattern
};

// Calls take for every source that the resolved source path names, in
// turn, until it returns false; false then.
bool for_each_source(const std::function<bool(const TreeSource&)>& take);

// Counts the files and bytes below a source, for the progress line's totals.
void count_tree(const TreeSource& source, ProgressLine& progress);

bool all_zero(const uint8_t* bytes, uint64_t size);

// A symbolic link's target, as long as Linux allows it (up to a block
// less one byte). False after a message when it cannot be read.
bool link_target(const ext2_inode& link, std::string& target);

// Makes one entry (make returns 0 or -1) as an operation of its own: one
// transaction of the journal where there is one. False when it failed.
bool as_one_operation(const std::function<int()>& make);

// The kind of an extended attribute, for messages: "'user.*' extended
// attributes", "ACLs", ...
const char* attribute_kind(const std::string& name);
