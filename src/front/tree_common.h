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
#include "platform/pc.h"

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

// Through a journal, the entries of a tree or an archive copied in share
// one transaction until it comes within kBatchMargin blocks of its limit:
// one commit, with its five flushes, for many entries instead of one each.
// A stop anywhere leaves the tree as far as the last commit. Without a
// journal each entry's writes are ordered and flushed on their own.
constexpr uint64_t kBatchMargin = 1024;
// A file this large starts a transaction of its own, so that its bitmaps
// and tree blocks find room.
constexpr uint64_t kOwnTransactionBytes = 64ull << 20;

class SharedTransaction {
 public:
  // make's entry, in the open transaction: false when the run must end.
  // An entry refused before it wrote anything leaves the transaction whole,
  // and it is committed; one refused after it wrote is dropped with the
  // uncommitted entries before it.
  template <typename Make>
  bool add(Make make, bool large = false) {
    if (open_ && large && !commit()) return false;
    if (!open_ && begin_operation() != 1) return false;
    open_ = true;
    uint64_t before = operation_writes();
    if (make() != 0) {
      if (operation_writes() == before) {
        commit();
      } else {
        abandon_operation();
        open_ = false;
      }
      return false;
    }
    return !transaction_nearly_full(kBatchMargin) || commit();
  }
  bool commit() {
    if (!open_) return true;
    open_ = false;
    return commit_operation(pc::machine().dos->clock_seconds()) == 1;
  }

 private:
  bool open_ = false;
};


// The kind of an extended attribute, for messages: "'user.*' extended
// attributes", "ACLs", ...
const char* attribute_kind(const std::string& name);
