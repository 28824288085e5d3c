// Paths as long as Linux allows them (4095 bytes) and symbolic-link
// targets as long as a 4 KiB block allows, through every operation; a path
// that is longer, or becomes longer as a link is followed, is refused with
// a message and changes nothing. The kernel and e2fsck judge the writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>

#include "support/support.h"

using namespace testsupport;

namespace {

// Directory names, one inside the next, of these lengths: the first twelve
// make a path of exactly 3000 bytes, all sixteen one of 3840, which a name
// of 254 bytes takes to Linux's limit of 4095.
constexpr size_t kLevels[] = {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 183, 255, 255, 255, 71};
constexpr size_t kLevelCount = std::size(kLevels);

std::string level_name(size_t i) { return std::string(kLevels[i], char('a' + i)); }

// "/name/name...": the levels first to end - 1.
std::string levels(size_t first, size_t end) {
  std::string path;
  for (size_t i = first; i < end; ++i) path += "/" + level_name(i);
  return path;
}

const std::string kDeep = levels(0, kLevelCount);
// The targets of /L (a directory) and /F (a file): 3000 bytes each.
const std::string kDirectoryTarget = levels(0, 12);
const std::string kFileTarget = levels(0, 11) + "/" + std::string(183, 'G');
// /L with the rest of the deep directory's path behind it.
const std::string kThroughLink = "/L" + levels(12, kLevelCount);
// Names that take a path in the deep directory to 4000, 4095 and 4096 bytes.
std::string name159(char c) { return std::string(159, c); }
std::string name254(char c) { return std::string(254, c); }
const std::string kName255(255, 'X');

const std::string kDeepText = "at the bottom\n";
const std::string kFarText = "three thousand bytes away\n";

// A path of the deep tree as the kernel's mount takes it: relative to the
// mount point, since with it in front a 4095-byte path would be too long.
std::string relative(const std::string& path) { return path.substr(1); }

// An ext2 file system of 4 KiB blocks holding the deep tree: a file
// (R x 159) at its bottom, the file /F names half-way down, the two links
// of 3000 bytes, and "up" at the bottom, whose relative target of 300
// bytes makes any path through it longer than 4095 bytes.
class DeepDisk {
 public:
  DeepDisk() {
    offset_ = make_ext2_disk(image_, 8 << 20, {"-b", "4096"});
    write_file(dir_.file("deep.txt"), kDeepText);
    write_file(dir_.file("far.txt"), kFarText);
    std::vector<std::string> script;
    for (size_t i = 0; i < kLevelCount; ++i) {
      if (i == 11) script.push_back("write " + dir_.file("far.txt") + " " + std::string(183, 'G'));
      script.push_back("mkdir " + level_name(i));
      script.push_back("cd " + level_name(i));
    }
    script.push_back("write " + dir_.file("deep.txt") + " " + name159('R'));
    std::string up;
    while (up.size() < 300) up += "../";
    script.push_back("symlink up " + up);
    script.push_back("cd /");
    script.push_back("symlink L " + kDirectoryTarget);
    script.push_back("symlink F " + kFileTarget);
    debugfs_change(image_, offset_, script);
  }
  RunResult qls(const std::vector<std::string>& args, Env env = {}) const {
    env["QLS_HD0"] = image_;
    return run_qls(args, env, "", dir_.path());
  }
  std::string host_file(const std::string& name) const { return dir_.file(name); }
  const std::string& image() const { return image_; }
  uint64_t offset() const { return offset_; }

 private:
  TempDir dir_;
  std::string image_ = dir_.file("disk.img");
  uint64_t offset_ = 0;
};

const DeepDisk& shared_disk() {
  static const DeepDisk disk;
  return disk;
}

struct ReadCase {
  const char* what;
  std::vector<std::string> args;
  Env env;
  int status;
  std::string shown;  // a text standard output or standard error holds
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.what; }

class LongPathRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(LongPathRead, ReadsOrRefusesWithItsMessage) {
  const ReadCase& c = GetParam();
  RunResult r = shared_disk().qls(c.args, c.env);
  EXPECT_EQ(r.status, c.status) << r;
  EXPECT_NE((r.out + r.err).find(c.shown), std::string::npos) << c.shown.substr(0, 200) << "\n" << r;
}

std::string too_long(const std::string& what, size_t length, const std::string& text) {
  return what + " too long: " + std::to_string(length) + " characters, at most 4095 ('" + text.substr(0, 40) +
         "...')\n";
}

std::string lengthened_by(const std::string& link) {
  return "Symbolic link '" + link + "' makes the path longer than 4095 characters, cannot be processed.\n";
}

INSTANTIATE_TEST_SUITE_P(
    LongPath, LongPathRead,
    ::testing::Values(
        ReadCase{"read at 4000 bytes", {"-READ", kDeep + "/" + name159('R')}, {}, 0, kDeepText},
        ReadCase{"list at 4000 bytes", {kDeep + "/" + name159('R')}, {}, 0, " " + name159('R') + "\n"},
        ReadCase{"list of the deepest directory", {kDeep + "/"}, {}, 0, " up -> ../../"},
        ReadCase{"read through a 3000-byte link in the middle",
                 {"-READ", kThroughLink + "/" + name159('R')}, {}, 0, kDeepText},
        ReadCase{"list through a 3000-byte link at the end", {"/L/"}, {}, 0, " " + level_name(12) + "\n"},
        ReadCase{"read of a 3000-byte link at the end", {"-READ", "/F"}, {}, 0, kFarText},
        ReadCase{"the link's target listed whole", {"/F"}, {}, 0, " F -> " + kFileTarget + "\n"},
        ReadCase{"relative to a 3840-byte base directory", {"-READ", name159('R')}, {{"QLS", kDeep}}, 0, kDeepText},
        ReadCase{"4096 bytes on the command line",
                 {"-READ", kDeep + "/" + kName255}, {}, 255, too_long("Linux path", 4096, kDeep)},
        ReadCase{"4096 bytes with the base directory",
                 {"-READ", kName255}, {{"QLS", kDeep}}, 255, too_long("Linux path", 4096, kName255)},
        ReadCase{"4096 bytes once a 3000-byte target replaces the link's name",
                 {"-READ", kThroughLink + "/" + kName255}, {}, 255, lengthened_by("L")},
        ReadCase{"4096 bytes listing through a link", {kThroughLink + "/" + kName255}, {}, 255, lengthened_by("L")},
        ReadCase{"over 4095 bytes once a relative target is put in",
                 {"-READ", kDeep + "/up/" + name159('R')}, {}, 255, lengthened_by("up")},
        ReadCase{"a tree copy through the link", {"-READ", "-r", kDeep + "/up/x", "out"}, {}, 255, lengthened_by("up")},
        ReadCase{"a drive name longer than its buffer",
                 {"/"}, {{"QDEV", "/dev/hda" + std::string(30, '1')}}, 255,
                 "Drive name too long: 38 characters, at most 31"}));

// Every write at or through the longest paths, then the file system as
// e2fsck and the kernel see it.
TEST(LongPathWrite, EveryOperationAtTheLimitAndTheKernelAgrees) {
  DeepDisk disk;
  const std::string host = disk.host_file("in.txt");
  const std::string bytes = random_bytes(10000, 7);
  write_file(host, bytes);
  const std::string file = kDeep + "/" + name254('W');      // 4095 bytes
  const std::string link = kDeep + "/" + name254('K');      // 4095 bytes, to 3000 bytes
  const std::string directory = kDeep + "/" + name254('D');
  const std::string renamed = kDeep + "/" + name254('V');
  struct Step {
    const char* what;
    std::vector<std::string> args;
  };
  const Step steps[] = {
      {"copy in", {"-WRITE", "-q", "-copy", host, file}},
      {"copy in through the link", {"-WRITE", "-q", "-copy", host, kThroughLink + "/" + name159('T')}},
      {"mkdir", {"-WRITE", "-q", "-mkdir", "x", directory}},
      {"symlink", {"-WRITE", "-q", "-link", kDirectoryTarget, link}},
      {"attributes", {"-WRITE", "-q", "-f640", "-u1234", file}},
      {"rename", {"-WRITE", "-q", "-ren", kThroughLink + "/" + name159('T'), name254('V')}},
      {"delete", {"-WRITE", "-q", "-del", kDeep + "/" + name159('R')}},
  };
  for (const Step& s : steps) {
    RunResult r = disk.qls(s.args);
    ASSERT_EQ(r.status, 0) << s.what << "\n" << r;
  }
  EXPECT_TRUE(e2fsck_ok(disk.image(), disk.offset()));

  // A tree copy and an archive of the deepest directory take it whole.
  RunResult tree = disk.qls({"-READ", "-q", "-r", kDeep, "out"});
  ASSERT_EQ(tree.status, 0) << tree;
  EXPECT_EQ(read_file(disk.host_file("out/" + name254('W'))), bytes);
  EXPECT_EQ(std::filesystem::read_symlink(disk.host_file("out/" + name254('K'))).string(), kDirectoryTarget);
  RunResult archive = disk.qls({"-READ", "-q", "-tar", kThroughLink, "deep.tar"});
  ASSERT_EQ(archive.status, 0) << archive;
  std::filesystem::create_directory(disk.host_file("x"));
  RunResult x = run_program("tar", {"-xf", disk.host_file("deep.tar"), "-C", disk.host_file("x")});
  ASSERT_EQ(x.status, 0) << x;
  std::string bottom = disk.host_file("x/" + level_name(kLevelCount - 1) + "/");
  EXPECT_EQ(read_file(bottom + name254('V')), bytes);
  EXPECT_EQ(std::filesystem::read_symlink(bottom + name254('K')).string(), kDirectoryTarget);

  KernelMount mount(disk.image(), disk.offset(), true);
  RunResult seen = run_program(
      "sh", {"-ec", "cd \"$M\"; cmp '" + relative(file) + "' \"$HOST\"; cmp '" + relative(renamed) +
                        "' \"$HOST\"; stat -c '%a %u %F' '" + relative(file) + "' '" + relative(directory) +
                        "'; readlink '" + relative(link) + "'; ls '" + relative(kDeep) + "'"},
      {{"M", mount.path()}, {"HOST", host}, {"LC_ALL", "C"}});
  ASSERT_EQ(seen.status, 0) << seen;
  EXPECT_EQ(seen.out, "640 1234 regular file\n777 0 directory\n" + kDirectoryTarget + "\n" + name254('D') + "\n" +
                          name254('K') + "\n" + name254('V') + "\n" + name254('W') + "\nup\n");
}

// What is refused leaves the image as it was, byte for byte.
TEST(LongPathWrite, RefusedWritesChangeNothing) {
  DeepDisk disk;
  const std::string host = disk.host_file("in.txt");
  write_file(host, "x\n");
  const std::string target(4096, 't');
  struct Refusal {
    std::vector<std::string> args;
    std::string message;
  };
  const Refusal refusals[] = {
      {{"-WRITE", "-q", "-copy", host, kDeep + "/" + kName255}, too_long("Linux path", 4096, kDeep)},
      {{"-WRITE", "-q", "-copy", host, kThroughLink + "/" + kName255}, lengthened_by("L")},
      {{"-WRITE", "-q", "-mkdir", "x", kDeep + "/up/" + name159('M')}, lengthened_by("up")},
      {{"-WRITE", "-q", "-del", kThroughLink + "/" + kName255}, lengthened_by("L")},
      {{"-WRITE", "-q", "-link", target, "/new"}, too_long("Symbolic link target", 4096, target)},
      {{"-WRITE", "-q", "-ren", kDeep + "/" + name159('R'), kName255 + "/" + std::string(4000, 'n')},
       too_long("New name", 4256, kName255)},
  };
  const std::string before = read_file(disk.image());
  for (const Refusal& refusal : refusals) {
    RunResult r = disk.qls(refusal.args);
    EXPECT_EQ(r.status, 255) << r;
    EXPECT_EQ(r.out, refusal.message) << r;
  }
  EXPECT_TRUE(read_file(disk.image()) == before);
}

}  // namespace
