// The copy of a whole tree out to the host (-READ -r): files with their
// holes, directories, links as links, hard links as hard links, devices and
// fifos, with rights, times, owners and extended attributes as far as the
// host lets this run keep them.
#include <string>
#include <unordered_map>
#include <vector>

#include "dir/dir.h"
#include "ext2/ext2.h"
#include "front/front.h"
#include "front/progress.h"
#include "front/tree_common.h"
#include "platform/host_tree.h"
#include "platform/pc.h"
#include "tree/node.h"
#include "tree/walk.h"

namespace {

bool is_yes(int answer) { return answer == 'y' || answer == 'Y'; }

pc::HostTime host_time(NodeTime t) { return {t.seconds, t.nanoseconds}; }

// Writes the stretches of bytes that are not all zeros, in pieces of 4 KiB:
// blocks of zeros become holes on the host, as cp makes them.
bool write_nonzero(pc::HostFile& file, uint64_t offset, const uint8_t* bytes, uint64_t size) {
  constexpr uint64_t kPiece = 4096;
  uint64_t start = 0;
  while (start < size) {
    while (start < size && all_zero(bytes + start, std::min(kPiece, size - start))) start += kPiece;
    uint64_t end = start;
    while (end < size && !all_zero(bytes + end, std::min(kPiece, size - end))) end += kPiece;
    end = std::min(end, size);
    if (end > start && !file.write_at(offset + start, bytes + start, end - start)) return false;
    start = end;
  }
  return true;
}

// The last component of a path as the disk names it.
std::string last_name(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

class TreeCopy : public TreeVisitor {
 public:
  // parent_shown: the path of parent as the user gave it, for messages.
  TreeCopy(pc::HostDirectory&& parent, std::string parent_shown, std::string target_name, bool into_parent,
           ProgressLine& progress)
      : root_parent_(std::move(parent)), parent_shown_(std::move(parent_shown)), target_name_(std::move(target_name)),
        into_parent_(into_parent), progress_(progress), superuser_(pc::host_superuser()) {}

  bool enter_directory(const TreeNode& node) override;
  void leave_directory(const TreeNode& node) override;
  void visit(const TreeNode& node) override;
  void pass_over(const std::string& path, const char* why) override;
  // Nothing was passed over or failed.
  bool complete() const { return incomplete_ == 0; }
  bool buffer_ready() const { return buffer_ != nullptr; }

 private:
  struct Place {
    const pc::HostDirectory* directory;
    std::string name;       // in that directory
    std::string host_path;  // from the root's parent, for hard links
  };
  Place place_of(const TreeNode& node) const;
  const pc::HostDirectory& current_directory() const { return levels_.empty() ? root_parent_ : levels_.back(); }
  bool make_room(const TreeNode& node, const Place& at);
  bool copy_file(const TreeNode& node, const Place& at, pc::HostFile& file);
  bool copy_data(const TreeNode& node, pc::HostFile& file);
  bool make_link(const TreeNode& node, const Place& at);
  bool make_node(const TreeNode& node, const Place& at);
  // A regular file's through its open file, anything else's by its name.
  void keep_metadata(const TreeNode& node, const Place& at, pc::HostFile* file = nullptr);
  void keep_attributes(const TreeNode& node, const Place& at, pc::HostFile* file);
  void host_failed(const TreeNode& node, const char* what);
  void note_once(const char* kind, const char* why);

  pc::HostDirectory root_parent_;
  std::string parent_shown_;
  std::string target_name_;
  bool into_parent_;  // the root's entries go straight into root_parent_
  ProgressLine& progress_;
  bool superuser_;
  std::vector<pc::HostDirectory> levels_;
  std::vector<std::string> host_paths_;  // of the directories in levels_
  std::unordered_map<uint32_t, std::string> linked_;  // inode -> host path of its first copy
  std::vector<std::string> noted_;
  uint64_t incomplete_ = 0;
  MemoryBlock buffer_ = take_memory(kTreeCopyBufferSize);
};

TreeCopy::Place TreeCopy::place_of(const TreeNode& node) const {
  Place at;
  at.directory = &current_directory();
  at.name = node.depth == 0 ? target_name_ : last_name(node.path);
  bool top = host_paths_.empty() || host_paths_.back().empty();
  at.host_path = top ? at.name : host_paths_.back() + "/" + at.name;
  return at;
}

void TreeCopy::pass_over(const std::string& path, const char* why) {
  progress_.clear();
  fprintf(opt.message_stream, "Skip %s --- %s\n", ShownText(opt.message_stream, path.c_str()).c_str(), why);
  ++incomplete_;
}

void TreeCopy::host_failed(const TreeNode& node, const char* what) {
  progress_.clear();
  FILE* out = opt.message_stream;
  fprintf(out, "Could not %s '%s' on the host: %s\n", what, ShownText(out, node.path.c_str()).c_str(),
          pc::host_error().c_str());
  ++incomplete_;
}

// One message for each kind of thing the host does not let the run keep.
void TreeCopy::note_once(const char* kind, const char* why) {
  for (const std::string& k : noted_)
    if (k == kind) return;
  noted_.push_back(kind);
  progress_.clear();
  fprintf(opt.message_stream, "Note: %s are not kept: %s\n", kind, why);
}

// Where a file is to go, a file of the host's may stand: it goes when the
// user says so (or always with -q); a directory or a link there is never
// replaced by a file, nor followed.
bool TreeCopy::make_room(const TreeNode& node, const Place& at) {
  pc::HostKind kind = at.directory->kind_of(at.name);
  if (kind == pc::HostKind::None) return true;
  FILE* out = opt.message_stream;
  if (kind == pc::HostKind::Directory) {
    pass_over(node.path, "a directory of that name stands in its place");
    return false;
  }
  if (!opt.quiet_flag) {
    progress_.clear();
    std::string shown = parent_shown_ + at.host_path;
    fprintf(out, "File '%s' exists, overwrite? [Y/N]  ", ShownText(out, shown.c_str()).c_str());
    bool asked = fflush(out) == 0 && !ferror(out);
    bool yes = asked && is_yes(pc::machine().dos->read_key());
    if (asked) fprintf(out, "\n");
    if (!yes) {
      fprintf(out, "Could not copy file '%s' to '%s'\n", ShownText(out, node.path.c_str()).c_str(),
              ShownText(out, shown.c_str()).c_str());
      ++incomplete_;
      return false;
    }
  }
  if (!at.directory->remove(at.name)) {
    host_failed(node, "replace the file for");
    return false;
  }
  return true;
}

bool TreeCopy::enter_directory(const TreeNode& node) {
  progress_.add_file();
  if (node.depth == 0 && into_parent_) {
    // The root's entries go into the destination itself, which stays as it is.
    levels_.push_back(std::move(root_parent_));
    host_paths_.push_back("");
    return true;
  }
  Place at = place_of(node);
  pc::HostKind kind = at.directory->kind_of(at.name);
  if (kind == pc::HostKind::None && !at.directory->make_directory(at.name)) {
    host_failed(node, "make the directory for");
    return false;
  }
  if (kind != pc::HostKind::None && kind != pc::HostKind::Directory) {
    pass_over(node.path, "a file of the host that is no directory stands in its place");
    return false;
  }
  pc::HostDirectory opened = at.directory->open_child(at.name);
  if (!opened.valid()) {
    host_failed(node, "open the directory for");
    return false;
  }
  levels_.push_back(std::move(opened));
  host_paths_.push_back(at.host_path);
  return true;
}

void TreeCopy::leave_directory(const TreeNode& node) {
  pc::HostDirectory done = std::move(levels_.back());
  levels_.pop_back();
  host_paths_.pop_back();
  if (node.depth == 0 && into_parent_) {
    root_parent_ = std::move(done);
    return;
  }
  keep_metadata(node, place_of(node));
}

void TreeCopy::visit(const TreeNode& node) {
  progress_.add_file();
  Place at = place_of(node);
  uint16_t type = file_type(node.record);
  if (type == S_IFSOCK_) {
    progress_.clear();
    fprintf(opt.message_stream, "Skip %s --- a socket is made by the program that listens on it\n",
            ShownText(opt.message_stream, node.path.c_str()).c_str());
    return;
  }
  if (type != S_IFREG_ && type != S_IFLNK_ && type != S_IFIFO_ && type != S_IFCHR_ && type != S_IFBLK_) {
    pass_over(node.path, "its inode is of no known kind");
    return;
  }
  if ((type == S_IFIFO_ || type == S_IFCHR_ || type == S_IFBLK_) && !superuser_) {
    pass_over(node.path, "only the superuser can make fifos and devices");
    return;
  }
  auto first = node.record.i_links_count > 1 ? linked_.find(node.ino) : linked_.end();
  bool new_file = type == S_IFREG_ && first == linked_.end();
  // A new file makes room for itself only when its name is taken: most
  // names are free, and looking first would cost every file a lookup.
  if (!new_file && !make_room(node, at)) return;
  if (first != linked_.end()) {
    if (!at.directory->make_hard_link(root_parent_.valid() ? root_parent_ : levels_.front(), first->second,
                                      at.name))
      host_failed(node, "make the hard link for");
    return;
  }
  pc::HostFile file;
  bool made = new_file ? copy_file(node, at, file) : type == S_IFLNK_ ? make_link(node, at) : make_node(node, at);
  if (!made) return;
  if (node.record.i_links_count > 1) linked_.emplace(node.ino, at.host_path);
  keep_metadata(node, at, file.valid() ? &file : nullptr);
  if (file.valid() && !file.close()) host_failed(node, "write");
}

// The file stays open for its metadata.
bool TreeCopy::copy_file(const TreeNode& node, const Place& at, pc::HostFile& file) {
  if (!file_size_possible(node.record)) {
    ++incomplete_;
    return false;
  }
  file = at.directory->create_file(at.name);
  if (!file.valid() && pc::host_name_taken()) {
    if (!make_room(node, at)) return false;
    file = at.directory->create_file(at.name);
  }
  if (!file.valid()) {
    host_failed(node, "make the file for");
    return false;
  }
  if (!copy_data(node, file)) return false;
  if (!file.set_size(file_size(node.record))) {
    host_failed(node, "write");
    return false;
  }
  return true;
}

// Chunk by chunk, jumping over holes, which stay holes on the host.
bool TreeCopy::copy_data(const TreeNode& node, pc::HostFile& file) {
  uint64_t offset = 0;
  const ext2_inode* first = &node.record;
  for (;;) {
    int64_t n = read_inode(first, buffer_.get(), kTreeCopyBufferSize, READ_KEEP);
    first = nullptr;
    if (n < 0) {
      progress_.clear();
      fprintf(opt.message_stream, "Error Reading Inode %lu ('%s')\n", (unsigned long)node.ino,
              ShownText(opt.message_stream, node.path.c_str()).c_str());
      ++incomplete_;
      return false;
    }
    if (n == 0) return true;
    if (!write_nonzero(file, offset, buffer_.get(), uint64_t(n))) {
      host_failed(node, "write");
      return false;
    }
    progress_.add_bytes(uint64_t(n));
    offset += uint64_t(n);
    uint64_t next = read_inode_skip_hole();
    progress_.add_bytes(next - offset);
    offset = next;
  }
}

bool TreeCopy::make_link(const TreeNode& node, const Place& at) {
  std::string target;
  if (!link_target(node.record, target)) {
    pass_over(node.path, "its target cannot be read");
    return false;
  }
  if (!at.directory->make_symlink(at.name, target)) {
    host_failed(node, "make the symbolic link for");
    return false;
  }
  return true;
}

bool TreeCopy::make_node(const TreeNode& node, const Place& at) {
  NodeFacts facts = node_facts(node.record);
  if (!at.directory->make_node(at.name, facts.mode & S_IFMT_, facts.dev_major, facts.dev_minor)) {
    host_failed(node, "make the special file for");
    return false;
  }
  return true;
}

// Owner first (a change of owner clears setuid and setgid), then rights,
// attributes, and the times last, which every other change would move.
void TreeCopy::keep_metadata(const TreeNode& node, const Place& at, pc::HostFile* file) {
  NodeFacts facts = node_facts(node.record);
  bool link = file_type(node.record) == S_IFLNK_;
  if (superuser_ &&
      !(file ? file->set_owner(facts.uid, facts.gid) : at.directory->set_owner(at.name, facts.uid, facts.gid)))
    host_failed(node, "set the owner of");
  uint32_t rights = facts.mode & (superuser_ ? 07777 : 0777);
  if (!link && !(file ? file->set_mode(rights) : at.directory->set_mode(at.name, rights)))
    host_failed(node, "set the rights of");
  keep_attributes(node, at, file);
  pc::HostTime atime = host_time(facts.atime), mtime = host_time(facts.mtime);
  if (!(file ? file->set_times(atime, mtime) : at.directory->set_times(at.name, atime, mtime)))
    host_failed(node, "set the times of");
}

void TreeCopy::keep_attributes(const TreeNode& node, const Place& at, pc::HostFile* file) {
  std::vector<ExtendedAttribute> attributes;
  if (!read_extended_attributes(node.record, attributes)) {
    ++incomplete_;
    return;
  }
  for (const ExtendedAttribute& a : attributes) {
    const char* kind = attribute_kind(a.name);
    if (!superuser_ && a.name.rfind("user.", 0) != 0) {
      note_once(kind, "only the superuser can set them");
      continue;
    }
    if (!(file ? file->set_attribute(a.name, a.value) : at.directory->set_attribute(at.name, a.name, a.value))) {
      if (pc::host_refused())
        note_once(kind, ("the host refuses them (" + pc::host_error() + ")").c_str());
      else
        host_failed(node, "set an extended attribute of");
    }
  }
}

}  // namespace

int tree_read_operation() {
  if (!opt.destination_given_flag) {
    fprintf(opt.message_stream, "You must specify a destination directory (help: qls -h)\n");
    return -1;
  }
  pc::allow_open_directories(MAX_TREE_DEPTH);
  bool complete = true;
  bool ok = for_each_source([&](const TreeSource& source) {
    pc::HostDirectory parent = pc::HostDirectory::open_path(opt.host_path);
    std::string name = source.name;
    std::string shown = std::string(opt.host_path) + "/";
    bool into_parent = parent.valid() && name.empty();
    if (!parent.valid()) {
      if (!source.only_one) {
        fprintf(opt.message_stream, "The destination '%s' must be an existing directory for several sources\n",
                ShownText(opt.message_stream, opt.host_path).c_str());
        return false;
      }
      std::string host(opt.host_path);
      size_t slash = host.find_last_of('/');
      name = slash == std::string::npos ? host : host.substr(slash + 1);
      shown = slash == std::string::npos ? "" : host.substr(0, slash + 1);
      parent = pc::HostDirectory::open_path(slash == std::string::npos ? "." : slash == 0 ? "/" : host.substr(0, slash));
      if (!parent.valid() || name.empty() || name == "." || name == "..") {
        fprintf(opt.message_stream, "Problem opening second argument file (DOS file) %s\n",
                ShownText(opt.message_stream, opt.host_path).c_str());
        return false;
      }
    }
    ProgressLine progress(opt.message_stream, on_console(opt.message_stream));
    if (progress.on()) count_tree(source, progress);
    TreeCopy copy(std::move(parent), shown, name, into_parent, progress);
    if (!copy.buffer_ready()) {
      fprintf(opt.message_stream, "Memory allocation error in qget\n");
      return false;
    }
    if (!walk_tree(source.ino, source.path, copy)) return false;
    read_inode(nullptr, nullptr, 0, READ_RELEASE);
    complete = complete && copy.complete();
    return true;
  });
  return ok && complete ? 0 : -1;
}
