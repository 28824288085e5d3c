// Scratch directories and whole-file helpers for tests that build disk
// images and DOS-side files on the host.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// A fresh directory under /tmp, removed with everything in it when the
// object goes out of scope. Set QLS_KEEP_TEMP=1 to keep it for a post-mortem.
class TempDir {
 public:
  explicit TempDir(const std::string& parent = "/tmp");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name; nothing is created.
  std::string file(const std::string& name) const;

 private:
  std::string path_;
};

// A parent for scratch directories whose files never wait for a disk
// (tools that fsync what they change, such as e2fsck): /dev/shm when it can
// be written, else /tmp.
std::string memory_backed_directory();

// Creates (or truncates) a sparse file of size_bytes.
void make_sparse_image(const std::string& path, uint64_t size_bytes);

// Writes bytes at an absolute offset of an existing file, growing it if needed.
void write_bytes(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes);
// Reads count bytes at offset; fewer when the file ends first.
std::vector<uint8_t> read_bytes(const std::string& path, uint64_t offset, size_t count);

// Whole-file text helpers (binary-safe).
void write_file(const std::string& path, const std::string& contents);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);
// n bytes of a fixed pseudo-random sequence: the same for the same seed.
std::string random_bytes(size_t n, unsigned seed);

// Every helper throws std::runtime_error, naming the file, when the host
// refuses an operation: a broken fixture must stop the test, not mislead it.

}  // namespace testsupport
