// The sources of a tree copy, the count behind its progress line, and the
// pieces of a file both copies take from the disk.
#include "front/tree_common.h"

#include <cstring>

#include "dir/dir.h"
#include "dir/lookup.h"
#include "front/front.h"
#include "platform/pc.h"
#include "tree/walk.h"

namespace {

// The part of a resolved path before its last component ("/" for a name
// in the root directory).
std::string parent_path(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  size_t slash = path.find_last_of('/', end);
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

std::string joined(const std::string& directory, const std::string& name) {
  return directory == "/" ? "/" + name : directory + "/" + name;
}

class Counter : public TreeVisitor {
 public:
  bool enter_directory(const TreeNode&) override {
    ++files;
    return true;
  }
  void leave_directory(const TreeNode&) override {}
  void visit(const TreeNode& node) override {
    ++files;
    if (file_type(node.record) == S_IFREG_) bytes += file_size(node.record);
  }
  void pass_over(const std::string&, const char*) override {}
  uint64_t files = 0;
  uint64_t bytes = 0;
};

}  // namespace

bool for_each_source(const std::function<bool(const TreeSource&)>& take) {
  char pattern[PATH_SIZE];
  last_component(opt.work_path, pattern);
  bool exact = is_exact_name(pattern);
  // The root directory has no name of its own.
  bool root = opt.inode_number == EXT2_ROOT_INO && pattern[0] == '\0';
  std::string directory = parent_path(opt.source_path);
  bool ok = true;
  while (ok && opt.inode_number != 0) {
    TreeSource source;
    source.ino = opt.inode_number;
    source.name = root ? "" : opt.entry_name;
    source.path = root ? "/" : exact ? std::string(opt.source_path) : joined(directory, opt.entry_name);
    source.only_one = exact;
    ok = take(source);
    if (exact) break;
    opt.inode_number = search_dir(nullptr, nullptr, opt.entry_name, SEARCH_NEXT);
  }
  search_dir(nullptr, nullptr, nullptr, SEARCH_RELEASE);
  return ok;
}

void count_tree(const TreeSource& source, ProgressLine& progress) {
  Counter counter;
  // The walk that copies says what is wrong with the tree; this one only counts.
  if (walk_tree(source.ino, source.path, counter, true)) progress.set_totals(counter.files, counter.bytes);
}

bool all_zero(const uint8_t* bytes, uint64_t size) {
  static const uint8_t kZeros[4096] = {};
  while (size > 0) {
    uint64_t n = std::min<uint64_t>(size, sizeof kZeros);
    if (std::memcmp(bytes, kZeros, n) != 0) return false;
    bytes += n;
    size -= n;
  }
  return true;
}

bool link_target(const ext2_inode& link, std::string& target) {
  MemoryBlock text = take_memory(size_t(BUF_SIZE) + 1);
  if (!text || !symlink_target(link, reinterpret_cast<char*>(text.get()), size_t(BUF_SIZE) + 1)) return false;
  target = reinterpret_cast<const char*>(text.get());
  return true;
}

const char* attribute_kind(const std::string& name) {
  if (name.rfind("user.", 0) == 0) return "'user.*' extended attributes";
  if (name.rfind("security.", 0) == 0) return "'security.*' extended attributes";
  if (name.rfind("trusted.", 0) == 0) return "'trusted.*' extended attributes";
  if (name.rfind("system.posix_acl_", 0) == 0) return "ACLs";
  return "'system.*' extended attributes";
}
