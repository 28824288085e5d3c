// Scratch directories and whole-file helpers.
#include "support/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <iterator>
#include <stdexcept>

namespace testsupport {

namespace {

// Reads errno, so a caller that must close a descriptor first saves errno and puts it back, or the
// message could name the wrong cause.
[[noreturn]] void fail(const std::string& what, const std::string& path) {
  throw std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

}  // namespace

TempDir::TempDir(const std::string& parent) {
  std::string pattern = parent + "/qls-test-XXXXXX";
  // mkdtemp overwrites the X's in pattern with the name it picked, so path_ is taken from pattern
  // afterwards. When it fails, the constructor throws and no destructor runs.
  if (mkdtemp(pattern.data()) == nullptr) fail("cannot create", pattern);
  path_ = pattern;
}

std::string memory_backed_directory() {
  return access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
}

TempDir::~TempDir() {
  const char* keep = std::getenv("QLS_KEEP_TEMP");
  if (keep != nullptr && *keep != '\0' && std::strcmp(keep, "0") != 0) return;
  // The error_code form reports a failed removal without throwing; an exception leaving a
  // destructor would end the test process.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::file(const std::string& name) const { return path_ + "/" + name; }

void make_sparse_image(const std::string& path, uint64_t size_bytes) {
  // O_TRUNC drops the old contents, so the whole file reads as zeros whatever was there before.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) fail("cannot create", path);
  // Truncating to the size leaves a hole: gigabyte disks cost nothing.
  if (ftruncate(fd, static_cast<off_t>(size_bytes)) != 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    fail("cannot size", path);
  }
  close(fd);
}

void write_bytes(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes) {
  int fd = open(path.c_str(), O_WRONLY);
  if (fd < 0) fail("cannot open", path);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n <= 0) {
      int saved = errno;
      close(fd);
      errno = saved;
      fail("cannot write", path);
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
}

std::vector<uint8_t> read_bytes(const std::string& path, uint64_t offset, size_t count) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) fail("cannot open", path);
  std::vector<uint8_t> out(count);
  size_t done = 0;
  while (done < count) {
    ssize_t n = pread(fd, out.data() + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      int saved = errno;
      close(fd);
      errno = saved;
      fail("cannot read", path);
    }
    // The end of the file is no error: asking for 10 bytes at offset 1020 of a 1024-byte file
    // returns 4, and callers such as read_le check the size.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  out.resize(done);
  return out;
}

void write_file(const std::string& path, const std::string& contents) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) fail("cannot create", path);
  f.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  if (!f) fail("cannot write", path);
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) fail("cannot open", path);
  // These iterators read the raw buffer and skip no white space.
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bool file_exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  // Takes the generator's output directly, keeping the low 8 bits: the standard fixes mt19937's
  // sequence but not what distributions make of it.
  for (char& c : s) c = char(gen());
  return s;
}

}  // namespace testsupport
