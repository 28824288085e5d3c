// File systems as this machine's mke2fs -t ext4 makes them, with its
// defaults and the variants users meet (no metadata checksums, inline
// data, 32-bit descriptors, meta_bg), on 1 KiB and 4 KiB blocks; filled by
// mke2fs -d and by debugfs with files whose extent trees have depth 1 and
// 2. Every file reads as debugfs dumps it, and a run of every writing
// operation leaves e2fsck -fn clean after each step, with debugfs reading
// back what was written.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include "support/support.h"

using namespace testsupport;

namespace {

struct Variant {
  const char* name;
  uint32_t block_size;
  std::vector<std::string> options;  // after -t ext4 and the block size
};

std::string variant_name(const ::testing::TestParamInfo<Variant>& info) { return info.param.name; }
void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }

// Blocks of the fragmented files: one extent each, in one-block holes. A
// leaf holds (block size - 12) / 12 extents and the root four entries, so
// frag2 needs two levels of tree blocks.
uint32_t frag1_blocks() { return 40; }
uint32_t frag2_blocks(uint32_t bs) { return 4 * (bs - 12) / 12 + 40; }

struct Built {
  std::string image;
  uint64_t offset = 0;
  std::map<std::string, std::string> files;  // path -> bytes
  std::set<std::string> directories;
};

// The host tree mke2fs -d copies: small files (kept inline where the file
// system has inline data), a larger one, a directory of 60 entries (too
// many for an inode), a directory of two, and links short and long.
void stage_tree(const std::string& root, Built& b) {
  auto put = [&](const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(root + path).parent_path());
    write_file(root + path, bytes);
    b.files[path] = bytes;
  };
  put("/etc/motd", "Welcome to the machine.\n");
  put("/etc/hostname", "box\n");
  put("/docs/readme.txt", random_bytes(300, 11));
  put("/docs/big.bin", random_bytes(size_t(1) << 20, 12));
  put("/empty", "");
  for (int i = 0; i < 60; ++i) put("/many/file_" + std::to_string(i) + ".txt", std::to_string(i) + "\n");
  std::filesystem::create_symlink("docs/readme.txt", root + "/short_link");
  std::filesystem::create_symlink(std::string(150, 'd') + "/target", root + "/long_link");
  b.directories = {"/", "/etc", "/docs", "/many"};
}

std::unique_ptr<Built> build(const Variant& v) {
  auto b = std::make_unique<Built>();
  const uint32_t bs = v.block_size;
  const uint32_t holes = frag1_blocks() + frag2_blocks(bs) + 20;
  b->files["/frag1"] = random_bytes(size_t(frag1_blocks()) * bs - 3, 21);
  b->files["/frag2"] = random_bytes(size_t(frag2_blocks(bs)) * bs - 3, 22);
  TempDir stage_dir;
  std::string stage = stage_dir.file("tree");
  stage_tree(stage, *b);
  std::string key;
  for (const std::string& o : v.options) key += o + " ";
  key += "bs=" + std::to_string(bs) + " holes=" + std::to_string(holes) + " v1";
  b->offset = 1048576;
  b->image = cached_image(std::string("ext4-") + v.name, key, [&](const std::string& image) {
    TempDir dir;
    std::vector<std::string> options{"-b", std::to_string(bs), "-N", "4096"};
    options.insert(options.end(), v.options.begin(), v.options.end());
    options.insert(options.end(), {"-d", stage});
    uint64_t bytes = bs == 1024 ? 24u << 20 : 48u << 20;
    if (make_default_disk(image, bytes, "ext4", options) != b->offset) throw std::runtime_error("offset moved");
    // Whole-block files (never inline) cut the free space into holes.
    std::string one = dir.file("one");
    write_file(one, std::string(bs, 'h'));
    std::vector<std::string> script;
    append_hole_cutting(script, one, holes);
    for (const char* name : {"frag1", "frag2"}) {
      write_file(dir.file(name), b->files[std::string("/") + name]);
      script.push_back("write " + dir.file(name) + " " + name);
    }
    debugfs_change(image, b->offset, script);
  });
  return b;
}

const Built& built(const Variant& v) {
  static std::map<std::string, std::unique_ptr<Built>> images;
  auto& slot = images[v.name];
  if (!slot) slot = build(v);
  return *slot;
}

int tree_depth(const std::string& image, uint64_t offset, const std::string& path) {
  std::string ex = debugfs(image, offset, "ex " + path).out;
  std::smatch m;
  if (!std::regex_search(ex, m, std::regex(R"(\n\s*0/\s*(\d+))"))) return -1;
  return std::stoi(m[1]);
}

// A copy of the built image for one test.
struct Disk {
  TempDir dir;
  std::string image = dir.file("disk.img");
  uint64_t offset;
  explicit Disk(const Built& b) : offset(b.offset) { copy_sparse(b.image, image); }
  RunResult qls(std::vector<std::string> args) { return run_qls(args, {{"QLS_HD0", image}}, "", dir.path()); }
  RunResult write_op(std::vector<std::string> args) {
    args.insert(args.begin(), {"-WRITE", "-q"});
    return qls(args);
  }
  std::string read(const std::string& path) {
    RunResult r = qls({"-READ", "-q", path, dir.file("out.bin")});
    if (r.status != 0) throw std::runtime_error("qls -READ " + path + ": " + r.out + r.err);
    return read_file(dir.file("out.bin"));
  }
  // debugfs 1.47 dumps a file kept inline as the whole 60 bytes of
  // i_block: what lies past the file's size is cut off.
  std::string dump(const std::string& path) {
    std::string to = dir.file("dump.bin");
    std::filesystem::remove(to);
    debugfs(image, offset, "dump " + path + " " + to);
    std::string bytes = read_file(to);
    std::smatch size;
    std::string st = stat(path);
    if (std::regex_search(st, size, std::regex(R"(Size: (\d+))")) && bytes.size() > std::stoull(size[1]))
      bytes.resize(std::stoull(size[1]));
    return bytes;
  }
  std::string stat(const std::string& path) { return debugfs(image, offset, "stat " + path).out; }
  bool exists(const std::string& path) {
    return debugfs(image, offset, "stat " + path).err.find("not found") == std::string::npos;
  }
};

const std::vector<Variant> kVariants = {
    {"defaults_1k", 1024, {}},
    {"defaults_4k", 4096, {}},
    {"no_csum_uninit_bg_1k", 1024, {"-O", "^metadata_csum,uninit_bg"}},
    {"inline_data_4k", 4096, {"-O", "inline_data"}},
    {"no_64bit_4k", 4096, {"-O", "^64bit"}},
    {"meta_bg_1k", 1024, {"-O", "meta_bg,^resize_inode"}},
};

class Ext4Image : public ::testing::TestWithParam<Variant> {};

TEST_P(Ext4Image, EveryFileReadsAsDebugfsDumpsIt) {
  const Built& b = built(GetParam());
  Disk d(b);
  EXPECT_EQ(tree_depth(d.image, d.offset, "/frag1"), 1);
  EXPECT_EQ(tree_depth(d.image, d.offset, "/frag2"), 2);
  for (const auto& [path, bytes] : b.files) {
    std::string got = d.read(path);
    EXPECT_EQ(got.size(), bytes.size()) << path;
    EXPECT_TRUE(got == bytes) << path << " differs from what was written";
    EXPECT_TRUE(got == d.dump(path)) << path << " differs from debugfs dump";
  }
  // Every entry of every directory is listed, links with their targets.
  for (const std::string& directory : b.directories) {
    RunResult r = d.qls({directory == "/" ? "/" : directory + "/"});
    ASSERT_EQ(r.status, 0) << r;
    for (const auto& [path, bytes] : b.files) {
      std::string parent = std::filesystem::path(path).parent_path().string();
      if (parent != directory) continue;
      EXPECT_NE(r.out.find(std::filesystem::path(path).filename().string()), std::string::npos) << path;
    }
    if (directory == "/") {
      EXPECT_NE(r.out.find("short_link -> docs/readme.txt"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("long_link -> " + std::string(150, 'd') + "/target"), std::string::npos) << r.out;
    }
  }
  // Through a link, and by wildcard into files of their own names.
  EXPECT_TRUE(d.read("/short_link") == b.files.at("/docs/readme.txt"));
  RunResult all = run_qls({"-READ", "-q", "/many/file_1*.txt", "."}, {{"QLS_HD0", d.image}}, "", d.dir.path());
  ASSERT_EQ(all.status, 0) << all;
  EXPECT_EQ(read_file(d.dir.file("file_17.txt")), "17\n");
}

// Every writing operation, one after the other on one file system, each
// followed by e2fsck and a look through debugfs.
TEST_P(Ext4Image, EveryWriteLeavesItConsistent) {
  const Built& b = built(GetParam());
  Disk d(b);
  // A step that fails ends the test: the later ones build on it.
  auto step = [&](const std::string& what, std::vector<std::string> args) -> ::testing::AssertionResult {
    RunResult r = d.write_op(args);
    if (r.status != 0) return ::testing::AssertionFailure() << what << "\n" << r;
    ::testing::AssertionResult checked = e2fsck_ok(d.image, d.offset);
    if (!checked) return ::testing::AssertionFailure() << "after " << what << ": " << checked.message();
    return ::testing::AssertionSuccess();
  };
  std::string big = random_bytes(300000, 31), small = "a new note\n";
  write_file(d.dir.file("big.in"), big);
  write_file(d.dir.file("small.in"), small);

  ASSERT_TRUE(step("copy into the root", {"-copy", d.dir.file("big.in"), "/new.bin"}));
  EXPECT_TRUE(d.dump("/new.bin") == big);
  ASSERT_TRUE(step("copy into a directory of many entries", {"-copy", d.dir.file("small.in"), "/many/note.txt"}));
  EXPECT_EQ(d.dump("/many/note.txt"), small);
  ASSERT_TRUE(step("mkdir", {"-mkdir", "x", "/made"}));
  ASSERT_TRUE(step("copy into the new directory", {"-copy", d.dir.file("small.in"), "/made/inner.txt"}));
  EXPECT_EQ(d.dump("/made/inner.txt"), small);
  ASSERT_TRUE(step("short link", {"-link", "inner.txt", "/made/near"}));
  EXPECT_NE(d.stat("/made/near").find("Fast link dest: \"inner.txt\""), std::string::npos) << d.stat("/made/near");
  std::string far = std::string(200, 'f') + "/x";
  ASSERT_TRUE(step("long link", {"-link", far, "/made/far"}));
  EXPECT_EQ(d.dump("/made/far"), far);
  ASSERT_TRUE(step("attributes", {"-f600", "-u1000", "-g100", "/many/file_3.txt"}));
  std::string st = d.stat("/many/file_3.txt");
  EXPECT_NE(st.find("Mode:  0600"), std::string::npos) << st;
  EXPECT_NE(st.find("User:  1000"), std::string::npos) << st;
  EXPECT_NE(st.find("Group:   100"), std::string::npos) << st;
  ASSERT_TRUE(step("rename", {"-ren", "/many/file_4.txt", "renamed_file.txt"}));
  EXPECT_EQ(d.dump("/many/renamed_file.txt"), "4\n");
  EXPECT_FALSE(d.exists("/many/file_4.txt"));
  ASSERT_TRUE(step("delete a file with a tree of depth 2", {"-del", "/frag2"}));
  EXPECT_FALSE(d.exists("/frag2"));
  for (const char* path : {"/made/inner.txt", "/made/near", "/made/far", "/made"}) {
    ASSERT_TRUE(step(std::string("delete ") + path, {"-del", path}));
    EXPECT_FALSE(d.exists(path)) << path;
  }
  // What was there before is still there.
  EXPECT_TRUE(d.dump("/frag1") == b.files.at("/frag1"));
  EXPECT_TRUE(d.dump("/docs/big.bin") == b.files.at("/docs/big.bin"));
}

INSTANTIATE_TEST_SUITE_P(Variants, Ext4Image, ::testing::ValuesIn(kVariants), variant_name);

}  // namespace
