// The host's file tree as a tree copied out needs it: every change is made
// relative to an open directory and never follows a symbolic link at the
// name it changes, so that nothing lands outside the directory the user
// chose, whatever links stand inside it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pc {

struct HostTime {
  int64_t seconds = 0;
  uint32_t nanoseconds = 0;
};

// What stands at a name.
enum class HostKind { None, File, Directory, Symlink, Other };

// A file being written: its data at offsets, holes left where nothing is
// written.
class HostFile {
 public:
  HostFile() = default;
  explicit HostFile(int fd) : fd_(fd) {}
  HostFile(HostFile&& other) noexcept : fd_(other.fd_), end_(other.end_) { other.fd_ = -1; }
  HostFile& operator=(HostFile&& other) noexcept;
  ~HostFile();
  bool valid() const { return fd_ >= 0; }
  bool write_at(uint64_t offset, const uint8_t* bytes, uint64_t size);
  // The size, past the last byte written: a hole at the end stays a hole.
  bool set_size(uint64_t size);
  // As HostDirectory's, through the open file: its name is not looked up again.
  bool set_mode(uint32_t mode);
  bool set_owner(uint32_t uid, uint32_t gid);
  bool set_times(HostTime atime, HostTime mtime);
  bool set_attribute(const std::string& attribute, const std::string& value);
  // False when what was written could not be put on the file.
  bool close();

 private:
  int fd_ = -1;
  uint64_t end_ = 0;  // the end of the last byte written: the size of a new file
};

// One extended attribute as the host gives it: its full name and value.
struct HostAttribute {
  std::string name;
  std::string value;
};

// What lstat tells of an entry of a tree being read: never what a link
// leads to.
struct HostEntryFacts {
  uint32_t mode = 0;  // type bits (S_IFREG, S_IFDIR, ...) and rights
  uint32_t uid = 0, gid = 0;
  uint64_t size = 0;
  uint64_t allocated = 0;  // bytes of the host's blocks: fewer than size with holes
  uint64_t links = 0;
  HostTime atime, mtime;
  uint32_t dev_major = 0, dev_minor = 0;  // of a device
  uint64_t device = 0, inode = 0;        // the host's identity of the file
};

// Bytes offset .. offset + length of a host file.
struct HostRange {
  uint64_t offset = 0, length = 0;
};

// A file of a tree being read, opened without following a link.
class HostReadFile {
 public:
  HostReadFile() = default;
  explicit HostReadFile(int fd) : fd_(fd) {}
  HostReadFile(HostReadFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  HostReadFile& operator=(HostReadFile&& other) noexcept;
  ~HostReadFile();
  bool valid() const { return fd_ >= 0; }
  // The bytes read, 0 at the end, -1 on an error.
  int64_t read(uint8_t* into, uint64_t size);
  int64_t read_at(uint64_t offset, uint8_t* into, uint64_t size);
  // The ranges of the first size bytes that hold data, as the host's file
  // system keeps them; false when it cannot tell.
  bool data_ranges(uint64_t size, std::vector<HostRange>& out);

 private:
  int fd_ = -1;
};

class HostDirectory {
 public:
  HostDirectory() = default;
  HostDirectory(HostDirectory&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  HostDirectory& operator=(HostDirectory&& other) noexcept;
  ~HostDirectory();
  HostDirectory(const HostDirectory&) = delete;
  HostDirectory& operator=(const HostDirectory&) = delete;
  bool valid() const { return fd_ >= 0; }

  // The directory a path names, the user's own choice (links in it are
  // followed); invalid when it is none.
  static HostDirectory open_path(const std::string& path);
  // A directory inside this one, never through a link; invalid when the
  // name is anything else.
  HostDirectory open_child(const std::string& name) const;

  HostKind kind_of(const std::string& name) const;
  bool make_directory(const std::string& name) const;
  // A new file, where no name stands: invalid, with host_name_taken(),
  // when something does.
  HostFile create_file(const std::string& name) const;
  bool make_symlink(const std::string& name, const std::string& target) const;
  // A hard link at name to the file that path (relative to root) names.
  bool make_hard_link(const HostDirectory& root, const std::string& path, const std::string& name) const;
  // S_IFIFO, S_IFCHR or S_IFBLK in the type bits of mode.
  bool make_node(const std::string& name, uint32_t mode, uint32_t major, uint32_t minor) const;
  // Removes a file or link (never a directory).
  bool remove(const std::string& name) const;

  // The rights (07777) of a file or directory; links have none of their own.
  bool set_mode(const std::string& name, uint32_t mode) const;
  bool set_owner(const std::string& name, uint32_t uid, uint32_t gid) const;
  bool set_times(const std::string& name, HostTime atime, HostTime mtime) const;
  // Reading a tree: the names this directory holds (not "." and ".."), in
  // the order of their inode numbers; an entry's own facts and a link's
  // target; a file opened for reading; each false or invalid on an error.
  bool names(std::vector<std::string>& out) const;
  bool facts(const std::string& name, HostEntryFacts& out) const;
  bool own_facts(HostEntryFacts& out) const;
  bool read_link(const std::string& name, std::string& target) const;
  HostReadFile open_read(const std::string& name) const;

  // The extended attributes of an entry itself (never of what a link leads
  // to), or of this directory: refused receives the names whose values the
  // host would not give (not permitted); false on any other error. A host
  // file system without attributes has none.
  bool attributes(const std::string& name, std::vector<HostAttribute>& out, std::vector<std::string>& refused) const;
  bool own_attributes(std::vector<HostAttribute>& out, std::vector<std::string>& refused) const;

  // One extended attribute, also of a link itself.
  bool set_attribute(const std::string& name, const std::string& attribute, const std::string& value) const;

 private:
  explicit HostDirectory(int fd) : fd_(fd) {}
  std::string proc_path(const std::string& name) const;
  int fd_ = -1;
};

// Why the last call above failed, as a short text ("Permission denied").
std::string host_error();
// Whether the last failure was a name that something already holds.
bool host_name_taken();
// Whether the last failure was the host's refusal of a kind of change
// (not permitted, not supported by its file system) rather than an error.
bool host_refused();

// A tree copy holds one open directory per level: the run may hold that
// many, as far as the host's hard limit allows.
void allow_open_directories(uint32_t count);

// Whether the program runs with the rights to set owners, make devices and
// set any extended attribute on the host.
bool host_superuser();

}  // namespace pc
