// A tree as a tar archive (-READ -tar): tar, as root, rebuilds from it
// the tree the Linux kernel shows of the disk, and compares the archive
// with the kernel's mount without finding a difference.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/files.h"
#include "support/images.h"
#include "support/kernel.h"
#include "support/run.h"
#include "support/trees.h"

using namespace testsupport;

namespace {

class TarOut : public ::testing::TestWithParam<const char*> {};

TEST_P(TarOut, TarRebuildsWhatTheKernelShows) {
  bool ext4 = std::string(GetParam()) == "ext4";
  TreeImage t = kernel_tree_image(GetParam(), ext4 ? 10000 : 1000);
  TreeImageCopy c(t);
  RunResult r = c.qls({"-READ", "-s/dev/hda1", "-tar", "/tree", "tree.tar"});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "");
  std::string archive = c.dir.file("tree.tar");
  std::filesystem::create_directory(c.dir.file("x"));
  // Numbers, not names: the host may give the disk's names other numbers.
  // A time past 2038 is no fault of the archive.
  RunResult x = run_program(
      "tar", {"--xattrs", "--xattrs-include=*", "--acls", "--numeric-owner", "--warning=no-timestamp", "-xpf",
              archive, "-C", c.dir.file("x")});
  ASSERT_EQ(x.status, 0) << x;
  EXPECT_EQ(x.err, "");
  // tar's extraction sets no access times.
  std::string rebuilt = tree_listing(c.dir.file("x/tree"), false);
  KernelMount mount(c.image, c.offset, true);
  EXPECT_EQ(rebuilt, tree_listing(mount.path() + "/tree", false));
  RunResult compare =
      run_program("tar", {"--xattrs", "--acls", "--numeric-owner", "-df", archive, "-C", mount.path()});
  EXPECT_EQ(compare.status, 0) << compare;
  // The sparse file stays a map of its two bytes.
  struct stat st {};
  ASSERT_EQ(stat(c.dir.file("x/tree/sparse").c_str(), &st), 0);
  EXPECT_LT(st.st_blocks * 512, 1 << 20);
  // Each member takes three blocks of headers; data beyond that is the files'.
  uint64_t entries = ext4 ? 10000 : 1000;
  EXPECT_LT(std::filesystem::file_size(archive), entries * 1536 + (2u << 20));
}

INSTANTIATE_TEST_SUITE_P(Types, TarOut, ::testing::Values("ext4", "ext2"));

// Owners carry the names the disk's own account files give them; a number
// the disk does not name stays a number.
TEST(TarOutNames, OwnersAreNamedAsTheDiskNamesThem) {
  TreeImage t = kernel_tree_image("ext4");
  TreeImageCopy c(t);
  RunResult r = c.qls({"-READ", "-s/dev/hda1", "-tar", "/tree/sub", "sub.tar"});
  ASSERT_EQ(r.status, 0) << r;
  RunResult list = run_program("tar", {"-tvf", c.dir.file("sub.tar")});
  ASSERT_EQ(list.status, 0) << list;
  EXPECT_NE(list.out.find("drwxr-xr-x alice/staff "), std::string::npos) << list.out;
  EXPECT_NE(list.out.find(" sub/\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("-rw-r--r-- root/root "), std::string::npos) << list.out;
  RunResult numeric = run_program("tar", {"--numeric-owner", "-tvf", c.dir.file("sub.tar")});
  EXPECT_NE(numeric.out.find("70000/80000"), std::string::npos) << numeric.out;
}

// Standard output takes the archive when no file is named, but never the
// console; the root directory is archived as ".".
TEST(TarOutStream, StandardOutputButNotTheConsole) {
  TreeImage t = kernel_tree_image("ext4");
  TreeImageCopy c(t);
  RunResult r = c.qls({"-READ", "-s/dev/hda1", "-tar", "/"}, "", {}, c.dir.file("root.tar"));
  ASSERT_EQ(r.status, 0) << r;
  RunResult list = run_program("tar", {"-tf", c.dir.file("root.tar")});
  ASSERT_EQ(list.status, 0) << list;
  EXPECT_EQ(list.out.substr(0, 3), "./\n");
  EXPECT_NE(list.out.find("./tree/sub/deep/five_k\n"), std::string::npos);
  EXPECT_NE(list.out.find("./etc/passwd\n"), std::string::npos);
  r = c.qls({"-READ", "-s/dev/hda1", "-tar", "/tree"}, "", {{"QLS_CONSOLE", "1"}});
  EXPECT_EQ(r.status, 255) << r;
  EXPECT_NE(r.err.find("Sorry, an archive is not written to the console"), std::string::npos) << r;
}

}  // namespace
