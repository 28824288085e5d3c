// File systems as today's mke2fs makes them: inodes of 256 bytes and more,
// with extended attributes kept in the inode, on ext2 and ext3. Every
// operation runs on them; e2fsck checks the result and debugfs reads it back.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <sstream>

#include "qls.h"
#include "support/support.h"
#include "write_ops_fixture.h"

using namespace testsupport;

namespace {

struct ImageKind {
  std::string name;
  std::string type;  // mke2fs -t
  std::vector<std::string> options;
  uint32_t block_size;
};

const ImageKind kKinds[] = {
    {"Ext2Defaults", "ext2", {}, 1024},
    {"Ext3Defaults", "ext3", {}, 1024},
    {"Inodes512On4096ByteBlocks", "ext2", {"-b", "4096", "-I", "512"}, 4096},
    {"Inodes1024On4096ByteBlocks", "ext3", {"-b", "4096", "-I", "1024"}, 4096},
    // The largest inode there can be: one block each.
    {"InodesOfAWholeBlock", "ext3", {"-b", "4096", "-I", "4096", "-N", "256"}, 4096},
};

const std::string kReadme = "read me first\n";

// A name the packed entries of /full leave no room for: it grows /full.
const std::string kGrowingName = "one_more_entry_with_a_long";

// /docs with three files and an empty directory, /full whose first block
// the packed entries fill, and a link.
void populate(const std::string& root, uint32_t block_size) {
  writeops::put_file(root, "/docs/readme.txt", kReadme);
  writeops::put_file(root, "/docs/old.txt", "old\n");
  writeops::put_file(root, "/docs/gone.txt", "gone\n");
  writeops::put_dir(root, "/docs/sub");
  for (int i = 0; i < writeops::first_block_capacity(block_size); ++i)
    writeops::put_file(root, "/full/" + writeops::packed_name(i), "x");
  writeops::put_symlink(root, "docs/readme.txt", "/link");
}

// ---------------------------------------------------------------- the record

// A 256-byte inode as Linux leaves it: 32 extra bytes in use, then an
// attribute area (its magic and an entry) in the bytes after them.
std::vector<uint8_t> large_inode_bytes(uint16_t extra_isize) {
  std::vector<uint8_t> b(256);
  for (size_t k = 0; k < b.size(); ++k) b[k] = uint8_t(k * 7 + 3);
  b[128] = uint8_t(extra_isize);
  b[129] = uint8_t(extra_isize >> 8);
  return b;
}

TEST(InodeRecord, ExtraFieldsAreDecodedLittleEndianAndWrittenBackWithEveryByteAfterThem) {
  std::vector<uint8_t> bytes = large_inode_bytes(32);
  ext2_inode record{};
  decode_inode(bytes.data(), record, 256);
  EXPECT_EQ(record.i_extra_isize, 32u);
  EXPECT_EQ(record.i_checksum_hi, uint16_t(bytes[130] | bytes[131] << 8));
  EXPECT_EQ(record.i_ctime_extra, load_le32(&bytes[132]));
  EXPECT_EQ(record.i_mtime_extra, load_le32(&bytes[136]));
  EXPECT_EQ(record.i_atime_extra, load_le32(&bytes[140]));
  EXPECT_EQ(record.i_crtime, load_le32(&bytes[144]));
  EXPECT_EQ(record.i_crtime_extra, load_le32(&bytes[148]));

  std::vector<uint8_t> out(256, 0);
  encode_inode(record, out.data(), 256);
  EXPECT_EQ(out, bytes);

  // Each field lands where it belongs, and nothing else moves.
  record.i_crtime = 0x11223344;
  record.i_mtime_extra = 0x55667788;
  encode_inode(record, out.data(), 256);
  std::vector<uint8_t> expected = bytes;
  store_le32(&expected[144], 0x11223344);
  store_le32(&expected[136], 0x55667788);
  EXPECT_EQ(out, expected);
}

// Old kernels gave inodes an extra size of 4: from byte 132 on lie the
// attributes, which no time field may overwrite.
TEST(InodeRecord, FieldsPastTheExtraSizeAreNeitherDecodedNorWritten) {
  std::vector<uint8_t> bytes = large_inode_bytes(4);
  ext2_inode record{};
  decode_inode(bytes.data(), record, 256);
  EXPECT_EQ(record.i_checksum_hi, uint16_t(bytes[130] | bytes[131] << 8));
  EXPECT_EQ(record.i_ctime_extra, 0u);
  EXPECT_EQ(record.i_crtime, 0u);
  record.i_crtime = 0x11223344;
  record.i_ctime_extra = 0x55667788;
  std::vector<uint8_t> out(256, 0);
  encode_inode(record, out.data(), 256);
  EXPECT_EQ(out, bytes);
  // A hostile extra size is bounded by the inode itself.
  bytes = large_inode_bytes(0xFFFC);
  decode_inode(bytes.data(), record, 256);
  encode_inode(record, out.data(), 256);
  EXPECT_EQ(out, bytes);
}

TEST(InodeRecord, OnlyTheFirst128BytesExistInASmallInode) {
  std::vector<uint8_t> bytes = large_inode_bytes(32);
  ext2_inode record{};
  decode_inode(bytes.data(), record, 128);
  EXPECT_EQ(record.i_extra_isize, 0u);
  std::vector<uint8_t> out(256, 0xAA);
  encode_inode(record, out.data(), 128);
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 128, bytes.begin()));
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 128, out.end()), std::vector<uint8_t>(128, 0xAA));
}

// ---------------------------------------------------------------- whole runs

class Disk {
 public:
  Disk(const ImageKind& kind, const std::vector<std::string>& debugfs_commands = {}) {
    std::string root = dir_.file("tree");
    std::filesystem::create_directories(root);
    populate(root, kind.block_size);
    std::vector<std::string> options = kind.options;
    options.insert(options.end(), {"-d", root});
    offset_ = make_default_disk(image_, 32ull << 20, kind.type, options);
    if (!debugfs_commands.empty()) debugfs_change(image_, offset_, debugfs_commands);
    write_file(dir_.file("host.txt"), "copied in\n");
  }

  RunResult qls(const std::vector<std::string>& args) const {
    return run_qls(args, {{"QLS_HD0", image_}}, "", dir_.path());
  }
  RunResult write(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-WRITE", "-q"});
    return qls(args);
  }
  std::string stat(const std::string& path) const {
    RunResult r = debugfs(image_, offset_, "stat " + path);
    return r.out.rfind("Inode:", 0) == 0 ? r.out : "";
  }
  // An extended attribute as debugfs shows it ("user.x (5) = \"value\""),
  // or its error.
  std::string attribute(const std::string& path, const std::string& name) const {
    RunResult r = debugfs(image_, offset_, "ea_get " + path + " " + name);
    std::string shown = r.out.empty() ? r.err : r.out;
    while (!shown.empty() && shown.back() == '\n') shown.pop_back();
    return shown;
  }
  ::testing::AssertionResult clean() const { return e2fsck_ok(image_, offset_); }
  std::string read(const std::string& path) const { return fs_read_file(image_, offset_, path); }

 private:
  TempDir dir_;
  std::string image_ = dir_.file("disk.img");
  uint64_t offset_ = 0;
};

// The number after a label of debugfs's stat, e.g. "Links: ".
uint64_t stat_number(const std::string& st, const std::string& label, int base = 10) {
  return writeops::number_after(st, label, base);
}

void PrintTo(const ImageKind& kind, std::ostream* os) { *os << kind.name; }

class LargeInodes : public ::testing::TestWithParam<ImageKind> {};

TEST_P(LargeInodes, EveryOperationLeavesAFileSystemLinuxAccepts) {
  Disk d(GetParam());
  RunResult list = d.qls({"/docs/"});
  ASSERT_EQ(list.status, 0) << list;
  for (const char* name : {" readme.txt\n", " old.txt\n", " gone.txt\n", " sub\n"})
    EXPECT_NE(list.out.find(name), std::string::npos) << name << "\n" << list;
  EXPECT_NE(list.out.find("        14 "), std::string::npos) << list;  // readme.txt's size
  RunResult read = d.qls({"-READ", "/link"});
  ASSERT_EQ(read.status, 0) << read;
  EXPECT_EQ(read.out, kReadme);

  struct Step {
    std::vector<std::string> args;
  };
  const Step steps[] = {
      {{"-copy", "host.txt", "/docs/new.txt"}},
      {{"-mkdir", "x", "/docs/newdir"}},
      {{"-link", "readme.txt", "/docs/newlink"}},
      {{"-f600", "-u1000", "/docs/readme.txt"}},
      {{"-ren", "/docs/old.txt", "older.txt"}},
      {{"-del", "/docs/gone.txt"}},
      {{"-del", "/docs/sub"}},
      {{"-copy", "host.txt", "/full/" + kGrowingName}},
  };
  for (const Step& step : steps) {
    RunResult r = d.write(step.args);
    ASSERT_EQ(r.status, 0) << step.args.back() << "\n" << r;
    ASSERT_TRUE(d.clean()) << "after " << step.args.front() << " " << step.args.back();
  }
  EXPECT_EQ(d.read("/docs/new.txt"), "copied in\n");
  EXPECT_NE(d.stat("/docs/newlink").find("Fast link dest: \"readme.txt\""), std::string::npos);
  EXPECT_EQ(d.read("/docs/older.txt"), "old\n");
  EXPECT_EQ(d.read("/full/" + kGrowingName), "copied in\n");
  EXPECT_EQ(stat_number(d.stat("/docs/newdir"), "Links: "), 2u);
  std::string readme = d.stat("/docs/readme.txt");
  EXPECT_NE(readme.find("Mode:  0600"), std::string::npos) << readme;
  EXPECT_EQ(stat_number(readme, "User: "), 1000u);
  EXPECT_EQ(d.stat("/docs/gone.txt"), "");
  EXPECT_EQ(d.stat("/docs/sub"), "");
  // /docs: ".", "..", and newdir's ".."; sub's went with it.
  EXPECT_EQ(stat_number(d.stat("/docs"), "Links: "), 3u);
  EXPECT_EQ(stat_number(d.stat("/full"), "Size: "), 2u * GetParam().block_size);
  // What qls reads of its own entries.
  RunResult back = d.qls({"-READ", "/docs/new.txt"});
  ASSERT_EQ(back.status, 0) << back;
  EXPECT_EQ(back.out, "copied in\n");
  back = d.qls({"-READ", "/docs/newlink"});
  ASSERT_EQ(back.status, 0) << back;
  EXPECT_EQ(back.out, kReadme);
}

// The seconds and the extra word of one time line of debugfs's stat,
// " ctime: 0x6b229f1c:00000000 -- Wed Dec 16 ...".
struct ShownTime {
  uint64_t seconds = 0;
  uint64_t extra = 0;
};

// With 128-byte inodes there is no extra word: "ctime: 0x6b229f1c -- ...".
ShownTime shown_time(const std::string& st, const std::string& label) {
  size_t at = st.find(label + ": 0x");
  if (at == std::string::npos) throw std::runtime_error("no " + label + " in:\n" + st);
  at += label.size() + 4;
  size_t end;
  ShownTime t;
  t.seconds = std::stoull(st.substr(at), &end, 16);
  if (st[at + end] == ':') t.extra = std::stoull(st.substr(at + end + 1), nullptr, 16);
  return t;
}

TEST_P(LargeInodes, NewEntriesCarryTheClockInEveryTimeAndTheWantedExtraSize) {
  Disk d(GetParam());
  uint64_t start = uint64_t(time(nullptr));
  ASSERT_EQ(d.write({"-copy", "host.txt", "/new.txt"}).status, 0);
  ASSERT_EQ(d.write({"-mkdir", "x", "/newdir"}).status, 0);
  ASSERT_EQ(d.write({"-link", "new.txt", "/newlink"}).status, 0);
  uint64_t end = uint64_t(time(nullptr));
  EXPECT_TRUE(d.clean());
  for (const char* path : {"/new.txt", "/newdir", "/newlink"}) {
    SCOPED_TRACE(path);
    std::string st = d.stat(path);
    ShownTime change = shown_time(st, "ctime");
    EXPECT_GE(change.seconds, start);
    EXPECT_LE(change.seconds, end);
    // Nanoseconds 0 and the epoch bits of a time before 2038.
    EXPECT_EQ(change.extra, 0u);
    for (const char* label : {"atime", "mtime", "crtime"}) {
      ShownTime other = shown_time(st, label);
      EXPECT_EQ(other.seconds, change.seconds) << label;
      EXPECT_EQ(other.extra, 0u) << label;
    }
    // mke2fs asks for 32 bytes ("Desired extra isize: 32").
    EXPECT_NE(st.find("\nSize of extra inode fields: 32\n"), std::string::npos) << st;
  }
}

// Attributes that Linux keeps in the inode, behind the extra fields:
// every operation that rewrites an inode must write them back as they were.
TEST_P(LargeInodes, AttributesKeptInTheInodeSurviveEveryRewrite) {
  Disk d(GetParam(), {"ea_set /docs/readme.txt user.note kept-in-the-inode", "ea_set /docs user.dir of-the-directory",
                      "ea_set /full user.full of-the-full-one"});
  // In the inode, not in a block of their own.
  for (const char* path : {"/docs/readme.txt", "/docs", "/full"})
    ASSERT_NE(d.stat(path).find("\nFile ACL: 0\n"), std::string::npos) << d.stat(path);

  const std::vector<std::string> steps[] = {
      {"-f640", "/docs/readme.txt"},                   // the file's own inode
      {"-ren", "/docs/readme.txt", "readme.old"},      // the same, through the rename
      {"-mkdir", "x", "/docs/newdir"},                 // the parent's link count up
      {"-del", "/docs/newdir"},                        // and down again
      {"-copy", "host.txt", "/full/" + kGrowingName},  // the directory grows by a block
  };
  for (const std::vector<std::string>& step : steps) ASSERT_EQ(d.write(step).status, 0) << step.back();

  EXPECT_TRUE(d.clean());
  EXPECT_EQ(d.attribute("/docs/readme.old", "user.note"), "user.note (17) = \"kept-in-the-inode\"");
  EXPECT_EQ(d.attribute("/docs", "user.dir"), "user.dir (16) = \"of-the-directory\"");
  EXPECT_EQ(d.attribute("/full", "user.full"), "user.full (15) = \"of-the-full-one\"");
  EXPECT_NE(d.stat("/docs/readme.old").find("Mode:  0640"), std::string::npos);
  EXPECT_EQ(stat_number(d.stat("/full"), "Size: "), 2u * GetParam().block_size);
}

INSTANTIATE_TEST_SUITE_P(Kinds, LargeInodes, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<ImageKind>& info) { return info.param.name; });

// ---------------------------------------------------------------- the extra size of a new inode

struct ExtraSizeCase {
  const char* name;
  uint32_t inode_size;   // mke2fs -I
  uint16_t want, min;    // s_want_extra_isize and s_min_extra_isize, set by debugfs
  int expected;          // what debugfs shows the new file has; -1: no extra fields at all
  bool superblock_sound; // false: e2fsck finds the wanted size itself wrong
};

const ExtraSizeCase kExtraSizes[] = {
    {"Inodes128HaveNone", 128, 0, 0, -1, true},
    {"Inodes256TakeTheWantedSize", 256, 32, 0, 32, true},
    {"Inodes256WantingAllTheirRoom", 256, 128, 0, 128, true},
    {"Inodes512WantingAllTheirRoom", 512, 384, 0, 384, true},
    {"Inodes1024WantingAllTheirRoom", 1024, 896, 0, 896, true},
    {"AMinimumAboveTheWantedSize", 256, 32, 64, 64, true},
    {"NothingAskedGivesLinuxs", 256, 0, 0, 32, true},
    {"MoreThanTheRoomGivesLinuxs", 256, 132, 0, 32, false},
    {"NotAMultipleOf4GivesLinuxs", 256, 30, 0, 32, false},
};

void PrintTo(const ExtraSizeCase& c, std::ostream* os) { *os << c.name; }

class NewInodeExtraSize : public ::testing::TestWithParam<ExtraSizeCase> {};

TEST_P(NewInodeExtraSize, FollowsTheSuperblockWithinTheRoomOfTheInode) {
  const ExtraSizeCase& c = GetParam();
  TempDir dir;
  std::string image = dir.file("disk.img");
  uint64_t offset = make_ext2_disk(image, 2u << 20, {"-I", std::to_string(c.inode_size), "-N", "64"});
  debugfs_change(image, offset,
                 {"ssv want_extra_isize " + std::to_string(c.want), "ssv min_extra_isize " + std::to_string(c.min)});
  write_file(dir.file("host.txt"), "copied in\n");
  RunResult r = run_qls({"-WRITE", "-q", "-copy", "host.txt", "/new.txt"}, {{"QLS_HD0", image}}, "", dir.path());
  ASSERT_EQ(r.status, 0) << r;
  std::string st = debugfs(image, offset, "stat /new.txt").out;
  const std::string label = "\nSize of extra inode fields: ";
  if (c.expected < 0) {
    EXPECT_EQ(st.find(label), std::string::npos) << st;
  } else {
    EXPECT_NE(st.find(label + std::to_string(c.expected) + "\n"), std::string::npos) << st;
  }
  if (c.superblock_sound) {
    EXPECT_TRUE(e2fsck_ok(image, offset));
  } else {
    // e2fsck's one question is about the superblock, never the new inode.
    RunResult fsck = e2fsck_clean(image, offset);
    std::istringstream lines(fsck.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("? no") != std::string::npos) {
        EXPECT_NE(line.find("extra isize in superblock"), std::string::npos) << fsck;
      }
    }
  }
  EXPECT_EQ(fs_read_file(image, offset, "/new.txt"), "copied in\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, NewInodeExtraSize, ::testing::ValuesIn(kExtraSizes),
                         [](const ::testing::TestParamInfo<ExtraSizeCase>& info) { return info.param.name; });

// Inodes of 128 bytes have no room for the extra fields: the three times
// of the base inode carry the clock, and the bytes after it are the next inode's.
TEST(SmallInodes, NewEntriesCarryTheClockInTheirThreeTimes) {
  ImageKind kind{"Ext2With128ByteInodes", "ext2", {"-I", "128"}, 1024};
  Disk d(kind);
  ASSERT_EQ(d.write({"-copy", "host.txt", "/a.txt"}).status, 0);
  ASSERT_EQ(d.write({"-copy", "host.txt", "/b.txt"}).status, 0);
  EXPECT_TRUE(d.clean());
  for (const char* path : {"/a.txt", "/b.txt"}) {
    std::string st = d.stat(path);
    uint64_t change = shown_time(st, "ctime").seconds;
    EXPECT_NE(change, 0u);
    EXPECT_EQ(shown_time(st, "atime").seconds, change);
    EXPECT_EQ(shown_time(st, "mtime").seconds, change);
    EXPECT_EQ(st.find("crtime"), std::string::npos) << st;
  }
  EXPECT_EQ(d.read("/a.txt"), "copied in\n");
  EXPECT_EQ(d.read("/b.txt"), "copied in\n");
}

}  // namespace
