// The DOS services on this host: DOS files are host files reached through
// POSIX descriptors, handles 0 to 2 are the program's standard streams.
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/pc.h"

namespace pc {

namespace {

constexpr Handle kFirstFileHandle = 3;

// A DOS file handle is never 0, 1 or 2: those are the standard streams. A
// host whose standard descriptors are closed could hand those out, so the
// descriptor is moved above them.
Handle to_handle(int fd) {
  if (fd < 0) return kNoHandle;
  if (fd >= kFirstFileHandle) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, kFirstFileHandle);
  ::close(fd);
  return moved < 0 ? kNoHandle : moved;
}

Handle open_file(const char* name, int flags) {
  if (!name) return kNoHandle;
  return to_handle(::open(name, flags | O_CLOEXEC, 0666));
}

// An existing file is truncated; a new one is created only where no name
// stands yet: O_EXCL refuses a symbolic link that leads nowhere, which
// O_CREAT alone would follow, creating its target wherever it points.
// A link to an existing file is written through, as cp does.
Handle open_for_writing(const char* name, int access) {
  Handle h = open_file(name, access | O_TRUNC);
  if (h != kNoHandle || errno != ENOENT) return h;
  return open_file(name, access | O_CREAT | O_EXCL);
}

// Writes all of size bytes to a descriptor; false on any failure.
bool write_all(int fd, const uint8_t* p, uint64_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace

// There is no other program on this host that shares the disk through DOS;
// the runs exclude each other through the image locks (open_image).
bool Dos::lock_physical_volume(uint8_t, uint8_t, uint16_t) { return true; }
bool Dos::unlock_physical_volume(uint8_t) { return true; }

Handle Dos::extended_open_create(const char* name, bool) { return open_for_writing(name, O_RDWR); }

Handle Dos::open_read(const char* name) { return open_file(name, O_RDONLY); }

Handle Dos::create_write(const char* name) { return open_for_writing(name, O_WRONLY); }

uint16_t Dos::device_information(Handle h) {
  if (h >= 0 && h < kFirstFileHandle && console.has_value())
    return *console ? kDeviceCharacter | kDeviceConsoleInput | kDeviceConsoleOutput : 0;
  FILE* standard = h == 0 ? std_in : h == 1 ? std_out : h == 2 ? std_err : nullptr;
  int fd = standard != nullptr ? ::fileno(standard) : h;
  if (fd < 0) return 0;
  if (::isatty(fd)) return kDeviceCharacter | kDeviceConsoleInput | kDeviceConsoleOutput;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode)) return kDeviceCharacter;
  return 0;
}

int64_t Dos::read(Handle h, void* buf, uint64_t size) {
  if (h == 0) {
    size_t n = std::fread(buf, 1, size, std_in);
    if (n == 0 && std::ferror(std_in)) return -1;
    return static_cast<int64_t>(n);
  }
  if (h < kFirstFileHandle) return -1;
  // Like DOS, a read returns fewer bytes than asked only at the end of file.
  auto* p = static_cast<uint8_t*>(buf);
  uint64_t done = 0;
  while (done < size) {
    ssize_t n = ::read(h, p + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return done > 0 ? static_cast<int64_t>(done) : -1;
    }
    if (n == 0) break;
    done += static_cast<uint64_t>(n);
  }
  return static_cast<int64_t>(done);
}

int64_t Dos::write(Handle h, const void* buf, uint64_t size) {
  if (h == 1 || h == 2) {
    // Through the stream, so that it keeps its place among the program's
    // formatted output to the same stream.
    FILE* f = h == 1 ? std_out : std_err;
    size_t n = std::fwrite(buf, 1, size, f);
    if (n < size && n == 0) return -1;
    return static_cast<int64_t>(n);
  }
  if (h < kFirstFileHandle) return -1;
  if (!write_all(h, static_cast<const uint8_t*>(buf), size)) return -1;
  return static_cast<int64_t>(size);
}

bool Dos::commit(Handle h) {
  if (h == 1 || h == 2) {
    FILE* f = h == 1 ? std_out : std_err;
    // The error flag also keeps a failure of an earlier write through the
    // stream's buffer.
    return std::fflush(f) == 0 && !std::ferror(f);
  }
  // Nothing written through any other handle waits in this program.
  return h >= 0;
}

bool Dos::close(Handle h) {
  if (h < kFirstFileHandle) return commit(h);
  return ::close(h) == 0;
}

int64_t Dos::file_size(Handle h) {
  struct stat st {};
  int fd = h == 0 ? fileno(std_in) : h;
  if (h != 0 && h < kFirstFileHandle) return -1;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

int64_t Dos::clock_seconds() { return static_cast<int64_t>(std::time(nullptr)); }

int Dos::read_key() {
  // The question must be on the screen before the answer is awaited.
  std::fflush(std_out);
  return std::fgetc(std_in);
}

bool Dos::copy_file(const char* from, const char* to) {
  if (!from || !to) return false;
  int in = ::open(from, O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat src {};
  struct stat dst {};
  // As "copy a a" does, a file is not copied onto itself (truncating the
  // destination would lose the source).
  if (::fstat(in, &src) == 0 && ::stat(to, &dst) == 0 && src.st_dev == dst.st_dev && src.st_ino == dst.st_ino) {
    ::close(in);
    return false;
  }
  int out = ::open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    ::close(in);
    return false;
  }
  bool ok = true;
  uint8_t buf[32768];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    if (!write_all(out, buf, static_cast<uint64_t>(n))) {
      ok = false;
      break;
    }
  }
  ::close(in);
  if (::close(out) != 0) ok = false;
  return ok;
}

// args are the program's arguments after its name; argv[0] is the program.
int Dos::run_program(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // A pipe that closes on a successful exec tells the parent whether the
  // program started at all.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return -1;
  // Buffered output would otherwise be written twice, or after the child's.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return -1;
  }
  if (pid == 0) {
    ::close(report[0]);
    ::execv(program.c_str(), argv.data());
    int err = errno;
    ssize_t ignored = ::write(report[1], &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  }
  ::close(report[1]);
  int err = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &err, sizeof err);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (got > 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace pc
