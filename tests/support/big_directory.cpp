// Images with one directory of many entries, made once and cached.
#include "support/big_directory.h"


#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "support/e2fs.h"
#include "support/files.h"
#include "support/images.h"
#include "support/run.h"

namespace testsupport {

namespace {

namespace fs = std::filesystem;

// Changes whenever the way the images are made changes, so that a build
// directory never serves an image made the old way.
constexpr const char* kImageVersion = "v3";

// debugfs inserts into a directory without an index by searching all of
// it for each name; once e2fsck -D has indexed it, debugfs follows the
// index. The first names go in before the index is made.
constexpr uint32_t kBeforeIndex = 300;

void require(const RunResult& r, const std::string& what, int worst_status = 0) {
  if (r.status < 0 || r.status > worst_status || r.signal != 0)
    throw std::runtime_error(what + " failed: exit status " + std::to_string(r.status) + "\n" + r.out + r.err);
}

// debugfs answers every command with status 0; an error shows on stderr
// after its banner line.
void require_quiet_debugfs(const RunResult& r, const std::string& what) {
  std::string err = r.err;
  size_t banner = err.find('\n');
  err = banner == std::string::npos ? "" : err.substr(banner + 1);
  if (!err.empty()) throw std::runtime_error(what + ": debugfs reported\n" + err.substr(0, 2000));
}

std::string special_text(const BigDirectory& d, uint32_t i) {
  if (i == 0) return "first\n";
  if (i == d.entries / 2) return "middle\n";
  if (i + 1 == d.entries) return "last\n";
  return "";
}

std::string entry_command(const BigDirectory& d, uint32_t i, const std::string& host_dir) {
  std::string text = special_text(d, i);
  if (text.empty()) return "mknod " + big_name(d, i) + " p";
  std::string host = host_dir + "/" + std::to_string(i);
  write_file(host, text);
  return "write " + host + " " + big_name(d, i);
}

void index_directories(const std::string& image) {
  require(run_program("e2fsck", {"-fyD", fs_spec(image, kBigOffset)}), "e2fsck -fyD", 1);
}

void make_image(const BigDirectory& d, const std::string& image) {
  TempDir host;
  uint64_t fs_bytes = std::max<uint64_t>(8ull << 20, uint64_t(d.entries) * 640);
  // The same hashes in every run: which names fall under which index
  // entry, and so which leaves a test's inserts split, must not depend on
  // a seed mke2fs draws. An image's own options may choose another.
  std::vector<std::string> options{"-b", std::to_string(d.block_size), "-N", std::to_string(d.entries + 1000),
                                   "-E", "hash_seed=5d1c0c7e-0000-4000-8000-00000000b16d"};
  options.insert(options.end(), d.mke2fs_options.begin(), d.mke2fs_options.end());
  make_ext2_disk(image, fs_bytes, options);
  if (!d.setup.empty()) require_quiet_debugfs(debugfs_script(image, kBigOffset, d.setup, true), "setup");

  std::vector<std::string> first{"mkdir big", "cd big"}, rest{"cd big"};
  for (uint32_t i = 0; i < d.entries; ++i)
    (i < kBeforeIndex ? first : rest).push_back(entry_command(d, i, host.path()));
  require_quiet_debugfs(debugfs_script(image, kBigOffset, first, true), "populating");
  index_directories(image);
  if (rest.size() > 1) require_quiet_debugfs(debugfs_script(image, kBigOffset, rest, true), "populating");
  // A fresh index, as e2fsck -D builds it: full nodes, well-filled leaves.
  index_directories(image);
  if (!d.indexed) {
    require(run_program("tune2fs", {"-O", "^dir_index", fs_spec(image, kBigOffset)}), "tune2fs");
    require(run_program("e2fsck", {"-fy", fs_spec(image, kBigOffset)}), "e2fsck -fy", 1);
  }
  require(run_program("e2fsck", {"-fn", fs_spec(image, kBigOffset)}), "e2fsck -fn");
}

}  // namespace

std::string big_name(const BigDirectory& d, uint32_t i) {
  char name[32];
  snprintf(name, sizeof name, "f%06u", unsigned(i));
  std::string text = name;
  // "\xc3\xa9" is an e with an acute accent in UTF-8.
  if (d.high_bytes && i % 5 == 3) text += "-\xc3\xa9t\xc3\xa9";
  return text;
}

std::string big_directory_image(const BigDirectory& d) {
  return cached_image(d.key, kImageVersion, [&](const std::string& path) { make_image(d, path); });
}

}  // namespace testsupport
