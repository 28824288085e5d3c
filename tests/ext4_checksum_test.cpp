// ext4 as mke2fs -t ext4 makes it: inode checksums computed as e2fsprogs
// computes them, wrong ones reported on reads and refused by writes;
// writes that leave every checksum right (e2fsck -fn), directory blocks
// and their indexes included; extended-attribute blocks; features refused
// by name.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <regex>
#include <sstream>

#include "ext2/ext2.h"
#include "front/front.h"
#include "platform/pc.h"
#include "support/support.h"

using namespace testsupport;

namespace {

constexpr uint64_t kOffset = 1048576;
constexpr uint64_t kSuper = kOffset + 1024;

uint64_t number_after(const std::string& text, const std::string& label) {
  size_t at = text.find(label);
  if (at == std::string::npos) throw std::runtime_error("no '" + label + "' in:\n" + text);
  return std::stoull(text.substr(at + label.size()), nullptr, 0);
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A small tree for mke2fs -d: a short file, one of many blocks, and a
// directory with a file in it.
struct Stage {
  TempDir dir;
  std::string big = random_bytes(300000, 5);
  Stage() {
    write_file(dir.file("hello.txt"), "hello\n");
    write_file(dir.file("big.bin"), big);
    RunResult r = run_program("mkdir", {dir.file("sub")});
    if (r.status != 0) throw std::runtime_error("mkdir failed");
    write_file(dir.file("sub/x.txt"), "x\n");
  }
};

// An ext4 file system made by mke2fs -t ext4 with today's defaults
// (metadata_csum, 64bit, flex_bg, extents, a journal) plus options.
struct Disk {
  TempDir dir;
  std::string image = dir.file("disk.img");
  Disk(std::vector<std::string> options, uint64_t bytes = 32ull << 20,
       const std::function<void(const std::string&)>& populate = {}) {
    Stage stage;
    if (populate) populate(stage.dir.path());
    options.insert(options.end(), {"-d", stage.dir.path()});
    make_default_disk(image, bytes, "ext4", options);
  }
  RunResult qls(std::vector<std::string> args) { return run_qls(args, {{"QLS_HD0", image}}, "", dir.path()); }
  std::string host_file(const std::string& name, const std::string& bytes) {
    write_file(dir.file(name), bytes);
    return dir.file(name);
  }
  std::string image_bytes() { return read_file(image); }
  // Where inode n lies in the image (debugfs imap).
  uint64_t inode_at(uint32_t n) {
    std::string map = debugfs(image, kOffset, "imap <" + std::to_string(n) + ">").out;
    uint64_t block = number_after(map, "located at block ");
    uint64_t offset = number_after(map, ", offset ");
    uint64_t block_size = 1024ull << read_bytes(image, kSuper + 24, 1)[0];
    return kOffset + block * block_size + offset;
  }
  uint32_t inode_of(const std::string& path) {
    return uint32_t(number_after(debugfs(image, kOffset, "stat " + path).out, "Inode: "));
  }
};

// The bytes of an image as drive 0x80 of a machine, mounted as a listing
// run mounts it.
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
  ~Mounted() {
    pc::set_machine(nullptr);
    reset_program_state();
  }
};

// debugfs as a user runs it: it checks every checksum on its way (a
// directory block whose checksum is wrong is "Directory block checksum
// does not match" on its standard error).
RunResult checked_debugfs(const std::string& image, const std::string& command) {
  return run_program("debugfs", {"-R", command, fs_spec(image, kOffset)});
}

// ---------------------------------------------------------------- inode checksums

struct InodeSize {
  const char* name;
  std::vector<std::string> options;
};

std::ostream& operator<<(std::ostream& os, const InodeSize& c) { return os << c.name; }

class InodeChecksums : public ::testing::TestWithParam<InodeSize> {};

// A generation of its own for each inode: mke2fs leaves them all 0.
uint32_t generation_for(uint32_t n) { return 0x9E3779B1u * n; }

// Every inode mke2fs wrote: the checksum computed here is the one debugfs
// shows, 16 bits of it where the inode holds no more. The seed of each
// holds its number and its generation, so each is given a generation of
// its own first (debugfs seals it again).
TEST_P(InodeChecksums, AgreeWithDebugfs) {
  Disk d(GetParam().options);
  std::vector<uint32_t> inodes = {2, 7, 11, d.inode_of("/hello.txt"), d.inode_of("/big.bin"), d.inode_of("/sub"),
                                  d.inode_of("/sub/x.txt")};
  std::vector<std::string> generations;
  for (uint32_t n : inodes)
    generations.push_back("sif <" + std::to_string(n) + "> generation " + std::to_string(generation_for(n)));
  debugfs_change(d.image, kOffset, generations);
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> raw;
  uint16_t size = uint16_t(read_bytes(d.image, kSuper + 88, 2)[0] | read_bytes(d.image, kSuper + 89, 1)[0] << 8);
  for (uint32_t n : inodes) raw.emplace_back(n, read_bytes(d.image, d.inode_at(n), size));
  Mounted m(d.image);
  ASSERT_EQ(inode_size(), size);
  for (auto& [n, bytes] : raw) {
    std::string stat = debugfs(d.image, kOffset, "stat <" + std::to_string(n) + ">").out;
    uint32_t shown = uint32_t(number_after(stat, "Inode checksum: "));
    uint32_t computed = inode_checksum(n, bytes.data(), size);
    if (size == EXT2_INODE_SIZE) computed &= 0xFFFF;
    EXPECT_EQ(computed, shown) << "inode " << n;
    EXPECT_TRUE(inode_checksum_matches(n, bytes.data(), size)) << "inode " << n;
    ASSERT_EQ(load_le32(bytes.data() + 100), generation_for(n)) << "inode " << n;
    // Any changed byte, another number or another generation makes it wrong.
    bytes[size - 1] ^= 1;
    EXPECT_FALSE(inode_checksum_matches(n, bytes.data(), size)) << "inode " << n;
    bytes[size - 1] ^= 1;
    EXPECT_FALSE(inode_checksum_matches(n + 1, bytes.data(), size)) << "inode " << n;
    bytes[100] ^= 1;
    EXPECT_FALSE(inode_checksum_matches(n, bytes.data(), size)) << "inode " << n;
  }
  // A slot of zeros never held an inode.
  std::vector<uint8_t> zeros(size, 0);
  EXPECT_TRUE(inode_checksum_matches(40, zeros.data(), size));
}

INSTANTIATE_TEST_SUITE_P(Sizes, InodeChecksums,
                         ::testing::Values(InodeSize{"i128", {"-I", "128"}}, InodeSize{"i256", {}},
                                           InodeSize{"i1024_b1k", {"-I", "1024", "-b", "1024"}}),
                         [](const ::testing::TestParamInfo<InodeSize>& info) { return std::string(info.param.name); });

// An inode whose i_extra_isize ends before i_checksum_hi keeps 16 bits,
// and the two bytes there count as they are.
TEST(InodeChecksums, ShortExtraAreaKeepsTheLowHalf) {
  Disk d({});
  uint32_t n = d.inode_of("/hello.txt");
  uint64_t at = d.inode_at(n);
  write_bytes(d.image, at + 128, {2, 0, 0xAB, 0xCD});
  RunResult r = run_program("debugfs", {"-n", "-w", "-R", "sif <" + std::to_string(n) + "> checksum calc",
                                        fs_spec(d.image, kOffset)});
  ASSERT_NE(r.out.find("Checksum set to"), std::string::npos) << r;
  std::vector<uint8_t> bytes = read_bytes(d.image, at, 256);
  EXPECT_EQ(bytes[0x82], 0xAB);
  Mounted m(d.image);
  EXPECT_TRUE(inode_checksum_matches(n, bytes.data(), 256));
  uint8_t sealed[256];
  std::copy(bytes.begin(), bytes.end(), sealed);
  sealed[0x7C] = sealed[0x7D] = 0;
  seal_inode(n, sealed, 256);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), sealed));
}

// The least extra area e2fsck takes, 4 bytes, ends right after
// i_checksum_hi: the inode holds all 32 bits, and its attributes start
// right behind it. A write seals it again and keeps them.
TEST(InodeChecksums, AFourByteExtraAreaHoldsTheHighHalf) {
  Disk d({});
  const uint32_t n = d.inode_of("/hello.txt");
  const std::string inode = "<" + std::to_string(n) + ">";
  debugfs_change(d.image, kOffset, {"sif " + inode + " extra_isize 4", "ea_set " + inode + " user.kept value"});
  std::vector<uint8_t> bytes = read_bytes(d.image, d.inode_at(n), 256);
  ASSERT_EQ(load_le16(bytes.data() + 0x80), 4);
  ASSERT_EQ(load_le32(bytes.data() + 0x84), 0xEA020000u);  // the attributes' magic
  const uint32_t shown = uint32_t(number_after(debugfs(d.image, kOffset, "stat " + inode).out, "Inode checksum: "));
  {
    Mounted m(d.image);
    EXPECT_EQ(inode_checksum(n, bytes.data(), 256), shown);
    EXPECT_TRUE(inode_checksum_matches(n, bytes.data(), 256));
  }
  RunResult r = d.qls({"/"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out.find("Warning"), std::string::npos) << r;
  r = d.qls({"-WRITE", "-q", "-f600", "/hello.txt"});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_TRUE(e2fsck_ok(d.image, kOffset));
  RunResult back = checked_debugfs(d.image, "stat /hello.txt");
  EXPECT_NE(back.out.find("Mode:  0600"), std::string::npos) << back;
  EXPECT_NE(back.out.find("Size of extra inode fields: 4\n"), std::string::npos) << back;
  EXPECT_NE(back.out.find("user.kept (5) = \"value\""), std::string::npos) << back;
  EXPECT_EQ(back.err.find("checksum"), std::string::npos) << back;
}

// A listing and a copy out go on past an inode whose checksum is wrong,
// with one warning naming it; every write that would rely on it is
// refused before anything on the disk changes.
TEST(InodeChecksums, WrongOnesWarnOnReadsAndStopWrites) {
  Disk d({});
  uint32_t hello = d.inode_of("/hello.txt");
  uint32_t sub = d.inode_of("/sub");
  for (uint32_t n : {hello, sub}) {
    uint64_t at = d.inode_at(n) + 0x7C;
    write_bytes(d.image, at, {uint8_t(read_bytes(d.image, at, 1)[0] ^ 0x10)});
  }
  std::string hello_warning = "Warning: inode " + std::to_string(hello) + " has a wrong checksum\n";

  RunResult r = d.qls({"/"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_NE(r.out.find(" hello.txt\n"), std::string::npos) << r;
  EXPECT_EQ(count_of(r.out, hello_warning), 1u) << r;
  r = d.qls({"-READ", "-q", "/hello.txt", "out.txt"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(read_file(d.dir.file("out.txt")), "hello\n");
  EXPECT_NE(r.out.find(hello_warning), std::string::npos) << r;

  std::string before = d.image_bytes();
  std::string refusal = "Sorry, inode " + std::to_string(hello) + " has a wrong checksum - nothing was changed\n";
  std::string sub_refusal = "Sorry, inode " + std::to_string(sub) + " has a wrong checksum - nothing was changed\n";
  struct Write {
    std::vector<std::string> args;
    std::string message;
  };
  for (const Write& w : {Write{{"-WRITE", "-q", "-del", "/hello.txt"}, refusal},
                         Write{{"-WRITE", "-q", "-f600", "/hello.txt"}, refusal},
                         Write{{"-WRITE", "-q", "-ren", "/hello.txt", "other.txt"}, refusal},
                         Write{{"-WRITE", "-q", "-mkdir", "x", "/sub/new"}, sub_refusal},
                         Write{{"-WRITE", "-q", "-copy", d.host_file("in.txt", "in\n"), "/sub/in.txt"}, sub_refusal}}) {
    r = d.qls(w.args);
    EXPECT_EQ(r.status, 255) << r;
    EXPECT_NE(r.out.find(w.message), std::string::npos) << r;
  }
  EXPECT_TRUE(d.image_bytes() == before);
}

// ---------------------------------------------------------------- writes

class ChecksummedWrites : public ::testing::TestWithParam<InodeSize> {};

// One writing operation and what debugfs, checking every checksum on its
// way, reads back after it: `shows` in its output (or its errors).
struct WriteStep {
  std::vector<std::string> args;
  std::string command;
  std::string shows;
};

// Every writing operation in turn: after each, e2fsck -fn finds nothing
// wrong (no checksum of a directory block, an inode, an extent block, a
// bitmap, a descriptor or the superblock) and debugfs reads back what was
// written.
TEST_P(ChecksummedWrites, LeaveEveryChecksumRight) {
  Disk d(GetParam().options);
  std::string copied = random_bytes(200000, 9);
  const std::string in = d.host_file("in.bin", copied);
  const std::string small = d.host_file("small.txt", "small\n");
  const std::vector<WriteStep> steps = {
      {{"-copy", in, "/in.bin"}, "stat /in.bin", "Size: 200000"},
      {{"-mkdir", "x", "/sub/newdir"}, "stat /sub/newdir", "Type: directory"},
      {{"-copy", small, "/sub/newdir/small.txt"}, "cat /sub/newdir/small.txt", "small\n"},
      {{"-link", "hello.txt", "/fast"}, "stat /fast", "Fast link dest: \"hello.txt\""},
      {{"-link", std::string(80, 'l'), "/slow"}, "stat /slow", "Type: symlink"},
      {{"-f600", "/hello.txt"}, "stat /hello.txt", "Mode:  0600"},
      {{"-u1000", "/hello.txt"}, "stat /hello.txt", "User:  1000"},
      {{"-g1001", "/hello.txt"}, "stat /hello.txt", "Group:  1001"},
      {{"-ren", "/sub/x.txt", "y.txt"}, "cat /sub/y.txt", "x\n"},
      {{"-ren", "/sub/y.txt", std::string(200, 'r')}, "cat /sub/" + std::string(200, 'r'), "x\n"},
      {{"-del", "/big.bin"}, "stat /big.bin", "File not found"},
      {{"-del", "/sub/newdir/small.txt"}, "ls /sub/newdir", ".."},
      {{"-del", "/sub/newdir"}, "stat /sub/newdir", "File not found"},
  };
  for (const WriteStep& step : steps) {
    std::vector<std::string> args = {"-WRITE", "-q"};
    args.insert(args.end(), step.args.begin(), step.args.end());
    RunResult r = d.qls(args);
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_TRUE(e2fsck_ok(d.image, kOffset)) << step.args[0] << " " << step.args.back();
    RunResult back = checked_debugfs(d.image, step.command);
    EXPECT_NE((back.out + back.err).find(step.shows), std::string::npos) << back;
    EXPECT_EQ(back.err.find("checksum"), std::string::npos) << back;
  }
  EXPECT_EQ(checked_debugfs(d.image, "cat /in.bin").out, copied);
}

// Names of 200 bytes into a directory of one block until it grows by a
// block, and into an indexed directory (e2fsck -D made its index) until a
// leaf splits: the new blocks carry their tails, the index its own.
TEST_P(ChecksummedWrites, DirectoriesGrowAndSplitWithTheirChecksums) {
  Disk d(GetParam().options, 32ull << 20, [](const std::string& root) {
    std::filesystem::create_directory(root + "/plain");
    std::filesystem::create_directory(root + "/indexed");
    for (int k = 0; k < 150; ++k) write_file(root + "/indexed/" + std::string(100, 'i') + std::to_string(k), "");
  });
  RunResult fixed = run_program("e2fsck", {"-fyD", fs_spec(d.image, kOffset)});
  ASSERT_NE(checked_debugfs(d.image, "htree /indexed").out.find("Root node dump"), std::string::npos) << fixed;
  auto size_of = [&d](const std::string& path) { return number_after(checked_debugfs(d.image, "stat " + path).out, "Size: "); };
  auto leaves_of = [&d](const std::string& path) {
    return count_of(checked_debugfs(d.image, "htree " + path).out, "Reading directory block ");
  };
  // What e2fsprogs wrote reads without a warning: the checksums agree.
  RunResult listing = d.qls({"/indexed/"});
  EXPECT_EQ(listing.out.find("Warning"), std::string::npos) << listing;
  const uint64_t plain_size = size_of("/plain");
  const size_t leaves = leaves_of("/indexed");
  std::vector<std::string> added;
  for (const std::string dir : {"/plain", "/indexed"}) {
    for (int k = 0; k < 100; ++k) {
      std::string name = dir + "/" + std::to_string(k) + std::string(200, 'n');
      RunResult r = d.qls({"-WRITE", "-q", "-link", "hello.txt", name});
      ASSERT_EQ(r.status, 0) << r;
      added.push_back(name);
      if (dir == "/plain" ? size_of(dir) > plain_size : leaves_of(dir) > leaves) break;
    }
  }
  EXPECT_GT(size_of("/plain"), plain_size);
  EXPECT_GT(leaves_of("/indexed"), leaves);
  EXPECT_TRUE(e2fsck_ok(d.image, kOffset));
  for (const std::string& name : added) {
    RunResult back = checked_debugfs(d.image, "stat " + name);
    EXPECT_NE(back.out.find("Type: symlink"), std::string::npos) << name << back;
  }
  for (const std::string dir : {"/plain/", "/indexed/"}) {
    listing = d.qls({dir});
    EXPECT_EQ(listing.out.find("Warning"), std::string::npos) << listing;
  }
}

// Free space cut into one-block holes: a file copied in gets more extents
// than the inode holds, so its tree has a leaf block, sealed from the new
// inode's seed; its delete walks the tree again.
TEST(ChecksummedWrites, ExtentBlocksOfANewFileCarryTheirChecksums) {
  constexpr int kFiles = 240;
  Disk d({"-b", "1024"}, 32ull << 20, [](const std::string& root) {
    for (int k = 0; k < kFiles; ++k) write_file(root + "/f" + std::to_string(k), std::string(1000, char('a' + k % 26)));
  });
  std::vector<std::string> removals;
  for (int k = 0; k < kFiles; k += 2) removals.push_back("rm /f" + std::to_string(k));
  debugfs_change(d.image, kOffset, removals);
  std::string copied = random_bytes(60 * 1024, 3);
  RunResult r = d.qls({"-WRITE", "-q", "-copy", d.host_file("in.bin", copied), "/in.bin"});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_NE(checked_debugfs(d.image, "stat /in.bin").out.find("(ETB0)"), std::string::npos);
  EXPECT_TRUE(e2fsck_ok(d.image, kOffset));
  EXPECT_EQ(checked_debugfs(d.image, "cat /in.bin").out, copied);
  r = d.qls({"-WRITE", "-q", "-del", "/in.bin"});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_TRUE(e2fsck_ok(d.image, kOffset));
}

INSTANTIATE_TEST_SUITE_P(Sizes, ChecksummedWrites,
                         ::testing::Values(InodeSize{"i128", {"-I", "128"}}, InodeSize{"i256", {}},
                                           InodeSize{"i256_b1k", {"-b", "1024"}}),
                         [](const ::testing::TestParamInfo<InodeSize>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- damaged directory blocks

// A directory block made untrustworthy in one of the ways below.
struct DirectoryDamage {
  const char* name;
  const char* directory;
  const char* structure;  // as the messages name it
  const char* problem;
  // Changes the block's bytes (the whole block) in place.
  std::function<void(std::vector<uint8_t>&)> damage;
};

std::ostream& operator<<(std::ostream& os, const DirectoryDamage& c) { return os << c.name; }

void flip_leaf_checksum(std::vector<uint8_t>& block) { block[block.size() - 1] ^= 0x20; }

// The index root's checksum lies behind its limit of entries.
void flip_index_checksum(std::vector<uint8_t>& block) {
  constexpr size_t kCountLimit = 0x20;
  size_t limit = size_t(block[kCountLimit] | block[kCountLimit + 1] << 8);
  block[kCountLimit + 8 * limit + 4] ^= 0x20;
}

// The last entry before the tail takes the tail's 12 bytes into its
// record, zeroed, as a block written without checksums would have it.
void absorb_tail(std::vector<uint8_t>& block) {
  size_t at = 0;
  for (;;) {
    size_t rec_len = size_t(block[at + 4] | block[at + 5] << 8);
    if (at + rec_len >= block.size() - 12) {
      rec_len += 12;
      block[at + 4] = uint8_t(rec_len);
      block[at + 5] = uint8_t(rec_len >> 8);
      std::fill(block.end() - 12, block.end(), 0);
      return;
    }
    at += rec_len;
  }
}

class DamagedDirectoryBlocks : public ::testing::TestWithParam<DirectoryDamage> {};

// A listing and a copy out go on past the block with one warning naming
// it; every write through the directory is refused before anything on the
// disk changes.
TEST_P(DamagedDirectoryBlocks, WarnOnReadsAndStopWrites) {
  const DirectoryDamage& c = GetParam();
  Disk d({}, 32ull << 20, [](const std::string& root) {
    std::filesystem::create_directory(root + "/indexed");
    for (int k = 0; k < 100; ++k) write_file(root + "/indexed/" + std::string(100, 'i') + std::to_string(k), "");
    write_file(root + "/indexed/kept.txt", "kept\n");
  });
  RunResult fixed = run_program("e2fsck", {"-fyD", fs_spec(d.image, kOffset)});
  ASSERT_NE(checked_debugfs(d.image, "htree /indexed").out.find("Root node dump"), std::string::npos) << fixed;
  const std::string dir = c.directory;
  uint64_t block_size = 1024ull << read_bytes(d.image, kSuper + 24, 1)[0];
  uint64_t block = number_after(checked_debugfs(d.image, "bmap " + dir + " 0").out, "");
  uint64_t at = kOffset + block * block_size;
  const uint32_t inode = d.inode_of(dir);
  std::vector<uint8_t> bytes = read_bytes(d.image, at, block_size);
  c.damage(bytes);
  write_bytes(d.image, at, bytes);
  const std::string what = std::string(c.structure) + " " + std::to_string(block) + " of inode " +
                           std::to_string(inode) + " " + c.problem;

  RunResult r = d.qls({dir + "/"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(count_of(r.out, "Warning: " + what + "\n"), 1u) << r;
  std::string kept = dir == "/sub" ? "x.txt" : "kept.txt";
  EXPECT_NE(r.out.find(" " + kept + "\n"), std::string::npos) << r;
  r = d.qls({"-READ", "-q", dir + "/" + kept, "out.txt"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(read_file(d.dir.file("out.txt")), dir == "/sub" ? "x\n" : "kept\n");

  std::string before = d.image_bytes();
  for (std::vector<std::string> args : {std::vector<std::string>{"-mkdir", "x", dir + "/new"},
                                        std::vector<std::string>{"-copy", d.host_file("in.txt", "in\n"), dir + "/in"},
                                        std::vector<std::string>{"-del", dir + "/" + kept},
                                        std::vector<std::string>{"-ren", dir + "/" + kept, "other"}}) {
    args.insert(args.begin(), {"-WRITE", "-q"});
    r = d.qls(args);
    EXPECT_EQ(r.status, 255) << r;
    EXPECT_NE(r.out.find("Sorry, " + what + " - nothing was changed\n"), std::string::npos) << r;
  }
  EXPECT_TRUE(d.image_bytes() == before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedDirectoryBlocks,
    ::testing::Values(
        DirectoryDamage{"leaf_checksum", "/sub", "directory block", "has a wrong checksum", flip_leaf_checksum},
        DirectoryDamage{"index_checksum", "/indexed", "directory index block", "has a wrong checksum",
                        flip_index_checksum},
        DirectoryDamage{"leaf_without_tail", "/sub", "directory block", "has no room for its checksum", absorb_tail}),
    [](const ::testing::TestParamInfo<DirectoryDamage>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- extended-attribute blocks

// A file system whose /hello.txt has a value too large for its inode, so
// that debugfs gives it an attribute block.
struct AttributeDisk : Disk {
  uint32_t hello = inode_of("/hello.txt");
  uint64_t block = 0;
  uint64_t block_size = 1024ull << read_bytes(image, kSuper + 24, 1)[0];
  AttributeDisk() : Disk({}) {
    debugfs_change(image, kOffset, {"ea_set /hello.txt user.big " + std::string(600, 'v')});
    block = number_after(debugfs(image, kOffset, "stat /hello.txt").out, "File ACL: ");
    if (block == 0) throw std::runtime_error("no attribute block");
  }
  uint64_t block_at() const { return kOffset + block * block_size; }
  uint32_t users() { return load_le32(read_bytes(image, block_at() + 4, 4).data()); }
  bool block_in_use() {
    return debugfs(image, kOffset, "testb " + std::to_string(block)).out.find("marked in use") != std::string::npos;
  }
  // /sub/x.txt names the block too; e2fsck counts the users and seals the
  // block again.
  void share_block() {
    debugfs_change(image, kOffset, {"sif /sub/x.txt file_acl " + std::to_string(block)});
    RunResult r = run_program("e2fsck", {"-fy", fs_spec(image, kOffset)});
    if (users() != 2) throw std::runtime_error("e2fsck did not count two users:\n" + r.out);
  }
  void expect_checked_clean() {
    EXPECT_TRUE(e2fsck_ok(image, kOffset));
  }
};

TEST(AttributeBlocks, GoBackWithTheirOnlyUser) {
  AttributeDisk d;
  RunResult r = d.qls({"-WRITE", "-q", "-del", "/hello.txt"});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_FALSE(d.block_in_use());
  d.expect_checked_clean();
}

// A shared block loses a user and is sealed again; it goes with the last.
TEST(AttributeBlocks, SharedOnesLoseAUserAndGoWithTheLast) {
  AttributeDisk d;
  d.share_block();
  RunResult r = d.qls({"-WRITE", "-q", "-del", "/hello.txt"});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(d.users(), 1u);
  EXPECT_TRUE(d.block_in_use());
  d.expect_checked_clean();
  EXPECT_NE(checked_debugfs(d.image, "ea_list /sub/x.txt").out.find("user.big"), std::string::npos);
  r = d.qls({"-WRITE", "-q", "-del", "/sub/x.txt"});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_FALSE(d.block_in_use());
  d.expect_checked_clean();
}

// A block whose checksum is wrong, or that is no attribute block, stops
// the delete before anything changes.
TEST(AttributeBlocks, ThatCannotBeTrustedStopADelete) {
  AttributeDisk d;
  struct Damage {
    uint64_t offset;
    const char* what;
  };
  for (const Damage& damage : {Damage{0x10, "has a wrong checksum"}, Damage{0, "does not hold attributes"}}) {
    std::vector<uint8_t> kept = read_bytes(d.image, d.block_at() + damage.offset, 1);
    write_bytes(d.image, d.block_at() + damage.offset, {uint8_t(kept[0] ^ 0x40)});
    std::string before = d.image_bytes();
    RunResult r = d.qls({"-WRITE", "-q", "-del", "/hello.txt"});
    EXPECT_EQ(r.status, 255) << r;
    EXPECT_NE(r.out.find("Sorry, the extended-attribute block " + std::to_string(d.block) + " of inode " +
                         std::to_string(d.hello) + " " + damage.what + " - nothing was changed\n"),
              std::string::npos)
        << r;
    EXPECT_TRUE(d.image_bytes() == before);
    write_bytes(d.image, d.block_at() + damage.offset, kept);
  }
}

// ---------------------------------------------------------------- features refused by name

constexpr const char* kCannotHandle = "Sorry, your file system uses features qls cannot handle: ";
constexpr const char* kCannotWrite = "Sorry, your file system uses features qls cannot write to: ";

struct FeatureCase {
  const char* name;
  std::vector<std::string> options;   // for mke2fs -t ext4
  std::vector<std::string> changes;   // debugfs -w commands after it
  bool mmp_in_use;                    // the mmp block's sequence as a mounting computer sets it
  std::string read_message;           // empty: a listing says nothing more
  bool read_refused;
  std::string write_message;          // empty: the write goes through
};

std::ostream& operator<<(std::ostream& os, const FeatureCase& c) { return os << c.name; }

class Ext4Features : public ::testing::TestWithParam<FeatureCase> {};

// A listing and a mkdir on a file system made with the feature: each is
// done, or refused with a message that names why; a refused write changes
// nothing, and a write that goes through leaves e2fsck content.
TEST_P(Ext4Features, AreReadAndWrittenOrRefusedByName) {
  const FeatureCase& c = GetParam();
  Disk d(c.options);
  if (!c.changes.empty()) debugfs_change(d.image, kOffset, c.changes);
  // Written directly: debugfs -w would take part in mmp and leave it clean.
  if (c.mmp_in_use) {
    uint64_t block = load_le32(read_bytes(d.image, kSuper + 0x168, 4).data());
    uint64_t block_size = 1024ull << read_bytes(d.image, kSuper + 24, 1)[0];
    write_bytes(d.image, kOffset + block * block_size + 4, {0x34, 0x12, 0, 0});
  }
  RunResult r = d.qls({"/"});
  EXPECT_EQ(r.status, c.read_refused ? 255 : 0) << r;
  if (!c.read_refused) {
    EXPECT_NE(r.out.find(" hello.txt\n"), std::string::npos) << r;
  }
  if (c.read_message.empty()) {
    EXPECT_EQ(r.out.find("Sorry"), std::string::npos) << r;
    EXPECT_EQ(r.out.find("Warning"), std::string::npos) << r;
  } else {
    EXPECT_NE(r.out.find(c.read_message), std::string::npos) << r;
  }

  std::string before = d.image_bytes();
  r = d.qls({"-WRITE", "-q", "-mkdir", "x", "/new"});
  if (c.write_message.empty()) {
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_TRUE(e2fsck_ok(d.image, kOffset));
    return;
  }
  EXPECT_EQ(r.status, 255) << r;
  EXPECT_NE(r.out.find(c.write_message), std::string::npos) << r;
  EXPECT_TRUE(d.image_bytes() == before);
}

// The journal holds nothing to replay: the read says the disk was not
// unmounted cleanly, the write empties the journal first and goes on.
const std::string kJournalWarning =
    "WARNING: this file system was not unmounted cleanly - it is shown as Linux will see it";

INSTANTIATE_TEST_SUITE_P(
    Cases, Ext4Features,
    ::testing::Values(
        FeatureCase{"plain", {}, {}, false, "", false, ""},
        FeatureCase{"encrypt", {"-O", "encrypt"}, {}, false, std::string(kCannotHandle) + "encrypt\n", true,
                    std::string(kCannotHandle) + "encrypt\n"},
        FeatureCase{"casefold", {"-O", "casefold"}, {}, false, "", false, std::string(kCannotWrite) + "casefold\n"},
        // Large attribute values in inodes of their own: read, never written.
        FeatureCase{"ea_inode", {"-O", "ea_inode"}, {}, false, "", false, std::string(kCannotWrite) + "ea_inode\n"},
        FeatureCase{"bigalloc", {"-O", "bigalloc", "-C", "16384"}, {}, false, std::string(kCannotHandle) + "bigalloc\n",
                    true, std::string(kCannotHandle) + "bigalloc\n"},
        FeatureCase{"mmp_clean", {"-O", "mmp"}, {}, false, "", false, std::string(kCannotWrite) + "mmp\n"},
        FeatureCase{"mmp_in_use", {"-O", "mmp"}, {}, true, "Sorry, the mmp block of your file system says it is in use",
                    true, std::string(kCannotWrite) + "mmp\n"},
        FeatureCase{"orphan_file", {"-O", "orphan_file"}, {}, false, "", false, ""},
        FeatureCase{"orphan_present", {"-O", "orphan_file"}, {"feature orphan_present"}, false, "", false,
                    std::string(kCannotWrite) + "orphan_present\n"},
        FeatureCase{"needs_recovery", {}, {"feature needs_recovery"}, false, kJournalWarning, false, ""},
        // The seed of every checksum is kept in the superblock, so a new
        // UUID changes none of them.
        FeatureCase{"csum_seed_new_uuid", {"-O", "metadata_csum_seed"}, {"ssv uuid random"}, false, "", false, ""}),
    [](const ::testing::TestParamInfo<FeatureCase>& info) { return std::string(info.param.name); });

}  // namespace
