// Files, directories and links kept inside their inodes (inline_data), as
// mke2fs -t ext4 -O inline_data lays them out: read like any other; written
// around, never into (what qls makes gets blocks, a directory kept inside
// its inode is not changed).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <tuple>

#include "dir/dir.h"
#include "dir/insert.h"
#include "dir/lookup.h"
#include "ext2/ext2.h"
#include "front/front.h"
#include "platform/pc.h"
#include "support/support.h"
#include "write_ops_fixture.h"

using namespace testsupport;

namespace {

const std::string kSmall = "six b\n";
const std::string kHundred = std::string(40, 'a') + std::string(30, 'b') + std::string(30, 'c');  // past i_block
const std::string kLongTarget = "../" + std::string(80, 't');

// Small files and directories become inline; block.bin and the root do not.
void stage_tree(const std::string& root) {
  writeops::put_file(root, "/small.txt", kSmall);
  writeops::put_file(root, "/hundred.txt", kHundred);
  writeops::put_file(root, "/empty.txt", "");
  writeops::put_file(root, "/block.bin", std::string(3000, 'z'));
  for (const char* name : {"/sub/one", "/sub/two", "/sub/three_with_a_longer_name"})
    writeops::put_file(root, name, std::string(name));
  writeops::put_dir(root, "/hollow");
  writeops::put_symlink(root, "small.txt", "/near");
  writeops::put_symlink(root, kLongTarget, "/far");
}

template <class Param>
class InlineImage : public ::testing::TestWithParam<Param> {
 protected:
  void make(uint32_t block_size, const std::string& features) {
    std::string root = dir_.file("tree");
    stage_tree(root);
    image_ = dir_.file("disk.img");
    offset_ = make_default_disk(image_, 8ull << 20, "ext4",
                                {"-O", features, "-b", std::to_string(block_size), "-d", root});
  }

  RunResult qls(const std::vector<std::string>& args, const Env& env = {}) const {
    Env all = env;
    all["QLS_HD0"] = image_;
    return run_qls(args, all, "", dir_.path());
  }
  std::string flags(const std::string& path) const {
    RunResult r = debugfs(image_, offset_, "stat " + path);
    size_t at = r.out.find("Flags: ");
    return at == std::string::npos ? "" : r.out.substr(at + 7, r.out.find_first_of(" \n", at + 7) - at - 7);
  }

  TempDir dir_;
  std::string image_;
  uint64_t offset_ = 0;
};

class InlineData : public InlineImage<uint32_t> {
 protected:
  void SetUp() override { make(GetParam(), "inline_data,^has_journal"); }
};

TEST_P(InlineData, FilesLinksAndDirectoriesReadAsDebugfsReadsThem) {
  // The fixture holds what it claims: these live in their inodes.
  for (const char* path : {"/small.txt", "/hundred.txt", "/sub"}) ASSERT_EQ(flags(path), "0x10000000") << path;
  // debugfs dumps all of i_block for a short inline file, so the bytes
  // are checked against what was put there.
  const std::pair<std::string, std::string> files[] = {{"/small.txt", kSmall},
                                                       {"/hundred.txt", kHundred},
                                                       {"/empty.txt", ""},
                                                       {"/block.bin", std::string(3000, 'z')},
                                                       {"/sub/one", "/sub/one"},
                                                       {"/sub/three_with_a_longer_name", "/sub/three_with_a_longer_name"}};
  for (const auto& [path, bytes] : files) {
    RunResult r = qls({"-READ", path});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, bytes) << path;
  }
  RunResult list = qls({"/sub/"});
  ASSERT_EQ(list.status, 0) << list;
  for (const char* name : {" .\n", " ..\n", " one\n", " two\n", " three_with_a_longer_name\n"})
    EXPECT_NE(list.out.find(name), std::string::npos) << name << "\n" << list.out;
  RunResult root = qls({"/"});
  EXPECT_NE(root.out.find("near -> small.txt\n"), std::string::npos) << root;
  EXPECT_NE(root.out.find("far -> " + kLongTarget + "\n"), std::string::npos) << root;
  // A path through an inline directory and "..", and a wildcard in one.
  RunResult through = qls({"-READ", "/sub/../sub/two"});
  EXPECT_EQ(through.out, "/sub/two");
  RunResult wild = qls({"/sub/t*"});
  EXPECT_NE(wild.out.find(" two\n"), std::string::npos) << wild;
  EXPECT_EQ(wild.out.find(" one\n"), std::string::npos) << wild;
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, InlineData, ::testing::Values(1024, 4096));

// ---------------------------------------------------------------- layouts Linux makes

// Where inode n lies in the image (debugfs imap).
uint64_t inode_offset(const std::string& image, uint64_t offset, uint32_t n) {
  std::string map = debugfs(image, offset, "imap <" + std::to_string(n) + ">").out;
  size_t block_at = map.find("located at block ");
  size_t offset_at = map.find(", offset ");
  if (block_at == std::string::npos || offset_at == std::string::npos) throw std::runtime_error("imap: " + map);
  uint64_t block = std::stoull(map.substr(block_at + 17));
  uint64_t within = std::stoull(map.substr(offset_at + 9), nullptr, 0);
  uint64_t block_size = 1024ull << read_bytes(image, offset + 1024 + 24, 1)[0];
  return offset + block * block_size + within;
}

uint32_t inode_number(const std::string& image, uint64_t offset, const std::string& path) {
  return uint32_t(std::stoul(debugfs(image, offset, "stat " + path).out.substr(7)));
}

// The attribute entries inside an inode (its bytes from 0) put in another
// order, system.data last, as Linux leaves them when an attribute came
// first (security.selinux is set while the inode is made); debugfs always
// puts system.data first. The values stay where they are: their offsets
// count from the first entry, which stays where it was.
void put_system_data_last(std::vector<uint8_t>& inode) {
  constexpr size_t kEntryHeader = 16;
  const size_t first = 128 + load_le16(inode.data() + 0x80) + 4;  // past the area's magic
  std::vector<uint8_t> others, data;
  for (size_t at = first; load_le32(inode.data() + at) != 0;) {
    const uint8_t name_len = inode[at];
    const size_t length = (kEntryHeader + name_len + 3) & ~size_t(3);
    const bool is_data = inode[at + 1] == 7 && name_len == 4 &&
                         std::equal(inode.begin() + at + kEntryHeader, inode.begin() + at + kEntryHeader + 4, "data");
    std::vector<uint8_t>& to = is_data ? data : others;
    to.insert(to.end(), inode.begin() + at, inode.begin() + at + length);
    at += length;
  }
  if (data.empty()) throw std::runtime_error("no system.data among the attributes");
  others.insert(others.end(), data.begin(), data.end());
  std::copy(others.begin(), others.end(), inode.begin() + first);
}

// A file's inline bytes past i_block found behind an attribute whose
// entry is not a multiple of 4 bytes long (a name of 7): entries lie on
// 4-byte boundaries.
TEST(InlineLayouts, SystemDataAfterAnotherAttributeReadsAsDebugfsReadsIt) {
  TempDir dir;
  const std::string seventy = std::string(40, 'a') + std::string(29, 'b') + "\n";
  writeops::put_file(dir.file("tree"), "/seventy.txt", seventy);
  const std::string image = dir.file("disk.img");
  const uint64_t offset =
      make_default_disk(image, 8ull << 20, "ext4", {"-O", "inline_data,^has_journal", "-d", dir.file("tree")});
  debugfs_change(image, offset, {"ea_set /seventy.txt security.selinux unlabeled"});
  const uint32_t n = inode_number(image, offset, "/seventy.txt");
  const uint64_t at = inode_offset(image, offset, n);
  std::vector<uint8_t> inode = read_bytes(image, at, 256);
  put_system_data_last(inode);
  write_bytes(image, at, inode);
  RunResult sealed = run_program(
      "debugfs", {"-n", "-w", "-R", "sif <" + std::to_string(n) + "> checksum calc", fs_spec(image, offset)});
  ASSERT_NE(sealed.out.find("Checksum set to"), std::string::npos) << sealed;
  // The fixture holds what it claims: e2fsprogs take the order, and the
  // file keeps bytes past i_block.
  ASSERT_TRUE(e2fsck_ok(image, offset));
  RunResult listed = debugfs(image, offset, "ea_list /seventy.txt");
  ASSERT_LT(listed.out.find("security.selinux"), listed.out.find("system.data (10)")) << listed;
  ASSERT_EQ(fs_read_file(image, offset, "/seventy.txt"), seventy);

  RunResult r = run_qls({"-READ", "/seventy.txt"}, {{"QLS_HD0", image}});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, seventy);
}

// Linux fills an inline directory's i_block and goes on into the value of
// system.data before it gives the directory a block: four names of 12
// bytes take 4 + 2 x 20 bytes of i_block and 40 of the value.
TEST(InlineLayouts, DirectoryEntriesInSystemDataListAsDebugfsListsThem) {
  TempDir dir;
  writeops::put_dir(dir.file("tree"), "/d");
  const std::string image = dir.file("disk.img");
  const uint64_t offset =
      make_default_disk(image, 8ull << 20, "ext4", {"-O", "inline_data,^has_journal", "-d", dir.file("tree")});
  KernelMount(image, offset).run("for i in 1 2 3 4; do echo $i > \"$M/d/name_of_12_$i\"; done");
  RunResult stat = debugfs(image, offset, "stat /d");
  ASSERT_NE(stat.out.find("Flags: 0x10000000"), std::string::npos) << stat;
  ASSERT_NE(stat.out.find("Size of inline data: 128"), std::string::npos) << stat;

  // debugfs ls -p: one "/inode/mode/uid/gid/name/size/" line per entry.
  std::vector<std::string> names;
  std::istringstream lines(debugfs(image, offset, "ls -p /d").out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] != '/') continue;
    size_t name_at = 0;
    for (int slash = 0; slash < 5; ++slash) name_at = line.find('/', name_at) + 1;
    names.push_back(line.substr(name_at, line.find('/', name_at) - name_at));
  }
  ASSERT_EQ(names.size(), 6u);
  RunResult r = run_qls({"/d/"}, {{"QLS_HD0", image}});
  ASSERT_EQ(r.status, 0) << r;
  // A listing line ends in the name, after the time; the summary follows.
  std::vector<std::string> shown;
  std::istringstream listing(r.out.substr(0, r.out.find("Disk space:")));
  for (std::string line; std::getline(listing, line);) shown.push_back(line.substr(line.rfind(' ') + 1));
  std::sort(names.begin(), names.end());
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, names) << r;
  r = run_qls({"-READ", "/d/name_of_12_4"}, {{"QLS_HD0", image}});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "4\n");
}

// ---------------------------------------------------------------- writes

const std::string kInlineRefusal =
    "Sorry, the directory '/sub' keeps its entries inside its inode (inline data) - qls cannot change it yet; "
    "nothing was changed\n";

// One writing run on the tree above (root: a directory in blocks; /sub and
// /hollow: directories kept in their inodes). "HOST" in args stands for a
// host file holding kSmall.
struct WriteCase {
  std::string name;
  std::vector<std::string> args;  // after -WRITE -q
  std::string refusal;            // the whole message of a refusal; empty: the write goes through
  std::vector<std::pair<std::string, std::string>> reads;  // what debugfs reads back afterwards
  std::vector<std::string> gone;
  std::vector<std::pair<std::string, std::string>> stats;  // a line debugfs's stat of the path shows
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

// What debugfs reads of a file: its cat of a short inline file goes on to
// the end of i_block, zeros the file does not hold.
std::string debugfs_reads(const std::string& image, uint64_t offset, const std::string& path) {
  std::string bytes = fs_read_file(image, offset, path);
  if (bytes.size() == 60) bytes.erase(bytes.find_last_not_of('\0') + 1);
  return bytes;
}

// Files of the tree that every run leaves as they were, unless it deletes
// or renames them.
const std::pair<std::string, std::string> kKept[] = {
    {"/small.txt", kSmall}, {"/hundred.txt", kHundred}, {"/sub/one", "/sub/one"}, {"/far", kLongTarget}};

class InlineDataWrites : public InlineImage<std::tuple<uint32_t, WriteCase>> {
 protected:
  void SetUp() override { make(std::get<0>(GetParam()), "inline_data,^has_journal,^metadata_csum"); }
};

TEST_P(InlineDataWrites, GoesThroughCleanOrIsRefusedBeforeAnythingChanges) {
  const WriteCase& c = std::get<1>(GetParam());
  write_file(dir_.file("host.txt"), kSmall);
  std::vector<std::string> args = {"-WRITE", "-q"};
  for (const std::string& a : c.args) args.push_back(a == "HOST" ? dir_.file("host.txt") : a);
  const std::string before = read_file(image_);
  RunResult r = qls(args);
  if (!c.refusal.empty()) {
    EXPECT_EQ(r.status, 255) << r;
    EXPECT_EQ(r.out, c.refusal);
    EXPECT_TRUE(read_file(image_) == before);
    return;
  }
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_TRUE(e2fsck_ok(image_, offset_));
  std::vector<std::pair<std::string, std::string>> reads = c.reads;
  for (const auto& kept : kKept) {
    bool touched = std::find(c.gone.begin(), c.gone.end(), kept.first) != c.gone.end();
    if (!touched) reads.push_back(kept);
  }
  for (const auto& [path, bytes] : reads) EXPECT_EQ(debugfs_reads(image_, offset_, path), bytes) << path;
  for (const std::string& path : c.gone) {
    RunResult stat = debugfs(image_, offset_, "stat " + path);
    EXPECT_NE(stat.err.find("File not found"), std::string::npos) << path << "\n" << stat;
  }
  for (const auto& [path, line] : c.stats) {
    RunResult stat = debugfs(image_, offset_, "stat " + path);
    EXPECT_NE(stat.out.find(line), std::string::npos) << path << ": " << line << "\n" << stat;
  }
}

const std::string kExtentsFlags = "Flags: 0x80000\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, InlineDataWrites,
    ::testing::Combine(
        ::testing::Values(1024, 4096),
        ::testing::Values(
            // What qls makes has blocks mapped by extents (or, for a short
            // link, its target in i_block), never inline data.
            WriteCase{"CopyIntoBlockDirectory", {"-copy", "HOST", "/copied.txt"}, "", {{"/copied.txt", kSmall}}, {},
                      {{"/copied.txt", kExtentsFlags}}},
            WriteCase{"MkdirInBlockDirectory", {"-mkdir", "x", "/made"}, "", {}, {}, {{"/made", kExtentsFlags}}},
            WriteCase{"ShortLinkInBlockDirectory", {"-link", "small.txt", "/short"}, "", {}, {},
                      {{"/short", "Flags: 0x0\n"}, {"/short", "Fast link dest: \"small.txt\""}}},
            WriteCase{"LongLinkInBlockDirectory", {"-link", kLongTarget, "/long"}, "", {{"/long", kLongTarget}}, {},
                      {{"/long", kExtentsFlags}}},
            // Inline inodes leave a block directory: no blocks to free.
            WriteCase{"DeleteInlineFile", {"-del", "/hundred.txt"}, "", {}, {"/hundred.txt"}, {}},
            WriteCase{"DeleteInlineLink", {"-del", "/far"}, "", {}, {"/far"}, {}},
            WriteCase{"DeleteEmptyInlineDirectory", {"-del", "/hollow"}, "", {}, {"/hollow"}, {}},
            WriteCase{"RenameInlineFile", {"-ren", "/hundred.txt", "moved.txt"}, "", {{"/moved.txt", kHundred}},
                      {"/hundred.txt"}, {}},
            WriteCase{"RenameInlineDirectory", {"-ren", "/sub", "renamed"}, "", {{"/renamed/one", "/sub/one"}},
                      {"/sub", "/sub/one"}, {}},
            // An attribute change rewrites the inode with its inline bytes
            // and its attribute area as they were.
            WriteCase{"AttributesOfInlineFile",
                      {"-f600", "-u1000", "-g100", "/hundred.txt"},
                      "",
                      {},
                      {},
                      {{"/hundred.txt", "Mode:  0600"}, {"/hundred.txt", "User:  1000   Group:   100"}}},
            WriteCase{"AttributesOfInlineDirectory", {"-f700", "/sub"}, "", {{"/sub/two", "/sub/two"}}, {},
                      {{"/sub", "Mode:  0700"}, {"/sub", "Size of inline data: 60"}}},
            WriteCase{"AttributesInsideInlineDirectory", {"-f600", "/sub/t*"}, "", {{"/sub/two", "/sub/two"}}, {},
                      {{"/sub/two", "Mode:  0600"}, {"/sub/three_with_a_longer_name", "Mode:  0600"}}},
            // Every change of an inline directory's entries is refused.
            WriteCase{"CopyIntoInlineDirectory", {"-copy", "HOST", "/sub/new.txt"}, kInlineRefusal, {}, {}, {}},
            WriteCase{"MkdirInInlineDirectory", {"-mkdir", "x", "/sub/new"}, kInlineRefusal, {}, {}, {}},
            WriteCase{"LinkInInlineDirectory", {"-link", "one", "/sub/link"}, kInlineRefusal, {}, {}, {}},
            WriteCase{"DeleteFromInlineDirectory", {"-del", "/sub/one"}, kInlineRefusal, {}, {}, {}},
            WriteCase{"DeleteByPatternInInlineDirectory", {"-del", "/sub/t*"}, kInlineRefusal, {}, {}, {}},
            WriteCase{"RenameInInlineDirectory", {"-ren", "/sub/two", "2"}, kInlineRefusal, {}, {}, {}},
            WriteCase{"DeleteInlineDirectoryWithEntries", {"-del", "/sub"}, "Cannot delete directory - is not empty\n",
                      {}, {}, {}},
            // A file is never written over, inline or not.
            WriteCase{"CopyOverInlineFile",
                      {"-copy", "HOST", "/hundred.txt"},
                      "Linux-file '/hundred.txt' exists - can't overwrite - please delete first\n",
                      {},
                      {},
                      {}})),
    [](const ::testing::TestParamInfo<std::tuple<uint32_t, WriteCase>>& info) {
      return std::get<1>(info.param).name + "_" + std::to_string(std::get<0>(info.param));
    });

// With metadata checksums the inode checksum covers the inline bytes and
// the attribute area: an attribute change keeps both and seals the inode
// again. (Writes of directory blocks wait for their checksums.)
class InlineDataChecksums : public InlineImage<uint32_t> {
 protected:
  void SetUp() override { make(GetParam(), "inline_data,^has_journal"); }
};

TEST_P(InlineDataChecksums, AttributeChangesKeepTheInodesValid) {
  for (const char* path : {"/hundred.txt", "/sub", "/far"}) {
    RunResult r = qls({"-WRITE", "-q", "-f640", "-u1000", path}, {{"QLS_TEST_CSUM_WRITES", "1"}});
    ASSERT_EQ(r.status, 0) << path << "\n" << r;
  }
  EXPECT_TRUE(e2fsck_ok(image_, offset_));
  for (const auto& [path, bytes] : kKept) EXPECT_EQ(debugfs_reads(image_, offset_, path), bytes) << path;
  EXPECT_NE(debugfs(image_, offset_, "stat /sub").out.find("Mode:  0640"), std::string::npos);
  const std::string before = read_file(image_);
  RunResult refused = qls({"-WRITE", "-q", "-del", "/sub/one"}, {{"QLS_TEST_CSUM_WRITES", "1"}});
  EXPECT_EQ(refused.status, 255) << refused;
  EXPECT_EQ(refused.out, kInlineRefusal);
  EXPECT_TRUE(read_file(image_) == before);
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, InlineDataChecksums, ::testing::Values(1024, 4096));

// Below the operations, every routine that would change a directory's
// entries refuses one kept in its inode before it writes, should a caller
// ever come without asking first.
class InlineDirectoryRoutines : public InlineImage<uint32_t> {
 protected:
  void SetUp() override { make(GetParam(), "inline_data,^has_journal,^metadata_csum"); }
  void TearDown() override { pc::set_machine(nullptr); }

  void mount_for_writing() {
    std::string bytes = read_file(image_);
    machine_ = std::make_unique<pc::Machine>();
    auto medium = std::make_unique<pc::MemoryMedium>(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    medium_ = medium.get();
    machine_->bios.attach(0x80, std::move(medium));
    pc::set_machine(machine_.get());
    reset_program_state();
    opt.message_stream = opt.listing_stream = stdout;
    opt.operation_mode = MODE_WRITE;
    copy_text(opt.drive_name, sizeof opt.drive_name, "/dev/hda");
    select_drive_and_mount();
  }

  std::unique_ptr<pc::Machine> machine_;
  pc::MemoryMedium* medium_ = nullptr;
};

TEST_P(InlineDirectoryRoutines, RefuseADirectoryKeptInItsInode) {
  uint32_t sub_n = uint32_t(std::stoul(debugfs(image_, offset_, "stat /sub").out.substr(7)));
  uint32_t one_n = uint32_t(std::stoul(debugfs(image_, offset_, "stat /sub/one").out.substr(7)));
  mount_for_writing();
  const ext2_inode* loaded = load_inode(sub_n);
  ASSERT_NE(loaded, nullptr);
  ext2_inode sub = *loaded;
  ASSERT_TRUE(has_inline_data(sub));
  const std::vector<uint8_t> before = medium_->bytes();

  entry_record added{};
  added.inode = one_n;
  added.file_type = 1;
  copy_text(added.name, sizeof added.name, "added");
  added.name_len = 5;
  testing::internal::CaptureStdout();
  EXPECT_EQ(modify_dir(&sub, "one", nullptr, DIR_FIND, nullptr), one_n);  // reading goes on
  EXPECT_EQ(modify_dir(&sub, "", &added, DIR_ADD, nullptr), 0u);
  entry_record removed{};
  EXPECT_EQ(modify_dir(&sub, "one", &removed, DIR_REMOVE, nullptr), 0u);
  EXPECT_FALSE(remove_entry_exact(sub, "one", one_n));
  EXPECT_FALSE(entry_may_change(sub, "one"));
  EXPECT_EQ(directory_growth_blocks(sub, "added"), -1);
  BlockAllocator allocator;
  StagedEntry staged;
  EXPECT_EQ(stage_entry(sub_n, sub, added, allocator, staged), INSERT_FAILED);
  std::string said = testing::internal::GetCapturedStdout();

  EXPECT_TRUE(medium_->bytes() == before);
  const std::string refusal = "Sorry, directory inode " + std::to_string(sub_n) +
                              " keeps its entries inside its inode (inline data) - qls cannot change it yet\n";
  size_t count = 0;
  for (size_t at = said.find(refusal); at != std::string::npos; at = said.find(refusal, at + 1)) ++count;
  EXPECT_EQ(count, 6u) << said;
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, InlineDirectoryRoutines, ::testing::Values(1024, 4096));

// Inline data whose inode claims more than it holds ends the run with a
// message, read as a file or as a directory.
struct DamageCase {
  std::string name;
  std::string path;
  std::string command;  // debugfs, on the inode of path
  std::vector<std::string> args;
  std::string message;
};

class DamagedInlineData : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedInlineData, EndsWithAMessage) {
  const DamageCase& c = GetParam();
  TempDir dir;
  std::string root = dir.file("tree");
  writeops::put_file(root, "/hundred.txt", kHundred);
  writeops::put_file(root, "/sub/one", "1");
  std::string image = dir.file("disk.img");
  uint64_t offset = make_default_disk(image, 8ull << 20, "ext4", {"-O", "inline_data,^has_journal", "-d", root});
  debugfs_change(image, offset, {c.command});
  const std::string before = read_file(image);
  // The checksums debugfs keeps right are no reason for a write to stop.
  RunResult r = run_qls(c.args, {{"QLS_HD0", image}, {"QLS_TEST_CSUM_WRITES", "1"}});
  EXPECT_EQ(r.status, 255) << r;
  // A read to standard output gives its messages on standard error.
  const std::string& messages = c.args[0] == "-READ" ? r.err : r.out;
  EXPECT_NE(messages.find(c.message), std::string::npos) << r;
  EXPECT_TRUE(read_file(image) == before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedInlineData,
    ::testing::Values(
        DamageCase{"FileLargerThanItsInode", "/hundred.txt", "sif /hundred.txt size 5000", {"-READ", "/hundred.txt"},
                   "its size is larger than the inode holds"},
        DamageCase{"DirectoryEntryPastItsEnd", "/sub", "sif /sub block[2] 0x00ff0000", {"/sub/"},
                   "a directory entry has a bad length"},
        DamageCase{"AttributeAreaBroken", "/hundred.txt", "sif /hundred.txt extra_isize 300",
                   {"-READ", "/hundred.txt"}, "is damaged"},
        // A delete reads the directory whole to see that it is empty.
        DamageCase{"DeleteOfDirectoryWithEntryPastItsEnd", "/sub", "sif /sub block[2] 0x00ff0000",
                   {"-WRITE", "-q", "-del", "/sub"}, "a directory entry has a bad length"},
        DamageCase{"DeleteOfDirectoryLargerThanItsInode", "/sub", "sif /sub size 4000",
                   {"-WRITE", "-q", "-del", "/sub"}, "its size is larger than the inode holds"}),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return info.param.name; });

}  // namespace
