// ext4 as mke2fs -t ext4 makes it: inode checksums computed as e2fsprogs
// computes them, wrong ones reported on reads and refused by writes;
// writes that leave every checksum but those of directory blocks right
// (e2fsck -fn); extended-attribute blocks; features refused by name.
#include <gtest/gtest.h>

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
  RunResult qls(std::vector<std::string> args, bool checksum_writes = true) {
    Env env{{"QLS_HD0", image}};
    if (checksum_writes) env["QLS_TEST_CSUM_WRITES"] = "1";
    return run_qls(args, env, "", dir.path());
  }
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

// debugfs told not to check checksums: a path through a directory block
// whose checksum qls did not write is followed.
RunResult unchecked_debugfs(const std::string& image, const std::string& command) {
  return run_program("debugfs", {"-n", "-R", command, fs_spec(image, kOffset)});
}

// What e2fsck -fn found wrong beside directory-block checksums, which
// only the directory code writes: every line that asks a question, less
// those about directory checksums.
std::string problems_beside_directory_checksums(const RunResult& r) {
  std::istringstream lines(r.out);
  std::string problems, previous;
  for (std::string line; std::getline(lines, line); previous = line) {
    if (line.find("? no") == std::string::npos) continue;
    bool directory_checksum = previous.find("directory") != std::string::npos ||
                              previous.find("Directory") != std::string::npos ||
                              previous.find("htree") != std::string::npos;
    if (!directory_checksum) problems += previous + "\n" + line + "\n";
  }
  return problems;
}

// ---------------------------------------------------------------- inode checksums

struct InodeSize {
  const char* name;
  std::vector<std::string> options;
};

std::ostream& operator<<(std::ostream& os, const InodeSize& c) { return os << c.name; }

class InodeChecksums : public ::testing::TestWithParam<InodeSize> {};

// Every inode mke2fs wrote: the checksum computed here is the one debugfs
// shows, 16 bits of it where the inode holds no more.
TEST_P(InodeChecksums, AgreeWithDebugfs) {
  Disk d(GetParam().options);
  std::vector<uint32_t> inodes = {2, 7, 11, d.inode_of("/hello.txt"), d.inode_of("/big.bin"), d.inode_of("/sub"),
                                  d.inode_of("/sub/x.txt")};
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
    // Any changed byte, the number or the generation make it wrong.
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

  RunResult r = d.qls({"/"}, false);
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_NE(r.out.find(" hello.txt\n"), std::string::npos) << r;
  EXPECT_EQ(count_of(r.out, hello_warning), 1u) << r;
  r = d.qls({"-READ", "-q", "/hello.txt", "out.txt"}, false);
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

// Every writing operation, with the developers' switch that lets writes
// go on before directory blocks are checksummed: e2fsck -fn then finds no
// wrong checksum of an inode, an extent block, a bitmap, a descriptor or
// the superblock, and debugfs reads back what was written.
TEST_P(ChecksummedWrites, LeaveEveryChecksumButTheDirectoriesRight) {
  Disk d(GetParam().options);
  std::string copied = random_bytes(200000, 9);
  RunResult r = d.qls({"-WRITE", "-q", "-copy", d.host_file("in.bin", copied), "/in.bin"});
  ASSERT_EQ(r.status, 0) << r;
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-WRITE", "-q", "-mkdir", "x", "/sub/newdir"},
        std::vector<std::string>{"-WRITE", "-q", "-link", "hello.txt", "/fast"},
        std::vector<std::string>{"-WRITE", "-q", "-link", std::string(80, 'l'), "/slow"},
        std::vector<std::string>{"-WRITE", "-q", "-f600", "-u1000", "/hello.txt"},
        std::vector<std::string>{"-WRITE", "-q", "-ren", "/sub/x.txt", "y.txt"},
        std::vector<std::string>{"-WRITE", "-q", "-del", "/big.bin"}}) {
    r = d.qls(args);
    ASSERT_EQ(r.status, 0) << r;
  }
  RunResult check = e2fsck_clean(d.image, kOffset);
  EXPECT_EQ(problems_beside_directory_checksums(check), "") << check;
  EXPECT_EQ(check.out.find("node checksum"), std::string::npos) << check;
  EXPECT_EQ(unchecked_debugfs(d.image, "cat /in.bin").out, copied);
  EXPECT_NE(unchecked_debugfs(d.image, "stat /sub/newdir").out.find("Type: directory"), std::string::npos);
  EXPECT_NE(unchecked_debugfs(d.image, "stat /slow").out.find("Type: symlink"), std::string::npos);
  EXPECT_NE(unchecked_debugfs(d.image, "stat /hello.txt").out.find("Mode:  0600"), std::string::npos);
  EXPECT_EQ(unchecked_debugfs(d.image, "cat /sub/y.txt").out, "x\n");
  EXPECT_NE(unchecked_debugfs(d.image, "stat /big.bin").err.find("File not found"), std::string::npos);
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
  EXPECT_NE(unchecked_debugfs(d.image, "stat /in.bin").out.find("(ETB0)"), std::string::npos);
  RunResult check = e2fsck_clean(d.image, kOffset);
  EXPECT_EQ(problems_beside_directory_checksums(check), "") << check;
  EXPECT_EQ(unchecked_debugfs(d.image, "cat /in.bin").out, copied);
  r = d.qls({"-WRITE", "-q", "-del", "/in.bin"});
  ASSERT_EQ(r.status, 0) << r;
  check = e2fsck_clean(d.image, kOffset);
  EXPECT_EQ(problems_beside_directory_checksums(check), "") << check;
}

INSTANTIATE_TEST_SUITE_P(Sizes, ChecksummedWrites,
                         ::testing::Values(InodeSize{"i128", {"-I", "128"}}, InodeSize{"i256", {}},
                                           InodeSize{"i256_b1k", {"-b", "1024"}}),
                         [](const ::testing::TestParamInfo<InodeSize>& info) { return std::string(info.param.name); });

// Without the switch a write is still refused by name.
TEST(ChecksummedWrites, AreRefusedWhileDirectoryBlocksAreNotChecksummed) {
  Disk d({});
  std::string before = d.image_bytes();
  RunResult r = d.qls({"-WRITE", "-q", "-mkdir", "x", "/new"}, false);
  EXPECT_EQ(r.status, 255) << r;
  EXPECT_NE(r.out.find("Sorry, your file system uses features qls cannot write to: metadata_csum"), std::string::npos)
      << r;
  EXPECT_TRUE(d.image_bytes() == before);
}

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
    RunResult check = e2fsck_clean(image, kOffset);
    EXPECT_EQ(problems_beside_directory_checksums(check), "") << check;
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
  EXPECT_NE(unchecked_debugfs(d.image, "ea_list /sub/x.txt").out.find("user.big"), std::string::npos);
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
  } else {
    EXPECT_NE(r.out.find(c.read_message), std::string::npos) << r;
  }

  std::string before = d.image_bytes();
  r = d.qls({"-WRITE", "-q", "-mkdir", "x", "/new"});
  if (c.write_message.empty()) {
    EXPECT_EQ(r.status, 0) << r;
    RunResult check = e2fsck_clean(d.image, kOffset);
    EXPECT_EQ(problems_beside_directory_checksums(check), "") << check;
    return;
  }
  EXPECT_EQ(r.status, 255) << r;
  EXPECT_NE(r.out.find(c.write_message), std::string::npos) << r;
  EXPECT_TRUE(d.image_bytes() == before);
}

const std::string kJournalWarning = "WARNING: the journal of this file system needs recovery";
const std::string kJournalRefusal = "Sorry, the journal of your file system still needs recovery";

INSTANTIATE_TEST_SUITE_P(
    Cases, Ext4Features,
    ::testing::Values(
        FeatureCase{"plain", {}, {}, false, "", false, ""},
        FeatureCase{"encrypt", {"-O", "encrypt"}, {}, false, std::string(kCannotHandle) + "encrypt\n", true,
                    std::string(kCannotHandle) + "encrypt\n"},
        FeatureCase{"casefold", {"-O", "casefold"}, {}, false, "", false, std::string(kCannotWrite) + "casefold\n"},
        FeatureCase{"bigalloc", {"-O", "bigalloc", "-C", "16384"}, {}, false, std::string(kCannotHandle) + "bigalloc\n",
                    true, std::string(kCannotHandle) + "bigalloc\n"},
        FeatureCase{"mmp_clean", {"-O", "mmp"}, {}, false, "", false, std::string(kCannotWrite) + "mmp\n"},
        FeatureCase{"mmp_in_use", {"-O", "mmp"}, {}, true, "Sorry, the mmp block of your file system says it is in use",
                    true, std::string(kCannotWrite) + "mmp\n"},
        FeatureCase{"orphan_file", {"-O", "orphan_file"}, {}, false, "", false, ""},
        FeatureCase{"orphan_present", {"-O", "orphan_file"}, {"feature orphan_present"}, false, "", false,
                    std::string(kCannotWrite) + "orphan_present\n"},
        FeatureCase{"needs_recovery", {}, {"feature needs_recovery"}, false, kJournalWarning, false, kJournalRefusal}),
    [](const ::testing::TestParamInfo<FeatureCase>& info) { return std::string(info.param.name); });

}  // namespace
