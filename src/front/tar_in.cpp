// A tar archive unpacked into a directory of the file system (-WRITE -tar):
// files, directories, links, hard links, fifos and devices with their
// rights, owners, times and extended attributes. Every member is an
// operation of its own, as for a tree copied in. Nothing is placed outside
// the directory: a member's path is walked name by name and never through
// a symbolic link.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dir/dir.h"
#include "dir/lookup.h"
#include "ext2/ext2.h"
#include "front/front.h"
#include "front/tree_common.h"
#include "platform/pc.h"
#include "tree/tar_read.h"

namespace {

constexpr pc::Handle kStandardInput = 0;

// i_extra_isize that covers i_ctime_extra, i_mtime_extra and i_atime_extra.
constexpr uint16_t kExtraThroughAtime = 16;

bool is_standard_input(const char* path) { return std::strcmp(path, "-") == 0; }

// The names of a member's path below the directory; "." and empty names
// (of "a//b", "./a") stand for nothing. Null when the path is refused, with
// the reason in why.
bool split_member_path(const std::string& path, std::vector<std::string>& names, const char*& why) {
  names.clear();
  if (path.empty()) {
    why = "its name is empty";
    return false;
  }
  if (path.find('\0') != std::string::npos) {
    why = "its name holds a 0 byte";
    return false;
  }
  if (path[0] == '/') {
    why = "it names an absolute path";
    return false;
  }
  for (size_t at = 0; at <= path.size();) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    std::string name = path.substr(at, slash - at);
    at = slash + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      why = "its path goes up with '..'";
      return false;
    }
    if (name.size() > EXT2_NAME_LEN) {
      why = "a name on its path is longer than 255 bytes";
      return false;
    }
    names.push_back(name);
  }
  return true;
}

// An extra time field as Linux fills it: the nanoseconds above bits 32 and
// 33 of the seconds.
uint32_t extra_time(int64_t seconds, uint32_t nanoseconds) {
  uint32_t epoch = uint32_t((seconds - int64_t(int32_t(uint32_t(seconds)))) >> 32) & 3;
  return nanoseconds << 2 | epoch;
}

class TarIn {
 public:
  explicit TarIn(TarReader& reader, uint32_t root_ino) : reader_(reader), root_ino_(root_ino) {}
  // False when the run had to end early.
  bool unpack();
  bool complete() const { return skipped_ == 0; }
  // What is still held for the journal, committed: false after a message.
  bool commit() { return transaction_.commit(); }

 private:
  enum class Found { Missing, Directory, Other, Failed };
  bool place(const ArchiveMember& m);
  bool make(const ArchiveMember& m, uint32_t parent_ino, const std::string& name);
  void make_file(const ArchiveMember& m, NewEntry& entry);
  bool link_hard(const ArchiveMember& m, uint32_t parent_ino, const std::string& name);
  bool reach_parent(const ArchiveMember& m, const std::vector<std::string>& names, uint32_t& ino);
  bool restyle_directory(const ArchiveMember& m, uint32_t ino);
  Found find(uint32_t directory_ino, const std::string& name, uint32_t& ino, uint16_t& mode);
  EntryLook look_of(const ArchiveMember& m) const;
  bool skip(const std::string& path, const std::string& why);
  void note(const std::string& path, const std::string& what);
  bool done(bool made);
  bool may_overwrite(const std::string& path);
  int64_t read_stored(uint8_t* into, size_t size);
  void report_damage();

  TarReader& reader_;
  uint32_t root_ino_;
  uint64_t skipped_ = 0;
  bool failed_ = false;  // an operation failed: the run ends
  SharedTransaction transaction_;
};

// An operation's outcome: one that failed ends the run.
bool TarIn::done(bool made) {
  if (!made) failed_ = true;
  return made;
}

bool TarIn::skip(const std::string& path, const std::string& why) {
  // The reason may quote names from the archive too.
  FILE* out = opt.message_stream;
  fprintf(out, "Skip %s --- %s\n", ShownText(out, path.c_str()).c_str(), ShownText(out, why.c_str()).c_str());
  ++skipped_;
  return true;
}

void TarIn::report_damage() {
  FILE* out = opt.message_stream;
  fprintf(out, "The archive is damaged: %s - nothing more is unpacked\n",
          ShownText(out, reader_.problem().c_str()).c_str());
}

void TarIn::note(const std::string& path, const std::string& what) {
  fprintf(opt.message_stream, "%s: %s\n", ShownText(opt.message_stream, path.c_str()).c_str(), what.c_str());
}

EntryLook TarIn::look_of(const ArchiveMember& m) const {
  EntryLook look;
  look.mode = m.mode & 07777;
  look.uid = uint32_t(m.uid);
  look.gid = uint32_t(m.gid);
  look.mtime = m.mtime.seconds;
  look.mtime_ns = m.mtime.nanoseconds;
  // tar writes no access time in its own format: the modification time stands for it.
  bool has_atime = m.atime.seconds != 0 || m.atime.nanoseconds != 0;
  look.atime = has_atime ? m.atime.seconds : m.mtime.seconds;
  look.atime_ns = has_atime ? m.atime.nanoseconds : m.mtime.nanoseconds;
  look.dev_major = m.dev_major;
  look.dev_minor = m.dev_minor;
  return look;
}

// The entry of exactly this name, never followed when it is a link.
TarIn::Found TarIn::find(uint32_t directory_ino, const std::string& name, uint32_t& ino, uint16_t& mode) {
  const ext2_inode* loaded = load_inode(directory_ino);
  if (loaded == nullptr) return Found::Failed;
  ext2_inode directory = *loaded;
  MemoryBlock block = take_memory(BUF_SIZE);
  if (!block) return Found::Failed;
  FoundEntry found;
  auto same_name = [&name](const DirEntryView& e) {
    return e.live() && e.name_len == name.size() && std::memcmp(e.name, name.data(), name.size()) == 0;
  };
  Lookup result = find_in_directory(directory, name.c_str(), same_name, block.get(), found, Purpose::Change);
  if (result == Lookup::Missing) return Found::Missing;
  if (result != Lookup::Found) return Found::Failed;
  ino = found.entry.inode;
  loaded = load_inode(ino);
  if (loaded == nullptr) return Found::Failed;
  mode = loaded->i_mode;
  return (mode & S_IFMT_) == S_IFDIR_ ? Found::Directory : Found::Other;
}

// The directory that takes the member's last name; the ones missing on the
// way are made, as tar makes them. False when the member was skipped.
bool TarIn::reach_parent(const ArchiveMember& m, const std::vector<std::string>& names, uint32_t& ino) {
  ino = root_ino_;
  std::string path;
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    path += (i == 0 ? "" : "/") + names[i];
    uint32_t next = 0;
    uint16_t mode = 0;
    switch (find(ino, names[i], next, mode)) {
      case Found::Directory: ino = next; continue;
      case Found::Failed:
        skip(m.name, "'" + path + "' on its path cannot be read");
        return false;
      case Found::Other:
        skip(m.name, (mode & S_IFMT_) == S_IFLNK_ ? "its path goes through the symbolic link '" + path + "'"
                                                  : "'" + path + "' on its path is no directory");
        return false;
      case Found::Missing: break;
    }
    EntryLook look;
    look.mode = S_IFDIR_ | 0755;
    look.atime = look.mtime = pc::machine().dos->clock_seconds();
    NewEntry entry;
    entry.parent_ino = ino;
    entry.name = names[i].c_str();
    entry.kind = CREATE_DIRECTORY;
    std::string shown = ShownText(opt.message_stream, path.c_str()).c_str();
    entry.shown = shown.c_str();
    entry.look = &look;
    if (!done(transaction_.add([&] { return create_entry(entry, &next); }))) return false;
    ino = next;
  }
  return true;
}

// A directory that is there already takes the member's rights, owner and
// times; adding entries later never moves them.
bool TarIn::restyle_directory(const ArchiveMember& m, uint32_t ino) {
  EntryLook look = look_of(m);
  return transaction_.add([&] {
    const ext2_inode* loaded = load_inode(ino);
    if (loaded == nullptr) return refuse("Could not load the inode of a directory\n");
    ext2_inode inode = *loaded;
    VolumeLockGuard lock;
    inode.i_mode = uint16_t((inode.i_mode & S_IFMT_) | look.mode);
    inode.i_uid = uint16_t(look.uid);
    inode.l_i_uid_high = uint16_t(look.uid >> 16);
    inode.i_gid = uint16_t(look.gid);
    inode.l_i_gid_high = uint16_t(look.gid >> 16);
    inode.i_atime = uint32_t(look.atime);
    inode.i_mtime = uint32_t(look.mtime);
    inode.i_ctime = uint32_t(pc::machine().dos->clock_seconds());
    if (inode_size() > EXT2_INODE_SIZE && inode.i_extra_isize >= kExtraThroughAtime) {
      inode.i_atime_extra = extra_time(look.atime, look.atime_ns);
      inode.i_mtime_extra = extra_time(look.mtime, look.mtime_ns);
      inode.i_ctime_extra = 0;
    }
    apply_attributes(inode);
    if (store_inode(ino, &inode) != 0) return refuse("Inode Error\n");
    commit_writes();
    lock.release();
    return 0;
  });
}

// A member's data as the archive holds it; a damaged archive says why
// before the create that asked ends the run.
int64_t TarIn::read_stored(uint8_t* into, size_t size) {
  int64_t n = reader_.read_data(into, size);
  if (n < 0) report_damage();
  return n;
}

bool TarIn::link_hard(const ArchiveMember& m, uint32_t parent_ino, const std::string& name) {
  std::vector<std::string> target_names;
  const char* why = nullptr;
  if (!split_member_path(m.link_target, target_names, why) || target_names.empty())
    return skip(m.name, "the member it is a hard link to is refused");
  uint32_t directory = root_ino_;
  uint32_t target = 0;
  for (size_t i = 0; i < target_names.size(); ++i) {
    uint16_t mode = 0;
    Found found = find(directory, target_names[i], target, mode);
    bool last = i + 1 == target_names.size();
    if (last && found == Found::Other) break;
    if (last || found != Found::Directory)
      return skip(m.name, "the file it is a hard link to ('" + m.link_target + "') is not there");
    directory = target;
  }
  return done(transaction_.add([&] { return hard_link_entry(parent_ino, name.c_str(), target); }));
}

void TarIn::make_file(const ArchiveMember& m, NewEntry& entry) {
  entry.kind = CREATE_FILE;
  entry.data_size = int64_t(m.size);
  auto stored = [this](uint8_t* into, uint32_t size) { return read_stored(into, size); };
  if (m.data_runs.empty()) {
    entry.read_data = stored;
    return;
  }
  // Only the stored runs are read and written: the rest stays holes.
  entry.holes = true;
  for (auto [offset, length] : m.data_runs)
    if (length > 0) entry.data_ranges.push_back({offset, length});
  entry.read_data = stored;
}

bool TarIn::make(const ArchiveMember& m, uint32_t parent_ino, const std::string& name) {
  if (m.kind == ArchiveMember::HardLink) return link_hard(m, parent_ino, name);
  EntryLook look = look_of(m);
  NewEntry entry;
  entry.parent_ino = parent_ino;
  entry.name = name.c_str();
  // Messages of the create quote it as it stands: escaped for the terminal here.
  std::string shown = ShownText(opt.message_stream, m.name.c_str()).c_str();
  entry.shown = shown.c_str();
  entry.look = &look;
  for (const auto& [key, value] : m.xattrs) entry.attributes.push_back({key, value});
  switch (m.kind) {
    case ArchiveMember::Directory: entry.kind = CREATE_DIRECTORY; break;
    case ArchiveMember::Symlink:
      if (m.link_target.empty() || m.link_target.size() >= BUF_SIZE ||
          m.link_target.find('\0') != std::string::npos)
        return skip(m.name, "the file system cannot hold its target");
      entry.kind = CREATE_SYMLINK;
      entry.link_target = m.link_target.c_str();
      break;
    case ArchiveMember::CharDevice: look.mode |= S_IFCHR_; entry.kind = CREATE_SPECIAL; break;
    case ArchiveMember::BlockDevice: look.mode |= S_IFBLK_; entry.kind = CREATE_SPECIAL; break;
    case ArchiveMember::Fifo: look.mode |= S_IFIFO_; entry.kind = CREATE_SPECIAL; break;
    default: make_file(m, entry); break;
  }
  uint32_t ino = 0;
  bool large = entry.data_size > int64_t(kOwnTransactionBytes);
  return done(transaction_.add([&] { return create_entry(entry, &ino); }, large));
}

// The overwrite question, which -q answers. A name with a wildcard
// character is never replaced: the delete would take it as a pattern.
bool TarIn::may_overwrite(const std::string& path) {
  if (path.find_first_of("*?") != std::string::npos) return false;
  if (opt.quiet_flag) return true;
  FILE* out = opt.message_stream;
  fprintf(out, "Linux-file '%s' exists, overwrite? [Y/N]  ", ShownText(out, path.c_str()).c_str());
  bool asked = fflush(out) == 0 && !ferror(out);
  // One answer a line: the end of the line before (the warning's answer)
  // and the rest of this one are passed over.
  pc::Dos& dos = *pc::machine().dos;
  int answer = asked ? dos.read_key() : EOF;
  while (answer == '\n' || answer == '\r') answer = dos.read_key();
  for (int rest = answer; rest != '\n' && rest != EOF;) rest = dos.read_key();
  fprintf(out, "\n");
  return answer == 'y' || answer == 'Y';
}

bool TarIn::place(const ArchiveMember& m) {
  std::vector<std::string> names;
  const char* why = nullptr;
  if (!split_member_path(m.name, names, why)) return skip(m.name, why);
  if (m.uid > UINT32_MAX || m.gid > UINT32_MAX) return skip(m.name, "its owner or group does not fit in 32 bits");
  for (const std::string& text : reader_.notes()) note(m.name, text);
  // "." is the directory itself.
  if (names.empty()) {
    if (m.kind != ArchiveMember::Directory) return skip(m.name, "it names the directory unpacked into");
    return done(restyle_directory(m, root_ino_));
  }
  uint32_t parent = 0;
  if (!reach_parent(m, names, parent)) return !failed_;
  uint32_t existing = 0;
  uint16_t mode = 0;
  switch (find(parent, names.back(), existing, mode)) {
    case Found::Missing: return make(m, parent, names.back());
    case Found::Failed: return skip(m.name, "its directory cannot be read");
    case Found::Directory:
      if (m.kind == ArchiveMember::Directory) return done(restyle_directory(m, existing));
      return skip(m.name, "a directory of its name is there");
    case Found::Other: break;
  }
  if (m.kind == ArchiveMember::Directory) return skip(m.name, "a file of its name is there");
  if (!may_overwrite(m.name)) return skip(m.name, "it exists - not overwritten");
  const std::string& name = names.back();
  if (!done(transaction_.add([&] { return delete_entry(parent, name.c_str()); }))) return false;
  return make(m, parent, name);
}

bool TarIn::unpack() {
  ArchiveMember m;
  for (;;) {
    switch (reader_.next(m)) {
      case TarReader::Next::End: return true;
      case TarReader::Next::Failed:
        report_damage();
        return false;
      case TarReader::Next::Skipped: skip(m.name, reader_.problem()); continue;
      case TarReader::Next::Member: break;
    }
    if (!place(m) || failed_) return false;
  }
}

}  // namespace

void resolve_archive_destination() {
  copy_text(opt.work_path, PATH_SIZE, opt.destination_path);
  uint32_t ino = eatpath(opt.destination_path, opt.entry_name, SEARCH_NEW);
  const ext2_inode* loaded = ino != 0 ? load_inode(ino) : nullptr;
  if (loaded == nullptr || file_type(*loaded) != S_IFDIR_) {
    fprintf(opt.message_stream, "'%s' is no directory of the file system: an archive is unpacked into one\n",
            ShownText(opt.message_stream, opt.work_path).c_str());
    end_program(-1);
  }
  opt.inode_number = ino;
}

int archive_write_operation() {
  pc::Dos& dos = *pc::machine().dos;
  bool from_input = is_standard_input(opt.source_path);
  pc::Handle in = from_input ? kStandardInput : dos.open_read(opt.source_path);
  if (in == pc::kNoHandle) {
    fprintf(opt.message_stream, "Problem opening first argument file (DOS file) %s\n",
            ShownText(opt.message_stream, opt.source_path).c_str());
    return -1;
  }
  TarReader reader([&dos, in](uint8_t* into, size_t size) { return dos.read(in, into, size); });
  TarIn tar(reader, opt.inode_number);
  bool finished = tar.unpack();
  bool committed = tar.commit();
  if (!from_input) dos.close(in);
  return finished && committed && tar.complete() ? 0 : -1;
}
