// Trees with every kind of file and everything Linux keeps about files,
// made by the Linux kernel in a fresh file system, and the listing that
// compares two copies of a tree.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/run.h"

namespace testsupport {

// A disk image (one partition at offset) whose /tree holds: files of
// several sizes, a sparse file, hard links (one into another directory),
// short and long symbolic links (3,000 bytes), a fifo, devices, owners above
// 65535, setuid and sticky rights, nanosecond times, user.*, security.* and
// trusted.* attributes, access and default ACLs, and a directory of
// big_entries empty files. type is "ext4" (256-byte inodes, metadata
// checksums) or "ext2" (128-byte inodes: whole seconds, attributes in a
// block). Made once per build; the image is shared: copy it before writing.
struct TreeImage {
  std::string image;
  uint64_t offset;
};
TreeImage kernel_tree_image(const std::string& type, uint32_t big_entries = 10000);

// A test's own copy of a tree image, as the first hard disk, in a scratch
// folder that is also qls's current directory.
struct TreeImageCopy {
  TempDir dir;
  std::string image = dir.file("disk.img");
  uint64_t offset;
  explicit TreeImageCopy(const TreeImage& t);
  RunResult qls(std::vector<std::string> args, const std::string& answers = "", Env env = {},
                const std::string& stdout_file = "");
};

// One line per entry below root (lost+found left out), with everything
// Linux keeps about it and a digest of a file's bytes; the same text for
// two copies of a tree. Reading moves access times: list a copy once.
// Without access times for a copy made by a tool that does not keep them
// (tar's extraction).
std::string tree_listing(const std::string& root, bool with_atime = true);

}  // namespace testsupport
