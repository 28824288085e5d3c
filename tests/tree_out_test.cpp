// Copying whole trees out to the host (-READ -r): what the copy holds is
// what the Linux kernel shows of the disk, entry for entry and attribute for
// attribute; names and places that would lead outside the destination are
// passed over.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "support/e2fs.h"
#include "support/files.h"
#include "support/images.h"
#include "support/kernel.h"
#include "support/run.h"
#include "support/trees.h"

using namespace testsupport;

namespace {

std::string kernel_listing(const std::string& image, uint64_t offset, const std::string& path) {
  KernelMount mount(image, offset, true);
  return tree_listing(mount.path() + path);
}

class TreeOut : public ::testing::TestWithParam<const char*> {};

TEST_P(TreeOut, CopyMatchesWhatTheKernelShows) {
  bool ext4 = std::string(GetParam()) == "ext4";
  TreeImage t = kernel_tree_image(GetParam(), ext4 ? 10000 : 1000);
  TreeImageCopy c(t);
  RunResult r = c.qls({"-READ", "-s/dev/hda1", "-r", "/tree", "out"});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "");
  std::string copied = tree_listing(c.dir.file("out"));
  EXPECT_EQ(copied, kernel_listing(c.image, c.offset, "/tree"));
  // Holes stay holes: 20 MiB with two bytes of data.
  EXPECT_LT(std::filesystem::file_size(c.dir.file("out/sparse")), 20u << 21);
  struct stat st {};
  ASSERT_EQ(stat(c.dir.file("out/sparse").c_str(), &st), 0);
  EXPECT_LT(st.st_blocks * 512, 1 << 20);
}

INSTANTIATE_TEST_SUITE_P(Types, TreeOut, ::testing::Values("ext4", "ext2"));

// Where the copy goes, as cp -r places it.
TEST(TreeOutPlaces, DestinationsAsCpPlacesThem) {
  TreeImage t = kernel_tree_image("ext4");
  struct Case {
    std::vector<std::string> args;
    bool make_dest;
    std::string expected;  // a path below the scratch folder that must now exist
    int status;
  };
  const Case cases[] = {
      {{"/tree/sub", "dest"}, true, "dest/sub/numbers.txt", 0},
      {{"/tree/sub", "dest"}, false, "dest/numbers.txt", 0},
      {{"/tree/sub/", "dest"}, false, "dest/numbers.txt", 0},
      {{"/tree/a.txt", "dest"}, true, "dest/a.txt", 0},
      {{"/tree/link", "dest"}, true, "dest/link", 0},
      {{"/tree/sub/*.txt", "dest"}, true, "dest/numbers.txt", 0},
      {{"/", "dest"}, true, "dest/tree/sub/deep/five_k", 0},
      {{"/tree/s*", "dest"}, false, "", 255},
      {{"/tree/missing", "dest"}, true, "", 255},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.args[0] + (k.make_dest ? " into an existing folder" : ""));
    TreeImageCopy c(t);
    if (k.make_dest) std::filesystem::create_directory(c.dir.file("dest"));
    std::vector<std::string> args{"-READ", "-s/dev/hda1", "-r"};
    args.insert(args.end(), k.args.begin(), k.args.end());
    RunResult r = c.qls(args);
    EXPECT_EQ(r.status, k.status) << r;
    if (!k.expected.empty()) {
      EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(c.dir.file(k.expected))));
    }
  }
}

// What the host already holds inside the destination is never followed:
// a link where a file goes is replaced (with -q), a link or file where a
// directory goes is passed over, and nothing outside changes.
TEST(TreeOutSafety, HostLinksInsideTheDestinationAreNeverFollowed) {
  TreeImage t = kernel_tree_image("ext4");
  TreeImageCopy c(t);
  namespace fs = std::filesystem;
  fs::create_directories(c.dir.file("dest/tree"));
  fs::create_directories(c.dir.file("outside"));
  write_file(c.dir.file("victim"), "keep me");
  fs::create_symlink(c.dir.file("victim"), c.dir.file("dest/tree/a.txt"));
  fs::create_directory_symlink(c.dir.file("outside"), c.dir.file("dest/tree/sub"));
  RunResult r = c.qls({"-READ", "-q", "-s/dev/hda1", "-r", "/tree", "dest"});
  EXPECT_EQ(r.status, 255) << r;
  EXPECT_NE(r.out.find("Skip /tree/sub --- a file of the host that is no directory stands in its place"),
            std::string::npos) << r;
  EXPECT_EQ(read_file(c.dir.file("victim")), "keep me");
  EXPECT_TRUE(fs::is_empty(c.dir.file("outside")));
  EXPECT_FALSE(fs::is_symlink(c.dir.file("dest/tree/a.txt")));
  EXPECT_EQ(read_file(c.dir.file("dest/tree/a.txt")), "hello\n");
  EXPECT_TRUE(fs::exists(c.dir.file("dest/tree/big/entry_9999")));
}

// A file copied out has the size the disk gives it, whatever its last
// bytes are: data, a hole, or nothing written at all.
TEST(TreeOutSizes, EveryFileEndsWhereTheDiskSaysItEnds) {
  TempDir d;
  struct Case {
    const char* name;
    uint64_t size;
    uint64_t data_at;  // where one byte 'x' stands; size for none
  } cases[] = {
      {"empty", 0, 0},           {"one_byte", 1, 0},          {"data_to_the_end", 5000, 4999},
      {"hole_at_the_end", 1 << 20, 0}, {"only_a_hole", 64 << 10, 64 << 10}, {"hole_then_data", 70000, 69999},
  };
  std::filesystem::create_directories(d.file("stage/top"));
  for (const Case& k : cases) {
    std::string bytes(k.size, '\0');
    if (k.data_at < k.size) bytes[k.data_at] = 'x';
    write_file(d.file(std::string("stage/top/") + k.name), bytes);
  }
  // mke2fs -d keeps blocks of zeros as holes.
  std::string image = d.file("disk.img");
  make_default_disk(image, 8u << 20, "ext4", {"-d", d.file("stage")});
  std::filesystem::create_directory(d.file("dest"));
  RunResult r = run_qls({"-READ", "-s/dev/hda1", "-r", "/top", "dest"}, {{"QLS_HD0", image}}, "", d.path());
  ASSERT_EQ(r.status, 0) << r;
  for (const Case& k : cases) {
    std::string copied = d.file(std::string("dest/top/") + k.name);
    struct stat st {};
    ASSERT_EQ(stat(copied.c_str(), &st), 0) << k.name;
    EXPECT_EQ(uint64_t(st.st_size), k.size) << k.name;
    EXPECT_TRUE(read_file(copied) == read_file(d.file(std::string("stage/top/") + k.name))) << k.name;
    EXPECT_LE(uint64_t(st.st_blocks) * 512, k.data_at < k.size ? uint64_t(8192) : 0) << k.name;
  }
}

// A host file system that fills up: each file it cannot take is told, from
// whichever thread wrote it, and the run ends with -1 when all is done.
TEST(TreeOutHost, AFullHostFileSystemIsToldFileByFile) {
  TreeImage t = kernel_tree_image("ext4", 100);
  TreeImageCopy c(t);
  std::string small = c.dir.file("small");
  std::filesystem::create_directory(small);
  RunResult m = run_program("mount", {"-t", "tmpfs", "-o", "size=256k", "tmpfs", small});
  ASSERT_EQ(m.status, 0) << m;
  RunResult r = c.qls({"-READ", "-s/dev/hda1", "-r", "/tree", "small"});
  run_program("umount", {small});
  EXPECT_EQ(r.status, 255) << r;
  EXPECT_NE(r.out.find("Could not write '/tree/sub/numbers.txt' on the host: No space left on device\n"),
            std::string::npos) << r;
  // Whole lines, never two messages run together.
  for (size_t at = 0; (at = r.out.find("Could not", at + 1)) != std::string::npos;) EXPECT_EQ(r.out[at - 1], '\n') << r;
}

// The overwrite question, once per existing file; 'n' keeps the host's file
// and the run ends with -1, the rest copied.
TEST(TreeOutSafety, ExistingFilesAreAskedFor) {
  TreeImage t = kernel_tree_image("ext4");
  TreeImageCopy c(t);
  std::filesystem::create_directories(c.dir.file("dest/sub/deep"));
  write_file(c.dir.file("dest/sub/deep/five_k"), "mine");
  RunResult r = c.qls({"-READ", "-s/dev/hda1", "-r", "/tree/sub", "dest"}, "n");
  EXPECT_EQ(r.status, 255) << r;
  EXPECT_NE(r.out.find("File 'dest/sub/deep/five_k' exists, overwrite? [Y/N]"), std::string::npos) << r;
  EXPECT_EQ(read_file(c.dir.file("dest/sub/deep/five_k")), "mine");
  EXPECT_EQ(read_file(c.dir.file("dest/sub/numbers.txt")).size(), 348894u);
  r = c.qls({"-READ", "-s/dev/hda1", "-r", "/tree/sub", "dest"}, "yyyyy");
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(read_file(c.dir.file("dest/sub/deep/five_k")), std::string(5000, 'z'));
}

// A damaged or hostile directory: names no host can hold are passed over
// with a message and the rest is copied; a directory met again (a loop)
// ends the run. Nothing lands outside the destination.
TEST(TreeOutSafety, HostileNamesAndLoops) {
  TempDir d;
  std::string image = d.file("disk.img");
  uint64_t offset = make_ext2_disk(image, 4u << 20);
  std::string file = d.file("f");
  write_file(file, "data");
  debugfs_change(image, offset,
                 {"mkdir top", "write " + file + " top/sl@sh", "write " + file + " top/Q9", "write " + file + " top/ok",
                  "mkdir loop", "mkdir loop/inner", "ln loop loop/inner/back"});
  // Turn the names into ones a disk should never hold: "sl/sh" and "..".
  std::string bytes = read_file(image);
  auto patch = [&](const std::string& from, const std::string& to) {
    size_t at = bytes.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    bytes.replace(at, to.size(), to);
  };
  patch(std::string("\x05\x01sl@sh", 7), std::string("\x05\x01sl/sh", 7));
  patch(std::string("\x02\x01Q9", 4), std::string("\x02\x01..", 4));
  write_file(image, bytes);
  std::filesystem::create_directory(d.file("dest"));
  RunResult r = run_qls({"-READ", "-s/dev/hda1", "-r", "/top", "dest"}, {{"QLS_HD0", image}}, "", d.path());
  EXPECT_EQ(r.status, 255) << r;
  EXPECT_NE(r.out.find("Skip /top/sl/sh --- its name holds a '/'"), std::string::npos) << r;
  EXPECT_NE(r.out.find("Skip /top/.. --- it is named like a link to a directory"), std::string::npos) << r;
  EXPECT_EQ(read_file(d.file("dest/top/ok")), "data");
  EXPECT_FALSE(std::filesystem::exists(d.file("dest/top/sl")));
  EXPECT_FALSE(std::filesystem::exists(d.file("dest/f")));
  r = run_qls({"-READ", "-s/dev/hda1", "-r", "/loop", "dest"}, {{"QLS_HD0", image}}, "", d.path());
  EXPECT_EQ(r.status, 255) << r;
  EXPECT_NE(r.out.find("Sorry, the directory '/loop/inner/back' is met a second time: the directories form a loop"),
            std::string::npos) << r;
}

// Without the superuser's rights: no owners, devices or fifos, no
// attributes but user.*, each kind said once; the rest is copied.
TEST(TreeOutRights, AnOrdinaryUserGetsWhatTheHostAllows) {
  TreeImage t = kernel_tree_image("ext4");
  TreeImageCopy c(t);
  std::filesystem::permissions(c.dir.path(), std::filesystem::perms::all);
  std::filesystem::permissions(c.image, std::filesystem::perms::owner_read | std::filesystem::perms::others_read);
  RunResult r = run_program("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", qls_binary(), "-READ",
                                        "-s/dev/hda1", "-r", "/tree", "dest"},
                            {{"QLS_HD0", c.image}}, "", c.dir.path());
  EXPECT_EQ(r.status, 255) << r;
  for (const char* name : {"fifo", "cdev", "bdev"}) {
    std::string line = std::string("Skip /tree/") + name + " --- only the superuser can make fifos and devices\n";
    EXPECT_NE(r.out.find(line), std::string::npos) << r;
  }
  for (const char* kind : {"'security.*' extended attributes", "'trusted.*' extended attributes", "ACLs"}) {
    std::string line = std::string("Note: ") + kind + " are not kept: only the superuser can set them\n";
    size_t at = r.out.find(line);
    EXPECT_NE(at, std::string::npos) << r;
    EXPECT_EQ(r.out.find(line, at + 1), std::string::npos) << "said twice: " << line;
  }
  RunResult attr = run_program("getfattr", {"--only-values", "-n", "user.comment", c.dir.file("dest/a.txt")});
  EXPECT_EQ(attr.out, "a comment");
  EXPECT_EQ(read_file(c.dir.file("dest/sub/deep/five_k")), std::string(5000, 'z'));
}

// On the console a tree copy shows one updating line, gone at the end.
TEST(TreeOutProgress, OneLineOnTheConsoleGoneAtTheEnd) {
  TreeImage t = kernel_tree_image("ext4");
  TreeImageCopy c(t);
  RunResult r = c.qls({"-READ", "-s/dev/hda1", "-r", "/tree/sub", "dest"}, "", {{"QLS_CONSOLE", "1"}});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_NE(r.out.find("\r"), std::string::npos) << r;
  EXPECT_NE(r.out.find(" of 6 files, "), std::string::npos) << r;
  std::string wipe = "\r" + std::string(79, ' ') + "\r";
  ASSERT_GE(r.out.size(), wipe.size());
  EXPECT_EQ(r.out.substr(r.out.size() - wipe.size()), wipe);
  EXPECT_EQ(r.out.find('\n'), std::string::npos) << r;
}

}  // namespace
