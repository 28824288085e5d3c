// A file system made by mke2fs from a host tree (and changed further by
// debugfs), run through the built qls, and looked at afterwards with
// debugfs and dumpe2fs: shared by the delete, rename and attribute tests.
#pragma once

#include <filesystem>
#include <cctype>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "qls.h"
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
  // Never a block of zeros: the copy into the file system would make it a hole.
  for (uint64_t b : blocks)
    write_bytes(root + path, b * block_size, std::vector<uint8_t>(block_size, uint8_t(b % 255 + 1)));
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

// The number that follows the first label in a tool's output, after any
// blanks. (Plain parsing: std::regex trips a false warning of GCC 12 under
// the sanitizers, which the build treats as an error.)
inline uint64_t number_after(const std::string& text, const std::string& label, int base = 10) {
  size_t at = text.find(label);
  if (at == std::string::npos) throw std::runtime_error("no '" + label + "' in:\n" + text);
  at = text.find_first_not_of(' ', at + label.size());
  return std::stoull(text.substr(at), nullptr, base);
}

inline std::vector<std::string> split_words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

inline std::vector<std::string> split_lines(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// "(12)": a record length or file type as debugfs's ls shows it.
inline bool parenthesised_number(const std::string& word) {
  return word.size() > 2 && word.front() == '(' && word.back() == ')' &&
         word.find_first_not_of("0123456789", 1) == word.size() - 1;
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
    if (!debugfs_commands.empty()) debugfs_change(image_, offset_, debugfs_commands);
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
  uint32_t inode_of(const std::string& path) const { return uint32_t(number_after(stat(path), "Inode:")); }
  uint32_t links(const std::string& path) const { return uint32_t(number_after(stat(path), "Links:")); }
  // Blocks the inode owns, indirection and attribute blocks included.
  uint32_t owned_blocks(const std::string& path) const {
    return uint32_t(number_after(stat(path), "Blockcount:") * 512 / block_size_);
  }

  // The live entries of a directory, in on-disk order.
  std::vector<std::string> names(const std::string& dir) const {
    // " 12  (12) .    2  (12) ..    13  (1000) name": each name follows its record length.
    std::vector<std::string> words = split_words(debug("ls " + dir).out);
    std::vector<std::string> out;
    for (size_t i = 1; i + 1 < words.size(); ++i)
      if (parenthesised_number(words[i])) out.push_back(words[i + 1]);
    return out;
  }

  // Absolute byte offset in the image of inode n.
  uint64_t inode_offset(uint32_t n) const {
    std::string where = debug("imap <" + std::to_string(n) + ">").out;
    return block_offset(uint32_t(number_after(where, "located at block"))) + number_after(where, "offset 0x", 16);
  }

  // The 128 bytes of inode n as they lie on the disk.
  std::vector<uint8_t> raw_inode(uint32_t n) const { return read_bytes(image_, inode_offset(n), 128); }

  // Absolute byte offset in the image of block b.
  uint64_t block_offset(uint32_t b) const { return offset_ + uint64_t(b) * block_size_; }

  // The data blocks of a file or directory in file order, from the runs
  // debugfs's stat shows ("(0-11):162-173, (IND):174, (12):175").
  std::vector<uint32_t> blocks(const std::string& path) const {
    std::string text = stat(path);
    std::vector<uint32_t> out;
    for (size_t at = text.find("\nBLOCKS:\n"); (at = text.find('(', at + 1)) != std::string::npos;) {
      if (!std::isdigit(static_cast<unsigned char>(text[at + 1]))) continue;  // (IND), (DIND), (TIND)
      size_t end;
      uint64_t first = std::stoull(text.substr(at + 1), &end);
      uint64_t last = text[at + 1 + end] == '-' ? std::stoull(text.substr(at + 2 + end)) : first;
      uint64_t physical = std::stoull(text.substr(text.find("):", at) + 2));
      for (uint64_t k = 0; k <= last - first; ++k) out.push_back(uint32_t(physical + k));
    }
    return out;
  }

  bool block_in_use(uint32_t b) const {
    return debug("testb " + std::to_string(b)).out.find("marked in use") != std::string::npos;
  }

  Summary summary() const {
    RunResult r = run_program("dumpe2fs", {fs_spec(image_, offset_)});
    Summary s;
    for (const std::string& line : split_lines(r.out)) {
      std::vector<std::string> w = split_words(line);
      if (line.rfind("Filesystem state:", 0) == 0) s.clean = w.size() == 3 && w[2] == "clean";
      // "  7852 free blocks, 2034 free inodes, 4 directories"
      if (w.size() >= 7 && w[1] == "free" && w[2] == "blocks," && w[5] == "inodes,")
        s.groups.push_back({uint32_t(std::stoul(w[0])), uint32_t(std::stoul(w[3])), uint32_t(std::stoul(w[6]))});
    }
    s.free_blocks = number_after(r.out, "\nFree blocks:");
    s.free_inodes = number_after(r.out, "\nFree inodes:");
    return s;
  }

  // The group an inode belongs to.
  uint32_t group_of_inode(uint32_t n) const {
    return uint32_t(number_after(debug("imap <" + std::to_string(n) + ">").out, "part of block group"));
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

// /two: packed entries that fill its first block and put two into a second.
inline int two_block_count(uint32_t block_size) { return first_block_capacity(block_size) + 2; }

inline Fs::Populate two_block_directory(uint32_t block_size) {
  return [block_size](const std::string& root) {
    for (int i = 0; i < two_block_count(block_size); ++i) put_file(root, "/two/" + packed_name(i), "x");
  };
}

}  // namespace writeops
