// A delete gives back the pointer blocks of the file it deletes and of no
// other: the parent directory is read in the same run.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/support.h"

using namespace testsupport;

TEST(DeleteRelease, TheParentDirectoryKeepsItsIndirectionBlock) {
  TempDir tree;
  mkdir(tree.file("d").c_str(), 0755);
  for (int i = 0; i < 700; ++i) write_file(tree.file("d/file_with_a_long_name_" + std::to_string(i)), "x");
  TempDir dir;
  std::string image = dir.file("disk.img");
  uint64_t offset = make_ext2_disk(image, 20ull << 20, {"-b", "1024", "-d", tree.path()});
  ASSERT_NE(debugfs(image, offset, "stat /d").out.find("(IND):"), std::string::npos);
  RunResult r = run_qls({"-WRITE", "-q", "-del", "/d/file_with_a_long_name_7"}, {{"QLS_HD0", image}});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_TRUE(e2fsck_ok(image, offset));
  EXPECT_NE(debugfs(image, offset, "stat /d/file_with_a_long_name_7").err.find("not found"), std::string::npos);
}
