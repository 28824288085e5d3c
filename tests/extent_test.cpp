// Files and directories mapped by extent trees: read byte for byte against
// debugfs at every tree depth, with holes and uninitialized extents; every
// writing operation on a file system with extents, checked by e2fsck and
// read back by debugfs; damaged trees refused with a message.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "ext2/ext2.h"
#include "front/front.h"
#include "platform/pc.h"
#include "support/images.h"
#include "support/support.h"

using namespace testsupport;

namespace {

// The number after a label of debugfs output.
uint64_t number_after(const std::string& text, const std::string& label) {
  size_t at = text.find(label);
  if (at == std::string::npos) throw std::runtime_error("no '" + label + "' in:\n" + text);
  return std::stoull(text.substr(at + label.size()), nullptr, 0);
}

// The depth of a file's extent tree as debugfs "ex" shows it.
int tree_depth(const std::string& image, uint64_t offset, const std::string& path) {
  std::string ex = debugfs(image, offset, "ex " + path).out;
  std::smatch m;
  if (!std::regex_search(ex, m, std::regex(R"(\n\s*0/\s*(\d+))"))) return -1;
  return std::stoi(m[1]);
}

// The data blocks debugfs names for a file: "(0-3):1048-1051, (ETB0):316, ..."
// with tree blocks (ETB) left out.
uint64_t data_blocks(const std::string& image, uint64_t offset, const std::string& path) {
  std::string st = debugfs(image, offset, "stat " + path).out;
  uint64_t count = 0;
  std::regex range(R"(\((\d+)(?:-(\d+))?\):)");
  for (auto it = std::sregex_iterator(st.begin(), st.end(), range); it != std::sregex_iterator(); ++it) {
    uint64_t first = std::stoull((*it)[1]);
    uint64_t last = (*it)[2].matched ? std::stoull((*it)[2]) : first;
    count += last - first + 1;
  }
  return count;
}

// Tree blocks ("(ETB0):316") debugfs names for a file.
uint64_t tree_blocks(const std::string& image, uint64_t offset, const std::string& path) {
  std::string st = debugfs(image, offset, "stat " + path).out;
  uint64_t count = 0;
  for (size_t at = st.find("(ETB"); at != std::string::npos; at = st.find("(ETB", at + 1)) ++count;
  return count;
}

// A file system with the extent feature whose free space is cut into
// one-block holes, so that every file written into it gets many extents,
// made once per block size for the whole test run:
//   /old.bin    block-mapped, written before the feature was switched on
//   /small      one extent in the inode
//   /frag1      a tree of depth 1 (a leaf block)
//   /frag2      a tree of depth 2 (index and leaf blocks)
//   /sparse     holes between extents
//   /unwritten  uninitialized extents over blocks that hold non-zero bytes,
//               a hole between them, the size covering them all
//   /fragdir/   a directory grown in holes, with 40 long names
// and as many holes again left free for the writing tests.
struct Built {
  std::string image;
  uint64_t offset = 1048576;  // where make_ext2_disk puts the partition
  std::map<std::string, std::string> host;  // path -> the bytes written
};

uint32_t frag2_blocks(int bs) { return bs == 1024 ? 400 : 1450; }

std::unique_ptr<Built> build(int bs) {
  auto b = std::make_unique<Built>();
  b->host["/old.bin"] = random_bytes(size_t(20) * bs + 7, 1);
  b->host["/small"] = random_bytes(size_t(3) * bs, 2);
  for (auto [name, blocks] : {std::pair<std::string, uint32_t>{"frag1", 100}, {"frag2", frag2_blocks(bs)}})
    b->host["/" + name] = random_bytes(size_t(blocks) * bs - 5, blocks);
  std::string sparse = random_bytes(size_t(2) * bs, 3);
  sparse.resize(size_t(30) * bs);
  sparse += random_bytes(100, 4);
  b->host["/sparse"] = sparse;
  const std::string first = "first block";
  b->host["/unwritten"] = first + std::string(size_t(21) * bs - first.size(), '\0');
  b->image = cached_image("extents-" + std::to_string(bs), "v1", [&](const std::string& image) {
    TempDir dir;
    std::string stage = dir.file("stage");
    std::filesystem::create_directories(stage);
    write_file(stage + "/old.bin", b->host["/old.bin"]);
    make_ext2_disk(image, bs == 1024 ? 24u << 20 : 64u << 20,
                   {"-b", std::to_string(bs), "-N", "8192", "-O", "huge_file,dir_nlink", "-d", stage});
    uint32_t holes = frag2_blocks(bs) + 100 + 600;
    std::string one = dir.file("one");
    write_file(one, "x");
    std::vector<std::string> script{"feature extent"};
    write_file(dir.file("small"), b->host["/small"]);
    script.push_back("write " + dir.file("small") + " small");
    append_hole_cutting(script, one, holes);
    script.push_back("mkdir fragdir");
    script.push_back("cd fragdir");
    for (int i = 0; i < 40; ++i) {
      char name[256];
      snprintf(name, sizeof name, "entry%03d-%0190d", i, i);
      script.push_back("write " + one + " " + name);
    }
    script.push_back("cd /");
    for (const char* name : {"frag1", "frag2", "sparse"}) {
      write_file(dir.file(name), b->host[std::string("/") + name]);
      script.push_back("write " + dir.file(name) + " " + name);
    }
    write_file(dir.file("unwritten"), first);
    script.push_back("write " + dir.file("unwritten") + " unwritten");
    script.push_back("fallocate unwritten 5 20");
    script.push_back("punch unwritten 8 9");
    script.push_back("sif unwritten size " + std::to_string(21 * bs));
    RunResult made = debugfs_script(image, b->offset, script, true);
    if (made.err.find("rror") != std::string::npos || made.err.find("not found") != std::string::npos)
      throw std::runtime_error("debugfs: " + made.err);
    // The uninitialized blocks hold bytes that must never be shown.
    std::string ex = debugfs(image, b->offset, "ex unwritten").out;
    std::regex uninit(R"((\d+)\s*-\s*(\d+)\s+(\d+)\s*-\s*(\d+)\s+\d+\s+Uninit)");
    int patched = 0;
    for (auto it = std::sregex_iterator(ex.begin(), ex.end(), uninit); it != std::sregex_iterator(); ++it) {
      uint64_t p0 = std::stoull((*it)[3]), p1 = std::stoull((*it)[4]);
      write_bytes(image, b->offset + p0 * bs, std::vector<uint8_t>(size_t(p1 - p0 + 1) * bs, 0xAA));
      ++patched;
    }
    if (patched < 2) throw std::runtime_error("expected uninitialized extents:\n" + ex);
  });
  return b;
}

const Built& built(int bs) {
  static std::map<int, std::unique_ptr<Built>> images;
  auto& slot = images[bs];
  if (!slot) slot = build(bs);
  return *slot;
}

// A copy of the built image for one test.
struct Disk {
  TempDir dir;
  std::string image = dir.file("disk.img");
  uint64_t offset;
  explicit Disk(const Built& b) : offset(b.offset) {
    RunResult r = run_program("cp", {"--sparse=always", b.image, image});
    if (r.status != 0) throw std::runtime_error("cp failed");
  }
  RunResult qls(std::vector<std::string> args) { return run_qls(args, {{"QLS_HD0", image}}, "", dir.path()); }
  std::string host_file(const std::string& name, const std::string& bytes) {
    write_file(dir.file(name), bytes);
    return dir.file(name);
  }
  std::string read(const std::string& path) {
    RunResult r = qls({"-READ", "-q", path, dir.file("out.bin")});
    if (r.status != 0) throw std::runtime_error("qls -READ " + path + ": " + r.out + r.err);
    return read_file(dir.file("out.bin"));
  }
  std::string dump(const std::string& path) {
    debugfs(image, offset, "dump " + path + " " + dir.file("dump.bin"));
    return read_file(dir.file("dump.bin"));
  }
  uint64_t free_blocks() { return number_after(debugfs(image, offset, "stats").out, "Free blocks:"); }
  std::string stat(const std::string& path) { return debugfs(image, offset, "stat " + path).out; }
};

class ExtentRead : public ::testing::TestWithParam<int> {};

TEST_P(ExtentRead, EveryKindOfMapReadsAsDebugfsDumpsIt) {
  const Built& b = built(GetParam());
  Disk d(b);
  // The fixture has the shapes it claims.
  EXPECT_EQ(number_after(d.stat("/old.bin"), "Flags: "), 0u);
  EXPECT_EQ(tree_depth(d.image, d.offset, "/small"), 0);
  EXPECT_EQ(tree_depth(d.image, d.offset, "/frag1"), 1);
  EXPECT_EQ(tree_depth(d.image, d.offset, "/frag2"), 2);
  for (const auto& [path, bytes] : b.host) {
    std::string got = d.read(path);
    EXPECT_EQ(got.size(), bytes.size()) << path;
    EXPECT_TRUE(got == bytes) << path << " differs from what was written";
    EXPECT_TRUE(got == d.dump(path)) << path << " differs from debugfs dump";
  }
}

TEST_P(ExtentRead, ADirectoryGrownInHolesListsEveryEntry) {
  Disk d(built(GetParam()));
  RunResult r = d.qls({"/fragdir/"});
  ASSERT_EQ(r.status, 0) << r;
  std::set<std::string> names;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    size_t at = line.find("entry");
    if (at != std::string::npos) names.insert(line.substr(at));
  }
  EXPECT_EQ(names.size(), 40u) << r.out;
  RunResult one = d.qls({"-READ", "-q", "/fragdir/entry017-*", d.dir.file("e.txt")});
  EXPECT_EQ(one.status, 0) << one;
  EXPECT_EQ(read_file(d.dir.file("e.txt")), "x");
}

// bmap (the lookup directories are read through) against debugfs, over
// every level of a depth-2 tree, holes and uninitialized extents.
TEST_P(ExtentRead, BmapAgreesWithDebugfs) {
  const Built& b = built(GetParam());
  std::string bytes = read_file(b.image);
  pc::Machine machine;
  machine.bios.attach(0x80, std::make_unique<pc::MemoryMedium>(std::vector<uint8_t>(bytes.begin(), bytes.end())));
  pc::set_machine(&machine);
  reset_program_state();
  opt.message_stream = opt.listing_stream = stdout;
  copy_text(opt.drive_name, sizeof opt.drive_name, "/dev/hda");
  select_drive_and_mount();
  auto record_of = [&](const std::string& path) {
    uint32_t n = uint32_t(number_after(debugfs(b.image, b.offset, "stat " + path).out, "Inode: "));
    return *load_inode(n);
  };
  auto debugfs_bmap = [&](const std::string& path, uint32_t logical) {
    return uint32_t(std::stoul(debugfs(b.image, b.offset, "bmap " + path + " " + std::to_string(logical)).out));
  };
  ext2_inode frag2 = record_of("/frag2");
  uint32_t last = frag2_blocks(GetParam()) - 1;
  for (uint32_t logical : {0u, 1u, 83u, 84u, 85u, 339u, 340u, 341u, last / 2, last}) {
    if (logical > last) continue;
    EXPECT_EQ(bmap(frag2, logical), debugfs_bmap("/frag2", logical)) << "block " << logical;
  }
  EXPECT_EQ(bmap(frag2, last + 1), 0u);
  ext2_inode sparse = record_of("/sparse");
  EXPECT_EQ(bmap(sparse, 1), debugfs_bmap("/sparse", 1));
  EXPECT_EQ(bmap(sparse, 2), 0u);
  EXPECT_EQ(bmap(sparse, 29), 0u);
  EXPECT_EQ(bmap(sparse, 30), debugfs_bmap("/sparse", 30));
  ext2_inode unwritten = record_of("/unwritten");
  EXPECT_NE(bmap(unwritten, 0), 0u);
  for (uint32_t logical : {5u, 7u, 8u, 10u, 20u}) EXPECT_EQ(bmap(unwritten, logical), 0u) << "block " << logical;
  pc::set_machine(nullptr);
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, ExtentRead, ::testing::Values(1024, 4096));

class ExtentWrite : public ::testing::TestWithParam<int> {};

TEST_P(ExtentWrite, ASmallFileIsOneExtentInTheInode) {
  Disk d(built(GetParam()));
  std::string bytes = random_bytes(size_t(2) * GetParam() + 1, 7);
  RunResult r = d.qls({"-WRITE", "-q", "-copy", d.host_file("b", bytes), "/b"});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_TRUE(e2fsck_ok(d.image, d.offset));
  EXPECT_EQ(fs_read_file(d.image, d.offset, "/b"), bytes);
  EXPECT_EQ(number_after(d.stat("/b"), "Flags: "), EXT4_EXTENTS_FL);
  EXPECT_EQ(tree_depth(d.image, d.offset, "/b"), 0);
}

TEST_P(ExtentWrite, AnEmptyFileHasAnEmptyTree) {
  Disk d(built(GetParam()));
  ASSERT_EQ(d.qls({"-WRITE", "-q", "-copy", d.host_file("e", ""), "/e"}).status, 0);
  EXPECT_TRUE(e2fsck_ok(d.image, d.offset));
  std::string st = d.stat("/e");
  EXPECT_EQ(number_after(st, "Flags: "), EXT4_EXTENTS_FL);
  EXPECT_EQ(number_after(st, "Blockcount: "), 0u);
}

// A file copied into the holes gets one extent per hole: its tree grows
// to depth 2 with 1 KiB blocks and to depth 1 with 4 KiB blocks.
TEST_P(ExtentWrite, AFileScatteredOverHolesGrowsItsTree) {
  Disk d(built(GetParam()));
  std::string bytes = random_bytes(size_t(500) * GetParam() + 3, 8);
  RunResult r = d.qls({"-WRITE", "-q", "-copy", d.host_file("big", bytes), "/big"});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_TRUE(e2fsck_ok(d.image, d.offset));
  EXPECT_TRUE(d.dump("/big") == bytes);
  EXPECT_EQ(tree_depth(d.image, d.offset, "/big"), GetParam() == 1024 ? 2 : 1);
  uint64_t owned = data_blocks(d.image, d.offset, "/big") + tree_blocks(d.image, d.offset, "/big");
  EXPECT_EQ(number_after(d.stat("/big"), "Blockcount: "), owned * GetParam() / 512);
  EXPECT_EQ(d.read("/big"), bytes);
}

TEST_P(ExtentWrite, DeletingADepthTwoTreeFreesEveryBlockOfIt) {
  Disk d(built(GetParam()));
  uint64_t free_before = d.free_blocks();
  uint64_t owned = number_after(d.stat("/frag2"), "Blockcount: ") * 512 / GetParam();
  ASSERT_GT(owned, data_blocks(d.image, d.offset, "/frag2"));  // tree blocks among them
  RunResult r = d.qls({"-WRITE", "-q", "-del", "/frag2"});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_TRUE(e2fsck_ok(d.image, d.offset));
  EXPECT_EQ(d.free_blocks(), free_before + owned);
  EXPECT_NE(debugfs(d.image, d.offset, "stat /frag2").err.find("not found"), std::string::npos);
  // The freed holes take a new file again.
  std::string bytes = random_bytes(size_t(frag2_blocks(GetParam())) * GetParam(), 9);
  ASSERT_EQ(d.qls({"-WRITE", "-q", "-copy", d.host_file("again", bytes), "/again"}).status, 0);
  EXPECT_TRUE(e2fsck_ok(d.image, d.offset));
  EXPECT_TRUE(d.dump("/again") == bytes);
}

TEST_P(ExtentWrite, DeletingAFileWithUninitializedExtentsFreesThemToo) {
  Disk d(built(GetParam()));
  uint64_t free_before = d.free_blocks();
  uint64_t owned = number_after(d.stat("/unwritten"), "Blockcount: ") * 512 / GetParam();
  ASSERT_EQ(d.qls({"-WRITE", "-q", "-del", "/unwritten"}).status, 0);
  EXPECT_TRUE(e2fsck_ok(d.image, d.offset));
  EXPECT_EQ(d.free_blocks(), free_before + owned);
}

TEST_P(ExtentWrite, MkdirAndSymlinkFollowTheRulesOfTheFileSystem) {
  Disk d(built(GetParam()));
  ASSERT_EQ(d.qls({"-WRITE", "-q", "-mkdir", "x", "/newdir"}).status, 0);
  ASSERT_EQ(d.qls({"-WRITE", "-q", "-link", "old.bin", "/newdir/link"}).status, 0);
  std::string far = "/" + std::string(100, 'd') + "/../old.bin";
  ASSERT_EQ(d.qls({"-WRITE", "-q", "-link", far, "/newdir/far"}).status, 0);
  ASSERT_EQ(d.qls({"-WRITE", "-q", "-copy", d.host_file("f", "inside"), "/newdir/f"}).status, 0);
  EXPECT_TRUE(e2fsck_ok(d.image, d.offset));
  // A new directory's block is an extent; a link kept in the inode has no tree.
  EXPECT_EQ(number_after(d.stat("/newdir"), "Flags: "), EXT4_EXTENTS_FL);
  EXPECT_EQ(number_after(d.stat("/newdir/link"), "Flags: "), 0u);
  EXPECT_EQ(number_after(d.stat("/newdir/far"), "Flags: "), EXT4_EXTENTS_FL);
  EXPECT_NE(d.qls({"/newdir/"}).out.find("far -> " + far), std::string::npos);
  EXPECT_EQ(fs_read_file(d.image, d.offset, "/newdir/f"), "inside");
  ASSERT_EQ(d.qls({"-WRITE", "-q", "-del", "/newdir/f"}).status, 0);
  ASSERT_EQ(d.qls({"-WRITE", "-q", "-del", "/newdir/link"}).status, 0);
  ASSERT_EQ(d.qls({"-WRITE", "-q", "-del", "/newdir/far"}).status, 0);
  ASSERT_EQ(d.qls({"-WRITE", "-q", "-del", "/newdir"}).status, 0);
  EXPECT_TRUE(e2fsck_ok(d.image, d.offset));
}

// Each block a directory grows by lands in another hole: its tree passes
// the four extents of the inode and moves into a leaf block.
TEST_P(ExtentWrite, ADirectoryGrowingInHolesMovesItsExtentsIntoALeaf) {
  Disk d(built(GetParam()));
  ASSERT_EQ(d.qls({"-WRITE", "-q", "-mkdir", "x", "/grown"}).status, 0);
  std::string one = d.host_file("one", "1");
  int per_block = GetParam() / 212;
  int names = per_block * 7;
  for (int i = 0; i < names; ++i) {
    char name[256];
    snprintf(name, sizeof name, "/grown/%03d-%0196d", i, i);
    RunResult r = d.qls({"-WRITE", "-q", "-copy", one, name});
    ASSERT_EQ(r.status, 0) << r;
  }
  EXPECT_TRUE(e2fsck_ok(d.image, d.offset));
  EXPECT_EQ(tree_depth(d.image, d.offset, "/grown"), 1);
  std::string ls = debugfs(d.image, d.offset, "ls /grown").out;
  for (int i = 0; i < names; ++i) {
    char name[256];
    snprintf(name, sizeof name, "%03d-%0196d", i, i);
    EXPECT_NE(ls.find(name), std::string::npos) << name;
  }
  RunResult r = d.qls({"/grown/"});
  EXPECT_EQ(r.status, 0) << r;
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, ExtentWrite, ::testing::Values(1024, 4096));

// Entries of a node of debugfs "ex" output at one level: "0/ 1" lines
// are the root's index entries, "1/ 1" lines the leaves' extents.
int entries_at_level(const std::string& ex, int level) {
  std::regex line("\\n\\s*" + std::to_string(level) + R"(/\s*\d+\s+\d+/)");
  return int(std::distance(std::sregex_iterator(ex.begin(), ex.end(), line), std::sregex_iterator()));
}

// A name of 255 characters: an entry of 264 bytes, three to a 1 KiB block.
std::string long_name(int k) {
  char head[8];
  snprintf(head, sizeof head, "%03d-", k);
  return head + std::string(251, 'n');
}

constexpr int kFullLeafNames = 3 * 84;

// /d: a directory of 84 blocks, each in a hole of its own and full with
// three long names (hard links of /target), so its one leaf (84 extents
// with 1 KiB blocks) is full; a few holes stay free.
const Built& full_leaf_directory() {
  static std::unique_ptr<Built> b;
  if (b) return *b;
  b = std::make_unique<Built>();
  b->image = cached_image("extents-full-leaf", "v1", [&](const std::string& image) {
    TempDir dir;
    make_ext2_disk(image, 4u << 20, {"-b", "1024", "-N", "512", "-O", "extent"});
    write_file(dir.file("one"), "x");
    write_file(dir.file("empty"), "");
    std::vector<std::string> script{"write " + dir.file("empty") + " target"};
    append_hole_cutting(script, dir.file("one"), 100);
    script.push_back("mkdir d");
    for (int k = 0; k < kFullLeafNames; ++k) {
      if (k > 0 && k % 3 == 0) script.push_back("expand_dir /d");
      script.push_back("ln /target /d/" + long_name(k));
    }
    script.push_back("sif /target links_count " + std::to_string(kFullLeafNames + 1));
    debugfs_change(image, b->offset, script);
  });
  return *b;
}

// The block a directory grows by past a full leaf starts a second leaf
// under the root, and the block after it goes into that leaf.
TEST(ExtentWriteFullLeaf, ADirectoryGrowsASecondLeafUnderTheRoot) {
  Disk d(full_leaf_directory());
  std::string ex = debugfs(d.image, d.offset, "ex /d").out;
  ASSERT_EQ(entries_at_level(ex, 0), 1) << ex;
  ASSERT_EQ(entries_at_level(ex, 1), 84) << ex;
  const int names = kFullLeafNames + 4;
  std::string empty = d.host_file("empty", "");
  for (int k = kFullLeafNames; k < names; ++k) {
    RunResult r = d.qls({"-WRITE", "-q", "-copy", empty, "/d/" + long_name(k)});
    ASSERT_EQ(r.status, 0) << r;
  }
  EXPECT_TRUE(e2fsck_ok(d.image, d.offset));
  ex = debugfs(d.image, d.offset, "ex /d").out;
  EXPECT_EQ(tree_depth(d.image, d.offset, "/d"), 1) << ex;
  EXPECT_EQ(entries_at_level(ex, 0), 2) << ex;
  EXPECT_EQ(entries_at_level(ex, 1), 86) << ex;
  std::string ls = debugfs(d.image, d.offset, "ls /d").out;
  RunResult listed = d.qls({"/d/"});
  ASSERT_EQ(listed.status, 0) << listed;
  for (int k = 0; k < names; ++k) {
    EXPECT_NE(ls.find(long_name(k)), std::string::npos) << "debugfs misses " << k;
    EXPECT_NE(listed.out.find(long_name(k)), std::string::npos) << "qls misses " << k;
  }
}

// The tree of a file is counted as the free space will cut it: a file that
// fills the disk to its last block, in one run, needs no tree block.
TEST(ExtentWriteFull, AFileTakingEveryFreeBlockFits) {
  TempDir dir;
  std::string image = dir.file("disk.img");
  uint64_t offset = make_ext2_disk(image, 2u << 20, {"-b", "1024", "-O", "extent"});
  uint64_t free_blocks = number_after(debugfs(image, offset, "stats").out, "Free blocks:");
  std::string bytes = random_bytes(size_t(free_blocks) * 1024, 12);
  write_file(dir.file("all"), bytes);
  RunResult r = run_qls({"-WRITE", "-q", "-copy", dir.file("all"), "/all"}, {{"QLS_HD0", image}}, "", dir.path());
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_TRUE(e2fsck_ok(image, offset));
  EXPECT_EQ(number_after(debugfs(image, offset, "stats").out, "Free blocks:"), 0u);
  EXPECT_TRUE(fs_read_file(image, offset, "/all") == bytes);
  // One block more does not fit.
  write_file(dir.file("more"), "x");
  RunResult more = run_qls({"-WRITE", "-q", "-copy", dir.file("more"), "/more"}, {{"QLS_HD0", image}}, "", dir.path());
  EXPECT_EQ(more.status, 255) << more;
  EXPECT_NE(more.out.find("Disk full"), std::string::npos) << more;
}

// ---------------------------------------------------------------- damaged trees

// A node's 12-byte header and entries, each entry given as three 32-bit
// words: an extent as (ee_block, ee_len | ee_start_hi << 16, ee_start_lo),
// an index entry as (ei_block, ei_leaf_lo, ei_leaf_hi).
std::vector<uint8_t> node(uint16_t magic, uint16_t entries, uint16_t max, uint16_t depth,
                          std::vector<std::array<uint32_t, 3>> words, size_t size) {
  std::vector<uint8_t> b(size, 0);
  auto le16 = [&](size_t at, uint16_t v) { b[at] = uint8_t(v), b[at + 1] = uint8_t(v >> 8); };
  auto le32 = [&](size_t at, uint32_t v) { le16(at, uint16_t(v)), le16(at + 2, uint16_t(v >> 16)); };
  le16(0, magic), le16(2, entries), le16(4, max), le16(6, depth);
  for (size_t k = 0; k < words.size(); ++k)
    for (size_t w = 0; w < 3; ++w) le32(12 + 12 * k + 4 * w, words[k][w]);
  return b;
}

// What a damaged tree is built from: the victim's three data blocks, a
// free block for a hand-made tree block, and the file system's size.
struct Places {
  uint32_t data;
  uint32_t spare;
  uint32_t blocks;
};

struct DamageCase {
  const char* name;
  std::vector<uint8_t> (*root)(const Places&);
  std::vector<uint8_t> (*spare)(const Places&);  // null: the spare block stays as it is
  const char* message;
};

constexpr size_t kRoot = 60;
constexpr size_t kBlock = 1024;

const DamageCase kDamage[] = {
    {"BadMagic", [](const Places& p) { return node(0xF30B, 1, 4, 0, {{0, 3, p.data}}, kRoot); }, nullptr,
     "magic 0xF30B"},
    {"EntriesBeyondMax", [](const Places& p) { return node(0xF30A, 5, 4, 0, {{0, 3, p.data}}, kRoot); }, nullptr,
     "5 entries, beyond its maximum of 4"},
    {"MaxBeyondTheInode", [](const Places& p) { return node(0xF30A, 1, 5, 0, {{0, 3, p.data}}, kRoot); }, nullptr,
     "room for 5 entries where 4 fit"},
    {"DepthBeyondFive", [](const Places& p) { return node(0xF30A, 1, 4, 6, {{0, p.spare, 0}}, kRoot); }, nullptr,
     "depth 6, beyond 5"},
    {"IndexBlockNamingItself", [](const Places& p) { return node(0xF30A, 1, 4, 2, {{0, p.spare, 0}}, kRoot); },
     [](const Places& p) { return node(0xF30A, 1, 84, 1, {{0, p.spare, 0}}, kBlock); },
     "depth 1 below a node of depth 1"},
    {"ExtentsOutOfOrder",
     [](const Places& p) { return node(0xF30A, 2, 4, 0, {{1, 2, p.data + 1}, {0, 1, p.data}}, kRoot); }, nullptr,
     "extents overlap or are out of order"},
    {"ExtentsOverlapping",
     [](const Places& p) { return node(0xF30A, 2, 4, 0, {{0, 2, p.data}, {1, 2, p.data + 1}}, kRoot); }, nullptr,
     "extents overlap or are out of order"},
    {"PastTheLastFileBlock",
     [](const Places& p) { return node(0xF30A, 1, 4, 0, {{0xFFFFFFF0u, 0x20, p.data}}, kRoot); }, nullptr,
     "past the last file block"},
    {"BlocksPastTheFileSystem",
     [](const Places& p) { return node(0xF30A, 1, 4, 0, {{0, 3, p.blocks - 1}}, kRoot); }, nullptr,
     "extent names blocks outside the file system"},
    {"BlockAbove32Bits", [](const Places& p) { return node(0xF30A, 1, 4, 0, {{0, 3 | 1u << 16, p.data}}, kRoot); },
     nullptr, "extent names blocks outside the file system"},
    {"EmptyExtent", [](const Places& p) { return node(0xF30A, 1, 4, 0, {{0, 0, p.data}}, kRoot); }, nullptr,
     "maps no blocks"},
    {"IndexPastTheFileSystem",
     [](const Places& p) { return node(0xF30A, 1, 4, 1, {{0, p.blocks + 5, 0}}, kRoot); }, nullptr,
     "index entry names a block outside the file system"},
    {"IndexAbove32Bits", [](const Places& p) { return node(0xF30A, 1, 4, 1, {{0, p.spare, 1}}, kRoot); }, nullptr,
     "index entry names a block outside the file system"},
    {"LeafWithoutMagic", [](const Places& p) { return node(0xF30A, 1, 4, 1, {{0, p.spare, 0}}, kRoot); },
     [](const Places& p) { return node(0, 1, 84, 0, {{0, 3, p.data}}, kBlock); }, "magic 0x0000"},
    {"OneLeafUnderTwoIndexEntries",
     [](const Places& p) { return node(0xF30A, 2, 4, 1, {{0, p.spare, 0}, {1, p.spare, 0}}, kRoot); },
     [](const Places& p) { return node(0xF30A, 1, 84, 0, {{0, 3, p.data}}, kBlock); },
     "past the range its index entry gives"},
};

class DamagedExtents : public ::testing::TestWithParam<DamageCase> {
 protected:
  // A fresh file system with a three-block file, made once.
  static const Built& pristine() {
    static std::unique_ptr<Built> b;
    if (!b) {
      b = std::make_unique<Built>();
      b->image = cached_image("extents-victim", "v1", [&](const std::string& image) {
        TempDir dir;
        make_ext2_disk(image, 4u << 20, {"-b", "1024", "-O", "extent"});
        write_file(dir.file("victim"), random_bytes(3 * 1024, 5));
        debugfs(image, b->offset, "write " + dir.file("victim") + " victim", true);
      });
    }
    return *b;
  }
};

TEST_P(DamagedExtents, AreRefusedWithAMessageAndChangeNothing) {
  const DamageCase& c = GetParam();
  Disk d(pristine());
  std::string st = d.stat("/victim");
  uint32_t ino = uint32_t(number_after(st, "Inode: "));
  Places p{uint32_t(std::stoul(debugfs(d.image, d.offset, "bmap /victim 0").out)), 0,
           uint32_t(number_after(debugfs(d.image, d.offset, "stats").out, "Block count:"))};
  p.spare = uint32_t(number_after(debugfs(d.image, d.offset, "ffb 1 2000").out, "Free blocks found: "));
  std::string imap = debugfs(d.image, d.offset, "imap <" + std::to_string(ino) + ">").out;
  uint64_t table_block = number_after(imap, "located at block ");
  uint64_t at = number_after(imap, ", offset ");
  write_bytes(d.image, d.offset + table_block * 1024 + at + 40, c.root(p));
  if (c.spare != nullptr) write_bytes(d.image, d.offset + uint64_t(p.spare) * 1024, c.spare(p));
  std::string before = read_file(d.image);

  RunResult r = d.qls({"-READ", "-q", "/victim", d.dir.file("out")});
  EXPECT_EQ(r.status, 255) << r;
  EXPECT_NE(r.out.find("Damaged extent tree of inode " + std::to_string(ino) + ": "), std::string::npos) << r;
  EXPECT_NE(r.out.find(c.message), std::string::npos) << r;
  RunResult del = d.qls({"-WRITE", "-q", "-del", "/victim"});
  EXPECT_EQ(del.status, 255) << del;
  EXPECT_NE(del.out.find(c.message), std::string::npos) << del;
  EXPECT_TRUE(read_file(d.image) == before) << "the refused delete changed the disk";
  // The rest of the file system stays within reach.
  EXPECT_EQ(d.qls({"/"}).status, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedExtents, ::testing::ValuesIn(kDamage),
                         [](const ::testing::TestParamInfo<DamageCase>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

// ---------------------------------------------------------------- in-process rules

// The bytes of an image as drive 0x80 of a machine, mounted as a run would.
struct Mounted {
  pc::Machine machine;
  explicit Mounted(const std::string& image) {
    std::string bytes = read_file(image);
    machine.bios.attach(0x80, std::make_unique<pc::MemoryMedium>(std::vector<uint8_t>(bytes.begin(), bytes.end())));
    pc::set_machine(&machine);
    reset_program_state();
    opt.message_stream = opt.listing_stream = stdout;
    copy_text(opt.drive_name, sizeof opt.drive_name, "/dev/hda");
    select_drive_and_mount();
  }
  ~Mounted() { pc::set_machine(nullptr); }
};

struct SectorsCase {
  bool huge_file;  // the file system's feature
  uint32_t flags;
  uint32_t i_blocks;
  uint16_t high;  // l_i_blocks_hi
  uint64_t sectors;
};

class InodeSectors : public ::testing::TestWithParam<SectorsCase> {};

// With 1 KiB blocks a file-system block is two 512-byte units.
TEST_P(InodeSectors, CountTheHighBitsAndTheHugeFileFlagOnlyWithTheFeature) {
  const SectorsCase& c = GetParam();
  Mounted m(built(1024).image);
  if (!c.huge_file) mounted.huge_file = false;
  ext2_inode inode{};
  inode.i_flags = c.flags;
  inode.i_blocks = c.i_blocks;
  inode.l_i_frag = uint8_t(c.high);
  inode.l_i_fsize = uint8_t(c.high >> 8);
  EXPECT_EQ(inode_sectors(inode), c.sectors);
  // Stored again, the count reads back the same, whatever form it takes.
  ext2_inode again{};
  ASSERT_TRUE(set_inode_sectors(again, c.sectors));
  EXPECT_EQ(inode_sectors(again), c.sectors);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InodeSectors,
    ::testing::Values(SectorsCase{true, 0, 100, 0, 100}, SectorsCase{true, 0, 5, 1, (1ull << 32) + 5},
                      SectorsCase{true, EXT4_HUGE_FILE_FL, 10, 0, 20},
                      SectorsCase{true, EXT4_HUGE_FILE_FL, 3, 0x8000, ((1ull << 47) + 3) * 2},
                      SectorsCase{false, 0, 5, 1, 5}, SectorsCase{false, EXT4_HUGE_FILE_FL, 10, 0, 10}));

TEST(InodeSectors, BeyondThirtyTwoBitsNeedTheFeature) {
  Mounted m(built(1024).image);
  ext2_inode inode{};
  ASSERT_TRUE(set_inode_sectors(inode, (1ull << 48) + 2));
  EXPECT_EQ(inode.i_flags & EXT4_HUGE_FILE_FL, EXT4_HUGE_FILE_FL);
  EXPECT_EQ(inode.i_blocks, 1u);
  EXPECT_EQ(inode.l_i_frag | inode.l_i_fsize << 8, 0x8000);
  ASSERT_TRUE(set_inode_sectors(inode, 8));
  EXPECT_EQ(inode.i_flags & EXT4_HUGE_FILE_FL, 0u);
  mounted.huge_file = false;
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(set_inode_sectors(inode, 1ull << 32));
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("huge_file"), std::string::npos);
}

struct LinksCase {
  bool dir_nlink;
  uint16_t before;
  bool raised;  // false: refused
  uint16_t after;
};

class DirectoryLinks : public ::testing::TestWithParam<LinksCase> {};

TEST_P(DirectoryLinks, FollowTheRuleOfLinux) {
  const LinksCase& c = GetParam();
  reset_program_state();
  opt.message_stream = stdout;
  mounted.dir_nlink = c.dir_nlink;
  ext2_inode dir{};
  dir.i_links_count = c.before;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(raise_directory_links(dir), c.raised);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(dir.i_links_count, c.after);
}

INSTANTIATE_TEST_SUITE_P(Cases, DirectoryLinks,
                         ::testing::Values(LinksCase{true, 2, true, 3}, LinksCase{true, 64999, true, 65000},
                                           LinksCase{true, 65000, true, 1}, LinksCase{true, 1, true, 1},
                                           LinksCase{false, 64999, true, 65000},
                                           LinksCase{false, 65000, false, 65000}));

TEST(DirectoryLinks, ARemovedSubdirectoryLeavesACountOfOneAtOne) {
  for (auto [before, after] : {std::pair<uint16_t, uint16_t>{3, 2}, {2, 2}, {1, 1}}) {
    ext2_inode dir{};
    dir.i_links_count = before;
    lower_directory_links(dir);
    EXPECT_EQ(dir.i_links_count, after) << before;
  }
}

// A parent whose count says "too many subdirectories to count" keeps it
// through a mkdir and a delete; e2fsck, which counts them, sees only the
// count this test set.
TEST(DirectoryLinks, MkdirAndDeleteKeepACountOfOne) {
  Disk d(built(1024));
  uint32_t ino = uint32_t(number_after(d.stat("/fragdir"), "Inode: "));
  debugfs(d.image, d.offset, "sif /fragdir links_count 1", true);
  ASSERT_EQ(d.qls({"-WRITE", "-q", "-mkdir", "x", "/fragdir/sub"}).status, 0);
  EXPECT_EQ(number_after(d.stat("/fragdir"), "Links: "), 1u);
  ASSERT_EQ(d.qls({"-WRITE", "-q", "-del", "/fragdir/sub"}).status, 0);
  EXPECT_EQ(number_after(d.stat("/fragdir"), "Links: "), 1u);
  RunResult fsck = e2fsck_clean(d.image, d.offset);
  std::istringstream lines(fsck.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() < 4 || line.compare(line.size() - 4, 4, "? no") != 0) continue;
    EXPECT_NE(line.find("Inode " + std::to_string(ino) + " ref count is 1, should be 2."), std::string::npos) << fsck;
  }
}

// A directory whose block count is kept in file-system blocks (the
// huge-file flag) is read whole and grows with the count right.
TEST(HugeFile, ADirectoryCountedInBlocksIsReadAndGrown) {
  Disk d(built(1024));
  uint64_t sectors = number_after(d.stat("/fragdir"), "Blockcount: ");
  debugfs_script(d.image, d.offset,
                 {"sif /fragdir flags 0xC0000", "sif /fragdir blocks " + std::to_string(sectors / 2)}, true);
  ASSERT_TRUE(e2fsck_ok(d.image, d.offset));
  RunResult r = d.qls({"-READ", "-q", "/fragdir/entry039-*", d.dir.file("e.txt")});
  ASSERT_EQ(r.status, 0) << r;
  std::string one = d.host_file("one", "1");
  for (int i = 0; i < 12; ++i) {
    char name[256];
    snprintf(name, sizeof name, "/fragdir/more%02d-%0190d", i, i);
    RunResult put = d.qls({"-WRITE", "-q", "-copy", one, name});
    ASSERT_EQ(put.status, 0) << put;
  }
  EXPECT_TRUE(e2fsck_ok(d.image, d.offset));
  EXPECT_GT(number_after(d.stat("/fragdir"), "Blockcount: "), sectors);
}

// An empty ext4 of 48 MiB in 1 KiB blocks with no journal and no backup
// superblocks: past group 0 the free space is one run of some 45000
// blocks, longer than the longest initialised extent (32768 blocks).
std::string make_one_run_disk(const std::string& image) {
  make_default_disk(image, 48u << 20, "ext4",
                    {"-b", "1024", "-N", "256", "-O", "^has_journal,sparse_super2,^resize_inode", "-E",
                     "num_backup_sb=0"});
  return image;
}

// Every 1 KiB block of the file starts with its own number, so a block
// read from the wrong place, or as zeros, shows.
std::string numbered_blocks(uint32_t blocks) {
  std::string bytes(size_t(blocks) * 1024, '\0');
  for (uint32_t k = 0; k < blocks; ++k) {
    char* block = bytes.data() + size_t(k) * 1024;
    snprintf(block, 16, "%08u", k);
    std::memset(block + 9, 'a' + k % 26, 1024 - 9);
  }
  return bytes;
}

// An extent of exactly 32768 blocks is initialised: only a longer length
// marks an extent unwritten.
TEST(LongestExtent, ACopyOfOneRunReadsBackWhole) {
  TempDir dir(memory_backed_directory());
  std::string image = make_one_run_disk(dir.file("disk.img"));
  const uint64_t offset = 1048576;
  std::string bytes = numbered_blocks(40000);
  write_file(dir.file("run.bin"), bytes);
  auto qls = [&](std::vector<std::string> args) { return run_qls(args, {{"QLS_HD0", image}}, "", dir.path()); };
  RunResult r = qls({"-WRITE", "-q", "-copy", dir.file("run.bin"), "/run.bin"});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_TRUE(e2fsck_ok(image, offset));
  std::string ex = debugfs(image, offset, "ex /run.bin").out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(ex, m, std::regex(R"(\s0 - 32767\s+\d+\s*-\s*\d+\s+32768 *(\S*)\n)"))) << ex;
  EXPECT_EQ(m[1], "") << ex;  // no "Uninit" flag
  r = qls({"-READ", "-q", "/run.bin", dir.file("back.bin")});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_TRUE(read_file(dir.file("back.bin")) == bytes) << "the file read back differs from the one copied in";
  EXPECT_TRUE(fs_read_file(image, offset, "/run.bin") == bytes) << "debugfs reads another file";
}

TEST(ExtentBuilder, SplitsARunAtTheLongestExtent) {
  TempDir dir(memory_backed_directory());
  Mounted m(make_one_run_disk(dir.file("disk.img")));
  ExtentBuilder builder;
  for (uint32_t k = 0; k < 40000; ++k) builder.add(k, 1000 + k);
  ext2_inode record{};
  BlockAllocator unused;
  uint32_t tree = 99;
  ASSERT_TRUE(builder.finish(record, unused, tree));
  EXPECT_EQ(tree, 0u);
  EXPECT_TRUE(unused.taken().empty());
  uint8_t root[60];
  inode_block_bytes(record, root);
  ext4_extent_header h;
  decode_extent_header(root, h);
  EXPECT_EQ(h.eh_magic, EXT4_EXT_MAGIC);
  EXPECT_EQ(h.eh_entries, 2u);
  EXPECT_EQ(h.eh_max, 4u);
  EXPECT_EQ(h.eh_depth, 0u);
  ext4_extent first, second;
  decode_extent(root + 12, first);
  decode_extent(root + 24, second);
  EXPECT_EQ(first.ee_block, 0u);
  EXPECT_EQ(first.ee_len, 32768u);
  EXPECT_EQ(first.ee_start_lo, 1000u);
  EXPECT_EQ(second.ee_block, 32768u);
  EXPECT_EQ(second.ee_len, 40000u - 32768u);
  EXPECT_EQ(second.ee_start_lo, 1000u + 32768u);
  EXPECT_EQ(record.i_flags, EXT4_EXTENTS_FL);
  // Looked up again, every block of both extents is mapped where it was added.
  for (uint32_t k : {0u, 1u, 32766u, 32767u, 32768u, 39999u}) EXPECT_EQ(bmap(record, k), 1000u + k) << "block " << k;
  EXPECT_EQ(bmap(record, 40000), 0u);
}

// ---------------------------------------------------------------- checksums of tree blocks

struct CsumImage {
  std::string image;
  uint64_t offset = 1048576;
  std::string bytes;  // /file
};

const CsumImage& csum_image() {
  static std::unique_ptr<CsumImage> c;
  if (c) return *c;
  c = std::make_unique<CsumImage>();
  c->bytes = random_bytes(50 * 1024, 11);
  c->image = cached_image("extents-csum", "v1", [&](const std::string& image) {
    TempDir dir;
    make_ext2_disk(image, 8u << 20, {"-b", "1024", "-O", "extent,metadata_csum"});
    write_file(dir.file("one"), "x");
    write_file(dir.file("file"), c->bytes);
    std::vector<std::string> script;
    for (int i = 0; i < 120; ++i) script.push_back("write " + dir.file("one") + " s" + std::to_string(i));
    for (int i = 0; i < 120; i += 2) script.push_back("rm s" + std::to_string(i));
    script.push_back("write " + dir.file("file") + " file");
    debugfs_script(image, c->offset, script, true);
  });
  return *c;
}

// The leaf block of /file and the byte of it that holds no entry.
uint64_t unused_leaf_byte(const std::string& image, uint64_t offset) {
  std::string ex = debugfs(image, offset, "ex /file").out;
  std::smatch m;
  if (!std::regex_search(ex, m, std::regex(R"(0/\s*1\s+1/\s*1\s+\d+\s*-\s*\d+\s+(\d+))")))
    throw std::runtime_error("no depth-1 tree:\n" + ex);
  return offset + std::stoull(m[1]) * 1024 + 12 + 12 * 84 - 1;
}

TEST(ExtentChecksums, AWrongTailIsOneWarningOnARead) {
  const CsumImage& c = csum_image();
  Disk d(Built{c.image, c.offset, {}});
  RunResult good = d.qls({"-READ", "-q", "/file", d.dir.file("a")});
  ASSERT_EQ(good.status, 0) << good;
  EXPECT_EQ(good.out.find("Warning"), std::string::npos) << good;
  write_bytes(d.image, unused_leaf_byte(d.image, d.offset), {0x5A});
  RunResult r = d.qls({"-READ", "-q", "/file", d.dir.file("b")});
  ASSERT_EQ(r.status, 0) << r;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(Warning: extent block \d+ of inode \d+ has a wrong checksum\n)")))
      << r;
  EXPECT_EQ(r.out.find("Warning", size_t(m.position(0)) + 1), std::string::npos) << r;
  EXPECT_TRUE(read_file(d.dir.file("b")) == c.bytes);
}

TEST(ExtentChecksums, AWrongTailStopsAWriteThatReliesOnTheTree) {
  const CsumImage& c = csum_image();
  Disk d(Built{c.image, c.offset, {}});
  uint32_t ino = uint32_t(number_after(d.stat("/file"), "Inode: "));
  write_bytes(d.image, unused_leaf_byte(d.image, d.offset), {0x5A});
  Mounted m(d.image);
  ext2_inode record = *load_inode(ino);
  ::testing::internal::CaptureStdout();
  int status = 0;
  try {
    check_block_map(record);
  } catch (const ProgramEnd& end) {
    status = end.status;
  }
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, -1);
  EXPECT_NE(out.find("has a wrong checksum - nothing was changed"), std::string::npos) << out;
}

}  // namespace
