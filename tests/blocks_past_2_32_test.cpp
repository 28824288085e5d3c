// A file system of more than 2^32 blocks (2 KiB blocks, a little over
// 8 TiB, sparse on the host): files and directories whose blocks lie past
// block 2^32 are listed, read, written, renamed and deleted, and a
// directory mapped by a block map (32-bit block numbers) never gets a
// block it cannot name.
#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <utility>
#include <vector>

#include "support/support.h"

using namespace testsupport;

namespace {

constexpr uint64_t kOffset = 1048576;
constexpr uint64_t kBlock = 2048;
constexpr uint64_t k2To32 = uint64_t(1) << 32;
// 8450 GiB: 4430233600 blocks, some 135 million of them past 2^32.
constexpr uint64_t kFsBytes = 8450ull << 30;
// Free blocks left below 2^32 once the filler took the rest.
constexpr uint64_t kLowFree = 64;

const std::string kHighData = random_bytes(300000, 11);

uint64_t number_after(const std::string& text, const std::string& label) {
  size_t at = text.find(label);
  if (at == std::string::npos) return 0;
  return std::stoull(text.substr(text.find_first_not_of(' ', at + label.size())));
}

// Where blocks of files lie, each given as path and file-relative block,
// in one debugfs run (opening a file system of 270000 groups takes it
// seconds); 0 for a block debugfs does not find.
std::vector<uint64_t> physical_blocks(const std::string& image,
                                      const std::vector<std::pair<std::string, uint64_t>>& blocks) {
  std::vector<std::string> commands;
  for (const auto& [path, logical] : blocks) commands.push_back("bmap " + path + " " + std::to_string(logical));
  std::istringstream lines(debugfs_script(image, kOffset, commands).out);
  std::vector<uint64_t> found;
  bool answer_due = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("debugfs: ", 0) == 0) {
      if (answer_due) found.push_back(0);
      answer_due = true;
    } else if (answer_due && !line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) {
      found.push_back(std::stoull(line));
      answer_due = false;
    }
  }
  if (answer_due) found.push_back(0);
  found.resize(blocks.size(), 0);
  return found;
}

uint64_t physical_block(const std::string& image, const std::string& path, uint64_t logical) {
  return physical_blocks(image, {{path, logical}})[0];
}

// The file-relative block of /fill that lies at physical block target,
// from the leaf lines of debugfs "ex" ("level entries first - last
// pfirst - plast length flags").
uint64_t fill_logical_at(const std::string& image, uint64_t target) {
  std::istringstream lines(debugfs(image, kOffset, "ex /fill").out);
  for (std::string line; std::getline(lines, line);) {
    uint64_t first, last, pfirst, plast;
    char slash, dash1, dash2;
    std::istringstream in(line);
    unsigned depth, max_depth;
    if (!(in >> depth >> slash >> max_depth) || depth != max_depth) continue;
    std::string entry_field;
    in >> entry_field;  // "k/"
    if (entry_field.back() == '/') in >> entry_field;
    if (!(in >> first >> dash1 >> last >> pfirst >> dash2 >> plast)) continue;
    if (target >= pfirst && target <= plast) return first + (target - pfirst);
  }
  throw std::runtime_error("no extent of /fill covers the target block");
}

// mke2fs's fewest inodes per group: one 2 KiB block of 256-byte inodes.
constexpr uint64_t kInodesPerGroup = 8;
// A group of the first flex group past 2^32 (16384 blocks a group), which
// keeps its inode tables in its own first blocks, past 2^32 too.
constexpr uint64_t kHighTableGroup = k2To32 / 16384 + 1;
// The first inode of that group: /deep.bin.
constexpr uint64_t kDeepInode = kHighTableGroup * kInodesPerGroup + 1;

const std::string kDeepData = random_bytes(70000, 13);

// Where debugfs "imap" says an inode's record lies: its group, and its
// byte in the file system.
struct InodeSlot {
  uint64_t group = 0;
  uint64_t byte = 0;
};

std::vector<InodeSlot> inode_slots(const std::string& imap_output) {
  std::vector<InodeSlot> slots;
  for (size_t at = imap_output.find("is part of block group "); at != std::string::npos;
       at = imap_output.find("is part of block group ", at + 1)) {
    InodeSlot slot;
    slot.group = number_after(imap_output.substr(at), "is part of block group ");
    std::string rest = imap_output.substr(at);
    size_t offset_at = rest.find(", offset 0x");
    if (offset_at == std::string::npos) throw std::runtime_error("imap: " + imap_output);
    uint64_t in_block = std::stoull(rest.substr(offset_at + 11), nullptr, 16);
    slot.byte = number_after(rest, "located at block ") * kBlock + in_block;
    slots.push_back(slot);
  }
  return slots;
}

// After commands (in the same run: opening the file system takes debugfs
// seconds), /deep.bin, written by debugfs into the first free inode (the
// last of its group, as the fixture leaves the groups), moves to inode
// kDeepInode: the record is copied by hand, the name relinked, the bitmaps
// and the counts of both groups follow.
void add_deep_file(const std::string& image, const std::string& host_dir, std::vector<std::string> commands) {
  write_file(host_dir + "/deep.bin", kDeepData);
  commands.insert(commands.end(), {"write " + host_dir + "/deep.bin deep.bin", "imap deep.bin",
                                   "imap <" + std::to_string(kDeepInode) + ">", "stat deep.bin"});
  RunResult r = debugfs_script(image, kOffset, commands, true);
  std::vector<InodeSlot> slots = inode_slots(r.out);
  uint64_t low = number_after(r.out, "Inode: ");
  if (!debugfs_errors(r).empty() || slots.size() != 2 || low % kInodesPerGroup != 0 ||
      slots[1].group != kHighTableGroup || slots[1].byte < k2To32 * kBlock)
    throw std::runtime_error("debugfs: " + r.out + debugfs_errors(r));
  write_bytes(image, kOffset + slots[1].byte, read_bytes(image, kOffset + slots[0].byte, 256));
  std::string deep = "<" + std::to_string(kDeepInode) + ">";
  std::string high_group = std::to_string(kHighTableGroup);
  debugfs_change(image, kOffset,
                 {"unlink deep.bin", "clri <" + std::to_string(low) + ">", "freei <" + std::to_string(low) + ">",
                  "seti " + deep, "ln " + deep + " deep.bin",
                  // The inode was the last free one of its group.
                  "set_bg " + std::to_string(slots[0].group) + " free_inodes_count 1",
                  "set_bg " + std::to_string(slots[0].group) + " checksum calc",
                  // Its new group was never used: no longer uninitialised, one inode taken.
                  "set_bg " + high_group + " flags 0",
                  "set_bg " + high_group + " free_inodes_count " + std::to_string(kInodesPerGroup - 1),
                  "set_bg " + high_group + " itable_unused " + std::to_string(kInodesPerGroup - 1),
                  "set_bg " + high_group + " checksum calc"});
}

// Everything below 2^32 but kLowFree blocks is taken by /fill (one file of
// uninitialized extents); then, in this order: /bm, a directory whose
// block (below 2^32) is named by a block map; /hi.bin, whose data begins
// in the last free blocks below 2^32 and goes on past 2^32; /high, a
// directory past 2^32; /deep.bin, whose inode lies in a table past 2^32.
std::string image_past_2_32() {
  std::string key = "blocks past 2^32 v4 " + std::to_string(kFsBytes) + " 2k -G 4096 uninit_bg sparse_super2";
  return cached_image("past-2-32", key, [](const std::string& path) {
    make_gpt_disk(path, kOffset + kFsBytes + kOffset,
                  "start=2048, size=" + std::to_string(kFsBytes / 512) + ", type=L\n");
    make_ext2(path, kOffset, kFsBytes,
              // Flex groups of 4096 keep the bitmaps /fill sets together: the
              // host file gets a few hundred pieces, not a quarter million,
              // which keeps copying and removing it fast.
              {"-b", "2048", "-I", "256", "-N", "4096", "-G", "4096", "-O",
               "extent,64bit,flex_bg,uninit_bg,huge_file,dir_nlink,extra_isize,sparse_super2,^resize_inode", "-E",
               "lazy_itable_init=1"});
    debugfs_change(path, kOffset, {"write /dev/null fill", "fallocate /fill 0 4294967295"});
    uint64_t cut = fill_logical_at(path, k2To32 - kLowFree);
    debugfs_change(path, kOffset, {"punch /fill " + std::to_string(cut), "mkdir bm"});
    uint64_t bm_block = physical_block(path, "/bm", 0);
    // The directory's extent root (header and one extent, i_block[0..5])
    // becomes a block map naming the same block.
    debugfs_change(path, kOffset,
                   {"sif /bm flags 0", "sif /bm block[0] " + std::to_string(bm_block), "sif /bm block[1] 0",
                    "sif /bm block[2] 0", "sif /bm block[3] 0", "sif /bm block[4] 0", "sif /bm block[5] 0"});
    TempDir host;
    write_file(host.file("hi.bin"), kHighData);
    add_deep_file(path, host.path(), {"write " + host.file("hi.bin") + " hi.bin", "mkdir high"});
  });
}

class PastBlock2To32 : public ::testing::Test {
 protected:
  void SetUp() override { image = image_past_2_32(); }
  static RunResult qls(std::vector<std::string> args, const std::string& disk, const std::string& cwd = "") {
    args.insert(args.begin() + (args[0] == "-READ" || args[0] == "-WRITE" ? 1 : 0), "-ext");
    return run_qls(args, {{"QLS_HD0", disk}}, "", cwd);
  }
  // The listing's last line, from the free count debugfs reads.
  static std::string free_space_line(const std::string& disk) {
    std::string stats = debugfs(disk, kOffset, "stats -h").out;
    char line[96];
    snprintf(line, sizeof line, "Disk space: %6.3f MB of %6.3f MB free\n",
             double(number_after(stats, "Free blocks:")) * kBlock / 1048576,
             double(number_after(stats, "Block count:")) * kBlock / 1048576);
    return line;
  }
  std::string image;
};

TEST_F(PastBlock2To32, TheImageHasWhatTheTestsNeed) {
  std::vector<uint64_t> b =
      physical_blocks(image, {{"/bm", 0}, {"/hi.bin", 0}, {"/hi.bin", kHighData.size() / kBlock}, {"/high", 0}});
  EXPECT_GT(b[0], 0u);
  EXPECT_LT(b[0], k2To32);
  EXPECT_GT(b[1], 0u);
  EXPECT_LT(b[1], k2To32);
  EXPECT_GT(b[2], k2To32);
  EXPECT_GT(b[3], k2To32);
}

// The descriptor's high half places the inode table: the record of
// /deep.bin is read from past 2^32, not from the block its low half names.
TEST_F(PastBlock2To32, AFileWhoseInodeTableLiesPast2To32IsListedAndRead) {
  RunResult r = qls({"/"}, image);
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_NE(r.out.find("  70000 "), std::string::npos) << r;
  EXPECT_NE(r.out.find(" deep.bin\n"), std::string::npos) << r;
  TempDir dir;
  r = qls({"-READ", "-q", "/deep.bin", "deep.bin"}, image, dir.path());
  ASSERT_EQ(r.status, 0) << r;
  std::string got = read_file(dir.file("deep.bin"));
  EXPECT_TRUE(got == kDeepData) << "read " << got.size() << " bytes";
  EXPECT_TRUE(got == fs_read_file(image, kOffset, "/deep.bin")) << "debugfs reads another file";
}

TEST_F(PastBlock2To32, FilesThereAreListedAndReadByteExactly) {
  RunResult r = qls({"/"}, image);
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_NE(r.out.find(" hi.bin\n"), std::string::npos) << r;
  EXPECT_NE(r.out.find(" high\n"), std::string::npos) << r;
  EXPECT_NE(r.out.find(free_space_line(image)), std::string::npos) << r;
  EXPECT_EQ(qls({"/high/"}, image).status, 0);
  TempDir dir;
  r = qls({"-READ", "-q", "/hi.bin", "hi.bin"}, image, dir.path());
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_TRUE(read_file(dir.file("hi.bin")) == kHighData);
}

TEST_F(PastBlock2To32, CopyInMkdirRenameAndDeleteThereLeaveItClean) {
  TempDir dir;
  std::string copy = dir.file("disk.img");
  copy_sparse(image, copy);
  std::string bytes = random_bytes(200000, 12);
  write_file(dir.file("new.bin"), bytes);
  RunResult r = qls({"-WRITE", "-q", "-copy", dir.file("new.bin"), "/high/new.bin"}, copy);
  ASSERT_EQ(r.status, 0) << r;
  ASSERT_EQ(qls({"-WRITE", "-q", "-mkdir", "x", "/high/sub"}, copy).status, 0);
  ASSERT_EQ(qls({"-WRITE", "-q", "-ren", "/high/new.bin", "renamed.bin"}, copy).status, 0);
  ASSERT_EQ(qls({"-WRITE", "-q", "-del", "/hi.bin"}, copy).status, 0);
  EXPECT_TRUE(e2fsck_ok(copy, kOffset));
  EXPECT_TRUE(fs_read_file(copy, kOffset, "/high/renamed.bin") == bytes);
  // No free block was left below 2^32: the new blocks lie past it.
  std::vector<uint64_t> b = physical_blocks(copy, {{"/high/renamed.bin", 0}, {"/high/sub", 0}});
  EXPECT_GT(b[0], k2To32);
  EXPECT_GT(b[1], k2To32);
  r = qls({"/high/"}, copy);
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_NE(r.out.find(" renamed.bin\n"), std::string::npos) << r;
  EXPECT_NE(r.out.find(free_space_line(copy)), std::string::npos) << r;
}

// /bm is mapped by a block map: while no block below 2^32 is free it
// cannot grow, however many are free past it; once some are, it grows
// into one of them.
TEST_F(PastBlock2To32, ABlockMappedDirectoryNeverGetsABlockPast2To32) {
  TempDir dir;
  std::string copy = dir.file("disk.img");
  copy_sparse(image, copy);
  // Fast links take no block: only the directory's own growth does.
  auto add_link = [&](int k) {
    std::string name = std::string(200, 'n') + std::to_string(k);
    return qls({"-WRITE", "-q", "-link", "/target", "/bm/" + name}, copy);
  };
  int k = 0;
  RunResult r;
  for (; k < 40; ++k) {
    r = add_link(k);
    if (r.status != 0) break;
  }
  ASSERT_GT(k, 0);
  ASSERT_EQ(r.status, 255) << r;
  EXPECT_NE(r.out.find("Disk full"), std::string::npos) << r;
  EXPECT_EQ(physical_block(copy, "/bm", 1), 0u);
  EXPECT_TRUE(e2fsck_ok(copy, kOffset));

  // The blocks of /hi.bin below 2^32 go back.
  ASSERT_EQ(qls({"-WRITE", "-q", "-del", "/hi.bin"}, copy).status, 0);
  r = add_link(k);
  ASSERT_EQ(r.status, 0) << r;
  uint64_t grown = physical_block(copy, "/bm", 1);
  EXPECT_GT(grown, 0u);
  EXPECT_LT(grown, k2To32);
  EXPECT_TRUE(e2fsck_ok(copy, kOffset));
  r = qls({"/bm/"}, copy);
  EXPECT_NE(r.out.find(std::string(200, 'n') + std::to_string(k) + " -> /target"), std::string::npos) << r;
}

}  // namespace
