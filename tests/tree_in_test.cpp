// Copying whole host trees into the file system (-WRITE -copy -r): what
// the Linux kernel then shows is the host tree, entry for entry; every
// stop of the run leaves a file system e2fsck -p repairs without asking.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <regex>
#include <sstream>

#include "support/e2fs.h"
#include "support/files.h"
#include "support/kernel.h"
#include "support/run.h"
#include "support/trees.h"

using namespace testsupport;

namespace {

// Files of several sizes (more than one block, more than the 12 direct
// ones), a sparse file, hard links (one into another directory), short and
// long links, a fifo, devices in both encodings, setuid and sticky rights,
// owners above 65535, times to the nanosecond.
const char* kHostTree = R"SH(set -e
T=$1
mkdir -p $T/sub/deep $T/empty
: > $T/zero
printf 'hello\n' > $T/a.txt
head -c 5000 /dev/zero | tr '\0' 'z' > $T/sub/deep/five_k
seq 1 12000 > $T/sub/numbers.txt
truncate -s 3M $T/sparse
printf 'x' | dd of=$T/sparse bs=1 seek=1000000 conv=notrunc status=none
ln $T/a.txt $T/sub/hard_a
ln $T/a.txt $T/hard_b
ln -s a.txt $T/link
ln -s "$(for i in $(seq 1 3); do printf '%039d/' $i; done)" $T/sub/long_link
mkfifo $T/fifo
mknod $T/cdev c 4 5
mknod $T/bdev b 259 70000
install -m 4755 /dev/null $T/setuid
chmod 1777 $T/empty
chmod 750 $T/sub/deep
chown 70000:80000 $T/sub $T/sub/numbers.txt
chown -h 70001:80001 $T/link
touch -d '2020-01-02 03:04:05.123456789' $T/a.txt $T/sparse
touch -a -d '2001-02-03 04:05:06.7' $T/sub/numbers.txt
touch -h -d '1999-12-31 23:59:59.5' $T/link
touch -d '2038-06-01 00:00:00.000000001' $T/sub/deep/five_k
touch -d '2021-05-06 07:08:09.25' $T/sub/deep $T/sub $T/empty $T
)SH";

// The host tree at dir/name.
void make_host_tree(const std::string& root) {
  RunResult r = run_program("sh", {"-c", kHostTree, "sh", root});
  if (r.status != 0) throw std::runtime_error("host tree: " + r.err);
}

struct Disk {
  TempDir dir{memory_backed_directory()};
  std::string image = dir.file("disk.img");
  std::string host = dir.file("host");
  uint64_t offset = 0;
  explicit Disk(const std::string& type) {
    offset = type == "ext4" ? make_default_disk(image, 16u << 20, "ext4")
                            : make_ext2_disk(image, 16u << 20, {"-b", "1024", "-I", "256"});
  }
  RunResult qls(std::vector<std::string> args, Env env = {}) {
    env["QLS_HD0"] = image;
    std::vector<std::string> words{"-WRITE", "-q", "-s/dev/hda1"};
    words.insert(words.end(), args.begin(), args.end());
    return run_qls(words, env, "", dir.path());
  }
};

struct stat lstat_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("lstat " + path);
  return st;
}

class TreeIn : public ::testing::TestWithParam<const char*> {};

TEST_P(TreeIn, CopyMatchesTheHostTree) {
  Disk d(GetParam());
  make_host_tree(d.host);
  RunResult r = d.qls({"-copy", "-r", d.host, "/t"});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(e2fsck_ok(d.image, d.offset));
  KernelMount mount(d.image, d.offset, true);
  std::string t = mount.path() + "/t";
  // Before any listing reads the file and moves its access time.
  struct stat numbers = lstat_of(t + "/sub/numbers.txt");
  EXPECT_EQ(numbers.st_atim.tv_sec, 981173106);
  EXPECT_EQ(numbers.st_atim.tv_nsec, 700000000);
  EXPECT_EQ(tree_listing(t, false), tree_listing(d.host, false));
  EXPECT_EQ(lstat_of(t + "/a.txt").st_nlink, 3u);
  EXPECT_EQ(lstat_of(t + "/sub").st_nlink, 3u);
}

// A file with holes keeps them: only the blocks that hold data are taken,
// across the block map's changes from direct to single, double and triple
// pointer blocks (1 KiB blocks) and in an extent tree.
TEST_P(TreeIn, HolesStayHoles) {
  Disk d(GetParam());
  RunResult r = run_program("sh", {"-c", "set -e; mkdir $1; f=$1/holes; for at in 0 11269 275432 67383303; do "
                                         "printf data | dd of=$f bs=1 seek=$at conv=notrunc status=none; done; "
                                         "truncate -s 70000000 $f", "sh", d.host});
  ASSERT_EQ(r.status, 0) << r;
  r = d.qls({"-copy", "-r", d.host, "/t"});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_TRUE(e2fsck_ok(d.image, d.offset));
  KernelMount mount(d.image, d.offset, true);
  struct stat copy = lstat_of(mount.path() + "/t/holes"), host = lstat_of(d.host + "/holes");
  EXPECT_EQ(copy.st_size, 70000000);
  // Besides the data, at most a leaf of extents or six pointer blocks.
  EXPECT_LE(copy.st_blocks, host.st_blocks + 16);
  EXPECT_EQ(read_file(mount.path() + "/t/holes"), read_file(d.host + "/holes"));
}

// The new directory must not exist; -u and -g replace every owner; what no
// file system can hold (a socket) is passed over and the run ends with -1.
TEST(TreeInCases, ExistingPathOwnersAndSkippedEntries) {
  Disk d("ext4");
  make_host_tree(d.host);
  RunResult r = d.qls({"-mkdir", "x", "/t"});
  ASSERT_EQ(r.status, 0) << r;
  r = d.qls({"-copy", "-r", d.host, "/t"});
  EXPECT_EQ(r.status, 255) << r;
  EXPECT_NE(r.out.find("Linux-file '/t' exists - can't overwrite - please delete first"), std::string::npos) << r;
  r = d.qls({"-copy", "-r", d.dir.file("missing"), "/u"});
  EXPECT_EQ(r.status, 255) << r;
  EXPECT_NE(r.out.find("is no directory of the host"), std::string::npos) << r;

  RunResult sock = run_program("python3", {"-c", "import socket,sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])",
                                           d.host + "/sub/sock"});
  ASSERT_EQ(sock.status, 0) << sock;
  r = d.qls({"-u1234", "-g70000", "-copy", "-r", d.host, "/u"});
  EXPECT_EQ(r.status, 255) << r;
  EXPECT_NE(r.out.find("Skip " + d.host + "/sub/sock --- a socket is made by the program that listens on it"),
            std::string::npos)
      << r;
  EXPECT_TRUE(e2fsck_ok(d.image, d.offset));
  KernelMount mount(d.image, d.offset, true);
  for (const char* path : {"/u", "/u/sub", "/u/link", "/u/sub/numbers.txt", "/u/cdev"}) {
    struct stat st = lstat_of(mount.path() + path);
    EXPECT_EQ(st.st_uid, 1234u) << path;
    EXPECT_EQ(st.st_gid, 70000u) << path;
  }
  EXPECT_FALSE(file_exists(mount.path() + "/u/sub/sock"));
  EXPECT_EQ(read_file(mount.path() + "/u/sub/deep/five_k"), std::string(5000, 'z'));
}

// A host directory that holds itself (a bind mount of a parent inside it)
// ends the copy with a message; what was copied before is a sound tree.
TEST(TreeInCases, ALoopOfTheHostTreeEndsTheCopy) {
  Disk d("ext2");
  std::string inner = d.host + "/a/again";
  RunResult r = run_program("mkdir", {"-p", d.host + "/a"});
  ASSERT_EQ(r.status, 0) << r;
  // Entries go in the order of their inodes: the file first.
  write_file(d.host + "/a/f", "data");
  r = run_program("mkdir", {inner});
  ASSERT_EQ(r.status, 0) << r;
  ASSERT_EQ(::mount(d.host.c_str(), inner.c_str(), nullptr, MS_BIND, nullptr), 0);
  r = d.qls({"-copy", "-r", d.host, "/t"});
  ::umount(inner.c_str());
  EXPECT_EQ(r.status, 255) << r;
  EXPECT_NE(r.out.find("The host directory '" + inner + "' contains itself: the copy ends here"),
            std::string::npos)
      << r;
  EXPECT_TRUE(e2fsck_ok(d.image, d.offset));
  EXPECT_EQ(fs_read_file(d.image, d.offset, "/t/a/f"), "data");
}

TEST(TreeInCases, OneProgressLineOnTheConsoleGoneAtTheEnd) {
  Disk d("ext4");
  RunResult r = run_program("sh", {"-c", "set -e; mkdir -p $1/d; printf a > $1/d/f; printf b > $1/d/h; "
                                         "ln $1/d/f $1/g; ln -s d/f $1/l; mkfifo $1/p", "sh", d.host});
  ASSERT_EQ(r.status, 0) << r;
  r = d.qls({"-copy", "-r", d.host, "/t"}, {{"QLS_CONSOLE", "1"}});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_NE(r.out.find(" of 7 files, "), std::string::npos) << r;
  std::string wipe = "\r" + std::string(79, ' ') + "\r";
  ASSERT_GE(r.out.size(), wipe.size());
  EXPECT_EQ(r.out.substr(r.out.size() - wipe.size()), wipe);
  EXPECT_EQ(r.out.find('\n'), std::string::npos) << r;
}

// The writes of a run, from the fault disk's log.
uint32_t writes_of(const RunResult& r) {
  uint32_t n = 0;
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("qls fault disk: write", 0) == 0) ++n;
  return n;
}

// A run stopped before a sample of its writes: e2fsck -p (with the
// journal's replay on ext4) brings back a clean file system without a
// question, and every file that made it in holds all its bytes.
TEST_P(TreeIn, AStopAnywhereLeavesWhatEfsckPreenRepairs) {
  Disk blank(GetParam());
  std::string host = blank.host;
  RunResult r = run_program("sh", {"-c",
                                   "set -e; mkdir -p $1/d; head -c 5000 /dev/zero | tr '\\0' q > $1/d/f; "
                                   "setfattr -n user.big -v \"$(head -c 900 /dev/zero | tr '\\0' v)\" $1/d/f; "
                                   "ln $1/d/f $1/g; ln -s d/f $1/l; mkfifo $1/p; printf hi > $1/d/h",
                                   "sh", host});
  ASSERT_EQ(r.status, 0) << r;
  std::string pristine = blank.dir.file("pristine.img");
  ASSERT_EQ(run_program("cp", {"--sparse=always", blank.image, pristine}).status, 0);
  r = blank.qls({"-copy", "-r", host, "/t"}, {{"QLS_FAULT", "log"}});
  ASSERT_EQ(r.status, 0) << r;
  uint32_t writes = writes_of(r);
  ASSERT_GT(writes, 10u) << r;
  constexpr uint32_t kSamples = 7;
  for (uint32_t k = 1; k <= kSamples; ++k) {
    uint32_t n = 1 + (writes - 1) * k / (kSamples + 1);
    SCOPED_TRACE("stop before write " + std::to_string(n) + " of " + std::to_string(writes));
    ASSERT_EQ(run_program("cp", {"--sparse=always", pristine, blank.image}).status, 0);
    r = blank.qls({"-copy", "-r", host, "/t"}, {{"QLS_FAULT", "stop:" + std::to_string(n)}});
    ASSERT_EQ(r.status, 137) << r;
    // e2fsck reopens a file system alone after a journal's replay.
    std::string alone = blank.dir.file("alone.img");
    ASSERT_EQ(run_program("dd", {"if=" + blank.image, "of=" + alone, "bs=1M", "skip=1", "conv=sparse",
                                 "status=none"}).status, 0);
    RunResult preen = run_program("e2fsck", {"-p", alone});
    EXPECT_LE(preen.status, 1) << preen;
    EXPECT_TRUE(e2fsck_ok(alone, 0));
    for (const char* path : {"/t/d/f", "/t/g"}) {
      RunResult cat = debugfs(alone, 0, std::string("cat ") + path);
      if (debugfs_errors(cat).empty()) {
        EXPECT_EQ(cat.out, std::string(5000, 'q')) << path;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(TreeInTypes, TreeIn, ::testing::Values("ext4", "ext2"));

// The kernel's tree of every kind of file (a 10,000-entry directory on
// ext4) goes in twice, from the kernel's mount and as qls's own archive of
// it; the kernel then shows the same tree three times.
class KernelTreeIn : public ::testing::TestWithParam<const char*> {};

TEST_P(KernelTreeIn, CopyAndArchiveGiveTheKernelsTreeAgain) {
  bool ext4 = std::string(GetParam()) == "ext4";
  TreeImage source = kernel_tree_image(GetParam(), ext4 ? 10000 : 1000);
  TempDir dir{memory_backed_directory()};
  std::string archive = dir.file("tree.tar");
  RunResult r = run_qls({"-READ", "-s/dev/hda1", "-tar", "/tree", archive}, {{"QLS_HD0", source.image}});
  ASSERT_EQ(r.status, 0) << r;
  std::string image = dir.file("disk.img");
  std::vector<std::string> inodes{"-b", "4096", "-N", "24000"};
  uint64_t offset = ext4 ? make_default_disk(image, 64u << 20, "ext4", inodes) : make_ext2_disk(image, 64u << 20, inodes);
  Env env{{"QLS_HD0", image}};
  std::string expected;
  {
    KernelMount mount(source.image, source.offset, true);
    expected = tree_listing(mount.path() + "/tree");
    r = run_qls({"-WRITE", "-q", "-s/dev/hda1", "-copy", "-r", mount.path() + "/tree", "/t"}, env);
    ASSERT_EQ(r.status, 0) << r;
  }
  r = run_qls({"-WRITE", "-q", "-s/dev/hda1", "-mkdir", "x", "/a"}, env);
  ASSERT_EQ(r.status, 0) << r;
  r = run_qls({"-WRITE", "-q", "-s/dev/hda1", "-tar", archive, "/a"}, env);
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_TRUE(e2fsck_ok(image, offset));
  KernelMount mount(image, offset, true);
  EXPECT_EQ(tree_listing(mount.path() + "/t"), expected);
  EXPECT_EQ(tree_listing(mount.path() + "/a/tree"), expected);
}

INSTANTIATE_TEST_SUITE_P(Types, KernelTreeIn, ::testing::Values("ext4", "ext2"));

}  // namespace
