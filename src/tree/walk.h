// A walk over every entry below a directory of the file system, parents
// before their contents: block by block as the directories hold them, the
// entries of each block in the order of their inodes.
#pragma once

#include <cstdint>
#include <string>

#include "qls.h"

// A directory path deeper than this ends the walk: Linux's own paths end
// long before it (4,095 bytes), so only a damaged tree reaches it.
constexpr uint32_t MAX_TREE_DEPTH = 4096;

// One entry as the walk meets it.
struct TreeNode {
  std::string path;  // from the walk's root, which is named as the caller gives it: "notes/2024/list.txt"
  uint32_t ino = 0;
  uint32_t depth = 0;  // the root is 0
  ext2_inode record{};
};

class TreeVisitor {
 public:
  virtual ~TreeVisitor() = default;
  // A directory, before its entries; false leaves them out (and
  // leave_directory is not called).
  virtual bool enter_directory(const TreeNode& node) = 0;
  // The same directory after its last entry.
  virtual void leave_directory(const TreeNode& node) = 0;
  // Every other kind of file.
  virtual void visit(const TreeNode& node) = 0;
  // An entry no host or archive can hold under its name ("/" inside it, ".",
  // "..", a 0 byte, no name at all), or whose inode cannot be read: it is
  // passed over; why is a short text for the message.
  virtual void pass_over(const std::string& path, const char* why) = 0;
};

// Walks the tree of inode root (named root_name). False, after a message,
// when it ended early: a directory block or inode that cannot be read, a
// directory met twice (its directories form a loop), a path deeper than
// MAX_TREE_DEPTH; quiet leaves the message out. A visitor may end the
// program.
bool walk_tree(uint32_t root, const std::string& root_name, TreeVisitor& visitor, bool quiet = false);
