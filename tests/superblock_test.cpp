// Mounting: the superblock checks and the group-descriptor table, on file
// systems made by the real mke2fs.
#include <gtest/gtest.h>

#include "support/support.h"

using namespace testsupport;

namespace {

constexpr uint64_t kOffset = 1048576;

std::string value_after(const std::string& text, const std::string& label) {
  size_t at = text.find(label);
  if (at == std::string::npos) return "";
  at += label.size();
  return text.substr(at, text.find('\n', at) - at);
}

class BlockSizes : public ::testing::TestWithParam<int> {};

TEST_P(BlockSizes, SuperblockAndGroupTableAgreeWithTheRealTools) {
  TempDir dir;
  std::string image = dir.file("disk.img");
  int block = GetParam();
  make_ext2_disk(image, 40ull << 20, {"-b", std::to_string(block), "-g", std::to_string(block * 2)});
  RunResult r = run_qls({"-deb=20"}, {{"QLS_HD0", image}});
  ASSERT_EQ(r.status, 0) << r;
  RunResult stats = debugfs(image, kOffset, "stats");
  EXPECT_EQ(value_after(r.out, "Abs.Block Size: "), std::to_string(block));
  EXPECT_EQ(value_after(r.out, "Block Count: "), value_after(stats.out, "Block count:              "));
  EXPECT_EQ(value_after(r.out, "Inode Count: "), value_after(stats.out, "Inode count:              "));
  EXPECT_EQ(value_after(r.out, "Free Blocks: "), value_after(stats.out, "Free blocks:              "));
  EXPECT_EQ(value_after(r.out, "Magic Number: "), "EF53  (OK)");
  EXPECT_NE(r.out.find("An' a bunch of padding we ain't gonna show ya!\n"), std::string::npos);
  EXPECT_NE(r.out.find("Printing Group--------------------------\n----------------------------\nGroup Number: 0"),
            std::string::npos)
      << r;
  // Group 1 as debugfs sees it.
  std::string g1 = stats.out.substr(stats.out.find(" Group  1: "));
  std::string bitmap = value_after(g1, "block bitmap at ");
  bitmap = bitmap.substr(0, bitmap.find_first_of(" ,"));
  size_t ours = r.out.find("Group Number: 1 ");
  ASSERT_NE(ours, std::string::npos) << r;
  EXPECT_EQ(value_after(r.out.substr(ours), "Blocks Bitmap Block: "), bitmap);
  std::string first_block = std::to_string((block == 1024 ? 1 : 0) + block * 2);
  EXPECT_NE(r.out.find("Group Number: 1    Blocks: " + first_block + "-"), std::string::npos) << r;
}

INSTANTIATE_TEST_SUITE_P(Sizes, BlockSizes, ::testing::Values(1024, 2048, 4096));

// The superblock at byte 1024 of the partition, changed in place.
void poke16(const std::string& image, uint64_t at, uint16_t v) {
  write_bytes(image, kOffset + 1024 + at, {uint8_t(v), uint8_t(v >> 8)});
}
void poke32(const std::string& image, uint64_t at, uint32_t v) {
  write_bytes(image, kOffset + 1024 + at, {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
}

class Refused : public ::testing::Test {
 protected:
  void SetUp() override { make_ext2_disk(image, 8ull << 20, {"-b", "1024"}); }
  TempDir dir;
  std::string image = dir.file("disk.img");
};

TEST_F(Refused, BadMagicIsPrintedBadBeforeTheError) {
  poke16(image, 56, 0x1234);
  RunResult r = run_qls({}, {{"QLS_HD0", image}});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "Bad magic number in superblock. Not Linux.\nError Loading Superblock\n");
  r = run_qls({"-deb=4"}, {{"QLS_HD0", image}});
  size_t bad = r.out.find("Magic Number: 1234  (BAD)\n");
  ASSERT_NE(bad, std::string::npos) << r;
  EXPECT_LT(bad, r.out.find("Bad magic number"));
}

TEST_F(Refused, BlockSizeOutsideTheThreeEndsTheProgram) {
  poke32(image, 24, 3);
  RunResult r = run_qls({}, {{"QLS_HD0", image}});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "Bad block size\t8192 - BUF_SIZE=4  - NBLOCK=32768\n");
  poke32(image, 24, 40);
  r = run_qls({}, {{"QLS_HD0", image}});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "Bad block size\t0 - BUF_SIZE=0  - NBLOCK=32768\n");
}

TEST_F(Refused, InodesOtherThan128BytesOnRevisionOne) {
  TempDir other;
  std::string big = other.file("disk.img");
  make_ext2_disk(big, 8ull << 20, {"-I", "256"});
  RunResult r = run_qls({}, {{"QLS_HD0", big}});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out,
            "Sorry, your disk's inode size is 256 - QFSKIT can only handle inode size 128\n"
            "Error Loading Superblock\n");
}

TEST_F(Refused, RevisionZeroIsAcceptedWhateverItsInodeSizeField) {
  TempDir other;
  std::string old = other.file("disk.img");
  make_ext2_disk(old, 8ull << 20, {"-r", "0"});
  poke16(old, 88, 512);
  RunResult r = run_qls({"-deb=4"}, {{"QLS_HD0", old}});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(value_after(r.out, "Revision Level: "), "0");
}

TEST_F(Refused, UnknownIncompatibleFeaturesAlwaysAndReadOnlyFeaturesForWrites) {
  debugfs_change(image, kOffset, {"feature huge_file"});
  EXPECT_EQ(run_qls({}, {{"QLS_HD0", image}}).status, 0);
  RunResult w = run_qls({"-WRITE", "-f644", "/"}, {{"QLS_HD0", image}});
  EXPECT_EQ(w.status, 255);
  EXPECT_NE(w.out.find("read-only features (0x8)"), std::string::npos) << w;
  debugfs_change(image, kOffset, {"feature extent"});
  RunResult r = run_qls({}, {{"QLS_HD0", image}});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.out.find("incompatible features (0x40)"), std::string::npos) << r;
  EXPECT_NE(r.out.find("Error Loading Superblock\n"), std::string::npos) << r;
}

TEST_F(Refused, DamagedGroupArithmeticIsRefusedNotFollowed) {
  poke32(image, 40, 0);  // s_inodes_per_group
  RunResult r = run_qls({}, {{"QLS_HD0", image}});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.out.find("Error Reading Groups\n"), std::string::npos) << r;
  poke32(image, 32, 0);  // s_blocks_per_group: no message of its own
  r = run_qls({}, {{"QLS_HD0", image}});
  EXPECT_EQ(r.out, "Error Reading Groups\n");
}

}  // namespace
