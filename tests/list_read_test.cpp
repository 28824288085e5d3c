// The list and read operations run as the real program on disks made by
// mke2fs and debugfs: listings and copied bytes are compared with what
// debugfs shows of the same file system.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/support.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

struct FsKind {
  uint32_t block_size;
  const char* variant;  // "filetype", "nofiletype" or "rev0"
};

std::string kind_name(const ::testing::TestParamInfo<FsKind>& info) {
  return std::string(info.param.variant) + "_" + std::to_string(info.param.block_size);
}

const std::vector<FsKind> kAllKinds = {{1024, "filetype"},   {2048, "filetype"},   {4096, "filetype"},
                                       {1024, "nofiletype"}, {2048, "nofiletype"}, {4096, "nofiletype"},
                                       {1024, "rev0"},       {2048, "rev0"},       {4096, "rev0"}};

// Every byte value, line ends of both kinds and NULs: a copy that is not
// byte for byte shows here.
std::string binary_bytes() {
  std::string s;
  for (int round = 0; round < 3; ++round) {
    for (int b = 0; b < 256; ++b) s += char(b);
    s += "\r\n\n\r";
  }
  return s;
}

std::string patterned(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7 + i / 251) % 26);
  return s;
}

// The tree: files of the sizes that matter, names for the wildcards, links
// of each kind, devices, a hard link and an owner above 65535.
class TreeDisk {
 public:
  explicit TreeDisk(const FsKind& kind, const std::vector<std::string>& extra_commands = {}) : kind_(kind) {
    std::string stage = dir_.file("stage");
    auto file = [&](const std::string& path, const std::string& text) {
      fs::create_directories(fs::path(stage + path).parent_path());
      write_file(stage + path, text);
    };
    file("/etc/motd", "hello motd\n");
    file("/etc/a.conf", "a\n");
    file("/etc/b.conf", "bb\n");
    file("/etc/x.c", "c\n");
    file("/etc/x.cc", "cc\n");
    file("/etc/x.y.c", "ycc\n");
    file("/data/k32768", patterned(32768));
    file("/data/k32769", patterned(32769));
    file("/data/binary", binary_bytes());
    file("/data/empty", "");
    // Three blocks past the single indirection region: the first double
    // indirection block and the ones beside it.
    file("/data/double", patterned((12 + kind.block_size / 4 + 3) * kind.block_size + 7));
    file("/usr/lib/libc.so", "libc\n");
    fs::create_symlink("usr/lib", stage + "/lib");
    fs::create_symlink("/etc/motd", stage + "/m");
    fs::create_symlink("/" + std::string(69, 't'), stage + "/long");
    fs::create_symlink(std::string(59, 'u'), stage + "/fast59");
    fs::create_directories(stage + "/x");
    fs::create_symlink("../etc", stage + "/x/rel");
    image_ = dir_.file("disk.img");
    std::vector<std::string> options{"-b", std::to_string(kind.block_size), "-d", stage};
    if (std::string(kind.variant) == "rev0") options.insert(options.end(), {"-r", "0"});
    if (std::string(kind.variant) == "nofiletype") options.insert(options.end(), {"-O", "^filetype"});
    offset_ = make_ext2_disk(image_, 8 << 20, options);
    std::vector<std::string> commands{"mkdir dev",
                                      "cd dev",
                                      "mknod hda b 3 0",
                                      "mknod tty c 4 1",
                                      "mknod fifo p",
                                      "cd /",
                                      "ln etc/motd etc/motd2",
                                      "sif etc/motd links_count 2",
                                      "sif etc/motd uid 70000",
                                      "sif etc/motd gid 70001"};
    commands.insert(commands.end(), extra_commands.begin(), extra_commands.end());
    debugfs_change(image_, offset_, commands);
  }

  const std::string& image() const { return image_; }
  uint64_t offset() const { return offset_; }
  const std::string& dir() const { return dir_.path(); }
  std::string host_file(const std::string& name) const { return dir_.file(name); }
  Env env(const Env& more = {}) const {
    Env e{{"QLS_HD0", image_}};
    e.insert(more.begin(), more.end());
    return e;
  }
  RunResult qls(const std::vector<std::string>& args, const std::string& input = "", const Env& more = {}) const {
    return run_qls(args, env(more), input, dir_.path());
  }

  // The listing debugfs gives of a directory, in the program's line format.
  std::string expected_listing(const std::string& path) const;
  std::string expected_free_space() const;

 private:
  FsKind kind_;
  TempDir dir_;
  std::string image_;
  uint64_t offset_ = 0;
};

struct InodeFacts {
  int64_t ctime = 0;
  bool fast_link = false;
  std::string link_target;
};

std::string mode_text(uint32_t mode) {
  static const std::map<uint32_t, char> kTypes = {{0xA000, 'l'}, {0x4000, 'd'}, {0x8000, '-'}, {0x2000, 'c'},
                                                  {0x6000, 'b'}, {0xC000, 's'}, {0x1000, 'p'}};
  std::string s(1, kTypes.count(mode & 0xF000) ? kTypes.at(mode & 0xF000) : '?');
  const char* letters = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) s += (mode & (0400u >> i)) ? letters[i] : '-';
  return s;
}

// The program shows inode times six hours later, in the ctime layout.
std::string shown_time(int64_t t) {
  time_t v = time_t(t + 21600);
  struct tm g {};
  gmtime_r(&v, &g);
  char text[32];
  strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &g);
  return text;
}

std::string TreeDisk::expected_listing(const std::string& path) const {
  struct Row {
    uint32_t inode, mode;
    unsigned long uid, gid;
    unsigned long long size;
    std::string name;
  };
  std::vector<Row> rows;
  std::regex line("^\\s*(\\d+)\\s+(\\d+)\\s+\\(\\d+\\)\\s+(\\d+)\\s+(\\d+)\\s+(\\d+)\\s+\\S+\\s+\\S+\\s(.*)$");
  std::istringstream ls(debugfs(image_, offset_, "ls -l " + path).out);
  std::string text;
  std::smatch m;
  while (std::getline(ls, text)) {
    if (!std::regex_match(text, m, line)) continue;
    rows.push_back({uint32_t(std::stoul(m[1])), uint32_t(std::stoul(m[2], nullptr, 8)), std::stoul(m[3]),
                    std::stoul(m[4]), std::stoull(m[5]), m[6]});
  }
  std::vector<std::string> stats;
  for (const Row& r : rows) stats.push_back("stat <" + std::to_string(r.inode) + ">");
  std::string all = debugfs_script(image_, offset_, stats).out;
  std::map<uint32_t, InodeFacts> facts;
  std::regex header("Inode: (\\d+) ");
  std::regex ctime_line("ctime: 0x([0-9a-f]+)");
  std::regex fast("Fast link dest: \"(.*)\"");
  for (size_t at = all.find("Inode: "); at != std::string::npos;) {
    size_t next = all.find("Inode: ", at + 1);
    std::string block = all.substr(at, next == std::string::npos ? std::string::npos : next - at);
    InodeFacts f;
    std::smatch h;
    std::regex_search(block, h, header);
    std::smatch c;
    if (std::regex_search(block, c, ctime_line)) f.ctime = int64_t(std::stoull(c[1], nullptr, 16));
    std::smatch l;
    if (std::regex_search(block, l, fast)) {
      f.fast_link = true;
      f.link_target = l[1];
    }
    facts[uint32_t(std::stoul(h[1]))] = f;
    at = next;
  }
  std::string out;
  for (const Row& r : rows) {
    const InodeFacts& f = facts.at(r.inode);
    char head[512];
    snprintf(head, sizeof head, "%10s %4lu %4lu %9llu %s %s", mode_text(r.mode).c_str(), r.uid, r.gid, r.size,
             shown_time(f.ctime).c_str(), r.name.c_str());
    out += head;
    // A target of 60 bytes or more lies in the link's data block.
    if ((r.mode & 0xF000) == 0xA000)
      out += " -> " + (f.fast_link ? f.link_target : debugfs(image_, offset_, "cat <" + std::to_string(r.inode) + ">").out);
    out += "\n";
  }
  return out;
}

std::string TreeDisk::expected_free_space() const {
  std::string stats = debugfs(image_, offset_, "stats").out;
  std::smatch total, free;
  std::regex_search(stats, total, std::regex("Block count:\\s+(\\d+)"));
  std::regex_search(stats, free, std::regex("Free blocks:\\s+(\\d+)"));
  char line[128];
  snprintf(line, sizeof line, "Disk space: %6.3f MB of %6.3f MB free\n",
           double(std::stoull(free[1])) * kind_.block_size / 1048576,
           double(std::stoull(total[1])) * kind_.block_size / 1048576);
  return line;
}

// The names a listing shows, in order (a link's target left out).
std::vector<std::string> listed_names(const std::string& out) {
  std::vector<std::string> names;
  std::regex line("^.{10} +\\d+ +\\d+ +\\d+ \\w{3} \\w{3} [ \\d]\\d \\d\\d:\\d\\d:\\d\\d \\d{4} (.*)$");
  std::istringstream in(out);
  std::string text;
  std::smatch m;
  while (std::getline(in, text)) {
    if (!std::regex_match(text, m, line)) continue;
    std::string name = m[1];
    size_t arrow = name.find(" -> ");
    names.push_back(name.substr(0, arrow));
  }
  return names;
}

const FsKind kPlain{1024, "filetype"};

// Byte for byte; a failure names the first difference instead of printing
// megabytes.
::testing::AssertionResult same_bytes(const std::string& got, const std::string& expected) {
  if (got == expected) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
  return ::testing::AssertionFailure() << got.size() << " bytes where " << expected.size()
                                       << " were expected; the first difference at byte " << at;
}

// ---------------------------------------------------------------- across formats

class AcrossFormats : public ::testing::TestWithParam<FsKind> {};

TEST_P(AcrossFormats, EveryDirectoryIsListedAsDebugfsSeesIt) {
  TreeDisk disk(GetParam());
  for (const std::string dir : {"/", "/etc/", "/dev/", "/data/", "/usr/lib/", "/x/"}) {
    RunResult r = disk.qls({dir});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, disk.expected_listing(dir) + disk.expected_free_space()) << dir;
  }
}

TEST_P(AcrossFormats, FilesAreCopiedByteForByte) {
  TreeDisk disk(GetParam());
  for (const std::string file :
       {"/data/k32768", "/data/k32769", "/data/binary", "/data/empty", "/etc/motd", "/data/double"}) {
    std::string copy = fs::path(file).filename().string() + ".out";
    RunResult r = disk.qls({"-READ", file, copy});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "");
    std::string expected = fs_read_file(disk.image(), disk.offset(), file);
    EXPECT_TRUE(same_bytes(read_file(disk.host_file(copy)), expected)) << file;
    RunResult to_stdout = disk.qls({"-READ", file});
    EXPECT_TRUE(same_bytes(to_stdout.out, expected)) << file;
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, AcrossFormats, ::testing::ValuesIn(kAllKinds), kind_name);

// ---------------------------------------------------------------- what a path lists

struct ListCase {
  std::vector<std::string> args;
  std::vector<std::string> names;
  Env env;
};

class ListSelection : public ::testing::TestWithParam<ListCase> {};

TEST_P(ListSelection, ShowsTheEntriesThePathNames) {
  static TreeDisk disk(kPlain);
  RunResult r = disk.qls(GetParam().args, "", GetParam().env);
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(listed_names(r.out), GetParam().names) << r;
}

// mke2fs -d adds a directory's files in sorted order; debugfs appends.
const std::vector<std::string> kRootNames = {".",   "..",   "lost+found", "data", "etc", "fast59",
                                             "lib", "long", "m",          "usr",  "x",   "dev"};

INSTANTIATE_TEST_SUITE_P(
    Paths, ListSelection,
    ::testing::Values(ListCase{{}, kRootNames, {}}, ListCase{{"/"}, kRootNames, {}}, ListCase{{"/etc"}, {"etc"}, {}},
                      ListCase{{"/etc/motd"}, {"motd"}, {}}, ListCase{{"/etc/*.conf"}, {"a.conf", "b.conf"}, {}},
                      ListCase{{"/etc/*.c"}, {"x.c"}, {}}, ListCase{{"/etc/x.?"}, {"x.c"}, {}},
                      ListCase{{"/etc/motd*"}, {"motd", "motd2"}, {}}, ListCase{{"/lib"}, {"lib"}, {}},
                      ListCase{{"/lib/"}, {".", "..", "libc.so"}, {}}, ListCase{{"/lib/libc.so"}, {"libc.so"}, {}},
                      ListCase{{"/u*/lib/"}, {".", "..", "libc.so"}, {}}, ListCase{{"/x/rel/a.conf"}, {"a.conf"}, {}},
                      ListCase{{"lib/"}, {".", "..", "libc.so"}, {{"QLS", "/usr"}}},
                      ListCase{{"lib"}, {"lib"}, {{"QLS", "/usr"}}},
                      ListCase{{}, {".", "..", "libc.so"}, {{"QLS", "/usr/lib"}}}));

TEST(ListOperation, QuietLeavesOutTheFreeSpaceLine) {
  TreeDisk disk(kPlain);
  RunResult r = disk.qls({"-q", "/etc/motd"});
  EXPECT_EQ(r.status, 0) << r;
  std::string all = disk.expected_listing("/etc");
  size_t end = all.find(" motd\n") + 6;
  size_t start = all.rfind('\n', end - 2) + 1;
  EXPECT_EQ(r.out, all.substr(start, end - start));
}

struct FailCase {
  std::vector<std::string> args;
  std::string out;
};

class PathFailures : public ::testing::TestWithParam<FailCase> {};

TEST_P(PathFailures, EndWithTheirMessagesAndMinusOne) {
  // "huge" claims a target as long as its block (damage: Linux never
  // writes one), "lost" names a block outside the file system.
  static TreeDisk disk(kPlain, {"symlink /loop /loop", "symlink /p1 p2", "symlink /p2 p1",
                                "symlink /huge /" + std::string(80, 'h'), "sif /huge size 1024",
                                "symlink /lost /" + std::string(80, 'l'), "sif /lost block[0] 9999999"});
  const std::vector<std::string>& args = GetParam().args;
  RunResult r = disk.qls(args);
  EXPECT_EQ(r.status, 255) << r;
  // A read without a DOS file copies to standard output: its messages go
  // to standard error.
  bool to_standard_output = args[0] == "-READ" && args.size() == 2;
  EXPECT_EQ(to_standard_output ? r.err : r.out, GetParam().out) << r;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PathFailures,
    ::testing::Values(
        FailCase{{"/etc/nosuch"}, "Can't find 'nosuch'.\nLinux Path Invalid\n"},
        FailCase{{"/usr/nosuch/x"}, "Can't find 'nosuch'.\nLinux Path Invalid\n"},
        FailCase{{"/etc/motd/x"}, "Can't find 'x'.\nLinux Path Invalid\n"},
        FailCase{{"-READ", "/dev/hda"}, "/dev/hda is a block or character device, cannot be read or deleted\n"},
        FailCase{{"-READ", "/dev/tty", "x"}, "/dev/tty is a block or character device, cannot be read or deleted\n"},
        FailCase{{"/long/"}, "Can't find '" + std::string(69, 't') + "'.\nLinux Path Invalid\n"},
        FailCase{{"/huge/"}, "Symbolic link 'huge' too long, cannot be processed.\n"},
        FailCase{{"/lost/"}, "Block 9999999 named in a block map lies outside the file system of 8192 blocks\n"},
        FailCase{{"/loop/"},
                 "Too many symbolic links (more than 40) in '/loop/': they may form a loop.\nLinux Path Invalid\n"},
        FailCase{{"-READ", "/p1"},
                 "Too many symbolic links (more than 40) in '/p1': they may form a loop.\nLinux Path Invalid\n"}));

TEST(ListOperation, FiftyNineByteLinkIsFollowed) {
  TreeDisk disk(kPlain, {"mkdir /" + std::string(59, 'u')});
  RunResult r = disk.qls({"/fast59/"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(listed_names(r.out), (std::vector<std::string>{".", ".."}));
  // A path that the link's target makes longer than 4095 characters is
  // refused: a cut one would name another file.
  std::string deep = "/fast59";
  while (deep.size() < 4060) deep += "/a";
  RunResult refused = disk.qls({deep});
  EXPECT_EQ(refused.status, 255) << refused;
  EXPECT_EQ(refused.out, "Symbolic link 'fast59' makes the path longer than 4095 characters, cannot be processed.\n");
  EXPECT_EQ(refused.err, "");
}

TEST(ListOperation, DebugBitEightTracesTheDirectoryRoutines) {
  TreeDisk disk(kPlain);
  RunResult r = disk.qls({"-deb=8", "/etc/motd"});
  EXPECT_EQ(r.status, 0) << r;
  for (const std::string trace :
       {"----------Executing eatpath------------------------ /etc/motd\n",
        "----------Executing search_dir--------------etc-----0----\n", "str=etc  name=etc\n",
        "Inode for etc = ", "----------Executing search_dir--------------motd-----0----\n",
        "Inode for motd = ", "----------Executing search_dir--------------(null)-----3----\n",
        "----------Executing list_dir------------------------\n", "\nDir Entry: size=1024 count=0 inode_num=",
        "----------Executing build_mode------------------------ 100644\n"}) {
    EXPECT_NE(r.out.find(trace), std::string::npos) << trace << "\n" << r;
  }
}

TEST(ListOperation, SizeAboveFourGigabytesIsShownWhole) {
  TreeDisk disk(kPlain, {"sif /data/empty size 5368709121"});
  RunResult r = disk.qls({"/data/empty"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_NE(r.out.find(" 5368709121 "), std::string::npos) << r;
}

// ---------------------------------------------------------------- read

TEST(ReadOperation, WildcardWithDotCopiesEachMatchUnderItsOwnName) {
  TreeDisk disk(kPlain);
  fs::create_directories(disk.host_file("out"));
  RunResult r = run_qls({"-READ", "/etc/*.conf", "."}, disk.env(), "", disk.host_file("out"));
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "");
  std::vector<std::string> made;
  for (const auto& e : fs::directory_iterator(disk.host_file("out"))) made.push_back(e.path().filename());
  std::sort(made.begin(), made.end());
  EXPECT_EQ(made, (std::vector<std::string>{"a.conf", "b.conf"}));
  EXPECT_EQ(read_file(disk.host_file("out/a.conf")), "a\n");
  EXPECT_EQ(read_file(disk.host_file("out/b.conf")), "bb\n");
}

TEST(ReadOperation, WildcardToStandardOutputConcatenatesInDirectoryOrder) {
  TreeDisk disk(kPlain);
  RunResult r = disk.qls({"-READ", "/etc/x*"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "c\ncc\nycc\n");
}

TEST(ReadOperation, DirectoriesAndOtherNonFilesGetASkipLine) {
  TreeDisk disk(kPlain);
  // While files go to standard output, the line goes to standard error:
  // it must never end up inside a copy.
  RunResult dir = disk.qls({"-READ", "/etc"});
  EXPECT_EQ(dir.status, 0) << dir;
  EXPECT_EQ(dir.out, "");
  EXPECT_EQ(dir.err, "Skip                  etc --- is not a file\n");
  RunResult mixed = disk.qls({"-READ", "/dev/f*"});
  EXPECT_EQ(mixed.status, 0) << mixed;
  EXPECT_EQ(mixed.out, "");
  EXPECT_EQ(mixed.err, "Skip                 fifo --- is not a file\n");
  // The first match of / is "." itself; links among the later matches are
  // not followed.
  fs::create_directories(disk.host_file("root"));
  RunResult root = run_qls({"-READ", "/*", "."}, disk.env(), "", disk.host_file("root"));
  EXPECT_EQ(root.status, 0) << root;
  std::string expected;
  for (const std::string& name : kRootNames) {
    char line[64];
    snprintf(line, sizeof line, "Skip %20s --- is not a file\n", name.c_str());
    expected += line;
  }
  EXPECT_EQ(root.out, expected);
  EXPECT_TRUE(fs::is_empty(disk.host_file("root")));
}

// Every trace and warning of a run that copies to standard output, from
// the drive examination to the inode dumps, goes to standard error.
TEST(ReadOperation, StandardOutputHoldsTheFileAloneWhateverElseIsPrinted) {
  TreeDisk disk(kPlain);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-READ", "-deb=63", "/etc/motd"},
           {"-READ", "-s/dev/sda", "/etc/motd"},
       }) {
    RunResult r = disk.qls(args);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "hello motd\n") << args[1];
    EXPECT_NE(r.err, "") << args[1];
  }
}

TEST(ReadOperation, LinksAndRelativePathsLeadToTheFile) {
  TreeDisk disk(kPlain);
  EXPECT_EQ(disk.qls({"-READ", "/m"}).out, "hello motd\n");
  EXPECT_EQ(disk.qls({"-READ", "/x/rel/b.conf"}).out, "bb\n");
  EXPECT_EQ(disk.qls({"-READ", "motd"}, "", {{"QLS", "/etc"}}).out, "hello motd\n");
}

TEST(ReadOperation, OverwriteQuestionAnsweredNoKeepsTheFileAndEndsTheRun) {
  TreeDisk disk(kPlain);
  write_file(disk.host_file("motd.txt"), "old\n");
  RunResult no = disk.qls({"-READ", "/etc/motd", "motd.txt"}, "n");
  EXPECT_EQ(no.status, 255) << no;
  EXPECT_EQ(no.out, "File 'motd.txt' exists, overwrite? [Y/N]  Could not copy file '/etc/motd' to 'motd.txt'\n");
  EXPECT_EQ(read_file(disk.host_file("motd.txt")), "old\n");

  RunResult yes = disk.qls({"-READ", "/etc/motd", "motd.txt"}, "Y");
  EXPECT_EQ(yes.status, 0) << yes;
  EXPECT_EQ(yes.out, "File 'motd.txt' exists, overwrite? [Y/N]  ");
  EXPECT_EQ(read_file(disk.host_file("motd.txt")), "hello motd\n");

  write_file(disk.host_file("motd.txt"), "old\n");
  RunResult quiet = disk.qls({"-READ", "-q", "/etc/motd", "motd.txt"});
  EXPECT_EQ(quiet.status, 0) << quiet;
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(read_file(disk.host_file("motd.txt")), "hello motd\n");
}

TEST(ReadOperation, EachWildcardMatchOverwritesOneNamedFileAskingEachTime) {
  TreeDisk disk(kPlain);
  RunResult r = disk.qls({"-READ", "/etc/*.conf", "one.txt"}, "y");
  EXPECT_EQ(r.status, 0) << r;
  // The first match creates the file; the second finds it and asks.
  EXPECT_EQ(r.out, "File 'one.txt' exists, overwrite? [Y/N]  ");
  EXPECT_EQ(read_file(disk.host_file("one.txt")), "bb\n");
}

// The copy runs in 32768-byte chunks until a read returns nothing: one
// full chunk and the empty read, or a second chunk of 1 byte before it;
// an empty file is one write of 0 bytes between two reads. A file of more
// chunks than one write to the host gathers (4 MiB, 130 chunks) still reads
// every chunk once, and its copy is whole.
TEST(ReadOperation, ChunksOf32768BytesEndWithAnEmptyRead) {
  struct Case {
    FsKind kind;
    std::string file;
    size_t reads;
  };
  const FsKind k4096{4096, "filetype"};
  for (const Case& c : std::vector<Case>{{kPlain, "/data/k32768", 2},
                                         {kPlain, "/data/k32769", 3},
                                         {kPlain, "/data/empty", 2},
                                         {k4096, "/data/double", 131}}) {
    TreeDisk disk(c.kind);
    RunResult r = disk.qls({"-READ", "-deb=32", c.file, "chunks.out"}, "y");
    EXPECT_EQ(r.status, 0) << r;
    size_t count = 0;
    for (size_t at = r.out.find("size=32768---ctrl=1\n"); at != std::string::npos;
         at = r.out.find("size=32768---ctrl=1\n", at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, c.reads) << c.file;
    EXPECT_TRUE(same_bytes(read_file(disk.host_file("chunks.out")), fs_read_file(disk.image(), disk.offset(), c.file)))
        << c.file;
  }
}

// Logical block 1 is a hole, and logical block 2 lies on the disk right
// behind logical block 0: the two are no run, and the hole reads as zeros.
TEST(ReadOperation, AHoleBetweenNeighbouringBlocksStaysAHole) {
  TreeDisk disk(kPlain);
  std::istringstream listed(debugfs(disk.image(), disk.offset(), "blocks /data/k32768").out);
  std::vector<uint64_t> blocks{std::istream_iterator<uint64_t>(listed), std::istream_iterator<uint64_t>()};
  ASSERT_GE(blocks.size(), 3u);
  ASSERT_EQ(blocks[1], blocks[0] + 1);
  // The block of logical 1 moves to logical 2, whose own block goes back.
  debugfs_change(disk.image(), disk.offset(),
                 {"punch /data/k32768 2 2", "sif /data/k32768 block[2] " + std::to_string(blocks[1]),
                  "sif /data/k32768 block[1] 0"});
  ASSERT_TRUE(e2fsck_ok(disk.image(), disk.offset()));
  std::string expected = patterned(32768);
  expected.replace(2048, 1024, expected.substr(1024, 1024));
  expected.replace(1024, 1024, std::string(1024, '\0'));
  ASSERT_EQ(fs_read_file(disk.image(), disk.offset(), "/data/k32768"), expected);
  RunResult r = disk.qls({"-READ", "/data/k32768"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_TRUE(same_bytes(r.out, expected));
}

TEST(ReadOperation, UncreatableDestinationIsReported) {
  TreeDisk disk(kPlain);
  RunResult r = disk.qls({"-READ", "/etc/motd", "no/such/dir/file"});
  EXPECT_EQ(r.status, 255) << r;
  EXPECT_EQ(r.out,
            "Error creating long filename\nProblem opening second argument file (DOS file) /etc/motd "
            "no/such/dir/file\n");
}

// A name in the current directory that is a host symbolic link: one that
// leads nowhere is never written through (the copy would land wherever it
// points), one that leads to a file is an existing file like any other.
struct HostLinkCase {
  std::string name;
  bool target_exists;
  std::vector<std::string> args;
  std::string input;
  int status;
  std::string out;
  std::string target;  // what the link's target holds afterwards; "-": it does not exist
};

void PrintTo(const HostLinkCase& c, std::ostream* os) { *os << c.name; }

class HostLinks : public ::testing::TestWithParam<HostLinkCase> {};

TEST_P(HostLinks, AreWrittenThroughOnlyWhenTheyLeadToAFile) {
  static TreeDisk disk(kPlain);
  const HostLinkCase& c = GetParam();
  TempDir dir;
  fs::create_directories(dir.file("cwd"));
  fs::create_directories(dir.file("elsewhere"));
  if (c.target_exists) write_file(dir.file("elsewhere/motd"), "old\n");
  fs::create_symlink("../elsewhere/motd", dir.file("cwd/motd"));
  RunResult r = run_qls(c.args, disk.env(), c.input, dir.file("cwd"));
  EXPECT_EQ(r.status, c.status) << r;
  EXPECT_EQ(r.out, c.out) << r;
  if (c.target == "-")
    EXPECT_FALSE(file_exists(dir.file("elsewhere/motd")));
  else
    EXPECT_EQ(read_file(dir.file("elsewhere/motd")), c.target);
  EXPECT_TRUE(fs::is_symlink(dir.file("cwd/motd")));
}

const std::string kNotCreated =
    "Error creating long filename\nProblem opening second argument file (DOS file) /etc/motd motd\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, HostLinks,
    ::testing::Values(
        HostLinkCase{"LeadingNowhereUnderItsOwnName", false, {"-READ", "/etc/motd", "."}, "", 255, kNotCreated, "-"},
        HostLinkCase{"LeadingNowhereAlsoWhenQuiet", false, {"-READ", "-q", "/etc/motd", "."}, "", 255, kNotCreated,
                     "-"},
        HostLinkCase{"LeadingNowhereNamedAsTheCopy", false, {"-READ", "/etc/motd", "motd"}, "", 255, kNotCreated, "-"},
        HostLinkCase{"ToAFileKeptWhenAnsweredNo", true, {"-READ", "/etc/motd", "."}, "n", 255,
                     "File 'motd' exists, overwrite? [Y/N]  Could not copy file '/etc/motd' to 'motd'\n", "old\n"},
        HostLinkCase{"ToAFileOverwrittenWhenAnsweredYes", true, {"-READ", "/etc/motd", "."}, "y", 0,
                     "File 'motd' exists, overwrite? [Y/N]  ", "hello motd\n"}),
    [](const ::testing::TestParamInfo<HostLinkCase>& info) { return info.param.name; });

// ---------------------------------------------------------------- host output that fails

// Where each kind of host output goes when the disk it lands on is full:
// /dev/full as standard output, or a name in the current directory that
// leads there.
struct OutputFailure {
  std::string name;
  std::vector<std::string> args;
  bool full_standard_output;
  std::string full_name;  // a name in the current directory that leads to /dev/full
  std::string out, err;   // the messages, exactly ("*" at the end: a prefix)
  std::string output_file;  // what zzz.zwz holds afterwards, when full_name is not it
};

void PrintTo(const OutputFailure& c, std::ostream* os) { *os << c.name; }

class OutputFailures : public ::testing::TestWithParam<OutputFailure> {};

::testing::AssertionResult matches(const std::string& text, const std::string& expected) {
  bool prefix = !expected.empty() && expected.back() == '*';
  std::string want = prefix ? expected.substr(0, expected.size() - 1) : expected;
  if (prefix ? text.rfind(want, 0) == 0 : text == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got '" << text << "', expected '" << expected << "'";
}

TEST_P(OutputFailures, EndWithAMessageAndMinusOne) {
  static TreeDisk disk(kPlain);
  const OutputFailure& c = GetParam();
  TempDir cwd;
  if (!c.full_name.empty()) fs::create_symlink("/dev/full", cwd.file(c.full_name));
  RunResult r = run_qls(c.args, disk.env(), "", cwd.path(), c.full_standard_output ? "/dev/full" : "");
  EXPECT_EQ(r.status, 255) << r;
  EXPECT_TRUE(matches(r.out, c.out)) << r;
  EXPECT_TRUE(matches(r.err, c.err)) << r;
  if (!c.output_file.empty()) {
    EXPECT_EQ(read_file(cwd.file("zzz.zwz")), c.output_file);
  }
  // The files after the one that failed are not copied.
  EXPECT_FALSE(file_exists(cwd.file("b.conf")));
}

const std::string kFullStandardOutput = "Error writing standard output - probably disk full\n";

INSTANTIATE_TEST_SUITE_P(
    Paths, OutputFailures,
    ::testing::Values(
        OutputFailure{"Listing", {"/etc/"}, true, "", "", kFullStandardOutput, ""},
        OutputFailure{"PartitionListing", {"-part"}, true, "", "", kFullStandardOutput, ""},
        OutputFailure{"SmallFileToStandardOutput", {"-READ", "/etc/motd"}, true, "", "", kFullStandardOutput, ""},
        OutputFailure{"ChunkToStandardOutput",
                      {"-READ", "/data/k32769"},
                      true,
                      "",
                      "",
                      "Error Writing DOS File STDOUT  written *",
                      ""},
        OutputFailure{"NamedDosFile",
                      {"-READ", "-q", "/etc/motd", "/dev/full"},
                      false,
                      "",
                      "Error Writing DOS File /dev/full  written 0 Byte  should write 11 Byte - Probably disk full\n",
                      "",
                      ""},
        OutputFailure{"CopiesUnderTheirOwnNames",
                      {"-READ", "-q", "/etc/*.conf", "."},
                      false,
                      "a.conf",
                      "Error Writing DOS File a.conf  written 0 Byte  should write 2 Byte - Probably disk full\n",
                      "",
                      ""},
        OutputFailure{"OutputFileOfDashX",
                      {"-x", "/etc/"},
                      false,
                      "zzz.zwz",
                      "",
                      "Error writing the output file zzz.zwz - probably disk full\n",
                      ""},
        OutputFailure{"StandardOutputUnderDashX",
                      {"-READ", "-x", "/etc/motd"},
                      true,
                      "",
                      "",
                      "",
                      kFullStandardOutput}),
    [](const ::testing::TestParamInfo<OutputFailure>& info) { return info.param.name; });

// ---------------------------------------------------------------- hostile and damaged images

// The directory block of a path and the byte offset of a named entry in it.
struct EntryPlace {
  uint64_t byte = 0;  // absolute in the image: the entry's first byte
};

EntryPlace find_entry(const TreeDisk& disk, uint32_t block_size, const std::string& dir, const std::string& name) {
  std::string blocks = debugfs(disk.image(), disk.offset(), "blocks " + dir).out;
  std::istringstream in(blocks);
  uint64_t block;
  while (in >> block) {
    uint64_t start = disk.offset() + block * block_size;
    std::vector<uint8_t> data = read_bytes(disk.image(), start, block_size);
    for (uint32_t pos = 0; pos + 8 <= block_size;) {
      uint16_t rec_len = uint16_t(data[pos + 4] | (data[pos + 5] << 8));
      uint8_t name_len = data[pos + 6];
      if (std::string(reinterpret_cast<const char*>(&data[pos + 8]), name_len) == name) return {start + pos};
      if (rec_len < 8) break;
      pos += rec_len;
    }
  }
  throw std::runtime_error("no entry " + name + " in " + dir);
}

// Rewrites an entry's name (and name_len) in place; rec_len stays.
void rename_on_disk(const TreeDisk& disk, const std::string& dir, const std::string& from, const std::string& to) {
  EntryPlace at = find_entry(disk, 1024, dir, from);
  std::vector<uint8_t> bytes{uint8_t(to.size())};
  write_bytes(disk.image(), at.byte + 6, bytes);
  write_bytes(disk.image(), at.byte + 8, std::vector<uint8_t>(to.begin(), to.end()));
}

struct HostileName {
  std::string on_disk;
  std::string shown;
};

class HostileNames : public ::testing::TestWithParam<HostileName> {};

TEST_P(HostileNames, AreSkippedWithAMessageAndNothingLandsOutsideTheDirectory) {
  TreeDisk disk(kPlain, {"write /dev/null /etc/victim"});
  rename_on_disk(disk, "/etc", "victim", GetParam().on_disk);
  fs::create_directories(disk.host_file("out/inner"));
  RunResult r = run_qls({"-READ", "/etc/*", "."}, disk.env(), "", disk.host_file("out/inner"));
  EXPECT_EQ(r.status, 0) << r;
  char skip[128];
  snprintf(skip, sizeof skip, "Skip %20s --- its name cannot be a DOS file name in this directory\n",
           GetParam().shown.c_str());
  EXPECT_NE(r.out.find(skip), std::string::npos) << r;
  std::vector<std::string> made;
  for (const auto& e : fs::recursive_directory_iterator(disk.host_file("out"))) {
    made.push_back(fs::relative(e.path(), disk.host_file("out")));
  }
  std::sort(made.begin(), made.end());
  EXPECT_EQ(made, (std::vector<std::string>{"inner", "inner/a.conf", "inner/b.conf", "inner/motd", "inner/motd2",
                                            "inner/x.c", "inner/x.cc", "inner/x.y.c"}));
}

INSTANTIATE_TEST_SUITE_P(Names, HostileNames,
                         ::testing::Values(HostileName{"../abc", "../abc"}, HostileName{"..", ".."},
                                           HostileName{"", ""}, HostileName{"a\\b", "a\\b"},
                                           HostileName{"c:x", "c:x"}));

// Names and link targets holding terminal controls: a window title, a
// cleared screen and a forged line. On the console (QLS_CONSOLE=1) they are
// shown escaped, in the listing and in every message; piped, byte for byte.
const std::string kTitleAndLine = "\x1b]0;owned\x07\x1b[2J\nforged";
const std::string kTitleAndLineShown = "\\033]0;owned\\007\\033[2J\\012forged";

const TreeDisk& console_disk() {
  static const TreeDisk* disk = [] {
    auto* d = new TreeDisk(kPlain, {"mkdir /etc/" + std::string(kTitleAndLine.size(), 'A'),
                                    "symlink /etc/esclink TTTTTTTT", "sif /etc/esclink block[0] 0x4A325B1B",
                                    "sif /etc/esclink block[1] 0x0762610A"});
    rename_on_disk(*d, "/etc", std::string(kTitleAndLine.size(), 'A'), kTitleAndLine);
    return d;
  }();
  return *disk;
}

struct ConsoleCase {
  std::string name;
  std::vector<std::string> args;
  bool console;
  bool on_error;                   // the lines are on standard error, not standard output
  std::vector<std::string> lines;  // each must be there
};

void PrintTo(const ConsoleCase& c, std::ostream* os) { *os << c.name; }

class ConsoleNames : public ::testing::TestWithParam<ConsoleCase> {};

TEST_P(ConsoleNames, AreEscapedOnTheConsoleAndByteExactElsewhere) {
  const ConsoleCase& c = GetParam();
  const TreeDisk& disk = console_disk();
  RunResult r = disk.qls(c.args, "", {{"QLS_CONSOLE", c.console ? "1" : "0"}});
  const std::string& text = c.on_error ? r.err : r.out;
  for (const std::string& line : c.lines) EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << r;
  if (c.console) {
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConsoleNames,
    ::testing::Values(
        ConsoleCase{"ListingOnTheConsole",
                    {"/etc/"},
                    true,
                    false,
                    {" " + kTitleAndLineShown + "\n", " esclink -> \\033[2J\\012ab\\007\n"}},
        ConsoleCase{"ListingPiped", {"/etc/"}, false, false, {" " + kTitleAndLine + "\n", " esclink -> \x1b[2J\nab\x07\n"}},
        ConsoleCase{"SkipLineOnTheConsole",
                    {"-READ", "/etc/*"},
                    true,
                    true,
                    {"Skip " + kTitleAndLineShown + " --- is not a file\n"}},
        ConsoleCase{"SkipLinePiped", {"-READ", "/etc/*"}, false, true, {"Skip " + kTitleAndLine + " --- is not a file\n"}},
        ConsoleCase{"MessageOnTheConsole", {"/etc/gone\x1b[2J"}, true, false, {"Can't find 'gone\\033[2J'.\n"}},
        ConsoleCase{"MessageOfACopyOnTheConsole",
                    {"-READ", "/etc/gone\x1b[2J"},
                    true,
                    true,
                    {"Can't find 'gone\\033[2J'.\n"}},
        ConsoleCase{"MessagePiped", {"/etc/gone\x1b[2J"}, false, false, {"Can't find 'gone\x1b[2J'.\n"}}),
    [](const ::testing::TestParamInfo<ConsoleCase>& info) { return info.param.name; });

// Linux frees an entry that begins a block by zeroing its inode: the names
// behind it must stay reachable.
TEST(DamagedImages, FreeSlotAtBlockStartHidesNothing) {
  std::vector<std::string> commands{"mkdir /many"};
  for (int i = 0; i < 60; ++i)
    commands.push_back("write /dev/null /many/entry_with_a_longer_name_" + std::to_string(i));
  TreeDisk disk(kPlain, commands);
  // The first entry of the second block: its offset is the block size.
  std::string ls = debugfs(disk.image(), disk.offset(), "ls /many").out;
  std::regex entry("(\\d+)\\s+\\((\\d+)\\)\\s+(\\S+)");
  uint32_t offset = 0;
  std::string first_of_second, after;
  for (auto it = std::sregex_iterator(ls.begin(), ls.end(), entry); it != std::sregex_iterator(); ++it) {
    if (offset == 1024)
      first_of_second = (*it)[3];
    else if (!first_of_second.empty() && after.empty())
      after = (*it)[3];
    offset += std::stoul((*it)[2]);
  }
  ASSERT_FALSE(first_of_second.empty());
  ASSERT_FALSE(after.empty());
  debugfs_change(disk.image(), disk.offset(), {"rm /many/" + first_of_second});
  // Removed the Linux way: the name stays, the inode number is 0.
  EntryPlace slot = find_entry(disk, 1024, "/many", first_of_second);
  EXPECT_EQ((slot.byte - disk.offset()) % 1024, 0u);
  EXPECT_EQ(read_bytes(disk.image(), slot.byte, 4), std::vector<uint8_t>(4, 0));

  RunResult list = disk.qls({"/many/"});
  EXPECT_EQ(list.status, 0) << list;
  EXPECT_EQ(list.out, disk.expected_listing("/many") + disk.expected_free_space());
  std::vector<std::string> names = listed_names(list.out);
  EXPECT_EQ(std::count(names.begin(), names.end(), first_of_second), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), after), 1);
  EXPECT_EQ(names.size(), 62u - 1);
  EXPECT_EQ(disk.qls({"-READ", "/many/" + after}).status, 0);
  EXPECT_EQ(listed_names(disk.qls({"/many/" + after}).out), std::vector<std::string>{after});
}

// An inode number beyond the inode count ends the walk, as the end of the
// chain does: the names behind it are not shown, and nothing fails.
// The entry is skipped with a warning; the ones after it are still shown.
TEST(DamagedImages, InodeNumberBeyondTheCountIsSkippedWithAWarning) {
  TreeDisk disk(kPlain);
  std::vector<std::string> order = listed_names(disk.expected_listing("/etc"));
  EntryPlace at = find_entry(disk, 1024, "/etc", "b.conf");
  write_bytes(disk.image(), at.byte, {0xF0, 0xFF, 0xFF, 0x0F});
  RunResult r = disk.qls({"/etc/"});
  EXPECT_EQ(r.status, 0) << r;
  std::vector<std::string> expected = order;
  expected.erase(std::find(expected.begin(), expected.end(), "b.conf"));
  EXPECT_EQ(listed_names(r.out), expected);
  EXPECT_NE(r.out.find("Damaged directory: the entry at byte "), std::string::npos) << r;
  EXPECT_NE(r.out.find(" names inode 268435440, beyond the file system's "), std::string::npos) << r;
}

struct DamageCase {
  std::string name;
  std::vector<std::string> commands;           // debugfs, before the patch
  std::vector<std::pair<int, uint8_t>> patch;  // bytes of the b.conf entry in /etc
  std::vector<std::string> args;
  int status;
  std::string message;  // the output must contain it
};

class Damage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(Damage, EndsWithAClearMessageAndNeverCrashes) {
  const DamageCase& c = GetParam();
  TreeDisk disk(kPlain, c.commands);
  if (!c.patch.empty()) {
    EntryPlace at = find_entry(disk, 1024, "/etc", "b.conf");
    for (auto [offset, value] : c.patch) write_bytes(disk.image(), at.byte + offset, {value});
  }
  RunResult r = disk.qls(c.args);
  EXPECT_EQ(r.signal, 0) << r;
  EXPECT_EQ(r.status, c.status) << r;
  // A read to standard output gives its messages on standard error.
  const std::string& messages = c.args[0] == "-READ" ? r.err : r.out;
  EXPECT_NE(messages.find(c.message), std::string::npos) << r;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Damage,
    ::testing::Values(
        DamageCase{"RecLenBelowEight", {}, {{4, 4}, {5, 0}}, {"/etc/"}, 255, "Damaged directory: the entry at byte "},
        DamageCase{"RecLenNotMultipleOfFour", {}, {{4, 18}, {5, 0}}, {"/etc/"}, 255, "has rec_len 18 and name_len 6"},
        DamageCase{"RecLenAcrossTheBlock", {}, {{4, 0}, {5, 8}}, {"/etc/x.c"}, 255, "has rec_len 2048"},
        DamageCase{"NameLongerThanRecord", {}, {{6, 200}}, {"-READ", "/etc/*.c"}, 255, "and name_len 200"},
        // A directory is read one block at a time through its block map:
        // neither a block count of 0 nor one far beyond its size matters.
        DamageCase{"DirectoryWithoutBlockCount", {"sif /etc blocks 0"}, {}, {"/etc/"}, 0, " b.conf\n"},
        DamageCase{"DirectoryWithAHugeBlockCount", {"sif /etc blocks 4000000"}, {}, {"/etc/motd"}, 0, " motd\n"},
        DamageCase{"DirectoryBlockOutsideTheFileSystem",
                   {"sif /etc block[0] 4000000000"},
                   {},
                   {"/etc/"},
                   255,
                   "Block 4000000000 named in a block map lies outside the file system"},
        DamageCase{"SizeBeyondTheBlocks", {"sif /etc size 1048576"}, {}, {"/etc/b.conf"}, 0, " b.conf\n"},
        DamageCase{"UnknownTypeIsNoFileToRead",
                   {"sif /etc/motd mode 0644"},
                   {},
                   {"-READ", "/etc/motd"},
                   0,
                   "Skip                 motd --- is not a file\n"},
        DamageCase{"UnknownTypeIsListedWithAQuestionMark",
                   {"sif /etc/motd mode 0644"},
                   {},
                   {"/etc/motd"},
                   0,
                   "Unknown Inode Mode 1A4\n?rw-r--r-- 70000 70001        11 "}),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return info.param.name; });

}  // namespace
