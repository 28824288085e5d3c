// The create operation: host files copied in, directories and symbolic
// links, each checked afterwards by the real debugfs and e2fsck.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "front/front.h"
#include "platform/pc.h"
#include "support/support.h"

using namespace testsupport;

namespace {

// Runs qls on ext2 images and asks debugfs and e2fsck what became of them, at kOffset, the byte
// where the file system starts in an image (sector 2048). Disk ties this together: its constructor
// makes the image, put and qls run the program on it, and stat, stats and free_blocks read the
// result back as text from which field picks single values. Several refusals are checked against a
// copy of the image taken before the run; copies that fail midway are judged by e2fsck and the
// missing name. One test calls qls_main in-process, because it needs a disk whose writes fail.
constexpr uint64_t kOffset = 1048576;

// The word after a label of debugfs output, blanks after the label skipped.
std::string field(const std::string& text, const std::string& label) {
  size_t at = text.find(label);
  if (at == std::string::npos) return "";
  at = text.find_first_not_of(' ', at + label.size());
  // The word ends at a blank as well as at a newline because debugfs puts several values on one
  // line: from "Links: 1   Blockcount: 0" the label "Links: " gives "1".
  size_t end = text.find_first_of(" \n", at);
  return text.substr(at, end - at);
}

// A disk with one ext2 partition and a scratch directory for host files.
struct Disk {
  TempDir dir;
  // dir must stay declared ahead of image: members are initialized in declaration order, and this
  // initializer already calls dir.file.
  std::string image = dir.file("disk.img");
  explicit Disk(std::vector<std::string> options, uint64_t bytes = 24ull << 20) {
    make_ext2_disk(image, bytes, options);
  }
  std::string host_file(const std::string& name, const std::string& bytes) {
    write_file(dir.file(name), bytes);
    return dir.file(name);
  }
  RunResult qls(std::vector<std::string> args, const std::string& input = "") {
    return run_qls(args, {{"QLS_HD0", image}}, input, dir.path());
  }
  // Copies one host file without the confirmation, which -q switches off. The extra options land
  // between -copy and the two paths, as in "-WRITE -q -copy -f750 host dest".
  RunResult put(const std::string& host, const std::string& dest, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"-WRITE", "-q", "-copy"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(host);
    args.push_back(dest);
    return qls(args);
  }
  std::string stat(const std::string& path) { return debugfs(image, kOffset, "stat " + path).out; }
  std::string stats() { return debugfs(image, kOffset, "stats").out; }
  // Runs debugfs anew on each call, so counts from before and after can be subtracted. If the
  // label is missing, std::stoull throws on the empty string instead of reporting zero blocks.
  uint64_t free_blocks() { return std::stoull(field(stats(), "Free blocks:              ")); }
};

// The file length is blocks * block + extra: {2048, 13, 5} makes 26629 bytes, which occupy 14
// blocks, the last one holding 5 bytes.
struct CopyCase {
  int block;
  size_t blocks;  // file size in blocks
  int extra;      // bytes beyond them
};

class CopyIn : public ::testing::TestWithParam<CopyCase> {};

TEST_P(CopyIn, ReadsBackIdenticallyWithTheExpectedInodeFields) {
  const CopyCase& c = GetParam();
  Disk d({"-b", std::to_string(c.block)}, 40ull << 20);
  std::string bytes = random_bytes(c.blocks * c.block + c.extra, unsigned(c.blocks));
  std::string host = d.host_file("src.bin", bytes);
  uint64_t free_before = d.free_blocks();
  RunResult r = d.put(host, "/dest.bin");
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(e2fsck_ok(d.image, kOffset));
  EXPECT_EQ(fs_read_file(d.image, kOffset, "/dest.bin"), bytes);
  std::string st = d.stat("/dest.bin");
  EXPECT_EQ(field(st, "Type: "), "regular");
  EXPECT_EQ(field(st, "Mode:  "), "0777");
  EXPECT_EQ(field(st, "Links: "), "1");
  EXPECT_EQ(field(st, "User:     "), "0");
  uint64_t blocks_used = free_before - d.free_blocks();
  // Blockcount is in units of 512 bytes and includes indirection blocks. For 12 blocks of 1024
  // bytes plus 1 byte, 13 data blocks and 1 indirection block are taken, so 14 * 1024 / 512 = 28
  // is expected. The root directory has room for the entry and takes no block itself.
  EXPECT_EQ(field(st, "Blockcount: "), std::to_string(blocks_used * c.block / 512));
  // The time of the copy in all three: Linux shows access and modification time.
  EXPECT_NE(field(st, "ctime: "), "0x00000000");
  EXPECT_EQ(field(st, "atime: "), field(st, "ctime: "));
  EXPECT_EQ(field(st, "mtime: "), field(st, "ctime: "));
}

// The sizes sit around the borders of the block map. With 1024-byte blocks 12 are direct and 256
// more hang off the single indirection block, so 12 blocks need no pointer block, one byte more
// needs the first, and 300 blocks are past 268 and reach the double region. That region begins
// after 524 blocks of 2048 bytes and after 1036 of 4096, which 600 and 1100 pass.
INSTANTIATE_TEST_SUITE_P(Sizes, CopyIn,
                         ::testing::Values(CopyCase{1024, 0, 0}, CopyCase{1024, 12, 0}, CopyCase{1024, 12, 1},
                                           CopyCase{1024, 32, 0}, CopyCase{1024, 300, 17},
                                           CopyCase{2048, 13, 5}, CopyCase{2048, 600, 0},
                                           CopyCase{4096, 7, 100}, CopyCase{4096, 1100, 3}));

TEST(CopyInLarge, TripleIndirectionWith1024ByteBlocks) {
  // 80 MiB leave room for 65874 data blocks and 261 indirection blocks: 1 single, 1 + 256 for the
  // double region and 3 for the triple one.
  Disk d({"-b", "1024", "-N", "64"}, 80ull << 20);
  // 65804 data blocks fill the direct, single and double regions; 70 more
  // go through the triple indirection block.
  std::string bytes = random_bytes(65874ull * 1024 - 9, 7);
  RunResult r = d.put(d.host_file("big.bin", bytes), "/big");
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_TRUE(e2fsck_ok(d.image, kOffset));
  EXPECT_EQ(fs_read_file(d.image, kOffset, "/big"), bytes);
  EXPECT_NE(d.stat("/big").find("(TIND):"), std::string::npos);
}

TEST(CopyInFields, EmptyFileAndAttributes) {
  Disk d({"-b", "1024"});
  // 70000 does not fit the inode's 16-bit owner field; the rest goes to a separate high half. An
  // owner cut to 16 bits would show up as 4464.
  RunResult r = d.put(d.host_file("empty", ""), "/empty", {"-f750", "-u70000", "-g5"});
  ASSERT_EQ(r.status, 0) << r;
  std::string st = d.stat("/empty");
  EXPECT_EQ(field(st, "Mode:  "), "0750");
  EXPECT_EQ(field(st, "User: "), "70000");
  EXPECT_EQ(field(st, "Group: "), "5");
  EXPECT_EQ(field(st, "Size: "), "0");
  EXPECT_EQ(field(st, "Blockcount: "), "0");
  EXPECT_TRUE(e2fsck_ok(d.image, kOffset));
}

TEST(CopyInFields, WarningAnsweredYesGoesOnAndTheTraceShowsTheSteps) {
  Disk d({"-b", "1024"});
  std::string host = d.host_file("f", random_bytes(40000, 3));
  RunResult r = d.qls({"-WRITE", "-deb=1", "-copy", host, "/f"}, "y\n");
  ASSERT_EQ(r.status, 0) << r;
  // The host file is read in pieces of up to 32768 bytes, so 40000 bytes come as 32768 + 7232.
  // Inode 2 is the root directory, and 12 is the first free inode because 1 to 10 are reserved and
  // 11 is lost+found.
  for (const char* line : {"Do you really want to continue [Y/N] ?  \n", "\ninode_num=2\n", "Found free inode=12\n",
                           "reading 32768 byte from DOS\n", "reading 7232 byte from DOS\n",
                           "totalBlocks=12  Single Indirection block=", "writing single indirection block\n",
                           "writing inode\n", "writing superblock\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r;
  EXPECT_NE(r.out.find("Sequence of "), std::string::npos) << r;
  EXPECT_TRUE(e2fsck_ok(d.image, kOffset));
}

struct RefusalCase {
  std::string dest;
  std::string message;
};

class DestinationRefused : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(DestinationRefused, NothingChanges) {
  Disk d({"-b", "1024"});
  ASSERT_EQ(d.put(d.host_file("a", "first"), "/etc").status, 0);
  // A link without a target still occupies its name, so an existence check that followed the link
  // would miss it.
  debugfs_change(d.image, kOffset, {"symlink /dangling /no/such/target"});
  std::string before = read_file(d.image);
  RunResult r = d.put(d.host_file("b", "second"), GetParam().dest);
  EXPECT_EQ(r.status, 255) << r;
  EXPECT_EQ(r.out, GetParam().message) << r;
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both images, many megabytes, on a
  // failure.
  EXPECT_TRUE(read_file(d.image) == before) << "the image changed";
}

// The messages tell how far the path search came: "nosuch" is not found and is named, while /etc
// is found but is no directory. 256 characters are one more than an ext2 name can have.
INSTANTIATE_TEST_SUITE_P(
    Cases, DestinationRefused,
    ::testing::Values(
        RefusalCase{"/etc", "Linux-file '/etc' exists - can't overwrite - please delete first\n"},
        RefusalCase{"/lost+found", "Linux-file '/lost+found' exists - can't overwrite - please delete first\n"},
        RefusalCase{"/dangling", "Linux-file '/dangling' exists - can't overwrite - please delete first\n"},
        RefusalCase{"/nosuch/x",
                    "Can't find 'nosuch'.\nInvalid Linux path! QPUT can only copy files to existing directories\n"},
        // A regular file cannot be the parent.
        RefusalCase{"/etc/new", "Invalid Linux path! QPUT can only copy files to existing directories\n"},
        RefusalCase{"/" + std::string(256, 'n'),
                    "'" + std::string(256, 'n') + "' cannot be the name of a new Linux entry\n"}));

TEST(DiskFull, ABiggerFileIsRefusedBeforeAnythingChanges) {
  Disk d({"-b", "1024", "-N", "32"}, 2ull << 20);
  uint64_t free = d.free_blocks();
  std::string before = read_file(d.image);
  // The data alone would fit exactly, one block for each free one. The indirection blocks tip it
  // over, so the check must count them, and do so before the first write.
  RunResult r = d.put(d.host_file("big", random_bytes(free * 1024, 1)), "/big");
  EXPECT_EQ(r.status, 255) << r;
  EXPECT_EQ(r.out, "Disk full no free inodes or blocks\n");
  EXPECT_TRUE(read_file(d.image) == before);
}

// Indirection blocks of a file of n blocks of 1 KiB.
uint64_t pointer_blocks(uint64_t n) {
  if (n <= 12) return 0;
  if (n <= 12 + 256) return 1;
  // Past 268 blocks there are the single block, the root of the double region and one pointer
  // block for each started 256 data blocks; adding 255 rounds the division up. For n = 269 that is
  // 2 + 256 / 256 = 3. It holds up to 65804 blocks, where the triple region begins.
  return 2 + (n - 12 - 256 + 255) / 256;
}

TEST(DiskFull, TheDiskFillsExactlyAtAnIndirectionBlock) {
  Disk d({"-b", "1024", "-N", "32"}, 2ull << 20);
  // Fill the disk until 14 blocks are left: a big file, then one-block files.
  uint64_t target = d.free_blocks() - 14;
  // Goes down to the largest file whose data and pointer blocks together stay within target. The
  // sum skips values where pointer blocks are added: 268 blocks make 269, but 269 make 272. A
  // target of 270 is thus approached with 268 data blocks, and one block is left for a small file.
  uint64_t n = target;
  while (n + pointer_blocks(n) > target) --n;
  ASSERT_EQ(d.put(d.host_file("filler", random_bytes(n * 1024, 5)), "/filler").status, 0);
  // Starting i at the number of blocks already used gives one round for each block still missing,
  // and a different name each time.
  for (uint64_t i = n + pointer_blocks(n); i < target; ++i)
    ASSERT_EQ(d.put(d.host_file("one", "1"), "/one" + std::to_string(i)).status, 0);
  ASSERT_EQ(d.free_blocks(), 14u);
  // 14 data blocks would need a 15th block for the indirection: refused whole.
  std::string before = read_file(d.image);
  RunResult r = d.put(d.host_file("fourteen", random_bytes(14 * 1024, 6)), "/fourteen");
  EXPECT_EQ(r.status, 255) << r;
  EXPECT_EQ(r.out, "Disk full no free inodes or blocks\n");
  EXPECT_TRUE(read_file(d.image) == before);
  // 13 data blocks and their indirection block take the last 14.
  std::string bytes = random_bytes(13 * 1024, 2);
  r = d.put(d.host_file("fits", bytes), "/fits");
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(d.free_blocks(), 0u);
  EXPECT_TRUE(e2fsck_ok(d.image, kOffset));
  EXPECT_EQ(fs_read_file(d.image, kOffset, "/fits"), bytes);
  // Now nothing at all is free: even a symbolic link is refused.
  r = d.qls({"-WRITE", "-q", "-link", "x", "/l"});
  EXPECT_EQ(r.out, "Disk full no free inodes or blocks\n");
}

TEST(DiskFull, AStreamThatRunsOutIsUndone) {
  Disk d({"-b", "1024", "-N", "32"}, 2ull << 20);
  uint64_t free = d.free_blocks();
  std::string before_stats = d.stats();
  // The program does not learn the length of the stream beforehand, so the copy begins, runs out
  // of blocks and has to be taken back. The message differs from that of the early refusal
  // accordingly.
  RunResult r = d.qls({"-WRITE", "-q", "-copy", "/dev/stdin", "/streamed"}, random_bytes((free + 5) * 1024, 3));
  EXPECT_EQ(r.status, 255) << r;
  EXPECT_EQ(r.out, "Disk full no more blocks free - could not completely copy file\n");
  EXPECT_TRUE(e2fsck_ok(d.image, kOffset));
  EXPECT_EQ(d.free_blocks(), free);
  EXPECT_NE(debugfs(d.image, kOffset, "stat /streamed").err.find("not found"), std::string::npos);
  // A stream that fits is copied whole.
  std::string small = random_bytes(100000, 4);
  r = d.qls({"-WRITE", "-q", "-copy", "/dev/stdin", "/streamed"}, small);
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(fs_read_file(d.image, kOffset, "/streamed"), small);
  EXPECT_TRUE(e2fsck_ok(d.image, kOffset));
}

TEST(Directories, GrowPastTwelveBlocksAndPast64KiB) {
  Disk d({"-b", "1024", "-N", "512"}, 16ull << 20);
  ASSERT_EQ(d.qls({"-WRITE", "-q", "-mkdir", "x", "/many"}).status, 0);
  std::string host = d.host_file("f", "x");
  // Names of 200 bytes: four entries per block, 75 blocks for 300.
  for (int created = 0; created < 300; ++created) {
    char name[16];
    snprintf(name, sizeof name, "%03d", created);
    // Three digits each time keep the name at 197 + 3 = 200 bytes and the entry at 208 with its
    // 8-byte head. Four take 832 bytes; a fifth would need 1040.
    RunResult r = d.put(host, "/many/" + std::string(197, 'n') + name);
    ASSERT_EQ(r.status, 0) << created << r;
  }
  EXPECT_TRUE(e2fsck_ok(d.image, kOffset));
  std::string listing = debugfs(d.image, kOffset, "ls /many").out;
  for (const char* n : {"000", "150", "299"}) EXPECT_NE(listing.find(std::string(197, 'n') + n), std::string::npos) << n;
  EXPECT_GE(std::stoul(field(d.stat("/many"), "Size: ")), 65536u);
  EXPECT_NE(d.stat("/many").find("(IND):"), std::string::npos);
  EXPECT_EQ(fs_read_file(d.image, kOffset, "/many/" + std::string(197, 'n') + "299"), "x");
}

TEST(Directories, ThreeHundredFilesInOneDirectory) {
  Disk d({"-b", "4096"}, 32ull << 20);
  std::string host = d.host_file("f", "content");
  // An entry takes 16 bytes here: 8 for the head and 5 to 7 for the name, rounded up to a multiple
  // of 4. 300 of them are 4800 bytes, more than one block.
  for (int i = 0; i < 300; ++i) ASSERT_EQ(d.put(host, "/file" + std::to_string(i)).status, 0) << i;
  EXPECT_TRUE(e2fsck_ok(d.image, kOffset));
  RunResult r = d.qls({"/"});
  EXPECT_NE(r.out.find(" file299\n"), std::string::npos);
  EXPECT_EQ(fs_read_file(d.image, kOffset, "/file150"), "content");
}

class NewDirectory : public ::testing::TestWithParam<std::vector<std::string>> {};

// The bytes of block `number` (decimal text) of the disk's file system.
std::string read_bytes_of_block(const Disk& d, const std::string& number) {
  // Block numbers count from the start of the file system, so the partition offset is added. The
  // factor 1024 ties this helper to disks with 1024-byte blocks.
  std::vector<uint8_t> bytes = read_bytes(d.image, kOffset + std::stoull(number) * 1024, 1024);
  return std::string(bytes.begin(), bytes.end());
}

TEST_P(NewDirectory, HasItsFirstBlockAndRaisesTheParentsLinksWithoutAHostFile) {
  Disk d(GetParam());
  std::string parent_links = field(d.stat("/"), "Links: ");
  std::string dirs_before = field(d.stats(), "directories ");
  write_file(d.dir.file("qlstmpl"), "the user's own file\n");
  RunResult r = d.qls({"-WRITE", "-q", "-mkdir", "unused", "/newdir"});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_TRUE(e2fsck_ok(d.image, kOffset));
  std::string st = d.stat("/newdir");
  EXPECT_EQ(field(st, "Type: "), "directory");
  EXPECT_EQ(field(st, "Links: "), "2");
  EXPECT_EQ(field(st, "Size: "), "1024");
  EXPECT_EQ(field(st, "Blockcount: "), "2");
  EXPECT_EQ(std::stoi(field(d.stat("/"), "Links: ")), std::stoi(parent_links) + 1);
  // The first block holds "." and ".."; the current directory keeps a
  // file of the user's named like the template of old, and gains nothing.
  std::string tmpl = read_bytes_of_block(d, field(st, "(0):"));
  ASSERT_EQ(tmpl.size(), 1024u);
  bool filetype = std::find(GetParam().begin(), GetParam().end(), "^filetype") == GetParam().end() &&
                  std::find(GetParam().begin(), GetParam().end(), "0") == GetParam().end();
  // In a directory entry bytes 4 and 5 hold the record length and byte 7 the file type, where 2
  // means directory. "." takes 12 bytes, so ".." has its record length at 16 and its type at 19.
  // As the last entry it reaches to the end of the block: 1024 - 12 = 1012.
  EXPECT_EQ(tmpl[7], filetype ? 2 : 0);
  EXPECT_EQ(tmpl[19], filetype ? 2 : 0);
  EXPECT_EQ(uint8_t(tmpl[16]) | (uint8_t(tmpl[17]) << 8), 1012);
  EXPECT_EQ(read_file(d.dir.file("qlstmpl")), "the user's own file\n");
  RunResult list = d.qls({"/newdir/"});
  EXPECT_NE(list.out.find("drwxrwxrwx    0    0      1024 "), std::string::npos) << list;
  // A file can go into it, and -f sets the rights of a new directory.
  ASSERT_EQ(d.put(d.host_file("in", "inside"), "/newdir/in").status, 0);
  ASSERT_EQ(d.qls({"-WRITE", "-q", "-f700", "-mkdir", "x", "/newdir/sub"}).status, 0);
  EXPECT_EQ(field(d.stat("/newdir/sub"), "Mode:  "), "0700");
  EXPECT_TRUE(e2fsck_ok(d.image, kOffset));
}

INSTANTIATE_TEST_SUITE_P(Layouts, NewDirectory,
                         ::testing::Values(std::vector<std::string>{"-b", "1024"},
                                           std::vector<std::string>{"-b", "1024", "-O", "^filetype"},
                                           std::vector<std::string>{"-b", "1024", "-r", "0"}));

// Up to 59 bytes a target lies in i_block; from 60 bytes on in a data
// block of the link, whole.
TEST(SymbolicLinks, TargetsOf59And60BytesAndLonger) {
  Disk d({"-b", "2048"});
  // i_block is 15 words of 4 bytes, so a target of 59 bytes just fits with a terminating zero. The
  // lengths are 3 + 56, 1 + 59 and 3 + 397.
  std::string t59 = "../" + std::string(56, 't');
  std::string t60 = "/" + std::string(59, 'u');
  std::string t400 = "../" + std::string(397, 'v');
  RunResult r = d.qls({"-WRITE", "-q", "-link", t59, "/l59"});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "");
  r = d.qls({"-WRITE", "-q", "-f700", "-link", t60, "/l60"});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "");
  ASSERT_EQ(d.qls({"-WRITE", "-q", "-link", t400, "/l400"}).status, 0);
  EXPECT_TRUE(e2fsck_ok(d.image, kOffset));
  std::string s59 = d.stat("/l59"), s60 = d.stat("/l60");
  EXPECT_EQ(field(s59, "Size: "), "59");
  EXPECT_NE(s59.find("Fast link dest: \"" + t59 + "\""), std::string::npos) << s59;
  EXPECT_EQ(field(s60, "Size: "), "60");
  EXPECT_EQ(s60.find("Fast link dest"), std::string::npos) << s60;
  EXPECT_EQ(fs_read_file(d.image, kOffset, "/l60"), t60);
  EXPECT_EQ(fs_read_file(d.image, kOffset, "/l400"), t400);
  EXPECT_EQ(field(s60, "Mode:  "), "0700");
  EXPECT_EQ(field(s59, "Generation: "), "1");
  // The listing shows the long targets whole, and a delete gives the block back.
  EXPECT_NE(d.qls({"/"}).out.find("l400 -> " + t400 + "\n"), std::string::npos);
  ASSERT_EQ(d.qls({"-WRITE", "-q", "-del", "/l400"}).status, 0);
  EXPECT_TRUE(e2fsck_ok(d.image, kOffset));
}

TEST(HashedIndex, TheIndexStaysAndLeadsLinuxToTheNewEntry) {
  Disk d({"-b", "1024"});
  TempDir tree;
  mkdir(tree.file("big").c_str(), 0755);
  for (int i = 0; i < 200; ++i) write_file(tree.file("big/entry_with_a_long_name_" + std::to_string(i)), "x");
  // Replaces the image that Disk made, because the tree must be filled before -d copies it in. 200
  // entries of up to 36 bytes spread over several blocks.
  make_ext2_disk(d.image, 24ull << 20, {"-b", "1024", "-d", tree.path()});
  // e2fsck -D builds the hashed index of the large directory.
  run_program("e2fsck", {"-fyD", fs_spec(d.image, kOffset)});
  // 0x1000 is the inode's index flag. A directory without it is still valid but searched linearly,
  // so e2fsck alone would not reveal a dropped index.
  ASSERT_EQ(field(d.stat("/big"), "Flags: "), "0x1000");
  RunResult r = d.put(d.host_file("n", "new"), "/big/newcomer");
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(field(d.stat("/big"), "Flags: "), "0x1000");
  EXPECT_TRUE(e2fsck_ok(d.image, kOffset));
  EXPECT_EQ(fs_read_file(d.image, kOffset, "/big/newcomer"), "new");
  EXPECT_NE(debugfs(d.image, kOffset, "htree /big").out.find(" newcomer"), std::string::npos);
}

TEST(FailedWrites, AFailedDataWriteEndsWithMinusOneAndIsUndone) {
  Disk d({"-b", "1024"});
  std::string ffb = debugfs(d.image, kOffset, "ffb").out;
  uint64_t first_free = std::stoull(field(ffb, "Free blocks found: "));
  std::string host = d.host_file("data", random_bytes(5000, 9));
  std::string bytes = read_file(d.image);
  auto memory = std::make_unique<pc::MemoryMedium>(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  // Ownership moves on to faulty and then to machine; this plain pointer stays valid as long as
  // machine lives.
  pc::MemoryMedium* raw = memory.get();
  auto faulty = std::make_unique<pc::FaultyMedium>(std::move(memory));
  // The test counts on the copy putting its first data into the first free block. A 1024-byte
  // block is two sectors, counted from sector 2048: block 500 would give sector 3048.
  faulty->fail_sector = int64_t(kOffset / 512 + first_free * 2);
  pc::Machine machine;
  machine.bios.attach(0x80, std::move(faulty));
  // machine is a local object, so it has to be taken out again with set_machine(nullptr) before
  // the test ends.
  pc::set_machine(&machine);
  std::string dest = "/data";
  std::vector<std::string> args{"qls", "-WRITE", "-q", "-copy", host, dest};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  int status = qls_main(int(argv.size()), argv.data());
  pc::set_machine(nullptr);
  EXPECT_EQ(status, -1);
  write_file(d.image, std::string(raw->bytes().begin(), raw->bytes().end()));
  EXPECT_TRUE(e2fsck_ok(d.image, kOffset));
  EXPECT_NE(debugfs(d.image, kOffset, "stat /data").err.find("not found"), std::string::npos);
}

}  // namespace

namespace {

TEST(LargeSources, RevisionZeroRefusesFourGibibytesBeforeAnythingChanges) {
  Disk d({"-b", "1024", "-r", "0"});
  std::string host = d.dir.file("huge");
  // 4ull << 30 is 2^32, the first length that a 32-bit size field cannot hold. The disk is far too
  // small for it as well, so the message shows that this check comes before the one for space.
  make_sparse_image(host, 4ull << 30);
  std::string before = read_file(d.image);
  RunResult r = d.put(host, "/huge");
  EXPECT_EQ(r.status, 255) << r;
  EXPECT_EQ(r.out, "'" + host + "' is 4 GiB or larger: a revision 0 file system cannot hold it\n");
  EXPECT_TRUE(read_file(d.image) == before);
}

TEST(ParentChecks, ALinkToAFileIsNoParentAndALinkToADirectoryIs) {
  Disk d({"-b", "1024"});
  ASSERT_EQ(d.put(d.host_file("a", "file"), "/file").status, 0);
  ASSERT_EQ(d.qls({"-WRITE", "-q", "-mkdir", "x", "/dir"}).status, 0);
  ASSERT_EQ(d.qls({"-WRITE", "-q", "-link", "/file", "/to-file"}).status, 0);
  ASSERT_EQ(d.qls({"-WRITE", "-q", "-link", "dir", "/to-dir"}).status, 0);
  RunResult r = d.put(d.host_file("b", "x"), "/to-file/new");
  EXPECT_EQ(r.status, 255) << r;
  EXPECT_EQ(r.out, "Invalid Linux path! QPUT can only copy files to existing directories\n");
  r = d.put(d.host_file("c", "through the link"), "/to-dir/new");
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(fs_read_file(d.image, kOffset, "/dir/new"), "through the link");
  EXPECT_TRUE(e2fsck_ok(d.image, kOffset));
}

// First fit reaches the last inode of a group (16) and the last inode of
// the file system (32): its bit lies in its own group's bitmap, and its
// entry is found like any other.
class LastInodes : public ::testing::TestWithParam<int> {};

TEST_P(LastInodes, AreTakenInTheirOwnGroupAndFoundAgain) {
  const int files = GetParam();  // made beforehand, from inode 12 on
  // Inode 11 is lost+found, so the files made beforehand take 12 to 11 + files, and the next free
  // inode is 16 for 4 files and 32 for 20.
  const uint32_t expected = uint32_t(12 + files);
  TempDir tree;
  for (int i = 0; i < files; ++i) write_file(tree.file("f" + std::to_string(100 + i)), "x");
  Disk d({"-b", "1024", "-N", "32", "-d", tree.path()}, 16ull << 20);
  ASSERT_EQ(field(d.stats(), "Inode count:              "), "32");
  ASSERT_EQ(field(d.stats(), "Inodes per group:         "), "16");
  ASSERT_NE(debugfs(d.image, kOffset, "testi <" + std::to_string(expected - 1) + ">").out.find("marked in use"),
            std::string::npos);
  ASSERT_NE(debugfs(d.image, kOffset, "testi <" + std::to_string(expected) + ">").out.find("not in use"),
            std::string::npos);

  RunResult r = d.put(d.host_file("new", "new file\n"), "/new");
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_TRUE(e2fsck_ok(d.image, kOffset));
  EXPECT_EQ(field(d.stat("/new"), "Inode: "), std::to_string(expected));
  EXPECT_EQ(fs_read_file(d.image, kOffset, "/new"), "new file\n");
  RunResult listed = d.qls({"-READ", "/new"});
  EXPECT_EQ(listed.status, 0) << listed;
  EXPECT_EQ(listed.out, "new file\n");
}

// Inode numbers start at 1, so the group is (n - 1) / 16: inode 16 is bit 15 of group 0, inode 32
// bit 15 of group 1. Without the subtraction each would fall into the following group.
INSTANTIATE_TEST_SUITE_P(LastOfGroupAndOfAll, LastInodes, ::testing::Values(4, 20));

}  // namespace
