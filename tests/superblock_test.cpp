// Mounting: the superblock checks and the group-descriptor table, on file
// systems made by the real mke2fs.
#include <gtest/gtest.h>

#include "support/support.h"

using namespace testsupport;

namespace {

// Byte offset of the partition in the images, 2048 sectors of 512 bytes. The pokes and debugfs
// both count from it, so it has to match where the disk-making helpers put the file system.
constexpr uint64_t kOffset = 1048576;

// Takes what follows the first occurrence of the label, up to the end of that line. A missing
// label gives an empty string; when no newline follows, substr stops at the end of the text.
// Labels must match to the space, hence the padded ones for debugfs.
std::string value_after(const std::string& text, const std::string& label) {
  size_t at = text.find(label);
  if (at == std::string::npos) return "";
  at += label.size();
  return text.substr(at, text.find('\n', at) - at);
}

class BlockSizes : public ::testing::TestWithParam<int> {};

// Uses debugfs as the reference for the numbers qls prints. Groups of twice the block size in
// blocks are small enough that 40 MiB spans several groups at each size: at 1024, 40960 blocks in
// groups of 2048 make 20 groups. Group 1 therefore exists in every case.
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
  // The debugfs line goes on after the bitmap's block number, so the text is cut at the first
  // space or comma.
  bitmap = bitmap.substr(0, bitmap.find_first_of(" ,"));
  // The space after the 1 keeps this from matching groups 10 to 19, which the 1024-byte case has.
  size_t ours = r.out.find("Group Number: 1 ");
  ASSERT_NE(ours, std::string::npos) << r;
  EXPECT_EQ(value_after(r.out.substr(ours), "Blocks Bitmap Block: "), bitmap);
  // With 1024-byte blocks the superblock fills block 1 and group 0 starts there, so group 1 starts
  // at 1 + 2048 = 2049. With larger blocks group 0 starts at block 0, giving 4096 and 8192.
  std::string first_block = std::to_string((block == 1024 ? 1 : 0) + block * 2);
  EXPECT_NE(r.out.find("Group Number: 1    Blocks: " + first_block + "-"), std::string::npos) << r;
}

INSTANTIATE_TEST_SUITE_P(Sizes, BlockSizes, ::testing::Values(1024, 2048, 4096));

// The superblock at byte 1024 of the partition, changed in place.
void poke16(const std::string& image, uint64_t at, uint16_t v) {
  // The superblock is little-endian, so the low byte goes first: 0x1234 is stored as 34 12. The
  // position counts from the start of the superblock.
  write_bytes(image, kOffset + 1024 + at, {uint8_t(v), uint8_t(v >> 8)});
}
void poke32(const std::string& image, uint64_t at, uint32_t v) {
  write_bytes(image, kOffset + 1024 + at, {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
}

class Refused : public ::testing::Test {
 protected:
  // Each test gets its own fresh image, so pokes add up within a test but never carry over to
  // another.
  void SetUp() override { make_ext2_disk(image, 8ull << 20, {"-b", "1024"}); }
  TempDir dir;
  // Must stay declared after dir, whose path its initializer uses.
  std::string image = dir.file("disk.img");
};

// Offset 56 holds the magic number. The second run checks order as well: the debug dump has to
// show the bad value before the program gives up.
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

// Offset 24 holds the block size as a shift of 1024. A 3 gives 1024 << 3 = 8192, one step past the
// largest accepted size. A 40 must be reported as 0: a shift count cut to five bits would be 8 and
// give 262144 instead.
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

// Inode sizes a revision-1 superblock may not have: below 128, not a
// power of two, or larger than a block. Nothing is read past the
// superblock, and a write run writes nothing.
struct InodeSizeCase {
  uint16_t inode_size;
  int block_size;
};

class BadInodeSizes : public ::testing::TestWithParam<InodeSizeCase> {};

TEST_P(BadInodeSizes, AreRefusedBeforeAnythingElseIsRead) {
  TempDir dir;
  std::string image = dir.file("disk.img");
  const InodeSizeCase& c = GetParam();
  make_default_disk(image, 8ull << 20, "ext2", {"-b", std::to_string(c.block_size)});
  // Offset 88 is the 16-bit inode size field.
  poke16(image, 88, c.inode_size);
  const std::string before = read_file(image);
  const std::string message = "Sorry, your disk's inode size is " + std::to_string(c.inode_size) +
                              " - QFSKIT can only handle inode sizes of 128 to " + std::to_string(c.block_size) +
                              " bytes that are powers of two\nError Loading Superblock\n";
  // The same message is expected from a listing and from a write run, so the check has to come
  // before the two part ways.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"/"}, std::vector<std::string>{"-WRITE", "-q", "-f600", "/lost+found"}}) {
    RunResult r = run_qls(args, {{"QLS_HD0", image}});
    EXPECT_EQ(r.status, 255) << r;
    EXPECT_EQ(r.signal, 0) << r;
    EXPECT_EQ(r.out, message);
  }
  // Comparing inside EXPECT_TRUE keeps a failure from printing two whole disk images.
  EXPECT_TRUE(read_file(image) == before) << "the image changed";
}

// Zero needs the lower bound, since the usual n & (n - 1) test lets it through. 2048, 4096 and
// 8192 are powers of two that fail only against their block size. 65535 is the largest value the
// field holds.
INSTANTIATE_TEST_SUITE_P(Cases, BadInodeSizes,
                         ::testing::Values(InodeSizeCase{0, 1024}, InodeSizeCase{64, 1024}, InodeSizeCase{127, 1024},
                                           InodeSizeCase{129, 1024}, InodeSizeCase{192, 1024}, InodeSizeCase{300, 4096},
                                           InodeSizeCase{2048, 1024}, InodeSizeCase{4096, 2048},
                                           InodeSizeCase{8192, 4096}, InodeSizeCase{65535, 4096}),
                         [](const ::testing::TestParamInfo<InodeSizeCase>& info) {
                           // Test names may hold only letters, digits and underscores and must be
                           // unique, so both numbers go in, as in i64b1024.
                           return "i" + std::to_string(info.param.inode_size) + "b" +
                                  std::to_string(info.param.block_size);
                         });

// Revision 0 fixes inodes at 128 bytes and gives offset 88 no meaning. Following the 512 planted
// there would step through the inode table at four times its real stride.
TEST_F(Refused, RevisionZeroIsAcceptedWhateverItsInodeSizeField) {
  TempDir other;
  std::string old = other.file("disk.img");
  make_ext2_disk(old, 8ull << 20, {"-r", "0"});
  poke16(old, 88, 512);
  RunResult r = run_qls({"-deb=4"}, {{"QLS_HD0", old}});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(value_after(r.out, "Revision Level: "), "0");
}

// Feature words as the superblock holds them, and what a listing and an
// attribute change make of them. Features are named as e2fsprogs names
// them; a bit it has no name for as it shows it (FEATURE_I31).
struct FeatureCase {
  std::string name;
  // These are bits to set; they cannot clear a default.
  uint32_t compat, incompat, ro_compat;  // added to the defaults of mke2fs -t ext2
  std::string read_refusal;              // empty: the listing works
  std::string write_refusal;             // empty: the attribute change works
};

class Features : public ::testing::TestWithParam<FeatureCase> {};

// Runs a listing, then an attribute change, on one image. A read refusal must stop both with
// identical text; a write refusal must leave the listing working and the image untouched.
TEST_P(Features, AreRefusedByNameWhereQlsCannotHonourThem) {
  TempDir dir;
  std::string image = dir.file("disk.img");
  make_default_disk(image, 8ull << 20, "ext2", {"-b", "1024"});
  const FeatureCase& c = GetParam();
  std::vector<uint8_t> words = read_bytes(image, kOffset + 1024 + 92, 12);
  auto word = [&](int k) {
    // The top byte is widened before its shift, because a byte of 0x80 or more shifted by 24 would
    // not fit a signed int.
    return uint32_t(words[4 * k] | words[4 * k + 1] << 8 | words[4 * k + 2] << 16) | uint32_t(words[4 * k + 3]) << 24;
  };
  // The three words lie side by side at 92, 96 and 100. Or-ing into them keeps the bits mke2fs
  // set, so each case tests its own additions.
  poke32(image, 92, word(0) | c.compat);
  poke32(image, 96, word(1) | c.incompat);
  poke32(image, 100, word(2) | c.ro_compat);
  const std::string before = read_file(image);

  RunResult r = run_qls({"/"}, {{"QLS_HD0", image}});
  if (c.read_refusal.empty()) {
    EXPECT_EQ(r.status, 0) << r;
  } else {
    EXPECT_EQ(r.status, 255) << r;
    EXPECT_EQ(r.out, "Sorry, your file system uses features qls cannot handle: " + c.read_refusal +
                         "\nError Loading Superblock\n");
  }
  RunResult w = run_qls({"-WRITE", "-q", "-f700", "/lost+found"}, {{"QLS_HD0", image}});
  if (c.read_refusal.empty() && c.write_refusal.empty()) {
    EXPECT_EQ(w.status, 0) << w;
    // A permitted change alters the image, so the comparison below is only for refused runs.
    return;
  }
  EXPECT_EQ(w.status, 255) << w;
  // A feature that blocks reading is reported first even on a write run, so the listing's output
  // is the expected text.
  EXPECT_EQ(w.out, c.read_refusal.empty() ? "Sorry, your file system uses features qls cannot write to: " +
                                                c.write_refusal + "\nError Loading Superblock\n"
                                          : r.out);
  EXPECT_TRUE(read_file(image) == before) << "the image changed";
}

// Unnamed bits appear by number: 0x20 | 0x80000000 is bits 5 and 31, hence FEATURE_I5 FEATURE_I31.
// Names from the incompatible word come before those from the read-only one, as in "encrypt
// bigalloc", where a read-only-compatible bit blocks reading too.
INSTANTIATE_TEST_SUITE_P(
    Cases, Features,
    ::testing::Values(
        // What today's mke2fs -t ext2 sets (a journal flag without a
        // journal is the journal's own refusal).
        FeatureCase{"Ext2Defaults", 0, 0, 0, "", ""},
        FeatureCase{"ExtraIsize", 0, 0, 0x40, "", ""},
        FeatureCase{"ExtentsHugeFilesAndDirectoryLinks", 0, 0x40, 0x8 | 0x20, "", ""},
        FeatureCase{"UnknownCompatible", 0x80000000, 0, 0, "", ""},
        FeatureCase{"Ext4BeyondReach", 0, 0x10000, 0, "encrypt", ""},
        FeatureCase{"InlineDataIsWritten", 0, 0x8000, 0, "", ""},
        FeatureCase{"UnnamedIncompatible", 0, 0x20 | 0x80000000, 0, "FEATURE_I5 FEATURE_I31", ""},
        FeatureCase{"IncompatibleBeforeReadOnly", 0, 0x10000, 0x200, "encrypt bigalloc", ""},
        FeatureCase{"ReadableIncompatible", 0, 0x20000, 0x10000, "", "casefold orphan_present"},
        FeatureCase{"ReadOnlyCompatible", 0, 0, 0x2000 | 0x8000, "", "project verity"},
        FeatureCase{"QuotaAndUnnamed", 0, 0, 0x100 | 0x80000000, "", "quota FEATURE_R31"},
        FeatureCase{"UninitializedGroups", 0x40, 0, 0x10, "", "lazy_bg"}),
    [](const ::testing::TestParamInfo<FeatureCase>& info) { return info.param.name; });

// Both fields serve as divisors in group arithmetic, so a zero must end in an orderly exit with
// status 255.
TEST_F(Refused, DamagedGroupArithmeticIsRefusedNotFollowed) {
  poke32(image, 40, 0);  // s_inodes_per_group
  RunResult r = run_qls({}, {{"QLS_HD0", image}});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.out.find("Error Reading Groups\n"), std::string::npos) << r;
  // The inode count per group is still zero here. The output is nevertheless the one line alone,
  // so the blocks-per-group failure takes precedence.
  poke32(image, 32, 0);  // s_blocks_per_group: no message of its own
  r = run_qls({}, {{"QLS_HD0", image}});
  EXPECT_EQ(r.out, "Error Reading Groups\n");
}

}  // namespace
