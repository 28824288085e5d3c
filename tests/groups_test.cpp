// Block groups as today's mke2fs lays them out: flex_bg, meta_bg,
// sparse_super2, lazily initialised groups, checksummed descriptors and
// bitmaps, and file systems of far more groups than one table block holds.
// Every write is checked by e2fsck and read back through debugfs.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "ext2/ext2.h"
#include "front/front.h"
#include "platform/pc.h"
#include "support/support.h"

using namespace testsupport;

namespace {

constexpr uint64_t kOffset = 1048576;
constexpr uint64_t kSuper = kOffset + 1024;

// The number after a label, blanks after the label skipped; 0 when absent.
uint64_t number_after(const std::string& text, const std::string& label) {
  size_t at = text.find(label);
  if (at == std::string::npos) return 0;
  return std::stoull(text.substr(text.find_first_not_of(' ', at + label.size())));
}

// What debugfs "stats" says about one group: its three lines.
std::string group_stats(const std::string& stats, uint32_t g) {
  std::ostringstream label;
  label << " Group " << (g < 10 ? " " : "") << g << ":";
  size_t at = stats.find(label.str());
  if (at == std::string::npos) return "";
  size_t end = stats.find(" Group ", at + 1);
  return stats.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

uint64_t leading_number(const std::string& text, const std::string& unit) {
  size_t at = text.find(unit);
  if (at == std::string::npos) return 0;
  size_t start = text.find_last_not_of("0123456789", at - 2) + 1;
  return std::stoull(text.substr(start, at - 1 - start));
}

// A small tree for mke2fs -d: a file of a hundred blocks, a short one and a
// directory.
struct Stage {
  TempDir dir;
  std::string data = random_bytes(100000, 7);
  Stage() {
    write_file(dir.file("data.bin"), data);
    write_file(dir.file("hello.txt"), "hello\n");
    RunResult r = run_program("mkdir", {dir.file("sub")});
    if (r.status != 0) throw std::runtime_error("mkdir failed");
    write_file(dir.file("sub/x.txt"), "x\n");
  }
};

struct Disk {
  TempDir dir;
  std::string image = dir.file("disk.img");
  Disk(uint64_t bytes, std::vector<std::string> options) { make_ext2_disk(image, bytes, options); }
  RunResult qls(std::vector<std::string> args) { return run_qls(args, {{"QLS_HD0", image}}, "", dir.path()); }
  std::string host_file(const std::string& name, const std::string& bytes) {
    write_file(dir.file(name), bytes);
    return dir.file(name);
  }
  RunResult put(const std::string& bytes, const std::string& dest) {
    return qls({"-WRITE", "-q", "-copy", host_file("put.bin", bytes), dest});
  }
  std::string stats() { return debugfs(image, kOffset, "stats").out; }
  std::string image_bytes() { return read_file(image); }
};

// ---------------------------------------------------------------- every operation, every layout

struct Layout {
  const char* name;
  std::vector<std::string> options;
};

std::ostream& operator<<(std::ostream& os, const Layout& l) { return os << l.name; }

class Layouts : public ::testing::TestWithParam<Layout> {};

TEST_P(Layouts, ListingCopiesAndEveryWriteLeaveTheFileSystemClean) {
  Stage stage;
  std::vector<std::string> options = GetParam().options;
  options.insert(options.end(), {"-d", stage.dir.path()});
  Disk d(64ull << 20, options);

  RunResult r = d.qls({"/"});
  ASSERT_EQ(r.status, 0) << r;
  for (const char* name : {" data.bin\n", " hello.txt\n", " sub\n"}) EXPECT_NE(r.out.find(name), std::string::npos) << r;
  r = d.qls({"-READ", "-q", "/data.bin", "out.bin"});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(read_file(d.dir.file("out.bin")), stage.data);

  std::string copied = random_bytes(300000, 11);
  ASSERT_EQ(d.put(copied, "/in.bin").status, 0);
  ASSERT_EQ(d.qls({"-WRITE", "-q", "-mkdir", "x", "/sub/newdir"}).status, 0);
  ASSERT_EQ(d.qls({"-WRITE", "-q", "-link", "hello.txt", "/lnk"}).status, 0);
  r = d.qls({"-WRITE", "-q", "-del", "/data.bin"});
  ASSERT_EQ(r.status, 0) << r;

  EXPECT_TRUE(e2fsck_ok(d.image, kOffset));
  EXPECT_EQ(fs_read_file(d.image, kOffset, "/in.bin"), copied);
  EXPECT_NE(debugfs(d.image, kOffset, "stat /sub/newdir").out.find("Type: directory"), std::string::npos);
  EXPECT_NE(debugfs(d.image, kOffset, "stat /lnk").out.find("Fast link dest: \"hello.txt\""), std::string::npos);
  EXPECT_NE(debugfs(d.image, kOffset, "stat /data.bin").err.find("File not found"), std::string::npos);
}

// 4 KiB blocks in groups of 2048 blocks: eight groups on 64 MiB.
INSTANTIATE_TEST_SUITE_P(
    Features, Layouts,
    ::testing::Values(Layout{"flex_bg_1k", {"-b", "1024", "-O", "flex_bg"}},
                      Layout{"flex_bg_4k", {"-b", "4096", "-g", "2048", "-O", "flex_bg"}},
                      Layout{"meta_bg_1k", {"-b", "1024", "-O", "meta_bg,^resize_inode"}},
                      Layout{"meta_bg_4k", {"-b", "4096", "-g", "2048", "-O", "meta_bg,^resize_inode"}},
                      Layout{"sparse_super2_1k", {"-b", "1024", "-O", "sparse_super2"}},
                      Layout{"sparse_super2_4k", {"-b", "4096", "-g", "2048", "-O", "sparse_super2"}},
                      Layout{"uninit_bg_1k", {"-b", "1024", "-O", "uninit_bg"}},
                      Layout{"uninit_bg_4k", {"-b", "4096", "-g", "2048", "-O", "uninit_bg"}},
                      Layout{"uninit_flex_1k", {"-b", "1024", "-O", "uninit_bg,flex_bg"}},
                      Layout{"uninit_flex_4k", {"-b", "4096", "-g", "2048", "-O", "uninit_bg,flex_bg"}},
                      Layout{"uninit_meta_1k", {"-b", "1024", "-O", "uninit_bg,meta_bg,^resize_inode"}},
                      Layout{"64bit_1k", {"-b", "1024", "-O", "64bit,extent"}},
                      Layout{"64bit_4k", {"-b", "4096", "-g", "2048", "-O", "64bit,extent"}},
                      Layout{"64bit_desc128_1k", {"-b", "1024", "-O", "64bit,extent", "-E", "desc_size=128"}},
                      Layout{"64bit_all_4k",
                             {"-b", "4096", "-g", "2048", "-O", "64bit,extent,uninit_bg,flex_bg,meta_bg,^resize_inode"}}),
    [](const ::testing::TestParamInfo<Layout>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- lazily initialised groups

class LazyGroups : public ::testing::TestWithParam<Layout> {};

// Group 0 filled first, so that the next inode comes from group 1, whose
// inode bitmap and table Linux never wrote, and a large file runs on into
// groups whose block bitmaps were never written either.
TEST_P(LazyGroups, ACopyInInitialisesTheGroupsItLandsIn) {
  Stage stage;
  std::vector<std::string> options = GetParam().options;
  options.insert(options.end(), {"-N", "128", "-d", stage.dir.path()});
  Disk d(64ull << 20, options);
  std::string stats = d.stats();
  uint32_t block = uint32_t(number_after(stats, "Block size:"));
  uint32_t per_group = uint32_t(number_after(stats, "Inodes per group:"));
  std::string g1 = group_stats(stats, 1);
  ASSERT_NE(g1.find("Inode not init, Block not init"), std::string::npos) << g1;
  ASSERT_NE(group_stats(stats, 2).find("Block not init"), std::string::npos) << stats;
  // What an unwritten inode table may hold; e2fsck must never get to see it.
  uint64_t table = number_after(g1, "inode table at ");
  write_bytes(d.image, kOffset + table * block, std::vector<uint8_t>(per_group * 128, 0xA5));

  uint64_t free_inodes = leading_number(group_stats(stats, 0), "free inode");
  for (uint64_t i = 0; i < free_inodes; ++i) ASSERT_EQ(d.put("small\n", "/s" + std::to_string(i)).status, 0);
  uint64_t blocks = leading_number(group_stats(stats, 0), "free blocks") + leading_number(g1, "free blocks") + 50;
  std::string big = random_bytes(blocks * block, 3);
  RunResult r = d.put(big, "/big");
  ASSERT_EQ(r.status, 0) << r;

  EXPECT_TRUE(e2fsck_ok(d.image, kOffset));
  EXPECT_EQ(fs_read_file(d.image, kOffset, "/big"), big);
  EXPECT_EQ(number_after(debugfs(d.image, kOffset, "stat /big").out, "Inode:"), per_group + 1);
  stats = d.stats();
  g1 = group_stats(stats, 1);
  EXPECT_EQ(g1.find("not init"), std::string::npos) << g1;
  EXPECT_EQ(leading_number(g1, "unused inode"), per_group - 1) << g1;
  EXPECT_EQ(group_stats(stats, 2).find("Block not init"), std::string::npos) << stats;
}

INSTANTIATE_TEST_SUITE_P(Features, LazyGroups,
                         ::testing::Values(Layout{"uninit_bg_1k", {"-b", "1024", "-O", "uninit_bg"}},
                                           Layout{"uninit_flex_1k", {"-b", "1024", "-O", "uninit_bg,flex_bg"}},
                                           Layout{"uninit_flex_4k",
                                                  {"-b", "4096", "-g", "4096", "-O", "uninit_bg,flex_bg"}}),
                         [](const ::testing::TestParamInfo<Layout>& info) { return std::string(info.param.name); });

// debugfs takes the inodes of group 1 once group 0 has none left, but puts
// their data in group 0, the first of the flex group: group 1's inodes are
// in use while its block bitmap is still uninitialised.
TEST(LazyBlockBitmap, InodesInUseInItsGroupAreListedReadAndReplaced) {
  Disk d(24ull << 20, {"-b", "1024", "-O", "uninit_bg,flex_bg", "-N", "48"});
  std::string stats = d.stats();
  uint64_t per_group = number_after(stats, "Inodes per group:");
  uint64_t low_free = leading_number(group_stats(stats, 0), "free inode");
  const int files = int(low_free) + 3;
  auto text_of = [](int k) { return "file " + std::to_string(k) + "\n"; };
  std::vector<std::string> script;
  for (int k = 0; k < files; ++k) {
    std::string name = "f" + std::to_string(k);
    script.push_back("write " + d.host_file(name, text_of(k)) + " " + name);
  }
  debugfs_change(d.image, kOffset, script);
  std::string g1 = group_stats(d.stats(), 1);
  ASSERT_NE(g1.find("Block not init"), std::string::npos) << g1;
  ASSERT_EQ(g1.find("Inode not init"), std::string::npos) << g1;
  std::string last = "/f" + std::to_string(files - 1);
  ASSERT_GT(number_after(debugfs(d.image, kOffset, "stat " + last).out, "Inode:"), per_group);

  RunResult r = d.qls({"/"});
  ASSERT_EQ(r.status, 0) << r;
  for (int k = 0; k < files; ++k) {
    std::string name = "f" + std::to_string(k);
    EXPECT_NE(r.out.find(" " + name + "\n"), std::string::npos) << name << "\n" << r;
    RunResult read = d.qls({"-READ", "/" + name});
    EXPECT_EQ(read.status, 0) << read;
    EXPECT_EQ(read.out, text_of(k)) << name;
  }
  // The group's first inode freed and taken again: the used part of its
  // table stays as it is.
  std::string first = "/f" + std::to_string(low_free);
  ASSERT_EQ(number_after(debugfs(d.image, kOffset, "stat " + first).out, "Inode:"), per_group + 1);
  r = d.qls({"-WRITE", "-q", "-del", first});
  ASSERT_EQ(r.status, 0) << r;
  ASSERT_EQ(d.put("again\n", "/again").status, 0);
  EXPECT_EQ(number_after(debugfs(d.image, kOffset, "stat /again").out, "Inode:"), per_group + 1);
  ASSERT_NE(group_stats(d.stats(), 1).find("Block not init"), std::string::npos);
  // A file whose data runs on from group 0 into the group's blocks: their
  // bitmap is made from the layout.
  std::string big = random_bytes((leading_number(group_stats(d.stats(), 0), "free blocks") + 20) * 1024, 4);
  r = d.put(big, "/joined");
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_TRUE(e2fsck_ok(d.image, kOffset));
  EXPECT_EQ(fs_read_file(d.image, kOffset, "/again"), "again\n");
  EXPECT_TRUE(fs_read_file(d.image, kOffset, "/joined") == big);
  EXPECT_EQ(group_stats(d.stats(), 1).find("not init"), std::string::npos);
}

// ---------------------------------------------------------------- in-process views of the layout

// A mount of the first disk in this process, as a listing run makes it.
class Mounted {
 public:
  explicit Mounted(const std::string& image) {
    reset_program_state();
    machine_.bios.configure(0x80, image);
    pc::set_machine(&machine_);
    copy_text(opt.drive_name, sizeof opt.drive_name, "/dev/hda");
    opt.operation_mode = MODE_LIST;
    try {
      select_drive_and_mount();
    } catch (const ProgramEnd& end) {
      status_ = end.status;
    }
  }
  ~Mounted() {
    pc::set_machine(nullptr);
    reset_program_state();
  }
  int status() const { return status_; }

 private:
  pc::Machine machine_;
  int status_ = 0;
};

// dumpe2fs's "Free blocks:" list of every group it shows as not
// initialised, keyed by group.
std::map<uint32_t, std::string> free_lists_of_uninitialised_groups(const std::string& image) {
  RunResult r = run_program("dumpe2fs", {fs_spec(image, kOffset)});
  std::map<uint32_t, std::string> lists;
  std::istringstream lines(r.out);
  int64_t group = -1;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Group ", 0) == 0) {
      group = line.find("BLOCK_UNINIT") != std::string::npos ? std::stoll(line.substr(6)) : -1;
    } else if (group >= 0 && line.find("  Free blocks: ") == 0) {
      lists[uint32_t(group)] = line.substr(15);
    }
  }
  return lists;
}

// The same list made from a bitmap of the group.
std::string free_list(uint32_t g, const std::vector<uint8_t>& bitmap) {
  std::string text;
  uint32_t n = blocks_in_group(g);
  for (uint32_t bit = 0; bit < n;) {
    if (bitmap[bit / 8] >> (bit % 8) & 1) {
      ++bit;
      continue;
    }
    uint32_t end = bit;
    while (end + 1 < n && !(bitmap[(end + 1) / 8] >> ((end + 1) % 8) & 1)) ++end;
    if (!text.empty()) text += ", ";
    text += std::to_string(group_first_block(g) + bit);
    if (end > bit) text += "-" + std::to_string(group_first_block(g) + end);
    bit = end + 1;
  }
  return text;
}

class UninitialisedBitmaps : public ::testing::TestWithParam<Layout> {};

// Every group that Linux has not initialised: the bitmap qls makes for it
// marks exactly the blocks e2fsprogs counts as in use.
TEST_P(UninitialisedBitmaps, MarkWhatE2fsprogsMarks) {
  std::vector<std::string> options = GetParam().options;
  Disk d(512ull << 20, options);
  std::map<uint32_t, std::string> expected = free_lists_of_uninitialised_groups(d.image);
  ASSERT_GT(expected.size(), 2u);
  Mounted mount(d.image);
  ASSERT_EQ(mount.status(), 0);
  for (const auto& [g, list] : expected) {
    std::vector<uint8_t> bitmap(BUF_SIZE);
    uninitialised_block_bitmap(g, bitmap.data());
    EXPECT_EQ(free_list(g, bitmap), list) << "group " << g;
    EXPECT_TRUE(block_bitmap_usable(g)) << "group " << g;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Features, UninitialisedBitmaps,
    ::testing::Values(Layout{"uninit_bg_1k", {"-b", "1024", "-O", "uninit_bg"}},
                      Layout{"uninit_flex_1k", {"-b", "1024", "-O", "uninit_bg,flex_bg", "-G", "4"}},
                      Layout{"uninit_flex_4k", {"-b", "4096", "-g", "1024", "-O", "uninit_bg,flex_bg"}},
                      Layout{"uninit_meta_1k", {"-b", "1024", "-O", "uninit_bg,meta_bg,^resize_inode"}},
                      Layout{"uninit_meta_4k", {"-b", "4096", "-g", "256", "-O", "uninit_bg,meta_bg,^resize_inode"}},
                      Layout{"uninit_sparse2_1k", {"-b", "1024", "-O", "uninit_bg,sparse_super2"}},
                      Layout{"csum_1k", {"-b", "1024", "-O", "metadata_csum"}},
                      Layout{"csum_flex_4k", {"-b", "4096", "-g", "1024", "-O", "metadata_csum,flex_bg"}}),
    [](const ::testing::TestParamInfo<Layout>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- the record of the mounted file system

// dumpe2fs's header value after label ("Block size:"), blanks trimmed.
std::string header_value(const std::string& dump, const std::string& label) {
  size_t at = dump.find("\n" + label);
  if (at == std::string::npos) return "";
  at = dump.find_first_not_of(' ', at + 1 + label.size());
  return dump.substr(at, dump.find('\n', at) - at);
}

uint64_t header_number(const std::string& dump, const std::string& label, uint64_t absent) {
  std::string value = header_value(dump, label);
  return value.empty() ? absent : std::stoull(value);
}

bool lists_feature(const std::string& dump, const std::string& name) {
  std::istringstream words(header_value(dump, "Filesystem features:"));
  for (std::string word; words >> word;)
    if (word == name) return true;
  return false;
}

// The groups dumpe2fs lists, one "Group N: ..." line each.
size_t group_lines(const std::string& dump) {
  size_t count = 0;
  for (size_t at = dump.find("\nGroup "); at != std::string::npos; at = dump.find("\nGroup ", at + 1))
    if (std::isdigit(static_cast<unsigned char>(dump[at + 7]))) ++count;
  return count;
}

class MountedRecord : public ::testing::TestWithParam<Layout> {};

// What a mount works out once, as e2fsprogs reads the same superblock.
TEST_P(MountedRecord, AgreesWithDumpe2fs) {
  Disk d(64ull << 20, GetParam().options);
  std::string dump = run_program("dumpe2fs", {fs_spec(d.image, kOffset)}).out;
  Mounted mount(d.image);
  ASSERT_EQ(mount.status(), 0);
  const MountedFs& fs = mounted;
  EXPECT_EQ(BUF_SIZE, header_number(dump, "Block size:", 0));
  EXPECT_EQ(NBLOCK, TRANSFER_SIZE / BUF_SIZE);
  EXPECT_EQ(fs.blocks, header_number(dump, "Block count:", 0));
  EXPECT_EQ(fs.first_data_block, header_number(dump, "First block:", 0));
  EXPECT_EQ(fs.blocks_per_group, header_number(dump, "Blocks per group:", 0));
  EXPECT_EQ(fs.inodes_per_group, header_number(dump, "Inodes per group:", 0));
  EXPECT_EQ(group_count, group_lines(dump));
  EXPECT_EQ(fs.inode_size, header_number(dump, "Inode size:", EXT2_INODE_SIZE));
  EXPECT_EQ(fs.inode_table_blocks, header_number(dump, "Inode blocks per group:", 0));
  EXPECT_EQ(fs.descriptor_size, header_number(dump, "Group descriptor size:", EXT2_MIN_DESC_SIZE));
  EXPECT_EQ(fs.revision_1, header_value(dump, "Filesystem revision #:").rfind("1", 0) == 0);
  const std::pair<bool, const char*> features[] = {
      {fs.filetype, "filetype"},         {fs.extents, "extent"},          {fs.feature_64bit, "64bit"},
      {fs.flex_bg, "flex_bg"},           {fs.meta_bg, "meta_bg"},         {fs.sparse_super, "sparse_super"},
      {fs.sparse_super2, "sparse_super2"}, {fs.dir_index, "dir_index"},   {fs.huge_file, "huge_file"},
      {fs.dir_nlink, "dir_nlink"},       {fs.metadata_csum, "metadata_csum"}};
  for (const auto& [answer, name] : features) EXPECT_EQ(answer, lists_feature(dump, name)) << name;
  EXPECT_EQ(fs.group_checksums, lists_feature(dump, "metadata_csum") || lists_feature(dump, "uninit_bg"));
}

INSTANTIATE_TEST_SUITE_P(
    Features, MountedRecord,
    ::testing::Values(Layout{"rev0_2k", {"-r", "0", "-b", "2048"}}, Layout{"ext2_1k", {"-b", "1024"}},
                      Layout{"meta_uninit_1k", {"-b", "1024", "-O", "uninit_bg,meta_bg,^resize_inode"}},
                      Layout{"sparse2_2k", {"-b", "2048", "-O", "sparse_super2,^dir_index,^filetype"}},
                      Layout{"ext4_4k",
                             {"-b", "4096", "-I", "256", "-O",
                              "extent,64bit,flex_bg,huge_file,dir_nlink,metadata_csum"}},
                      // Features that ext4 has together, apart: each read from its own bit.
                      Layout{"huge_file_alone_1k", {"-b", "1024", "-O", "extent,flex_bg,huge_file,^dir_nlink"}},
                      Layout{"dir_nlink_alone_4k",
                             {"-b", "4096", "-I", "256", "-O",
                              "extent,64bit,dir_nlink,metadata_csum,^huge_file,^flex_bg"}}),
    [](const ::testing::TestParamInfo<Layout>& info) { return std::string(info.param.name); });

// A mount that load_super refuses leaves only the block size, which its
// checks needed; the end of a run clears what a mount worked out, so the
// next mount in the same process starts from nothing.
TEST(MountedRecord, HoldsFactsOnlyFromAMountThatPassedItsChecks) {
  Disk d(16ull << 20, {"-b", "2048", "-I", "256", "-O", "extent,64bit,metadata_csum"});
  {
    Mounted mount(d.image);
    ASSERT_EQ(mount.status(), 0);
    EXPECT_TRUE(has_metadata_csum());
  }
  EXPECT_EQ(mounted, MountedFs{});
  EXPECT_EQ(BUF_SIZE, 0);
  EXPECT_EQ(group_count, 0u);
  // encrypt (incompatible bit 16), which qls cannot read: refused after
  // the block size.
  write_bytes(d.image, kOffset + 1024 + 0x62, {0x01});
  Mounted refused(d.image);
  ASSERT_EQ(refused.status(), -1);
  MountedFs block_size_only;
  block_size_only.block_size = 2048;
  block_size_only.blocks_per_transfer = 16;
  EXPECT_EQ(mounted, block_size_only);
}

// ---------------------------------------------------------------- checksums that lie

enum class Liar { Superblock, Descriptor, BlockBitmap, InodeBitmap };

struct LieCase {
  const char* name;
  const char* features;
  Liar liar;
  const char* read_warning;  // "" when a listing never reads the structure
  const char* write_refusal;
  // A bitmap that lies keeps a write out of its group only: a new entry
  // takes its inode and blocks from another group.
  bool goes_around = false;
};

std::ostream& operator<<(std::ostream& os, const LieCase& c) { return os << c.name; }

// The structure's checksum field no longer matches; with metadata
// checksums the descriptor's own checksum is made right again, so that
// only the bitmap's lies.
void make_it_lie(const std::string& image, Liar liar, int block) {
  switch (liar) {
    case Liar::Superblock: {
      std::vector<uint8_t> sum = read_bytes(image, kSuper + 0x3FC, 1);
      write_bytes(image, kSuper + 0x3FC, {uint8_t(sum[0] ^ 1)});
      return;
    }
    case Liar::Descriptor: {
      uint64_t at = kOffset + uint64_t(block == 1024 ? 2048 : block) + 30;
      std::vector<uint8_t> sum = read_bytes(image, at, 1);
      write_bytes(image, at, {uint8_t(sum[0] ^ 1)});
      return;
    }
    case Liar::BlockBitmap:
    case Liar::InodeBitmap: {
      // The bitmap checksum's low half in group 0's descriptor; debugfs,
      // told not to check checksums, seals the descriptor again.
      uint64_t at = kOffset + uint64_t(block == 1024 ? 2048 : block) + (liar == Liar::BlockBitmap ? 24 : 26);
      std::vector<uint8_t> sum = read_bytes(image, at, 1);
      write_bytes(image, at, {uint8_t(sum[0] ^ 1)});
      RunResult r = run_program("debugfs", {"-n", "-w", "-R", "set_bg 0 checksum calc", fs_spec(image, kOffset)});
      if (r.out.find("Checksum set to") == std::string::npos) throw std::runtime_error("debugfs set_bg: " + r.err);
      return;
    }
  }
}

class LyingChecksums : public ::testing::TestWithParam<LieCase> {};

// A listing goes on with a warning; a write that relies on the structure
// is refused before anything on the disk changes.
TEST_P(LyingChecksums, WarnOnReadsAndRefuseWrites) {
  const LieCase& c = GetParam();
  Stage stage;
  Disk d(16ull << 20, {"-b", "1024", "-O", c.features, "-d", stage.dir.path()});
  make_it_lie(d.image, c.liar, 1024);
  RunResult r = d.qls({"/"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_NE(r.out.find(" hello.txt\n"), std::string::npos) << r;
  if (*c.read_warning != '\0') EXPECT_NE(r.out.find(c.read_warning), std::string::npos) << r;
  else EXPECT_EQ(r.out.find("WARNING"), std::string::npos) << r;

  std::string before = d.image_bytes();
  r = d.qls({"-WRITE", "-q", "-del", "/data.bin"});
  EXPECT_EQ(r.status, 255) << r;
  EXPECT_NE(r.out.find(c.write_refusal), std::string::npos) << r;
  EXPECT_TRUE(d.image_bytes() == before);
  r = d.qls({"-WRITE", "-q", "-mkdir", "x", "/new"});
  if (!c.goes_around) {
    EXPECT_EQ(r.status, 255) << r;
    EXPECT_NE(r.out.find(c.write_refusal), std::string::npos) << r;
    EXPECT_TRUE(d.image_bytes() == before);
    return;
  }
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_NE(r.out.find("of group 0 does not match - the group is left alone\n"), std::string::npos) << r;
  // The new directory's inode or block, the one the lying bitmap guards,
  // lies beyond group 0.
  bool blocks = c.liar == Liar::BlockBitmap;
  std::string where =
      run_program("debugfs", {"-n", "-R", blocks ? "bmap /new 0" : "stat /new", fs_spec(d.image, kOffset)}).out;
  ASSERT_FALSE(where.empty());
  uint64_t number = std::stoull(blocks ? where : where.substr(where.find("Inode: ") + 7));
  uint32_t per_group = load_le32(read_bytes(d.image, kSuper + (blocks ? 32 : 40), 4).data());
  EXPECT_GT(number, uint64_t(per_group)) << where;
}

INSTANTIATE_TEST_SUITE_P(
    Structures, LyingChecksums,
    ::testing::Values(
        LieCase{"superblock", "metadata_csum", Liar::Superblock,
                "WARNING: the checksum of the superblock does not match its contents\n",
                "Sorry, the checksum of the superblock does not match its contents"},
        LieCase{"descriptor_crc16", "uninit_bg", Liar::Descriptor,
                "WARNING: the checksum of group descriptor 0 does not match its contents\n",
                "Sorry, the checksum of group descriptor 0 does not match its contents"},
        LieCase{"descriptor_crc32c", "metadata_csum", Liar::Descriptor,
                "WARNING: the checksum of group descriptor 0 does not match its contents\n", "Sorry, "},
        LieCase{"block_bitmap", "metadata_csum", Liar::BlockBitmap, "", "Sorry, ", true},
        LieCase{"inode_bitmap", "metadata_csum", Liar::InodeBitmap, "", "Sorry, ", true}),
    [](const ::testing::TestParamInfo<LieCase>& info) { return std::string(info.param.name); });

// Bitmaps are only read by writes: the checks a write makes of them, seen
// from inside.
TEST(LyingBitmaps, AreLeftAloneByTheAllocatorAndStopARelease) {
  Stage stage;
  Disk d(16ull << 20, {"-b", "1024", "-O", "metadata_csum", "-d", stage.dir.path()});
  make_it_lie(d.image, Liar::BlockBitmap, 1024);
  make_it_lie(d.image, Liar::InodeBitmap, 1024);
  Mounted mount(d.image);
  ASSERT_EQ(mount.status(), 0);
  EXPECT_TRUE(block_bitmap_usable(1));
  EXPECT_TRUE(inode_bitmap_usable(1));
  EXPECT_FALSE(block_bitmap_usable(0));
  EXPECT_FALSE(inode_bitmap_usable(0));
  EXPECT_GT(find_free_inode(), super_block.s_inodes_per_group);
  begin_release_check();
  release_block(group_first_block(1) + 500);
  EXPECT_TRUE(end_release_check(super_block.s_inodes_per_group + 1));
  begin_release_check();
  release_block(group_first_block(1) + 500);
  release_block(group_first_block(0) + 500);
  EXPECT_FALSE(end_release_check(0));
  begin_release_check();
  EXPECT_FALSE(end_release_check(12));
  // Taken in memory only: this mount cannot write.
  BlockAllocator allocator;
  EXPECT_EQ(block_group(allocator.take()), 1u);
}

// Checksums of every descriptor and initialised bitmap that mke2fs wrote
// come out the same here.
TEST(Checksums, AgreeWithMke2fs) {
  for (std::string options : {"metadata_csum", "metadata_csum,64bit,extent,flex_bg", "uninit_bg", "uninit_bg,64bit,extent"}) {
    Stage stage;
    Disk d(64ull << 20, {"-b", "1024", "-O", options, "-d", stage.dir.path()});
    Mounted mount(d.image);
    ASSERT_EQ(mount.status(), 0) << options;
    for (uint32_t g = 0; g < group_table.size(); ++g) {
      EXPECT_TRUE(group_table.checksum_matches(g)) << options << " group " << g;
      EXPECT_TRUE(block_bitmap_usable(g)) << options << " group " << g;
      EXPECT_TRUE(inode_bitmap_usable(g)) << options << " group " << g;
    }
  }
}

// ---------------------------------------------------------------- damaged superblocks and descriptors

void poke_le(const std::string& image, uint64_t at, uint64_t value, int width) {
  std::vector<uint8_t> bytes;
  for (int i = 0; i < width; ++i) bytes.push_back(uint8_t(value >> (8 * i)));
  write_bytes(image, at, bytes);
}

struct Damage {
  const char* name;
  const char* features;
  uint64_t at;  // byte offset in the partition
  uint64_t value;
  int width;
  const char* message;
};

std::ostream& operator<<(std::ostream& os, const Damage& c) { return os << c.name; }

class DamagedLayouts : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedLayouts, AreRefusedWithAMessage) {
  const Damage& c = GetParam();
  Disk d(16ull << 20, {"-b", "1024", "-O", c.features});
  poke_le(d.image, kOffset + c.at, c.value, c.width);
  for (std::vector<std::string> args : {std::vector<std::string>{"/"},
                                        std::vector<std::string>{"-WRITE", "-q", "-mkdir", "x", "/new"}}) {
    RunResult r = d.qls(args);
    EXPECT_EQ(r.status, 255) << r;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r;
  }
}

// Superblock fields at 1024 + offset; group 0's descriptor at 2048.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedLayouts,
    ::testing::Values(
        Damage{"desc_size_0", "64bit,extent", 1024 + 0xFE, 0, 2,
               "Sorry, your file system's group descriptor size is 0 - qls can only handle powers of two from 64 to 1024"},
        Damage{"desc_size_32", "64bit,extent", 1024 + 0xFE, 32, 2, "group descriptor size is 32 - "},
        Damage{"desc_size_96", "64bit,extent", 1024 + 0xFE, 96, 2, "group descriptor size is 96 - "},
        Damage{"desc_size_2048", "64bit,extent", 1024 + 0xFE, 2048, 2, "group descriptor size is 2048 - "},
        Damage{"blocks_hi", "64bit,extent", 1024 + 0x150, 0x10000, 4,
               "Sorry, your file system has 281474976727040 blocks - qls can only handle 281474976710656"},
        Damage{"free_blocks_hi", "64bit,extent", 1024 + 0x158, 1, 4,
               "Damaged superblock: more free or reserved blocks than its 16384 blocks"},
        Damage{"first_meta_bg", "meta_bg,^resize_inode", 1024 + 0x104, 1000, 4,
               "Damaged superblock: the first meta group 1000 lies beyond the 1 descriptor blocks"},
        Damage{"table_outside_group", "^flex_bg", 2048 + 8, 9000, 4,
               "Damaged group descriptor 0: its inode table at block 9000 lies outside its group"},
        Damage{"bitmap_outside_fs", "flex_bg", 2048 + 0, 20000, 4,
               "Damaged group descriptor 0: its block bitmap at block 20000 lies outside the file system"},
        Damage{"bitmap_above_2_32", "64bit,extent,flex_bg", 2048 + 32, 1, 4,
               "Damaged group descriptor 0: its block bitmap at block 42949"}),
    [](const ::testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- many groups

// A sparse file system of far more groups than the classic limit of 2047,
// with few inodes per group, so that it stays small on the host. Enough
// empty files fill the inodes of its first groups that the last of them,
// d*/zlast.txt, lies in a high group with its data; /hi.bin has its one
// data block moved by debugfs into the last group, beyond 2^32 sectors on
// the large one.
struct BigCase {
  const char* name;
  uint64_t fs_bytes;
  int block;
  int dirs;
  int files_per_dir;
  bool gpt;
};

std::ostream& operator<<(std::ostream& os, const BigCase& c) { return os << c.name; }

const std::string kHighText = "in a high group\n";
const std::string kLastGroupText = "in the last group\n";

void make_stage_of_many_files(const std::string& root, const BigCase& c) {
  for (int d = 0; d < c.dirs; ++d) {
    std::string dir = root + "/d" + std::to_string(d);
    if (run_program("mkdir", {dir}).status != 0) throw std::runtime_error("mkdir " + dir);
    std::vector<std::string> names;
    for (int f = 0; f < c.files_per_dir; ++f) names.push_back(dir + "/f" + std::to_string(10000 + f));
    if (run_program("touch", names).status != 0) throw std::runtime_error("touch in " + dir);
  }
  write_file(root + "/d" + std::to_string(c.dirs - 1) + "/zlast.txt", kHighText);
}

// debugfs names itself on stderr; anything more is an error.
void require_quiet_debugfs(const RunResult& r) {
  size_t first = r.err.find('\n');
  if (first != std::string::npos && first + 1 < r.err.size()) throw std::runtime_error("debugfs: " + r.err);
}

// debugfs writes /hi.bin, then its block moves to the last group; bitmaps,
// group counts and descriptor checksums follow by hand.
void move_into_last_group(const std::string& image, const std::string& host_dir) {
  std::string host = host_dir + "/hi.bin";
  write_file(host, kLastGroupText);
  require_quiet_debugfs(debugfs(image, kOffset, "write " + host + " /hi.bin", true));
  std::string stats = debugfs(image, kOffset, "stats").out;
  uint64_t blocks = number_after(stats, "Block count:");
  uint64_t block_size = number_after(stats, "Block size:");
  uint64_t per_group = number_after(stats, "Blocks per group:");
  uint64_t first_data = number_after(stats, "First block:");
  uint64_t old_block = std::stoull(debugfs(image, kOffset, "bmap /hi.bin 0").out);
  uint64_t new_block = blocks - 10;
  uint32_t old_group = uint32_t((old_block - first_data) / per_group);
  uint32_t new_group = uint32_t((new_block - first_data) / per_group);
  uint64_t old_free = leading_number(group_stats(stats, old_group), "free blocks");
  uint64_t new_free = leading_number(group_stats(stats, new_group), "free blocks");
  RunResult r = debugfs_script(image, kOffset,
                               {"setb " + std::to_string(new_block), "sif /hi.bin block[0] " + std::to_string(new_block),
                                "freeb " + std::to_string(old_block),
                                "set_bg " + std::to_string(old_group) + " free_blocks_count " + std::to_string(old_free + 1),
                                "set_bg " + std::to_string(new_group) + " free_blocks_count " + std::to_string(new_free - 1),
                                "set_bg " + std::to_string(old_group) + " checksum calc",
                                "set_bg " + std::to_string(new_group) + " checksum calc"},
                               true);
  require_quiet_debugfs(r);
  std::string data = kLastGroupText;
  write_bytes(image, kOffset + new_block * block_size, std::vector<uint8_t>(data.begin(), data.end()));
}

std::string big_image(const BigCase& c) {
  std::ostringstream key;
  key << "groups v1 " << c.fs_bytes << " " << c.block << " " << c.dirs << "x" << c.files_per_dir << (c.gpt ? " gpt" : "")
      << " uninit_bg -N 4096";
  return cached_image(std::string("groups-") + c.name, key.str(), [&](const std::string& path) {
    TempDir stage;
    make_stage_of_many_files(stage.path(), c);
    std::vector<std::string> options{"-b", std::to_string(c.block), "-N", "4096", "-O", "uninit_bg", "-d", stage.path()};
    if (c.gpt) {
      make_gpt_disk(path, kOffset + c.fs_bytes + kOffset,
                    "start=2048, size=" + std::to_string(c.fs_bytes / 512) + ", type=L\n");
      make_ext2(path, kOffset, c.fs_bytes, options);
    } else {
      make_ext2_disk(path, c.fs_bytes, options);
    }
    move_into_last_group(path, stage.path());
  });
}

// The bytes each readdisk or writedisk request of a -deb=2 trace moves,
// with its partition-relative sector.
struct Transfer {
  bool write;
  uint64_t sector;
  uint64_t size;
};
std::vector<Transfer> transfers(const std::string& trace) {
  std::vector<Transfer> list;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    bool read = line.find("Executing 'readdisk'") != std::string::npos;
    bool write = line.find("Executing 'writedisk'") != std::string::npos;
    if (!read && !write) continue;
    list.push_back({write, number_after(line, "--lba:"), number_after(line, "size:")});
  }
  return list;
}

class ManyGroups : public ::testing::TestWithParam<BigCase> {
 protected:
  void SetUp() override {
    image = big_image(GetParam());
    std::string stats = debugfs(image, kOffset, "stats -h").out;
    groups = number_after(stats, "Block count:") / number_after(stats, "Blocks per group:");
    high_inode = number_after(debugfs(image, kOffset, "stat /" + last_dir() + "/zlast.txt").out, "Inode:");
    inodes_per_group = number_after(stats, "Inodes per group:");
  }
  std::string last_dir() const { return "d" + std::to_string(GetParam().dirs - 1); }
  // Sectors beyond cylinder 1023 need the BIOS extensions.
  static RunResult qls(std::vector<std::string> args, const std::string& disk, const std::string& cwd = "") {
    args.insert(args.begin() + (args[0] == "-READ" || args[0] == "-WRITE" ? 1 : 0), "-ext");
    return run_qls(args, {{"QLS_HD0", disk}}, "", cwd);
  }
  std::string image;
  uint64_t groups = 0;
  uint64_t high_inode = 0;
  uint64_t inodes_per_group = 0;
};

TEST_P(ManyGroups, ListsAndCopiesOutFromHighGroups) {
  ASSERT_GT(groups, 60000u);
  // The file's inode lies in a group past the classic limit of 2047, or at
  // least past the first descriptor block.
  ASSERT_GT((high_inode - 1) / inodes_per_group, GetParam().block == 1024 ? 2047u : 127u);
  TempDir dir;
  RunResult r = qls({"/"}, image);
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_NE(r.out.find(" hi.bin\n"), std::string::npos) << r;
  r = qls({"-READ", "-q", "/" + last_dir() + "/zlast.txt", "high.txt"}, image, dir.path());
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(read_file(dir.file("high.txt")), kHighText);
  r = qls({"-READ", "-q", "/hi.bin", "last.txt"}, image, dir.path());
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(read_file(dir.file("last.txt")), kLastGroupText);
}

// The listing of the root needs the superblock, one descriptor block, the
// root's inodes and its directory block: nothing grows with the size of
// the file system.
TEST_P(ManyGroups, ListingTheRootReadsOnlyWhatItShows) {
  RunResult r = qls({"-deb=2", "/"}, image);
  ASSERT_EQ(r.status, 0);
  uint64_t bytes = 0;
  for (const Transfer& t : transfers(r.out)) bytes += t.size;
  EXPECT_LT(bytes, 64u * 1024) << r.out.substr(0, 4000);
}

TEST_P(ManyGroups, WritesInHighGroupsLeaveItClean) {
  TempDir dir;
  std::string copy = dir.file("disk.img");
  copy_sparse(image, copy);
  std::string bytes = random_bytes(5000, 5);
  write_file(dir.file("new.bin"), bytes);
  const std::string target = "/" + last_dir() + "/new.bin";
  RunResult r = qls({"-WRITE", "-q", "-deb=2", "-copy", dir.file("new.bin"), target}, copy);
  ASSERT_EQ(r.status, 0) << r.out.substr(r.out.size() > 3000 ? r.out.size() - 3000 : 0);
  // The descriptor blocks that changed: the new inode's group's, and the
  // one of the group the data went to; never the whole table.
  uint64_t block_sectors = GetParam().block / 512;
  uint64_t table = (GetParam().block == 1024 ? 2 : 1) * block_sectors;
  uint64_t table_end = table + (groups * 32 + GetParam().block - 1) / GetParam().block * block_sectors;
  std::set<uint64_t> written;
  for (const Transfer& t : transfers(r.out))
    if (t.write && t.sector >= table && t.sector < table_end) written.insert(t.sector);
  EXPECT_LE(written.size(), 2u);
  EXPECT_GT(number_after(debugfs(copy, kOffset, "stat " + target).out, "Inode:"), high_inode);

  ASSERT_EQ(qls({"-WRITE", "-q", "-mkdir", "x", "/" + last_dir() + "/sub"}, copy).status, 0);
  ASSERT_EQ(qls({"-WRITE", "-q", "-del", "/" + last_dir() + "/zlast.txt"}, copy).status, 0);
  ASSERT_EQ(qls({"-WRITE", "-q", "-del", "/hi.bin"}, copy).status, 0);
  EXPECT_TRUE(e2fsck_ok(copy, kOffset));
  EXPECT_EQ(fs_read_file(copy, kOffset, target), bytes);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ManyGroups,
                         ::testing::Values(BigCase{"1TiB_1k", 1ull << 40, 1024, 9, 1900, false},
                                           BigCase{"8TiB_4k", 8ull << 40, 4096, 3, 1450, true}),
                         [](const ::testing::TestParamInfo<BigCase>& info) { return std::string(info.param.name); });

}  // namespace
