// Files, directories and links kept inside their inodes (inline_data), as
// mke2fs -t ext4 -O inline_data lays them out: read like any other, never
// written.
#include <gtest/gtest.h>

#include "support/support.h"
#include "write_ops_fixture.h"

using namespace testsupport;

namespace {

const std::string kSmall = "six b\n";
const std::string kHundred = std::string(40, 'a') + std::string(30, 'b') + std::string(30, 'c');  // past i_block
const std::string kLongTarget = "../" + std::string(80, 't');

class InlineData : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override {
    std::string root = dir_.file("tree");
    writeops::put_file(root, "/small.txt", kSmall);
    writeops::put_file(root, "/hundred.txt", kHundred);
    writeops::put_file(root, "/empty.txt", "");
    writeops::put_file(root, "/block.bin", std::string(3000, 'z'));
    for (const char* name : {"/sub/one", "/sub/two", "/sub/three_with_a_longer_name"})
      writeops::put_file(root, name, std::string(name));
    writeops::put_symlink(root, "small.txt", "/near");
    writeops::put_symlink(root, kLongTarget, "/far");
    image_ = dir_.file("disk.img");
    offset_ = make_default_disk(image_, 8ull << 20, "ext4",
                                {"-O", "inline_data,^has_journal", "-b", std::to_string(GetParam()), "-d", root});
  }

  RunResult qls(const std::vector<std::string>& args) const { return run_qls(args, {{"QLS_HD0", image_}}); }
  std::string flags(const std::string& path) const {
    RunResult r = debugfs(image_, offset_, "stat " + path);
    size_t at = r.out.find("Flags: ");
    return at == std::string::npos ? "" : r.out.substr(at + 7, r.out.find_first_of(" \n", at + 7) - at - 7);
  }

  TempDir dir_;
  std::string image_;
  uint64_t offset_ = 0;
};

TEST_P(InlineData, FilesLinksAndDirectoriesReadAsDebugfsReadsThem) {
  // The fixture holds what it claims: these live in their inodes.
  for (const char* path : {"/small.txt", "/hundred.txt", "/sub"}) ASSERT_EQ(flags(path), "0x10000000") << path;
  // debugfs dumps all of i_block for a short inline file, so the bytes
  // are checked against what was put there.
  const std::pair<std::string, std::string> files[] = {{"/small.txt", kSmall},
                                                       {"/hundred.txt", kHundred},
                                                       {"/empty.txt", ""},
                                                       {"/block.bin", std::string(3000, 'z')},
                                                       {"/sub/one", "/sub/one"},
                                                       {"/sub/three_with_a_longer_name", "/sub/three_with_a_longer_name"}};
  for (const auto& [path, bytes] : files) {
    RunResult r = qls({"-READ", path});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, bytes) << path;
  }
  RunResult list = qls({"/sub/"});
  ASSERT_EQ(list.status, 0) << list;
  for (const char* name : {" .\n", " ..\n", " one\n", " two\n", " three_with_a_longer_name\n"})
    EXPECT_NE(list.out.find(name), std::string::npos) << name << "\n" << list.out;
  RunResult root = qls({"/"});
  EXPECT_NE(root.out.find("near -> small.txt\n"), std::string::npos) << root;
  EXPECT_NE(root.out.find("far -> " + kLongTarget + "\n"), std::string::npos) << root;
  // A path through an inline directory and "..", and a wildcard in one.
  RunResult through = qls({"-READ", "/sub/../sub/two"});
  EXPECT_EQ(through.out, "/sub/two");
  RunResult wild = qls({"/sub/t*"});
  EXPECT_NE(wild.out.find(" two\n"), std::string::npos) << wild;
  EXPECT_EQ(wild.out.find(" one\n"), std::string::npos) << wild;
}

TEST_P(InlineData, WritesAreRefusedBeforeAnythingChanges) {
  const std::string before = read_file(image_);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-WRITE", "-q", "-f600", "/small.txt"},
        std::vector<std::string>{"-WRITE", "-q", "-del", "/block.bin"},
        std::vector<std::string>{"-WRITE", "-q", "-mkdir", "x", "/sub/new"}}) {
    RunResult r = qls(args);
    EXPECT_EQ(r.status, 255) << r;
    EXPECT_EQ(r.out.rfind("Sorry, your file system uses features qls cannot write to: inline_data", 0), 0u) << r;
  }
  EXPECT_TRUE(read_file(image_) == before);
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, InlineData, ::testing::Values(1024, 4096));

// Inline data whose inode claims more than it holds ends the run with a
// message, read as a file or as a directory.
struct DamageCase {
  std::string name;
  std::string path;
  std::string command;  // debugfs, on the inode of path
  std::vector<std::string> args;
  std::string message;
};

class DamagedInlineData : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedInlineData, EndsWithAMessage) {
  const DamageCase& c = GetParam();
  TempDir dir;
  std::string root = dir.file("tree");
  writeops::put_file(root, "/hundred.txt", kHundred);
  writeops::put_file(root, "/sub/one", "1");
  std::string image = dir.file("disk.img");
  uint64_t offset = make_default_disk(image, 8ull << 20, "ext4", {"-O", "inline_data,^has_journal", "-d", root});
  debugfs_change(image, offset, {c.command});
  RunResult r = run_qls(c.args, {{"QLS_HD0", image}});
  EXPECT_EQ(r.status, 255) << r;
  EXPECT_NE(r.out.find(c.message), std::string::npos) << r;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedInlineData,
    ::testing::Values(
        DamageCase{"FileLargerThanItsInode", "/hundred.txt", "sif /hundred.txt size 5000", {"-READ", "/hundred.txt"},
                   "its size is larger than the inode holds"},
        DamageCase{"DirectoryEntryPastItsEnd", "/sub", "sif /sub block[2] 0x00ff0000", {"/sub/"},
                   "a directory entry has a bad length"},
        DamageCase{"AttributeAreaBroken", "/hundred.txt", "sif /hundred.txt extra_isize 300",
                   {"-READ", "/hundred.txt"}, "is damaged"}),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return info.param.name; });

}  // namespace
