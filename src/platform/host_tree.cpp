// The host tree on POSIX: *at calls on directory descriptors, with
// O_NOFOLLOW and AT_SYMLINK_NOFOLLOW wherever a name is changed.
#include "platform/host_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pc {

namespace {

// Per thread: files of a tree copy are written by several.
thread_local int last_errno = 0;

// For calls that return 0 on success. errno is saved at once, before another call such as a close
// can change it.
bool succeeded(int result) {
  if (result == 0) return true;
  last_errno = errno;
  return false;
}

// Passes a failed descriptor on as it is, so the object built from it holds a negative fd_, which
// its destructor does not close.
int checked_fd(int fd) {
  if (fd < 0) last_errno = errno;
  return fd;
}

timespec to_timespec(HostTime t) {
  timespec ts{};
  ts.tv_sec = time_t(t.seconds);
  ts.tv_nsec = long(t.nanoseconds);
  return ts;
}

void take_facts(const struct stat& st, HostEntryFacts& out) {
  out.mode = st.st_mode;
  out.uid = st.st_uid;
  out.gid = st.st_gid;
  out.size = uint64_t(st.st_size);
  out.allocated = uint64_t(st.st_blocks) * 512;
  out.links = st.st_nlink;
  out.atime = {int64_t(st.st_atim.tv_sec), uint32_t(st.st_atim.tv_nsec)};
  out.mtime = {int64_t(st.st_mtim.tv_sec), uint32_t(st.st_mtim.tv_nsec)};
  out.dev_major = major(st.st_rdev);
  out.dev_minor = minor(st.st_rdev);
  out.device = st.st_dev;
  out.inode = st.st_ino;
}

// How the attributes of one entry are asked for: by a path that is never
// followed at its end, or by an open descriptor.
struct AttributeSource {
  std::string path;
  int fd = -1;
  ssize_t list(char* into, size_t size) const {
    return fd >= 0 ? ::flistxattr(fd, into, size) : ::llistxattr(path.c_str(), into, size);
  }
  ssize_t get(const char* name, char* into, size_t size) const {
    return fd >= 0 ? ::fgetxattr(fd, name, into, size) : ::lgetxattr(path.c_str(), name, into, size);
  }
};

// The bytes a call gives, asked again with room for as many as it says
// it has while they keep growing in between (ERANGE); -1 on an error.
template <typename Call>
ssize_t whole_answer(Call call, std::string& out) {
  for (int tries = 0; tries < 8; ++tries) {
    ssize_t needed = call(nullptr, 0);
    if (needed <= 0) {
      out.clear();
      return needed;
    }
    out.assign(size_t(needed), '\0');
    ssize_t got = call(out.data(), out.size());
    if (got >= 0) {
      out.resize(size_t(got));
      return got;
    }
    if (errno != ERANGE) return -1;
  }
  errno = ERANGE;
  return -1;
}

bool not_permitted(int error) { return error == EACCES || error == EPERM; }

bool read_attributes(const AttributeSource& source, std::vector<HostAttribute>& out,
                     std::vector<std::string>& refused) {
  out.clear();
  refused.clear();
  std::string names;
  if (whole_answer([&](char* into, size_t size) { return source.list(into, size); }, names) < 0) {
    if (errno == ENOTSUP) return true;
    last_errno = errno;
    return false;
  }
  for (size_t at = 0; at < names.size();) {
    size_t end = names.find('\0', at);
    if (end == std::string::npos) end = names.size();
    HostAttribute a;
    a.name = names.substr(at, end - at);
    at = end + 1;
    if (a.name.empty()) continue;
    if (whole_answer([&](char* into, size_t size) { return source.get(a.name.c_str(), into, size); }, a.value) >= 0) {
      out.push_back(std::move(a));
    } else if (not_permitted(errno)) {
      refused.push_back(std::move(a.name));
    } else if (errno != ENODATA) {  // gone since the listing
      last_errno = errno;
      return false;
    }
  }
  return true;
}

}  // namespace

HostReadFile& HostReadFile::operator=(HostReadFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

HostReadFile::~HostReadFile() {
  if (fd_ >= 0) ::close(fd_);
}

int64_t HostReadFile::read_at(uint64_t offset, uint8_t* into, uint64_t size) {
  for (;;) {
    ssize_t n = ::pread(fd_, into, size, off_t(offset));
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    last_errno = errno;
    return -1;
  }
}

bool HostReadFile::data_ranges(uint64_t size, std::vector<HostRange>& out) {
  out.clear();
  for (uint64_t at = 0; at < size;) {
    off_t data = ::lseek(fd_, off_t(at), SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // only a hole up to the end
    if (data < 0) return false;
    off_t hole = ::lseek(fd_, data, SEEK_HOLE);
    if (hole < 0 || hole <= data) return false;
    uint64_t end = std::min(uint64_t(hole), size);
    if (uint64_t(data) >= end) break;
    out.push_back({uint64_t(data), end - uint64_t(data)});
    at = end;
  }
  return true;
}

int64_t HostReadFile::read(uint8_t* into, uint64_t size) {
  for (;;) {
    ssize_t n = ::read(fd_, into, size);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    last_errno = errno;
    return -1;
  }
}

HostFile& HostFile::operator=(HostFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    end_ = other.end_;
    other.fd_ = -1;
  }
  return *this;
}

HostFile::~HostFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool HostFile::write_at(uint64_t offset, const uint8_t* bytes, uint64_t size) {
  if (size > 0) end_ = std::max(end_, offset + size);
  while (size > 0) {
    ssize_t n = ::pwrite(fd_, bytes, size, off_t(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      last_errno = errno;
      return false;
    }
    bytes += n;
    offset += uint64_t(n);
    size -= uint64_t(n);
  }
  return true;
}

bool HostFile::set_size(uint64_t size) {
  // A file made new is as long as what was written into it: only a hole at
  // its end needs the size set.
  return size == end_ || succeeded(::ftruncate(fd_, off_t(size)));
}

bool HostFile::set_mode(uint32_t mode) { return succeeded(::fchmod(fd_, mode_t(mode & 07777))); }

bool HostFile::set_owner(uint32_t uid, uint32_t gid) { return succeeded(::fchown(fd_, uid, gid)); }

bool HostFile::set_times(HostTime atime, HostTime mtime) {
  timespec times[2] = {to_timespec(atime), to_timespec(mtime)};
  return succeeded(::futimens(fd_, times));
}

bool HostFile::set_attribute(const std::string& attribute, const std::string& value) {
  return succeeded(::fsetxattr(fd_, attribute.c_str(), value.data(), value.size(), 0));
}

bool HostFile::close() {
  int fd = fd_;
  fd_ = -1;
  return succeeded(::close(fd));
}

HostDirectory& HostDirectory::operator=(HostDirectory&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

HostDirectory::~HostDirectory() {
  if (fd_ >= 0) ::close(fd_);
}

// Links in this path are followed, unlike the name given to open_child.
HostDirectory HostDirectory::open_path(const std::string& path) {
  return HostDirectory(checked_fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
}

HostDirectory HostDirectory::open_child(const std::string& name) const {
  // A symbolic link standing in the child's place makes the open fail instead of leading out of
  // the tree.
  return HostDirectory(checked_fd(::openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
}

// Any failed lookup answers None, not just a missing name, and last_errno is left alone. A link is
// reported as Symlink even when its target is missing.
HostKind HostDirectory::kind_of(const std::string& name) const {
  struct stat st {};
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return HostKind::None;
  if (S_ISREG(st.st_mode)) return HostKind::File;
  if (S_ISDIR(st.st_mode)) return HostKind::Directory;
  if (S_ISLNK(st.st_mode)) return HostKind::Symlink;
  return HostKind::Other;
}

bool HostDirectory::make_directory(const std::string& name) const {
  // Only the owner may enter it until its own rights are set at the end.
  return succeeded(::mkdirat(fd_, name.c_str(), 0700));
}

// O_EXCL refuses a name that already exists, links included, so nothing present is overwritten.
// Only the owner has access until set_mode grants more.
HostFile HostDirectory::create_file(const std::string& name) const {
  return HostFile(
      checked_fd(::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)));
}

// The target is stored as text and not looked up, so it may name something that does not exist
// yet.
bool HostDirectory::make_symlink(const std::string& name, const std::string& target) const {
  return succeeded(::symlinkat(target.c_str(), fd_, name.c_str()));
}

// path is resolved from root and name from this directory. With flags 0 a symbolic link at the end
// of path is itself linked, not its target.
bool HostDirectory::make_hard_link(const HostDirectory& root, const std::string& path,
                                   const std::string& name) const {
  return succeeded(::linkat(root.fd_, path.c_str(), fd_, name.c_str(), 0));
}

// mode carries the file type bits as well as the permissions; the device numbers matter only for
// character and block devices.
bool HostDirectory::make_node(const std::string& name, uint32_t mode, uint32_t major, uint32_t minor) const {
  return succeeded(::mknodat(fd_, name.c_str(), mode_t(mode), ::makedev(major, minor)));
}

// With flags 0 this removes any name but a directory, for which it fails.
bool HostDirectory::remove(const std::string& name) const { return succeeded(::unlinkat(fd_, name.c_str(), 0)); }

bool HostDirectory::set_mode(const std::string& name, uint32_t mode) const {
  // The mask drops the file type bits and keeps the permissions with set-user-ID, set-group-ID and
  // sticky: 0100644 becomes 0644.
  return succeeded(::fchmodat(fd_, name.c_str(), mode_t(mode & 07777), 0));
}

// Changing the owner can clear the set-user-ID and set-group-ID bits, so the mode has to be set
// after it.
bool HostDirectory::set_owner(const std::string& name, uint32_t uid, uint32_t gid) const {
  return succeeded(::fchownat(fd_, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW));
}

// Creating or removing names in a directory updates its modification time, so a directory's times
// hold only if set after its contents are finished.
bool HostDirectory::set_times(const std::string& name, HostTime atime, HostTime mtime) const {
  timespec times[2] = {to_timespec(atime), to_timespec(mtime)};
  return succeeded(::utimensat(fd_, name.c_str(), times, AT_SYMLINK_NOFOLLOW));
}

bool HostDirectory::names(std::vector<std::string>& out) const {
  // The listing has a descriptor of its own: closedir closes it.
  int fd = checked_fd(::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd < 0) return false;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    last_errno = errno;
    ::close(fd);
    return false;
  }
  std::vector<std::pair<ino_t, std::string>> entries;
  errno = 0;
  while (dirent* d = ::readdir(listing)) {
    if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) entries.emplace_back(d->d_ino, d->d_name);
    errno = 0;
  }
  bool ok = errno == 0;
  if (!ok) last_errno = errno;
  ::closedir(listing);
  // In the order of their inodes, which is mostly the order their inodes
  // and data lie on the disk: a copy from a cold cache seeks the least.
  std::sort(entries.begin(), entries.end());
  out.clear();
  for (auto& entry : entries) out.push_back(std::move(entry.second));
  return ok;
}

bool HostDirectory::facts(const std::string& name, HostEntryFacts& out) const {
  struct stat st {};
  if (!succeeded(::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW))) return false;
  take_facts(st, out);
  return true;
}

bool HostDirectory::own_facts(HostEntryFacts& out) const {
  struct stat st {};
  if (!succeeded(::fstat(fd_, &st))) return false;
  take_facts(st, out);
  return true;
}

bool HostDirectory::read_link(const std::string& name, std::string& target) const {
  std::string buffer(4096, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(fd_, name.c_str(), buffer.data(), buffer.size());
    if (n < 0) {
      last_errno = errno;
      return false;
    }
    if (size_t(n) < buffer.size()) {
      target.assign(buffer.data(), size_t(n));
      return true;
    }
    buffer.resize(buffer.size() * 2);
  }
}

HostReadFile HostDirectory::open_read(const std::string& name) const {
  // Not blocking: a fifo put in the file's place is not waited for.
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  return HostReadFile(checked_fd(::openat(fd_, name.c_str(), kFlags)));
}

// The name inside this directory as a path the l*xattr calls take: through
// the descriptor's own entry in /proc, so that no link on the way to the
// directory is followed again; the last name is never followed by them.
std::string HostDirectory::proc_path(const std::string& name) const {
  return "/proc/self/fd/" + std::to_string(fd_) + "/" + name;
}

bool HostDirectory::attributes(const std::string& name, std::vector<HostAttribute>& out,
                               std::vector<std::string>& refused) const {
  return read_attributes({proc_path(name), -1}, out, refused);
}

bool HostDirectory::own_attributes(std::vector<HostAttribute>& out, std::vector<std::string>& refused) const {
  return read_attributes({"", fd_}, out, refused);
}

bool HostDirectory::set_attribute(const std::string& name, const std::string& attribute,
                                  const std::string& value) const {
  // Flags 0 creates the attribute or replaces it, and the explicit size lets the value contain
  // zero bytes.
  return succeeded(::lsetxattr(proc_path(name).c_str(), attribute.c_str(), value.data(), value.size(), 0));
}

std::string host_error() {
  char text[256];
  return strerror_r(last_errno, text, sizeof text);
}

bool host_name_taken() { return last_errno == EEXIST; }

// Tells a failure for lack of rights or support from others, such as a full disk.
bool host_refused() {
  return last_errno == EPERM || last_errno == ENOTSUP || last_errno == EACCES || last_errno == EINVAL;
}

void allow_open_directories(uint32_t count) {
  // Room for the disks, the standard streams and the files being written.
  constexpr rlim_t kOthers = 64;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= count + kOthers) return;
  // Raises only the soft limit, and no further than the hard one: a count of 2000 asks for 2064,
  // but a hard limit of 1500 gives 1500. The caller is not told, so opening directories can still
  // fail.
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? count + kOthers : std::min<rlim_t>(limit.rlim_max, count + kOthers);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

bool host_superuser() { return ::geteuid() == 0; }

}  // namespace pc
