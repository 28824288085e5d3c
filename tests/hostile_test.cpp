// Damaged and hostile file systems: bitmaps that lie about metadata and
// inodes in use, directory entries naming inodes that cannot exist,
// superblocks larger than their partition and files larger than any the
// file system can hold. Reads go on around the damage; writes never rely
// on it, and every file that was there before reads back unchanged.
#include <gtest/gtest.h>

#include <regex>

#include "ext2/ext2.h"
#include "front/front.h"
#include "support/support.h"

using namespace testsupport;

namespace {

constexpr uint64_t kOffset = 1048576;

// A small tree for mke2fs -d: a file of a hundred blocks, a short one and a
// directory.
struct Stage {
  TempDir dir;
  std::map<std::string, std::string> files = {
      {"/data.bin", random_bytes(100000, 7)}, {"/hello.txt", "hello\n"}, {"/sub/x.txt", "x\n"}};
  Stage() {
    RunResult r = run_program("mkdir", {dir.file("sub")});
    if (r.status != 0) throw std::runtime_error("mkdir failed");
    for (const auto& [path, bytes] : files) write_file(dir.path() + path, bytes);
  }
};

struct Disk {
  TempDir dir;
  std::string image = dir.file("disk.img");
  RunResult qls(std::vector<std::string> args) { return run_qls(args, {{"QLS_HD0", image}}, "", dir.path()); }
  std::string host_file(const std::string& name, const std::string& bytes) {
    write_file(dir.file(name), bytes);
    return dir.file(name);
  }
};

// The first block number dumpe2fs gives after label in group g's lines.
uint64_t layout_block(const std::string& image, uint32_t g, const std::string& label) {
  std::string dump = run_program("dumpe2fs", {fs_spec(image, kOffset)}).out;
  size_t at = dump.find("\nGroup " + std::to_string(g) + ":");
  size_t end = dump.find("\nGroup " + std::to_string(g + 1) + ":");
  std::string lines = dump.substr(at, end == std::string::npos ? std::string::npos : end - at);
  std::smatch m;
  if (!std::regex_search(lines, m, std::regex(label + " at ([0-9]+)(-([0-9]+))?")))
    throw std::runtime_error("dumpe2fs shows no " + label + " in group " + std::to_string(g));
  // A range: its last block, which the first files written would reach last.
  return std::stoull(m[3].matched ? m[3].str() : m[1].str());
}

// ---------------------------------------------------------------- bitmaps that lie

enum class Lie { FreedBlock, PatchedBlockBit, FreedInode };

struct LieCase {
  const char* name;
  const char* type;  // "ext2" (a block map, no checksums) or "ext4" (flex_bg, metadata checksums)
  Lie lie;
  uint32_t group;
  const char* label;  // what dumpe2fs calls the block, for the block lies
  const char* warning;
};

std::ostream& operator<<(std::ostream& os, const LieCase& c) { return os << c.name; }

class BitmapsThatLie : public ::testing::TestWithParam<LieCase> {};

// debugfs frees a block or an inode as a tool would that meant to: the
// bitmap, the group's and the superblock's free counts and every checksum
// agree afterwards. A patched bitmap byte leaves the counts behind. A copy
// in larger than group 0 then passes every group the allocator may use.
TEST_P(BitmapsThatLie, NeverGiveOutWhatIsInUse) {
  const LieCase& c = GetParam();
  Stage stage;
  Disk d;
  make_default_disk(d.image, 32ull << 20, c.type, {"-b", "1024", "-d", stage.dir.path()});
  std::string warning = c.warning;
  switch (c.lie) {
    case Lie::FreedBlock:
      debugfs_change(d.image, kOffset, {"freeb " + std::to_string(layout_block(d.image, c.group, c.label))});
      break;
    case Lie::PatchedBlockBit: {
      uint64_t data = std::stoull(debugfs(d.image, kOffset, "bmap /data.bin 3").out);
      uint64_t bitmap = layout_block(d.image, c.group, c.label);
      uint64_t at = kOffset + bitmap * 1024 + (data - 1) / 8;
      write_bytes(d.image, at, {uint8_t(read_bytes(d.image, at, 1)[0] & ~(1u << ((data - 1) % 8)))});
      break;
    }
    case Lie::FreedInode: {
      std::string hello = debugfs(d.image, kOffset, "stat /hello.txt").out;
      warning = "marks inode " + std::to_string(std::stoul(hello.substr(hello.find("Inode: ") + 7))) +
                " free, which is in use - the group is left alone\n";
      // freei clears the bit alone: the counts are raised to match it.
      std::string dump = run_program("dumpe2fs", {fs_spec(d.image, kOffset)}).out;
      std::smatch group0, super;
      ASSERT_TRUE(std::regex_search(dump, group0, std::regex("([0-9]+) free inodes,")));
      ASSERT_TRUE(std::regex_search(dump, super, std::regex("Free inodes: +([0-9]+)")));
      debugfs_change(d.image, kOffset,
                     {"freei /hello.txt", "set_bg 0 free_inodes_count " + std::to_string(std::stoul(group0[1]) + 1),
                      "set_bg 0 checksum calc", "ssv free_inodes_count " + std::to_string(std::stoul(super[1]) + 1)});
      break;
    }
  }

  std::string big = random_bytes(9u << 20, 11);
  RunResult r = d.qls({"-WRITE", "-q", "-copy", d.host_file("big.bin", big), "/new.bin"});
  EXPECT_NE(r.out.find(warning), std::string::npos) << r;
  if (r.status == 0) {
    EXPECT_TRUE(fs_read_file(d.image, kOffset, "/new.bin") == big);
  } else {
    EXPECT_EQ(r.status, 255) << r;
  }
  for (const auto& [path, bytes] : stage.files) EXPECT_TRUE(fs_read_file(d.image, kOffset, path) == bytes) << path;
  // Two names never share an inode.
  std::string hello = debugfs(d.image, kOffset, "stat /hello.txt").out;
  std::string added = debugfs(d.image, kOffset, "stat /new.bin").out;
  EXPECT_NE(hello.substr(0, hello.find("Type")), added.substr(0, added.find("Type")));
}

constexpr const char* kMetadataFree = "marks the group's own metadata free - the group is left alone\n";
constexpr const char* kCountDisagrees = "does not agree with the group's free count - the group is left alone\n";

INSTANTIATE_TEST_SUITE_P(
    Kinds, BitmapsThatLie,
    ::testing::Values(
        LieCase{"ext2_primary_superblock", "ext2", Lie::FreedBlock, 0, "Primary superblock", kMetadataFree},
        LieCase{"ext2_backup_superblock", "ext2", Lie::FreedBlock, 1, "Backup superblock", kMetadataFree},
        LieCase{"ext2_descriptors", "ext2", Lie::FreedBlock, 0, "Group descriptors", kMetadataFree},
        LieCase{"ext2_reserved_descriptors", "ext2", Lie::FreedBlock, 0, "Reserved GDT blocks", kMetadataFree},
        LieCase{"ext2_block_bitmap", "ext2", Lie::FreedBlock, 0, "Block bitmap", kMetadataFree},
        LieCase{"ext2_inode_bitmap", "ext2", Lie::FreedBlock, 0, "Inode bitmap", kMetadataFree},
        LieCase{"ext2_inode_table", "ext2", Lie::FreedBlock, 0, "Inode table", kMetadataFree},
        LieCase{"ext2_file_data_patched", "ext2", Lie::PatchedBlockBit, 0, "Block bitmap", kCountDisagrees},
        LieCase{"ext2_used_inode", "ext2", Lie::FreedInode, 0, "", ""},
        LieCase{"ext4_primary_superblock", "ext4", Lie::FreedBlock, 0, "Primary superblock", kMetadataFree},
        LieCase{"ext4_descriptors", "ext4", Lie::FreedBlock, 0, "Group descriptors", kMetadataFree},
        LieCase{"ext4_reserved_descriptors", "ext4", Lie::FreedBlock, 0, "Reserved GDT blocks", kMetadataFree},
        // With flex_bg group 1's bitmaps and table lie in group 0.
        LieCase{"ext4_block_bitmap_of_group_1", "ext4", Lie::FreedBlock, 1, "Block bitmap", kMetadataFree},
        LieCase{"ext4_inode_table_of_group_1", "ext4", Lie::FreedBlock, 1, "Inode table", kMetadataFree},
        LieCase{"ext4_used_inode", "ext4", Lie::FreedInode, 0, "", ""}),
    [](const ::testing::TestParamInfo<LieCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- entries naming no inode

// /d holds a.txt, b.txt, c.txt and /e only x.txt; b.txt and x.txt then
// name an inode far beyond the file system's.
struct DamagedEntries : ::testing::Test {
  TempDir stage;
  Disk d;
  void SetUp() override {
    for (const char* dir : {"d", "e"}) run_program("mkdir", {stage.file(dir)});
    for (const char* file : {"d/a.txt", "d/b.txt", "d/c.txt", "e/x.txt"}) write_file(stage.file(file), file);
    make_ext2_disk(d.image, 4u << 20, {"-b", "1024", "-d", stage.path()});
    damage("/d", "b.txt");
    damage("/e", "x.txt");
  }
  uint64_t first_block(const std::string& dir) {
    return std::stoull(debugfs(d.image, kOffset, "bmap " + dir + " 0").out);
  }
  std::string block_of(const std::string& dir) {
    std::vector<uint8_t> bytes = read_bytes(d.image, kOffset + first_block(dir) * 1024, 1024);
    return std::string(bytes.begin(), bytes.end());
  }
  void damage(const std::string& dir, const std::string& name) {
    size_t at = block_of(dir).find(name);
    ASSERT_NE(at, std::string::npos);
    write_bytes(d.image, kOffset + first_block(dir) * 1024 + at - 8, {0xF0, 0xFF, 0xFF, 0x0F});
  }
};

TEST_F(DamagedEntries, AreSkippedWithAWarningAndTheRestIsListed) {
  RunResult r = d.qls({"/d/"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_NE(r.out.find(" a.txt\n"), std::string::npos) << r;
  EXPECT_NE(r.out.find(" c.txt\n"), std::string::npos) << r;
  EXPECT_EQ(r.out.find("b.txt"), std::string::npos) << r;
  EXPECT_NE(r.out.find("names inode 268435440, beyond the file system's "), std::string::npos)
      << r;
  r = d.qls({"-READ", "/d/c.txt"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_NE(r.out.find("d/c.txt"), std::string::npos) << r;
}

TEST_F(DamagedEntries, MakeADirectoryNotEmptyAndAreKeptByWrites) {
  std::string before = read_file(d.image);
  RunResult r = d.qls({"-WRITE", "-q", "-del", "/e"});
  EXPECT_EQ(r.status, 255) << r;
  EXPECT_NE(r.out.find("Cannot delete directory - is not empty"), std::string::npos) << r;
  EXPECT_TRUE(read_file(d.image) == before);

  // Entries added and removed around the damaged one leave it as it was.
  r = d.qls({"-WRITE", "-q", "-copy", d.host_file("n.txt", "new\n"), "/d/n.txt"});
  EXPECT_EQ(r.status, 0) << r;
  r = d.qls({"-WRITE", "-q", "-del", "/d/c.txt"});
  EXPECT_EQ(r.status, 0) << r;
  r = d.qls({"-WRITE", "-q", "-del", "/d/a.txt"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(fs_read_file(d.image, kOffset, "/d/n.txt"), "new\n");
  std::string block = block_of("/d");
  size_t at = block.find("b.txt");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(block.substr(at - 8, 4), std::string("\xF0\xFF\xFF\x0F"));
  EXPECT_EQ(block.find("a.txt"), std::string::npos);
  // e2fsck finds only the damage that was there before.
  RunResult fsck = e2fsck_clean(d.image, kOffset);
  EXPECT_NE(fsck.out.find("Entry 'b.txt' in /d (12) has invalid inode #: 268435440."), std::string::npos) << fsck;
  EXPECT_EQ(fsck.out.find("Entry 'n.txt'"), std::string::npos) << fsck;
  EXPECT_EQ(fsck.out.find("Entry 'c.txt'"), std::string::npos) << fsck;
}

// ---------------------------------------------------------------- sizes beyond the file system's

struct Geometry {
  const char* name;
  std::vector<std::string> commands;  // debugfs -w, on a 4 MiB file system of 1 KiB blocks
};

std::ostream& operator<<(std::ostream& os, const Geometry& g) { return os << g.name; }

class BadGeometry : public ::testing::TestWithParam<Geometry> {};

// Linux refuses to mount these; qls refuses every run at once, before it
// sizes a table by what the superblock claims.
TEST_P(BadGeometry, IsRefusedAtMount) {
  Disk d;
  make_ext2_disk(d.image, 4u << 20, {"-b", "1024"});
  debugfs_change(d.image, kOffset, GetParam().commands);
  for (std::vector<std::string> args : {std::vector<std::string>{"/"},
                                        std::vector<std::string>{"-WRITE", "-q", "-mkdir", "x", "/new"}}) {
    RunResult r = d.qls(args);
    EXPECT_EQ(r.status, 255) << r;
    EXPECT_NE(r.out.find("do not fit the partition of 4096 blocks (bad geometry)\n"), std::string::npos) << r;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Claims, BadGeometry,
    ::testing::Values(Geometry{"one_block_more", {"ssv blocks_count 4097"}},
                      Geometry{"four_billion_groups", {"ssv blocks_per_group 8", "ssv blocks_count 0xFFFFFFFF"}}),
    [](const ::testing::TestParamInfo<Geometry>& info) { return std::string(info.param.name); });

struct SizeLimit {
  const char* name;
  const char* type;
  const char* block_size;
  uint64_t largest;  // bytes, as e2fsck has it
};

std::ostream& operator<<(std::ostream& os, const SizeLimit& s) { return os << s.name; }

class FileSizeLimits : public ::testing::TestWithParam<SizeLimit> {};

// e2fsck draws the line: a sparse file of the largest size passes, one
// byte more is damage. qls refuses to copy out such a file at all: it
// would otherwise write zeros until the host's disk is full.
TEST_P(FileSizeLimits, AgreeWithE2fsckAndStopACopy) {
  const SizeLimit& c = GetParam();
  TempDir stage;
  write_file(stage.file("sparse"), "x");
  Disk d;
  make_default_disk(d.image, 8u << 20, c.type, {"-b", c.block_size, "-d", stage.path()});

  debugfs_change(d.image, kOffset, {"sif /sparse size " + std::to_string(c.largest)});
  EXPECT_TRUE(e2fsck_ok(d.image, kOffset));
  RunResult r = d.qls({"/sparse"});
  EXPECT_NE(r.out.find(std::to_string(c.largest)), std::string::npos) << r;

  for (uint64_t size : {c.largest + 1, uint64_t(INT64_MAX)}) {
    debugfs_change(d.image, kOffset, {"sif /sparse size " + std::to_string(size)});
    EXPECT_NE(e2fsck_clean(d.image, kOffset).status, 0) << size;
    // Copied to standard output: nothing reaches it, the message goes to
    // standard error.
    r = d.qls({"-READ", "/sparse"});
    EXPECT_EQ(r.status, 255) << r;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Damaged inode 12: its size of " + std::to_string(size) + " bytes is beyond the " +
                         std::to_string(c.largest) + " bytes a file can have here - nothing is copied\n"),
              std::string::npos)
        << r;
    r = d.qls({"-READ", "/sparse", "copy"});
    EXPECT_EQ(r.status, 255) << r;
    EXPECT_FALSE(file_exists(d.dir.file("copy")));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Mappings, FileSizeLimits,
    ::testing::Values(SizeLimit{"block_map_1k", "ext2", "1024", (12ull + 256 + 65536 + 16777216) * 1024},
                      SizeLimit{"block_map_4k", "ext2", "4096", (12ull + 1024 + 1048576 + 1073741824) * 4096},
                      SizeLimit{"extents_1k", "ext4", "1024", (1ull << 42) - 1},
                      SizeLimit{"extents_4k", "ext4", "4096", (1ull << 44) - 1}),
    [](const ::testing::TestParamInfo<SizeLimit>& info) { return std::string(info.param.name); });

}  // namespace
