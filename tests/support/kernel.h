// The Linux kernel's own ext2/ext3/ext4 as an oracle: a file system inside
// an image mounted through a loop device (these machines run the tests as
// root), looked at with ordinary tools, and always unmounted again.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "support/files.h"

namespace testsupport {

// mount -o loop,offset=OFFSET[,ro] IMAGE DIR for the life of the object;
// throws with mount's message when the kernel refuses. A read-write mount
// of a file system whose journal needs recovery replays it first.
class KernelMount {
 public:
  KernelMount(const std::string& image, uint64_t offset, bool read_only = false);
  ~KernelMount();
  KernelMount(const KernelMount&) = delete;
  KernelMount& operator=(const KernelMount&) = delete;
  const std::string& path() const { return dir_.path(); }
  // Runs a shell script with $M set to the mount point; throws when it fails.
  void run(const std::string& script) const;

 private:
  TempDir dir_;
  bool mounted_ = false;
};

// One entry of a tree as the kernel shows it: its path below the root
// ("dir/file"), type ('f', 'd', 'l', ...), size, and a regular file's bytes.
struct TreeEntry {
  std::string path;
  char type;
  uint64_t size;
  std::string bytes;
  bool operator==(const TreeEntry&) const = default;
};
// Path, type and size; a file's bytes by their count.
std::ostream& operator<<(std::ostream& os, const TreeEntry& e);
// Every entry below root but lost+found, sorted by path.
std::vector<TreeEntry> kernel_tree(const std::string& root);

}  // namespace testsupport
