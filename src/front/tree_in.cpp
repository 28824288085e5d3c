// The copy of a whole host tree into the file system (-WRITE -copy -r):
// files, directories, links as links, hard links as hard links, fifos and
// devices, with rights, owners and times. Every entry is an operation of
// its own, so a run that stops anywhere leaves a consistent file system
// holding the tree as far as it came.
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ext2/ext2.h"
#include "ext2/xattr.h"
#include "front/front.h"
#include "front/progress.h"
#include "front/tree_common.h"
#include "platform/host_tree.h"
#include "platform/pc.h"
#include "tree/walk.h"

namespace {

using HostIdentity = std::pair<uint64_t, uint64_t>;  // device, inode

EntryLook look_of(const pc::HostEntryFacts& facts) {
  EntryLook look;
  look.mode = facts.mode;
  look.uid = facts.uid;
  look.gid = facts.gid;
  look.atime = facts.atime.seconds;
  look.atime_ns = facts.atime.nanoseconds;
  look.mtime = facts.mtime.seconds;
  look.mtime_ns = facts.mtime.nanoseconds;
  look.dev_major = facts.dev_major;
  look.dev_minor = facts.dev_minor;
  return look;
}

bool is_special(uint32_t type) { return type == S_IFIFO_ || type == S_IFCHR_ || type == S_IFBLK_; }

// A host file with holes keeps them: only its data ranges are copied.
void take_holes(pc::HostReadFile& file, uint64_t size, NewEntry& entry) {
  std::vector<pc::HostRange> ranges;
  if (!file.data_ranges(size, ranges)) return;
  entry.holes = true;
  for (const pc::HostRange& r : ranges) entry.data_ranges.push_back({r.offset, r.length});
}

// The bytes of a file's data ranges one after another, as a create with
// holes reads them.
struct RangeReader {
  pc::HostReadFile& file;
  const std::vector<DataRange>& ranges;
  size_t index = 0;
  uint64_t done = 0;
  int64_t read(uint8_t* into, uint32_t size) {
    while (index < ranges.size() && done == ranges[index].length) ++index, done = 0;
    if (index == ranges.size()) return 0;
    uint64_t n = std::min<uint64_t>(size, ranges[index].length - done);
    int64_t got = file.read_at(ranges[index].offset + done, into, n);
    if (got > 0) done += uint64_t(got);
    return got;
  }
};

class TreeIn {
 public:
  explicit TreeIn(ProgressLine& progress) : progress_(progress) {}
  // Copies the host directory root as the new entry name of parent_ino.
  // False when the run had to end early.
  bool copy(pc::HostDirectory&& root, const std::string& shown, uint32_t parent_ino, const char* name);
  bool complete() const { return skipped_ == 0; }
  // What is still held for the journal, committed: false after a message.
  bool commit() { return transaction_.commit(); }
  // Files and bytes below a directory, for the progress line's totals.
  void count(const pc::HostDirectory& directory, uint32_t depth);

 private:
  bool copy_directory(const pc::HostDirectory& directory, const std::string& path, uint32_t ino);
  bool copy_entry(const pc::HostDirectory& directory, const std::string& path, const std::string& name,
                  uint32_t parent_ino);
  bool copy_file(const pc::HostDirectory& directory, const std::string& path, const std::string& name,
                 const pc::HostEntryFacts& facts, NewEntry& entry);
  bool enter(const pc::HostEntryFacts& facts, const std::string& path);
  void skip(const std::string& path, const char* why);
  bool host_failed(const std::string& path, const char* what);
  void note_once(const std::string& attribute, const char* why);
  void take_attributes(bool read, const std::vector<pc::HostAttribute>& found, const std::vector<std::string>& refused,
                       const std::string& path, NewEntry& entry);
  bool attributes_fit(const NewEntry& entry, const std::string& path);

  ProgressLine& progress_;
  SharedTransaction transaction_;
  uint64_t total_files_ = 0, total_bytes_ = 0;
  std::vector<HostIdentity> open_directories_;  // the directories of the path being copied
  std::map<HostIdentity, uint32_t> linked_;     // a host file with several names -> its inode on the disk
  uint64_t skipped_ = 0;
  std::vector<std::string> noted_;  // kinds of attributes passed over, each told once
};

void TreeIn::skip(const std::string& path, const char* why) {
  progress_.clear();
  fprintf(opt.message_stream, "Skip %s --- %s\n", ShownText(opt.message_stream, path.c_str()).c_str(), why);
  ++skipped_;
}

// The entry is passed over: true, for the copy goes on.
bool TreeIn::host_failed(const std::string& path, const char* what) {
  progress_.clear();
  fprintf(opt.message_stream, "Could not %s '%s' on the host: %s\n", what,
          ShownText(opt.message_stream, path.c_str()).c_str(), pc::host_error().c_str());
  ++skipped_;
  return true;
}

// One message for each kind of attribute that the copy passes over.
void TreeIn::note_once(const std::string& attribute, const char* why) {
  const char* kind = attribute_kind(attribute);
  for (const std::string& k : noted_)
    if (k == kind) return;
  noted_.push_back(kind);
  progress_.clear();
  fprintf(opt.message_stream, "Note: %s are not kept: %s\n", kind, why);
}

// What the host gave of an entry's extended attributes (read: the listing
// succeeded), as far as the file system has names for them.
void TreeIn::take_attributes(bool read, const std::vector<pc::HostAttribute>& found,
                             const std::vector<std::string>& refused, const std::string& path, NewEntry& entry) {
  if (!read) {
    host_failed(path, "read the extended attributes of");
    return;
  }
  for (const std::string& name : refused) note_once(name, "the host does not give them");
  for (const pc::HostAttribute& a : found) {
    if (storable_attribute_name(a.name))
      entry.attributes.push_back({a.name, a.value});
    else
      note_once(a.name, "the file system has no names for them");
  }
}

// An entry whose attributes the file system cannot hold is passed over
// before any of it is written, and the copy goes on.
bool TreeIn::attributes_fit(const NewEntry& entry, const std::string& path) {
  NewInodeAttributes encoded;
  std::string why;
  if (encode_new_attributes(entry.attributes, new_inode_attribute_room(), encoded, why)) return true;
  skip(path, why.c_str());
  return false;
}

// A directory met again on the way down (a bind mount of one of its
// parents) or a path deeper than a Linux path can be ends the copy.
bool TreeIn::enter(const pc::HostEntryFacts& facts, const std::string& path) {
  HostIdentity identity{facts.device, facts.inode};
  FILE* out = opt.message_stream;
  for (const HostIdentity& above : open_directories_) {
    if (above != identity) continue;
    progress_.clear();
    fprintf(out, "The host directory '%s' contains itself: the copy ends here\n",
            ShownText(out, path.c_str()).c_str());
    return false;
  }
  if (open_directories_.size() >= MAX_TREE_DEPTH) {
    progress_.clear();
    fprintf(out, "The host tree is deeper than %u levels at '%s': the copy ends here\n", unsigned(MAX_TREE_DEPTH),
            ShownText(out, path.c_str()).c_str());
    return false;
  }
  open_directories_.push_back(identity);
  return true;
}

void TreeIn::count(const pc::HostDirectory& directory, uint32_t depth) {
  std::vector<std::string> names;
  if (depth >= MAX_TREE_DEPTH || !directory.names(names)) return;
  for (const std::string& name : names) {
    pc::HostEntryFacts facts;
    if (!directory.facts(name, facts)) continue;
    ++total_files_;
    uint32_t type = facts.mode & S_IFMT_;
    if (type == S_IFREG_) total_bytes_ += facts.size;
    if (type != S_IFDIR_) continue;
    pc::HostDirectory child = directory.open_child(name);
    if (child.valid()) count(child, depth + 1);
  }
  progress_.set_totals(total_files_ + 1, total_bytes_);
}

bool TreeIn::copy(pc::HostDirectory&& root, const std::string& shown, uint32_t parent_ino, const char* name) {
  pc::HostEntryFacts facts;
  if (!root.own_facts(facts)) {
    host_failed(shown, "read");
    return false;
  }
  EntryLook look = look_of(facts);
  NewEntry entry;
  entry.parent_ino = parent_ino;
  entry.name = name;
  entry.kind = CREATE_DIRECTORY;
  entry.shown = shown.c_str();
  entry.look = &look;
  std::vector<pc::HostAttribute> found;
  std::vector<std::string> refused;
  take_attributes(root.own_attributes(found, refused), found, refused, shown, entry);
  uint32_t ino = 0;
  progress_.add_file();
  if (!transaction_.add([&] { return create_entry(entry, &ino); })) return false;
  if (!enter(facts, shown)) return false;
  return copy_directory(root, shown, ino);
}

bool TreeIn::copy_directory(const pc::HostDirectory& directory, const std::string& path, uint32_t ino) {
  std::vector<std::string> names;
  if (!directory.names(names)) host_failed(path, "list");
  for (const std::string& name : names)
    if (!copy_entry(directory, path, name, ino)) return false;
  open_directories_.pop_back();
  return true;
}

// False only when the run must end; an entry that cannot be copied is
// passed over with a message.
bool TreeIn::copy_entry(const pc::HostDirectory& directory, const std::string& parent_path, const std::string& name,
                        uint32_t parent_ino) {
  std::string path = parent_path + "/" + name;
  progress_.add_file();
  if (name.size() > EXT2_NAME_LEN) {
    skip(path, "its name is longer than 255 bytes");
    return true;
  }
  pc::HostEntryFacts facts;
  if (!directory.facts(name, facts)) return host_failed(path, "read");
  uint32_t type = facts.mode & S_IFMT_;
  if (type == S_IFSOCK_) {
    skip(path, "a socket is made by the program that listens on it");
    return true;
  }
  if (type != S_IFDIR_ && facts.links > 1) {
    auto first = linked_.find({facts.device, facts.inode});
    if (first != linked_.end())
      return transaction_.add([&] { return hard_link_entry(parent_ino, name.c_str(), first->second); });
  }
  EntryLook look = look_of(facts);
  std::string target;
  NewEntry entry;
  entry.parent_ino = parent_ino;
  entry.name = name.c_str();
  entry.shown = path.c_str();
  entry.look = &look;
  pc::HostReadFile file;
  RangeReader ranges{file, entry.data_ranges};
  if (type == S_IFDIR_) {
    entry.kind = CREATE_DIRECTORY;
  } else if (type == S_IFLNK_) {
    if (!directory.read_link(name, target)) return host_failed(path, "read the link");
    if (target.empty() || target.size() >= BUF_SIZE || target.find('\0') != std::string::npos) {
      skip(path, "the file system cannot hold its target");
      return true;
    }
    entry.kind = CREATE_SYMLINK;
    entry.link_target = target.c_str();
  } else if (is_special(type)) {
    entry.kind = CREATE_SPECIAL;
  } else if (type == S_IFREG_) {
    entry.kind = CREATE_FILE;
    file = directory.open_read(name);
    if (!file.valid()) return host_failed(path, "open");
    entry.data_size = int64_t(facts.size);
    if (facts.allocated < facts.size) take_holes(file, facts.size, entry);
    entry.read_data = [&](uint8_t* into, uint32_t size) {
      int64_t n = file.read(into, size);
      if (n > 0) progress_.add_bytes(uint64_t(n));
      return n;
    };
    if (entry.holes)
      entry.read_data = [&](uint8_t* into, uint32_t size) {
        int64_t n = ranges.read(into, size);
        if (n > 0) progress_.add_bytes(uint64_t(n));
        return n;
      };
  } else {
    skip(path, "it is of no kind the file system knows");
    return true;
  }
  std::vector<pc::HostAttribute> found;
  std::vector<std::string> refused;
  take_attributes(directory.attributes(name, found, refused), found, refused, path, entry);
  if (!attributes_fit(entry, path)) return true;
  uint32_t ino = 0;
  bool large = type == S_IFREG_ && facts.size > kOwnTransactionBytes;
  if (!transaction_.add([&] { return create_entry(entry, &ino); }, large)) return false;
  if (type != S_IFDIR_) {
    if (facts.links > 1) linked_.emplace(HostIdentity{facts.device, facts.inode}, ino);
    return true;
  }
  pc::HostDirectory child = directory.open_child(name);
  if (!child.valid()) return host_failed(path, "open the directory");
  if (!enter(facts, path)) return false;
  return copy_directory(child, path, ino);
}

}  // namespace

int tree_write_operation() {
  pc::HostDirectory root = pc::HostDirectory::open_path(opt.source_path);
  if (!root.valid()) {
    fprintf(opt.message_stream, "'%s' is no directory of the host: %s\n",
            ShownText(opt.message_stream, opt.source_path).c_str(), pc::host_error().c_str());
    return -1;
  }
  pc::allow_open_directories(MAX_TREE_DEPTH);
  ProgressLine progress(opt.message_stream, on_console(opt.message_stream));
  TreeIn tree(progress);
  if (progress.on()) tree.count(root, 0);
  // The new directory's name stays in the destination path.
  std::string name = opt.destination_path;
  bool finished = tree.copy(std::move(root), opt.source_path, opt.inode_number, name.c_str());
  bool committed = tree.commit();
  return finished && committed && tree.complete() ? 0 : -1;
}
