// Disks that were not unmounted cleanly, made by the Linux kernel itself:
// it changes a file system, commits its journal and the image is copied
// while still mounted, as a crash would leave it. qls must show every
// directory and file exactly as the kernel does after its own replay, and
// change nothing on the disk while it reads.
#include <gtest/gtest.h>

#include <sstream>

#include "support/support.h"

using namespace testsupport;

namespace {

// What qls shows of the tree: every directory listed, every regular file
// copied out with ".", both through the journal.
class QlsTree {
 public:
  QlsTree(const std::string& image) : image_(image) {}
  std::vector<TreeEntry> walk() {
    std::vector<TreeEntry> tree;
    walk_directory("", tree);
    std::sort(tree.begin(), tree.end(), [](const TreeEntry& x, const TreeEntry& y) { return x.path < y.path; });
    return tree;
  }
  std::string warnings;

 private:
  RunResult qls(const std::vector<std::string>& args, const std::string& cwd) {
    RunResult r = run_qls(args, {{"QLS_HD0", image_}}, "", cwd);
    if (r.status != 0) throw std::runtime_error("qls failed: " + r.out + r.err);
    return r;
  }

  void walk_directory(const std::string& dir, std::vector<TreeEntry>& tree) {
    std::string prefix = dir.empty() ? "" : dir + "/";
    RunResult listing = qls({"/" + prefix}, "");
    TempDir copies;
    qls({"-READ", "-q", "/" + prefix + "*", "."}, copies.path());
    std::istringstream lines(listing.out + listing.err);
    std::string line;
    std::vector<std::string> subdirectories;
    while (std::getline(lines, line)) {
      if (line.rfind("WARNING", 0) == 0) {
        warnings += line + "\n";
        continue;
      }
      std::istringstream fields(line);
      std::string mode, uid, gid, size, day, month, date, time, year, name;
      if (!(fields >> mode >> uid >> gid >> size >> day >> month >> date >> time >> year >> name)) continue;
      if (name == "." || name == ".." || (dir.empty() && name == "lost+found")) continue;
      TreeEntry e{prefix + name, mode[0] == '-' ? 'f' : mode[0], std::stoull(size), ""};
      if (e.type == 'd') {
        e.size = 0;
        subdirectories.push_back(e.path);
      }
      if (e.type == 'f') e.bytes = read_file(copies.file(name));
      tree.push_back(e);
    }
    for (const std::string& sub : subdirectories) walk_directory(sub, tree);
  }

  std::string image_;
};

struct Crash {
  const char* name;
  const char* type;                   // mke2fs -t
  std::vector<std::string> options;  // more mke2fs options
  const char* before;                 // shell, $M the mount point: the state that was unmounted cleanly
  const char* crashed;                // then, committed to the journal before the crash
};

std::ostream& operator<<(std::ostream& os, const Crash& c) { return os << c.name; }

class CrashedDisks : public ::testing::TestWithParam<Crash> {};

TEST_P(CrashedDisks, ShowWhatTheKernelShowsAndAWriteReplaysTheJournalFirst) {
  const Crash& c = GetParam();
  TempDir dir;
  std::string image = dir.file("disk.img");
  std::string crashed = dir.file("crashed.img");
  uint64_t offset = make_default_disk(image, 64ull << 20, c.type, c.options);
  {
    KernelMount m(image, offset);
    m.run(c.before);
  }
  {
    KernelMount m(image, offset);
    m.run(c.crashed);
    // The changes are committed; the copy is what a crash now would leave.
    m.run("sync -f \"$M\"/.");
    copy_sparse(image, crashed);
  }
  RunResult dumped = run_program("dumpe2fs", {"-h", fs_spec(crashed, offset)});
  ASSERT_NE(dumped.out.find("needs_recovery"), std::string::npos) << dumped.out;

  std::string before = read_file(crashed);
  QlsTree qls(crashed);
  std::vector<TreeEntry> shown = qls.walk();
  EXPECT_TRUE(read_file(crashed) == before) << "a read changed the disk";
  EXPECT_NE(qls.warnings.find("WARNING: this file system was not unmounted cleanly - it is shown as Linux will see "
                              "it, with its journal replayed in memory ("),
            std::string::npos)
      << qls.warnings;

  std::string replayed = dir.file("replayed.img");
  copy_sparse(crashed, replayed);
  std::vector<TreeEntry> kernel;
  {
    KernelMount m(replayed, offset);
    kernel = kernel_tree(m.path());
  }
  ASSERT_FALSE(kernel.empty());
  EXPECT_EQ(shown, kernel);

  // A write replays the journal to the disk first, as Linux's mount would,
  // then makes its change on what the kernel showed.
  std::string written = dir.file("written.img");
  copy_sparse(crashed, written);
  write_file(dir.file("host.txt"), "written after the crash\n");
  RunResult r = run_qls({"-WRITE", "-q", "-copy", dir.file("host.txt"), "/after-crash.txt"}, {{"QLS_HD0", written}});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_TRUE(e2fsck_ok(written, offset));
  dumped = run_program("dumpe2fs", {"-h", fs_spec(written, offset)});
  EXPECT_EQ(dumped.out.find("needs_recovery"), std::string::npos) << dumped.out;
  EXPECT_NE(dumped.out.find("Journal start:            0\n"), std::string::npos) << dumped.out;
  kernel.push_back(TreeEntry{"after-crash.txt", 'f', 24, "written after the crash\n"});
  std::sort(kernel.begin(), kernel.end(), [](const TreeEntry& x, const TreeEntry& y) { return x.path < y.path; });
  KernelMount m(written, offset);
  EXPECT_EQ(kernel_tree(m.path()), kernel);
}

// Scripts for sh -e; $M is the mount point.
constexpr const char* kTree =
    "echo 'hello world' > $M/a.txt; head -c 1048576 /dev/urandom > $M/big.bin; mkdir $M/old; echo o > $M/old/r.txt";
constexpr const char* kEveryKindOfChange =
    "echo 'appended text' >> $M/a.txt; mkdir $M/newdir; for i in 1 2 3 4; do echo file $i > $M/newdir/f$i.txt; done;"
    "mv $M/old/r.txt $M/old/renamed.txt; rm $M/big.bin";
// A directory committed, then removed: its blocks are revoked in the
// journal, and a new file is written after it. (Whether a revoked block
// is then replayed is the journal scan's own test: the kernel does not
// hand such blocks out again before its next checkpoint.)
constexpr const char* kDirectoryRemoved =
    "mkdir $M/gone; for i in $(seq 1 200); do echo $i > $M/gone/entry-with-a-long-name-$i; done; sync -f $M/.;"
    "rm -r $M/gone; sync -f $M/.; head -c 2000000 /dev/urandom > $M/after.bin";
// Enough entries for an indexed directory to split its leaves, and a file
// written in pieces between others so that its extent tree grows.
constexpr const char* kIndexAndExtents =
    "mkdir $M/many; for i in $(seq 1 600); do : > $M/many/a-rather-long-file-name-number-$i; done;"
    "for i in $(seq 1 120); do head -c 4096 /dev/urandom >> $M/pieces.bin; sync -f $M/pieces.bin;"
    "head -c 4096 /dev/urandom > $M/between-$i; done";

INSTANTIATE_TEST_SUITE_P(
    Kernel, CrashedDisks,
    ::testing::Values(Crash{"ext4_4k", "ext4", {}, kTree, kEveryKindOfChange},
                      Crash{"ext4_1k", "ext4", {"-b", "1024"}, kTree, kEveryKindOfChange},
                      Crash{"ext3_1k", "ext3", {"-b", "1024"}, kTree, kEveryKindOfChange},
                      Crash{"ext4_directory_removed", "ext4", {}, kTree, kDirectoryRemoved},
                      Crash{"ext3_directory_removed", "ext3", {"-b", "1024"}, kTree, kDirectoryRemoved},
                      Crash{"ext4_index_and_extents", "ext4", {"-b", "1024"}, kTree, kIndexAndExtents}),
    [](const ::testing::TestParamInfo<Crash>& info) { return std::string(info.param.name); });

}  // namespace
