// Block groups as today's mke2fs lays them out: flex_bg, meta_bg,
// sparse_super2, lazily initialised groups, checksummed descriptors and
// bitmaps, and file systems of far more groups than one table block holds.
// Every write is checked by e2fsck and read back through debugfs.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>

#include "ext2/ext2.h"
#include "front/front.h"
#include "platform/pc.h"
#include "support/support.h"

using namespace testsupport;

namespace {

constexpr uint64_t kOffset = 1048576;
constexpr uint64_t kSuper = kOffset + 1024;

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(gen());
  return s;
}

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
                      Layout{"uninit_meta_1k", {"-b", "1024", "-O", "uninit_bg,meta_bg,^resize_inode"}}),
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

// ---------------------------------------------------------------- in-process views of the layout

// A mount of the first disk in this process, as a listing run makes it.
class Mounted {
 public:
  explicit Mounted(const std::string& image) {
    reset_program_state();
    machine_.bios.configure(0x80, image);
    pc::set_machine(&machine_);
    copy_text(opt.drive_specification, sizeof opt.drive_specification, "/dev/hda");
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

}  // namespace
