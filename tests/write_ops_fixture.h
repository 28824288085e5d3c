// A file system made by mke2fs from a host tree (and changed further by
// debugfs), run through the built qls, and looked at afterwards with
// debugfs and dumpe2fs: shared by the delete, rename and attribute tests.
#pragma once

#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/support.h"

namespace writeops {

namespace fs = std::filesystem;
using namespace testsupport;

// ---------------------------------------------------------------- host trees

inline void put_file(const std::string& root, const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(root + path).parent_path());
  write_file(root + path, bytes);
}

// A sparse host file of size bytes holding one marked block at each of the
// given block indexes, all else holes.
inline void put_sparse(const std::string& root, const std::string& path, uint64_t size,
                       const std::vector<uint64_t>& blocks, uint32_t block_size) {
  fs::create_directories(fs::path(root + path).parent_path());
  make_sparse_image(root + path, size);
  for (uint64_t b : blocks) write_bytes(root + path, b * block_size, std::vector<uint8_t>(block_size, uint8_t(b)));
}

inline void put_dir(const std::string& root, const std::string& path) { fs::create_directories(root + path); }

inline void put_symlink(const std::string& root, const std::string& target, const std::string& path) {
  fs::create_directories(fs::path(root + path).parent_path());
  fs::create_symlink(target, root + path);
}

// Names of 26 characters: a 36-byte record each, so a block holds a known
// number of them and they lie packed without slack.
inline std::string packed_name(int i) {
  std::string digits = std::to_string(10000 + i % 10000).substr(1);
  return "file_with_a_long_name_" + digits;
}

// Packed entries that fill a directory's first block (which also holds "."
// and ".." of 12 bytes each) with less than one record left over.
inline int first_block_capacity(uint32_t block_size) { return int((block_size - 24) / 36); }

// ---------------------------------------------------------------- the file system

struct GroupSummary {
  uint32_t free_blocks, free_inodes, directories;
};

struct Summary {
  bool clean = false;
  uint64_t free_blocks = 0, free_inodes = 0;
  std::vector<GroupSummary> groups;
};

inline uint64_t first_number(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern))) throw std::runtime_error("no '" + pattern + "' in:\n" + text);
  return std::stoull(m[1]);
}

class Fs {
 public:
  using Populate = std::function<void(const std::string& root)>;

  Fs(uint32_t block_size, const Populate& populate, const std::vector<std::string>& debugfs_commands = {},
     std::vector<std::string> mke2fs_options = {}, uint64_t bytes = 16u << 20)
      : block_size_(block_size) {
    image_ = dir_.file("disk.img");
    std::string root = dir_.file("tree");
    fs::create_directories(root);
    populate(root);
    mke2fs_options.insert(mke2fs_options.end(), {"-b", std::to_string(block_size), "-d", root});
    offset_ = make_ext2_disk(image_, bytes, mke2fs_options);
    if (!debugfs_commands.empty()) {
      RunResult r = debugfs_script(image_, offset_, debugfs_commands, true);
      if (r.status != 0) throw std::runtime_error("debugfs failed: " + r.out + r.err);
    }
  }

  uint32_t block_size() const { return block_size_; }
  const std::string& image() const { return image_; }
  uint64_t offset() const { return offset_; }
  std::string host_file(const std::string& name) const { return dir_.file(name); }

  RunResult qls(const std::vector<std::string>& args, const std::string& stdin_text = "") const {
    return run_qls(args, {{"QLS_HD0", image_}}, stdin_text);
  }

  ::testing::AssertionResult clean() const { return e2fsck_ok(image_, offset_); }

  std::string bytes() const { return read_file(image_); }

  RunResult debug(const std::string& command, bool write = false) const {
    return debugfs(image_, offset_, command, write);
  }

  // debugfs's stat of a path or "<n>"; empty when there is no such entry.
  std::string stat(const std::string& path) const {
    RunResult r = debug("stat " + path);
    return r.out.rfind("Inode:", 0) == 0 ? r.out : "";
  }
  bool exists(const std::string& path) const { return !stat(path).empty(); }
  uint32_t inode_of(const std::string& path) const { return uint32_t(first_number(stat(path), "^Inode: (\\d+)")); }
  uint32_t links(const std::string& path) const { return uint32_t(first_number(stat(path), "Links: (\\d+)")); }
  // Blocks the inode owns, indirection and attribute blocks included.
  uint32_t owned_blocks(const std::string& path) const {
    return uint32_t(first_number(stat(path), "Blockcount: (\\d+)") * 512 / block_size_);
  }

  // The live entries of a directory, in on-disk order.
  std::vector<std::string> names(const std::string& dir) const {
    RunResult r = debug("ls " + dir);
    std::vector<std::string> out;
    std::regex entry("(\\d+)  \\((\\d+)\\) (\\S+)");
    for (std::sregex_iterator i(r.out.begin(), r.out.end(), entry), end; i != end; ++i) out.push_back((*i)[3]);
    return out;
  }

  // The 128 bytes of inode n as they lie on the disk.
  std::vector<uint8_t> raw_inode(uint32_t n) const {
    std::string where = debug("imap <" + std::to_string(n) + ">").out;
    uint64_t block = first_number(where, "located at block (\\d+)");
    std::smatch m;
    std::regex_search(where, m, std::regex("offset 0x([0-9a-fA-F]+)"));
    uint64_t within = std::stoull(m[1], nullptr, 16);
    return read_bytes(image_, offset_ + block * block_size_ + within, 128);
  }

  // Absolute byte offset in the image of block b.
  uint64_t block_offset(uint32_t b) const { return offset_ + uint64_t(b) * block_size_; }

  // The data blocks of a file or directory, in order.
  std::vector<uint32_t> blocks(const std::string& path) const {
    std::istringstream in(debug("blocks " + path).out);
    std::vector<uint32_t> out;
    for (uint32_t b; in >> b;) out.push_back(b);
    return out;
  }

  bool block_in_use(uint32_t b) const {
    return debug("testb " + std::to_string(b)).out.find("marked in use") != std::string::npos;
  }

  Summary summary() const {
    RunResult r = run_program("dumpe2fs", {fs_spec(image_, offset_)});
    Summary s;
    s.clean = std::regex_search(r.out, std::regex("Filesystem state: +clean\n"));
    s.free_blocks = first_number(r.out, "\nFree blocks: +(\\d+)");
    s.free_inodes = first_number(r.out, "\nFree inodes: +(\\d+)");
    std::regex group("(\\d+) free blocks, (\\d+) free inodes, (\\d+) directories");
    for (std::sregex_iterator i(r.out.begin(), r.out.end(), group), end; i != end; ++i) {
      s.groups.push_back({uint32_t(std::stoul((*i)[1])), uint32_t(std::stoul((*i)[2])), uint32_t(std::stoul((*i)[3]))});
    }
    return s;
  }

  // The group an inode belongs to.
  uint32_t group_of_inode(uint32_t n) const {
    return uint32_t(first_number(debug("imap <" + std::to_string(n) + ">").out, "part of block group (\\d+)"));
  }

 private:
  TempDir dir_;
  std::string image_;
  uint64_t offset_ = 0;
  uint32_t block_size_;
};

inline std::string block_size_name(const ::testing::TestParamInfo<uint32_t>& info) {
  return "b" + std::to_string(info.param);
}

}  // namespace writeops
