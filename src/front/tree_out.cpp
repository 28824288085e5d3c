// The copy of a whole tree out to the host (-READ -r): files with their
// holes, directories, links as links, hard links as hard links, devices and
// fifos, with rights, times, owners and extended attributes as far as the
// host lets this run keep them.
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "dir/dir.h"
#include "ext2/ext2.h"
#include "front/front.h"
#include "front/lanes.h"
#include "front/progress.h"
#include "front/tree_common.h"
#include "platform/host_tree.h"
#include "platform/pc.h"
#include "tree/node.h"
#include "tree/walk.h"

namespace {

// Any key but y or Y, Enter for one, counts as a no, so the host's file stays unless the user
// plainly agrees.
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
    // With 12288 bytes of which just the second piece holds data, this makes one write of 4096
    // bytes at offset + 4096. Neighbouring pieces with data go out together in a single write.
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

// Writes into the host's file system scale with the processors doing them;
// each lane holds a few files and buffers at a time.
constexpr unsigned kWriterLanes = 4;
constexpr size_t kJobsPerLane = 8;

// What is kept of an entry: gathered from the disk by the walk, set on the
// host afterwards, for a file perhaps by a lane.
struct Metadata {
  bool owner = false;  // the superuser's copy only
  uint32_t uid = 0, gid = 0;
  bool rights = true;  // a link has none of its own
  uint32_t mode = 0;
  std::vector<ExtendedAttribute> attributes;
  pc::HostTime atime, mtime;
};

// A change the host did not make, told by the walk: "Could not WHAT ...",
// or with a kind, the note that the host refuses that kind.
struct Mishap {
  std::string path;  // on the disk
  const char* what = nullptr;
  const char* kind = nullptr;
  std::string error;  // the host's reason
};

// An entry set by its name in its directory.
struct NamedEntry {
  const pc::HostDirectory& directory;
  const std::string& name;
  bool set_owner(uint32_t uid, uint32_t gid) { return directory.set_owner(name, uid, gid); }
  bool set_mode(uint32_t mode) { return directory.set_mode(name, mode); }
  bool set_attribute(const std::string& a, const std::string& value) { return directory.set_attribute(name, a, value); }
  bool set_times(pc::HostTime atime, pc::HostTime mtime) { return directory.set_times(name, atime, mtime); }
};

// Owner first (a change of owner clears setuid and setgid), then rights,
// attributes, and the times last, which every other change would move.
// Target: a NamedEntry or an open pc::HostFile.
template <class Target>
void apply_metadata(const Metadata& m, Target& target, const std::string& path, std::vector<Mishap>& mishaps) {
  auto failed = [&](const char* what) { mishaps.push_back({path, what, nullptr, pc::host_error()}); };
  if (m.owner && !target.set_owner(m.uid, m.gid)) failed("set the owner of");
  if (m.rights && !target.set_mode(m.mode)) failed("set the rights of");
  for (const ExtendedAttribute& a : m.attributes) {
    if (target.set_attribute(a.name, a.value)) continue;
    if (pc::host_refused())
      mishaps.push_back({path, nullptr, attribute_kind(a.name), pc::host_error()});
    else
      failed("set an extended attribute of");
  }
  if (!target.set_times(m.atime, m.mtime)) failed("set the times of");
}

// Bytes of a file, in a buffer of its own.
struct Piece {
  uint8_t* buffer = nullptr;
  uint64_t offset = 0, length = 0;
};

// A file being written, shared by the walk and the jobs of its lane.
struct OpenFile {
  pc::HostFile file;
  Piece tail;  // the last of its data, written in the same job as its metadata
  std::string path;
  uint64_t size = 0;
  bool read = false;  // all its data came from the disk: it is finished, with its metadata
  Metadata metadata;
  bool failed = false;  // its lane's alone
};

class TreeCopy : public TreeVisitor {
 public:
  // parent_shown: the path of parent as the user gave it, for messages.
  TreeCopy(pc::HostDirectory&& parent, std::string parent_shown, std::string target_name, bool into_parent,
           ProgressLine& progress)
      : root_parent_(std::move(parent)), parent_shown_(std::move(parent_shown)), target_name_(std::move(target_name)),
        into_parent_(into_parent), progress_(progress), superuser_(pc::host_superuser()),
        lanes_(Lanes::worth_having(kWriterLanes), Lanes::worth_having(kWriterLanes) * kJobsPerLane) {
    if (uint8_t* first = take_buffer()) give_buffer(first);
  }

  bool enter_directory(const TreeNode& node) override;
  void leave_directory(const TreeNode& node) override;
  void visit(const TreeNode& node) override;
  void pass_over(const std::string& path, const char* why) override;
  // Waits for the files still being written and tells what went wrong.
  void finish();
  // Nothing was passed over or failed.
  bool complete() const { return incomplete_ == 0; }
  bool buffer_ready() const { return !buffers_.empty(); }

 private:
  struct Place {
    const pc::HostDirectory* directory;
    std::string name;       // in that directory
    std::string host_path;  // from the root's parent, for hard links
  };
  Place place_of(const TreeNode& node) const;
  const pc::HostDirectory& current_directory() const { return levels_.empty() ? root_parent_ : levels_.back(); }
  bool make_room(const TreeNode& node, const Place& at);
  bool copy_file(const TreeNode& node, const Place& at);
  bool copy_data(const TreeNode& node, const std::shared_ptr<OpenFile>& file, unsigned lane);
  void write_piece(OpenFile& file, const Piece& piece);
  void finish_file(OpenFile& file);
  bool make_link(const TreeNode& node, const Place& at);
  bool make_node(const TreeNode& node, const Place& at);
  Metadata gather_metadata(const TreeNode& node);
  void keep_metadata(const TreeNode& node, const Place& at);
  void host_failed(const TreeNode& node, const char* what);
  void tell(const std::vector<Mishap>& mishaps);
  // What the lanes met since the last time: told by the walk's thread only.
  void tell_lanes_mishaps();
  void note_once(const char* kind, const char* why);
  // File data in flight: no more buffers than jobs can hold.
  uint8_t* take_buffer();
  void give_buffer(uint8_t* buffer);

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
  std::mutex shared_;  // guards what follows, up to the lanes
  std::vector<MemoryBlock> buffers_;
  std::vector<uint8_t*> free_buffers_;
  std::vector<Mishap> lanes_mishaps_;
  unsigned next_lane_ = 0;
  // Last: the lanes end, their jobs done, before what the jobs use goes.
  Lanes lanes_;
};

// The root takes target_name_, which may differ from its name on the disk; deeper entries keep
// their own. With the target "new", the root gets the host path "new" and its entry "a" gets
// "new/a". When the root's entries go straight into the parent, host_paths_ holds one empty string
// and "a" stays "a", without a leading slash.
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
  // A note leaves incomplete_ alone: metadata the host does not allow does not make the run fail.
  // The first reason given for a kind is the one shown.
  noted_.push_back(kind);
  progress_.clear();
  fprintf(opt.message_stream, "Note: %s are not kept: %s\n", kind, why);
}

// Where a file is to go, a file of the host's may stand: it goes when the
// user says so (or always with -q); a directory or a link there is never
// replaced by a file, nor followed.
bool TreeCopy::make_room(const TreeNode& node, const Place& at) {
  // Called before anything is made under the name, hard links included, so that the name is free.
  // True means that nothing stands there any more.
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
    // No key is read when the question could not be written out; that counts as a no, as the user
    // never saw what was asked.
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
  // A directory that is there already is used as it stands, so the tree merges into it and its
  // other entries remain.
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
  // This may move the elements of levels_, which ends the use of at.directory; the line after it
  // needs at.host_path alone.
  levels_.push_back(std::move(opened));
  host_paths_.push_back(at.host_path);
  return true;
}

void TreeCopy::leave_directory(const TreeNode& node) {
  // Needs the level that enter_directory pushed for this node. It is popped before place_of is
  // called, so that the name is looked up in the parent directory and not in the directory itself.
  pc::HostDirectory done = std::move(levels_.back());
  levels_.pop_back();
  host_paths_.pop_back();
  if (node.depth == 0 && into_parent_) {
    root_parent_ = std::move(done);
    return;
  }
  // The metadata waits until the entries are made, because making them changes the directory's
  // modification time, and rights without write permission could keep an ordinary user from making
  // them.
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
  if (new_file) {
    copy_file(node, at);
    tell_lanes_mishaps();
    return;
  }
  bool made = type == S_IFLNK_ ? make_link(node, at) : make_node(node, at);
  if (!made) return;
  if (node.record.i_links_count > 1) linked_.emplace(node.ino, at.host_path);
  keep_metadata(node, at);
}

// The walk makes the file and reads its data; a lane writes the data and
// then the metadata, through the open file, and closes it.
bool TreeCopy::copy_file(const TreeNode& node, const Place& at) {
  if (!file_size_possible(node.record)) {
    ++incomplete_;
    return false;
  }
  pc::HostFile file = at.directory->create_file(at.name);
  if (!file.valid() && pc::host_name_taken()) {
    if (!make_room(node, at)) return false;
    file = at.directory->create_file(at.name);
  }
  if (!file.valid()) {
    host_failed(node, "make the file for");
    return false;
  }
  auto open = std::make_shared<OpenFile>();
  open->file = std::move(file);
  open->path = node.path;
  open->size = file_size(node.record);
  unsigned lane = next_lane_++;
  open->read = copy_data(node, open, lane);
  if (open->read) {
    if (node.record.i_links_count > 1) linked_.emplace(node.ino, at.host_path);
    open->metadata = gather_metadata(node);
  }
  lanes_.run(lane, [this, open] { finish_file(*open); });
  return open->read;
}

// In a lane, after the file's data: its size, its metadata, and the close.
// A file whose data could not all be read or written is only closed.
void TreeCopy::finish_file(OpenFile& file) {
  if (file.tail.buffer != nullptr) write_piece(file, file.tail);
  if (!file.read || file.failed) return;
  std::vector<Mishap> mishaps;
  if (!file.file.set_size(file.size)) {
    mishaps.push_back({file.path, "write", nullptr, pc::host_error()});
  } else {
    apply_metadata(file.metadata, file.file, file.path, mishaps);
    if (!file.file.close()) mishaps.push_back({file.path, "write", nullptr, pc::host_error()});
  }
  if (mishaps.empty()) return;
  std::lock_guard<std::mutex> hold(shared_);
  lanes_mishaps_.insert(lanes_mishaps_.end(), mishaps.begin(), mishaps.end());
}

// In the file's lane; the buffer goes back.
void TreeCopy::write_piece(OpenFile& file, const Piece& piece) {
  if (!file.failed && !write_nonzero(file.file, piece.offset, piece.buffer, piece.length)) {
    file.failed = true;
    std::lock_guard<std::mutex> hold(shared_);
    lanes_mishaps_.push_back({file.path, "write", nullptr, pc::host_error()});
  }
  give_buffer(piece.buffer);
}

// Chunk by chunk, jumping over holes, which stay holes on the host; each
// chunk is written by the file's lane, the last one with the metadata (a
// small file is one job).
bool TreeCopy::copy_data(const TreeNode& node, const std::shared_ptr<OpenFile>& file, unsigned lane) {
  uint64_t offset = 0;
  const ext2_inode* first = &node.record;
  Piece held;  // the last chunk read, handed on when the next one comes
  for (;;) {
    uint8_t* buffer = take_buffer();
    if (buffer == nullptr) {
      progress_.clear();
      fprintf(opt.message_stream, "Memory allocation error in qget\n");
      ++incomplete_;
      if (held.buffer != nullptr) give_buffer(held.buffer);
      return false;
    }
    int64_t n = read_inode(first, buffer, kTreeCopyBufferSize, READ_KEEP);
    first = nullptr;
    if (n <= 0) give_buffer(buffer);
    if (n < 0) {
      if (held.buffer != nullptr) give_buffer(held.buffer);
      progress_.clear();
      fprintf(opt.message_stream, "Error Reading Inode %lu ('%s')\n", (unsigned long)node.ino,
              ShownText(opt.message_stream, node.path.c_str()).c_str());
      ++incomplete_;
      return false;
    }
    if (n == 0) {
      file->tail = held;
      return true;
    }
    if (held.buffer != nullptr) lanes_.run(lane, [this, file, held] { write_piece(*file, held); });
    held = {buffer, offset, uint64_t(n)};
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
  // Just the type bits go in here; the rights follow in keep_metadata.
  if (!at.directory->make_node(at.name, facts.mode & S_IFMT_, facts.dev_major, facts.dev_minor)) {
    host_failed(node, "make the special file for");
    return false;
  }
  return true;
}

// What the disk says is to be kept of the entry. Attributes this run may
// not set are noted here; one that cannot be read leaves the copy
// incomplete.
Metadata TreeCopy::gather_metadata(const TreeNode& node) {
  NodeFacts facts = node_facts(node.record);
  Metadata m;
  m.owner = superuser_;
  m.uid = facts.uid;
  m.gid = facts.gid;
  m.rights = file_type(node.record) != S_IFLNK_;
  m.mode = facts.mode & (superuser_ ? 07777 : 0777);
  m.atime = host_time(facts.atime);
  m.mtime = host_time(facts.mtime);
  std::vector<ExtendedAttribute> attributes;
  if (!read_extended_attributes(node.record, attributes)) {
    ++incomplete_;
    return m;
  }
  for (ExtendedAttribute& a : attributes) {
    if (!superuser_ && a.name.rfind("user.", 0) != 0) {
      note_once(attribute_kind(a.name), "only the superuser can set them");
      continue;
    }
    m.attributes.push_back(std::move(a));
  }
  return m;
}

void TreeCopy::keep_metadata(const TreeNode& node, const Place& at) {
  Metadata m = gather_metadata(node);
  std::vector<Mishap> mishaps;
  NamedEntry entry{*at.directory, at.name};
  apply_metadata(m, entry, node.path, mishaps);
  tell(mishaps);
}

void TreeCopy::tell(const std::vector<Mishap>& mishaps) {
  FILE* out = opt.message_stream;
  for (const Mishap& m : mishaps) {
    progress_.clear();
    if (m.kind != nullptr) {
      note_once(m.kind, ("the host refuses them (" + m.error + ")").c_str());
      continue;
    }
    fprintf(out, "Could not %s '%s' on the host: %s\n", m.what, ShownText(out, m.path.c_str()).c_str(),
            m.error.c_str());
    ++incomplete_;
  }
}

void TreeCopy::tell_lanes_mishaps() {
  std::vector<Mishap> mishaps;
  {
    std::lock_guard<std::mutex> hold(shared_);
    mishaps.swap(lanes_mishaps_);
  }
  tell(mishaps);
}

void TreeCopy::finish() {
  lanes_.wait();
  tell_lanes_mishaps();
}

uint8_t* TreeCopy::take_buffer() {
  std::lock_guard<std::mutex> hold(shared_);
  if (free_buffers_.empty()) {
    MemoryBlock fresh = take_memory(kTreeCopyBufferSize);
    if (!fresh) return nullptr;
    buffers_.push_back(std::move(fresh));
    return buffers_.back().get();
  }
  uint8_t* buffer = free_buffers_.back();
  free_buffers_.pop_back();
  return buffer;
}

void TreeCopy::give_buffer(uint8_t* buffer) {
  std::lock_guard<std::mutex> hold(shared_);
  free_buffers_.push_back(buffer);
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
    bool walked = walk_tree(source.ino, source.path, copy);
    copy.finish();
    if (!walked) return false;
    read_inode(nullptr, nullptr, 0, READ_RELEASE);
    complete = complete && copy.complete();
    return true;
  });
  return ok && complete ? 0 : -1;
}
