// The tree walk: one directory block per level is held while the walk is
// below it, so that memory stays bounded by the depth, however large the
// directories are.
#include "tree/walk.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <vector>

#include "dir/dirblock.h"
#include "dir/entries.h"
#include "ext2/ext2.h"

namespace {

// A directory being read: its node, the block in hand, its live entries
// and the next of them.
struct Level {
  TreeNode node;
  uint32_t blocks = 0;
  uint32_t logical = 0;  // the next block to read
  MemoryBlock block;
  std::vector<DirEntryView> entries;
  size_t next = 0;
};

const char* unholdable_name(const DirEntryView& entry) {
  if (entry.name_len == 0) return "it has no name";
  if (std::strlen(entry.name) != entry.name_len) return "its name holds a 0 byte";
  if (std::strchr(entry.name, '/') != nullptr) return "its name holds a '/'";
  if (std::strcmp(entry.name, ".") == 0 || std::strcmp(entry.name, "..") == 0) return "it is named like a link to a directory";
  return nullptr;
}

class Walk {
 public:
  Walk(TreeVisitor& visitor, bool quiet) : visitor_(visitor), quiet_(quiet) {}
  bool run(uint32_t root, const std::string& root_name);

 private:
  bool start(TreeNode node);
  bool next_entry(Level& level, DirEntryView& entry);
  bool take_entry(Level& level, const DirEntryView& entry);
  bool load(uint32_t ino, TreeNode& node);

  // Prints the message of a walk that ends early, unless quiet.
  void report(const char* format, const std::string& path);

  TreeVisitor& visitor_;
  bool quiet_;
  std::vector<Level> levels_;
  std::unordered_set<uint32_t> directories_seen_;
  bool failed_ = false;
};

void Walk::report(const char* format, const std::string& path) {
  if (quiet_) return;
  fprintf(opt.message_stream, format, ShownText(opt.message_stream, path.c_str()).c_str());
}

bool Walk::load(uint32_t ino, TreeNode& node) {
  node.ino = ino;
  return fetch_inode(ino, node.record) == 0;
}

// A node met: a directory is entered (a level of its own), anything else
// visited at once.
bool Walk::start(TreeNode node) {
  if (file_type(node.record) != S_IFDIR_) {
    visitor_.visit(node);
    return true;
  }
  if (!directories_seen_.insert(node.ino).second) {
    report("Sorry, the directory '%s' is met a second time: the directories form a loop\n", node.path);
    return false;
  }
  if (node.depth >= MAX_TREE_DEPTH) {
    report("Sorry, the directory '%s' lies deeper than 4096 levels\n", node.path);
    return false;
  }
  if (!visitor_.enter_directory(node)) return true;
  Level level;
  level.blocks = dir_blocks(node.record);
  level.block = take_block_or_end("walk_tree");
  level.node = std::move(node);
  levels_.push_back(std::move(level));
  return true;
}

// The next entry of the directory, reading its blocks in turn; false at its
// end. A block's entries come in the order of their inodes, which is
// mostly the order their inodes and data lie in: a copy from a cold cache
// seeks the least.
bool Walk::next_entry(Level& level, DirEntryView& entry) {
  for (;;) {
    if (level.next < level.entries.size()) {
      entry = level.entries[level.next++];
      return true;
    }
    level.entries.clear();
    level.next = 0;
    if (level.logical >= level.blocks) return false;
    uint32_t logical = level.logical++;
    block_nr physical;
    BlockRead r = read_dir_block(level.node.record, logical, level.block.get(), physical);
    if (r == BlockRead::Failed) {
      report("Disk problem: a block of the directory '%s' cannot be read\n", level.node.path);
      failed_ = true;
      return false;
    }
    if (r == BlockRead::Hole) continue;
    EntryWalk walk(level.block.get(), dir_block_valid(level.node.record, logical), 0, dir_block_base(logical));
    for (DirEntryView e; walk.next(e);)
      if (e.live()) level.entries.push_back(e);
    std::stable_sort(level.entries.begin(), level.entries.end(),
                     [](const DirEntryView& a, const DirEntryView& b) { return a.inode < b.inode; });
  }
}

bool Walk::take_entry(Level& level, const DirEntryView& entry) {
  bool structural = entry.offset < 24 && level.logical == 1 &&
                    (std::strcmp(entry.name, ".") == 0 || std::strcmp(entry.name, "..") == 0);
  if (structural) return true;
  std::string path = level.node.path + "/" + std::string(entry.name, strnlen(entry.name, entry.name_len));
  if (const char* why = unholdable_name(entry)) {
    visitor_.pass_over(path, why);
    return true;
  }
  TreeNode node;
  node.path = std::move(path);
  node.depth = level.node.depth + 1;
  if (!load(entry.inode, node)) {
    visitor_.pass_over(node.path, "its inode cannot be read");
    return true;
  }
  return start(std::move(node));
}

bool Walk::run(uint32_t root, const std::string& root_name) {
  TreeNode node;
  node.path = root_name;
  if (!load(root, node)) {
    report("Inode Error ('%s')\n", node.path);
    return false;
  }
  if (!start(std::move(node))) return false;
  while (!levels_.empty()) {
    DirEntryView entry;
    if (!next_entry(levels_.back(), entry)) {
      if (failed_) return false;
      visitor_.leave_directory(levels_.back().node);
      levels_.pop_back();
      continue;
    }
    if (!take_entry(levels_.back(), entry)) return false;
  }
  return true;
}

}  // namespace

bool walk_tree(uint32_t root, const std::string& root_name, TreeVisitor& visitor, bool quiet) {
  Walk walk(visitor, quiet);
  return walk.run(root, root_name);
}
