// Disks inside virtual-machine images and at NBD addresses: every format
// qemu-img makes from a raw image made by mke2fs gives what the raw image
// gives, reading and writing; after writes qemu-img check is clean and the
// image converted back to raw passes e2fsck; backing files and snapshots
// stay as they were; damaged images, locks, lost servers and unreachable
// addresses end with a message and status -1.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/image_source.h"
#include "support/support.h"

using namespace testsupport;

namespace {

// The writing tests look for the file system of both layouts at kOffset, and raw_disk places the
// ext4 one there, so a new value has to fit both.
constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kOffset = kMiB;
constexpr uint64_t kFsBytes = 32 * kMiB;

// A host tree for the file systems: a few files, one of several hundred
// KiB so that reading it streams, in a directory with a wildcard's worth.
std::string host_tree(const TempDir& dir) {
  // The other tests rely on these names and contents: a.txt is compared as text, b.txt as 5000
  // times 'b', and big.bin (716800 bytes) must be big enough that a copy of it reads from the disk
  // for a while.
  std::string root = dir.file("tree");
  run_program("mkdir", {"-p", root + "/docs", root + "/empty"});
  write_file(root + "/docs/a.txt", "first file\n");
  write_file(root + "/docs/b.txt", std::string(5000, 'b'));
  write_file(root + "/docs/big.bin", random_bytes(700 * 1024, 7));
  write_file(root + "/readme", "top\n");
  return root;
}

// Two layouts cover both kinds of partition table and two generations of the file system without
// testing all four pairs.
enum class Layout { MbrExt2, GptExt4 };

// Makes the raw image that a test converts and then compares against. A failing mke2fs throws,
// which gtest reports as a failure of the test, so no comparison runs on a half-made disk.
std::string raw_disk(const TempDir& dir, Layout layout) {
  std::string image = dir.file(layout == Layout::MbrExt2 ? "mbr-ext2.img" : "gpt-ext4.img");
  std::string tree = host_tree(dir);
  if (layout == Layout::MbrExt2) {
    make_ext2_disk(image, kFsBytes, {"-d", tree});
  } else {
    // sfdisk-style numbers count sectors of 512 bytes: start 2048 is 2048 * 512 = 1 MiB, which is
    // kOffset, and 32 MiB make 65536 sectors. The disk is 34 MiB: one in front, the partition, and
    // one behind it, where GPT keeps its backup table.
    make_gpt_disk(image, kOffset + kFsBytes + kMiB, "start=2048, size=" + std::to_string(kFsBytes / 512) + ", type=L\n");
    // mke2fs knows nothing of the partition, so offset and size are given by hand: 1048576 bytes
    // and 32768k. They must agree with the table above, or the file system would run past the
    // partition's end.
    RunResult r = run_program("mke2fs", {"-q", "-F", "-t", "ext4", "-E", "offset=" + std::to_string(kOffset), "-d", tree,
                                         image, std::to_string(kFsBytes / 1024) + "k"});
    if (r.status != 0) throw std::runtime_error("mke2fs: " + r.err);
  }
  return image;
}

// One row of the format table. The name ends up in file names and in gtest's test names, so it may
// hold letters, digits and underscores only.
struct Format {
  const char* name;
  std::vector<std::string> convert;  // qemu-img convert options
  // False turns the writing test round: each write must then be refused and the image stay as it
  // was.
  bool writable;
  bool checkable;  // qemu-img check knows the format
};

// force_size=on keeps the VHD images at the exact size of the raw disk; without it qemu-img rounds
// the size to a cylinder geometry, and the listing of the disk could differ from the raw one. A
// row added here runs in both VmImage tests with both layouts.
const std::vector<Format> kFormats = {
    {"qcow2", {"-O", "qcow2"}, true, true},
    {"qcow2_v2", {"-O", "qcow2", "-o", "compat=0.10"}, true, true},
    {"qcow2_compressed", {"-O", "qcow2", "-c"}, true, true},
    {"vmdk_sparse", {"-O", "vmdk"}, true, true},
    {"vmdk_flat", {"-O", "vmdk", "-o", "subformat=monolithicFlat"}, true, true},
    {"vmdk_split", {"-O", "vmdk", "-o", "subformat=twoGbMaxExtentSparse"}, true, true},
    {"vmdk_split_flat", {"-O", "vmdk", "-o", "subformat=twoGbMaxExtentFlat"}, true, true},
    {"vmdk_stream", {"-O", "vmdk", "-o", "subformat=streamOptimized"}, false, true},
    {"vhdx_dynamic", {"-O", "vhdx"}, true, true},
    {"vhdx_fixed", {"-O", "vhdx", "-o", "subformat=fixed"}, true, true},
    {"vhd_dynamic", {"-O", "vpc", "-o", "force_size=on"}, true, false},
    {"vhd_fixed", {"-O", "vpc", "-o", "subformat=fixed,force_size=on"}, true, false},
    {"vdi_dynamic", {"-O", "vdi"}, true, true},
    {"vdi_static", {"-O", "vdi", "-o", "static=on"}, true, true},
};

// The reference points into kFormats, which lives as long as the program. An unknown name throws,
// so a misspelt one fails its test at once.
const Format& format_named(const std::string& name) {
  for (const Format& f : kFormats)
    if (name == f.name) return f;
  throw std::runtime_error("no format " + name);
}

RunResult qemu_img(const std::vector<std::string>& args) { return run_program("qemu-img", args); }

// For qcow2_v2 the command becomes: convert -f raw -O qcow2 -o compat=0.10 raw out. Giving -f raw
// keeps qemu-img from guessing the format of the input. The path comes back so that a call can
// stand where the image's name is wanted.
std::string convert(const std::string& raw, const Format& f, const std::string& out) {
  std::vector<std::string> args{"convert", "-f", "raw"};
  args.insert(args.end(), f.convert.begin(), f.convert.end());
  args.insert(args.end(), {raw, out});
  RunResult r = qemu_img(args);
  if (r.status != 0) throw std::runtime_error("qemu-img convert: " + r.err);
  return out;
}

// No -f here: qemu-img finds the format itself. For an overlay it reads through to the backing
// file, so the result is the whole disk in one raw file.
std::string back_to_raw(const std::string& image, const std::string& out) {
  RunResult r = qemu_img({"convert", "-O", "raw", image, out});
  if (r.status != 0) throw std::runtime_error("qemu-img convert: " + r.err);
  return out;
}

// sha256sum prints 64 hex digits and then the path; the cut drops the path, so files in different
// places can be compared. Only the named file is hashed, not the extent files that a split image
// keeps beside it.
std::string sha_of(const std::string& path) {
  RunResult r = run_program("sha256sum", {path});
  return r.out.substr(0, 64);
}

// Times of entries made by a run differ between two runs of the same
// writes: they are left out of a comparison.
std::string without_times(const std::string& text) {
  // Matches stamps such as "Tue Mar  4 09:05:07 2025"; the day may be padded with a space, hence
  // the blank in its class. The regex is static so that it is built once.
  static const std::regex stamp("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}");
  return std::regex_replace(text, stamp, "TIME");
}

// QLS_HD0 names what stands for the first disk. The tests pass a path here, but also
// "image@snapshot" and NBD addresses.
RunResult qls_on(const std::string& image, const std::vector<std::string>& args) {
  return run_qls(args, {{"QLS_HD0", image}});
}

// What a reader sees of a disk: the partitions, listings, a file read by
// wildcard into a host directory (each file's digest).
std::string what_is_read(const std::string& image, const TempDir& dir) {
  // Everything goes into one string, statuses and error texts included, so a warning given for one
  // of two compared disks is a difference as well. The image's own path is left out of the labels,
  // since it would differ each time.
  std::string seen;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-part"}, {"/"}, {"/docs/"}, {"-READ", "/readme"}, {"-READ", "/docs/a.txt"}}) {
    RunResult r = qls_on(image, args);
    seen += "$ qls " + args.back() + " -> " + std::to_string(r.status) + "\n" + r.out + r.err;
  }
  std::string out = dir.file("out");
  // Tests call this twice with the same dir. Without emptying the folder, a file left by the first
  // call could stand in for one the second call failed to copy.
  run_program("rm", {"-rf", out});
  run_program("mkdir", {out});
  RunResult r = qls_on(image, {"-READ", "-q", "/docs/*.*", out});
  seen += "$ wildcard -> " + std::to_string(r.status) + "\n" + r.err;
  // A file that was not copied leaves its digest empty, so it shows as a difference from a disk
  // where the copy worked.
  for (const char* name : {"a.txt", "b.txt", "big.bin"}) seen += std::string(name) + " " + sha_of(out + "/" + name) + "\n";
  return seen;
}

// The writes of a user's session, one run each; the status of each.
std::string write_session(const std::string& image, const std::string& host_file) {
  // The order matters: /made has to exist before the link is put into it. The runs build on each
  // other, so an image can take this session once; a second time the rename would find no a.txt.
  std::string statuses;
  for (const std::vector<std::string>& args : {
           std::vector<std::string>{"-WRITE", "-q", "-copy", host_file, "/docs/new.bin"},
           {"-WRITE", "-q", "-mkdir", "x", "/made"},
           {"-WRITE", "-q", "-ren", "/docs/a.txt", "renamed.txt"},
           {"-WRITE", "-q", "-del", "/docs/b.txt"},
           {"-WRITE", "-q", "-f640", "/readme"},
           {"-WRITE", "-q", "-link", "/readme", "/made/to-readme"},
       }) {
    RunResult r = qls_on(image, args);
    // One line for each run: "0" for a quiet success, "255 message" for a refusal that writes to
    // stderr. Tests compare the whole text or search it for lines beginning with 0.
    statuses += std::to_string(r.status) + (r.err.empty() ? "" : " " + r.err) + "\n";
  }
  return statuses;
}

std::string listing_after_writes(const std::string& image) {
  std::string seen;
  // These are the three directories that write_session changes, so new, renamed, deleted and
  // linked entries all show in the text.
  for (const char* dir : {"/", "/docs/", "/made/"}) seen += qls_on(image, {dir}).out;
  return without_times(seen);
}

// Each test gets a format and a layout and builds its own disk in its own folder, so the cases
// share nothing and can run in any order.
class VmImage : public ::testing::TestWithParam<std::tuple<Format, Layout>> {};

// Gives names such as "qcow2_v2_mbr_ext2". gtest wants them unique, which holds while the names in
// kFormats are.
std::string case_name(const ::testing::TestParamInfo<std::tuple<Format, Layout>>& info) {
  return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) == Layout::MbrExt2 ? "_mbr_ext2" : "_gpt_ext4");
}

TEST_P(VmImage, ReadsAsTheRawImage) {
  const auto& [format, layout] = GetParam();
  TempDir dir;
  std::string raw = raw_disk(dir, layout);
  std::string image = convert(raw, format, dir.file(std::string("disk.") + format.name));
  // The raw image is the yardstick: no expected listing is written down, only that both disks read
  // alike.
  EXPECT_EQ(what_is_read(image, dir), what_is_read(raw, dir));
}

TEST_P(VmImage, WritesAsOnTheRawImageAndStaysSound) {
  const auto& [format, layout] = GetParam();
  TempDir dir;
  std::string raw = raw_disk(dir, layout);
  std::string image = convert(raw, format, dir.file(std::string("disk.") + format.name));
  std::string host_file = dir.file("host.bin");
  write_file(host_file, random_bytes(300 * 1024, 11));
  // Taken before the session, for the formats whose image must not change at all.
  std::string before = sha_of(image);

  // The same session runs on the raw image too, which from here on is no longer the original disk
  // but the expected result.
  std::string on_raw = write_session(raw, host_file);
  std::string on_image = write_session(image, host_file);
  if (!format.writable) {
    // Read only: every write refused, the image as it was.
    EXPECT_NE(on_image.find("read only here"), std::string::npos) << on_image;
    // A successful write gives a line that begins with 0. The first line has no line break before
    // it, so this search does not see it; the digest below covers that write as well.
    EXPECT_EQ(on_image.find("\n0"), std::string::npos) << on_image;
    EXPECT_EQ(sha_of(image), before);
    // What follows compares the results of writes, and none were made here.
    return;
  }
  EXPECT_EQ(on_image, on_raw);
  EXPECT_EQ(listing_after_writes(image), listing_after_writes(raw));
  // qemu-img has no check for the VHD formats and would return an error whatever the image's
  // state; for them the conversion back to raw has to do.
  if (format.checkable) {
    RunResult check = qemu_img({"check", image});
    EXPECT_EQ(check.status, 0) << check;
  }
  // From here on QEMU's own reading of the image and e2fsck judge the result, not the program
  // under test.
  std::string back = back_to_raw(image, dir.file("back.img"));
  EXPECT_TRUE(e2fsck_ok(back, kOffset));
  // Equal statuses would also come out if the copy failed on both disks; reading the file back
  // shows that its 300 KiB arrived.
  EXPECT_EQ(fs_read_file(back, kOffset, "/docs/new.bin"), read_file(host_file));
}

// 14 formats by 2 layouts give 28 cases for each of the two tests.
INSTANTIATE_TEST_SUITE_P(Formats, VmImage,
                         ::testing::Combine(::testing::ValuesIn(kFormats),
                                            ::testing::Values(Layout::MbrExt2, Layout::GptExt4)),
                         case_name);

// A WSL distribution's disk: one ext4 on the whole virtual disk, no
// partition table.
TEST(VmImageWholeDisk, AFileSystemWithoutAPartitionTableIsTheWholeDisk) {
  TempDir dir;
  std::string raw = dir.file("wsl.img");
  std::string tree = host_tree(dir);
  make_sparse_image(raw, kFsBytes);
  RunResult made = run_program("mke2fs", {"-q", "-F", "-t", "ext4", "-d", tree, raw});
  ASSERT_EQ(made.status, 0) << made;
  std::string vhdx = convert(raw, format_named("vhdx_dynamic"), dir.file("ext4.vhdx"));

  RunResult part = qls_on(vhdx, {"-part"});
  // The 32MB in the message is kFsBytes, so the text has to change with that constant.
  EXPECT_NE(part.out.find("No partition table: the whole disk is a Linux file system of 32MB"), std::string::npos)
      << part;
  // Has to come before the mkdir below, which changes the vhdx but not the raw image.
  EXPECT_EQ(what_is_read(vhdx, dir), what_is_read(raw, dir));
  EXPECT_EQ(qls_on(vhdx, {"-WRITE", "-q", "-mkdir", "x", "/home"}).status, 0);
  EXPECT_EQ(qemu_img({"check", vhdx}).status, 0);
  std::string back = back_to_raw(vhdx, dir.file("back.img"));
  // Offset 0, since the file system starts with the disk's first byte.
  EXPECT_TRUE(e2fsck_ok(back, 0));
  EXPECT_NE(debugfs(back, 0, "stat /home").out.find("Type: directory"), std::string::npos);

  // A disk with a table but no Linux partition is still refused.
  std::string other = dir.file("other.img");
  make_sparse_image(other, kFsBytes);
  // The two signature bytes at the end of the first sector make the zeros before them a partition
  // table with four empty entries.
  write_bytes(other, 510, {0x55, 0xaa});
  RunResult refused = qls_on(other, {"/"});
  EXPECT_EQ(refused.status, 255);
  EXPECT_NE(refused.out.find("Could not find Linux partition"), std::string::npos) << refused;
}

// ---------------------------------------------------------------- backing files and snapshots

TEST(VmImageChain, WritesLandInTheOverlayAndTheBackingFileStaysAsItWas) {
  TempDir dir;
  std::string raw = raw_disk(dir, Layout::GptExt4);
  std::string base = convert(raw, format_named("qcow2"), dir.file("base.qcow2"));
  std::string overlay = dir.file("overlay.qcow2");
  // No size is given, so the overlay takes that of its backing file; -F states the backing file's
  // format.
  ASSERT_EQ(qemu_img({"create", "-q", "-f", "qcow2", "-b", base, "-F", "qcow2", overlay}).status, 0);
  // Taken after the overlay is made and before the first write to it, so that it covers the writes
  // alone.
  std::string base_sha = sha_of(base);
  std::string host_file = dir.file("host.bin");
  write_file(host_file, random_bytes(300 * 1024, 3));

  EXPECT_EQ(write_session(overlay, host_file), write_session(raw, host_file));
  EXPECT_EQ(sha_of(base), base_sha);
  EXPECT_EQ(listing_after_writes(overlay), listing_after_writes(raw));
  EXPECT_EQ(qemu_img({"check", overlay}).status, 0);
  // Merges overlay and base into one raw disk; the overlay alone holds only the clusters that were
  // written.
  std::string back = back_to_raw(overlay, dir.file("back.img"));
  EXPECT_TRUE(e2fsck_ok(back, kOffset));
  // The base still reads as the disk did before.
  EXPECT_EQ(qls_on(base, {"-READ", "/docs/a.txt"}).out, "first file\n");
}

TEST(VmImageChain, AnInternalSnapshotIsReadByNameAndNeverWritten) {
  TempDir dir;
  std::string raw = raw_disk(dir, Layout::MbrExt2);
  std::string image = convert(raw, format_named("qcow2"), dir.file("guest.qcow2"));
  ASSERT_EQ(qemu_img({"snapshot", "-c", "before-upgrade", image}).status, 0);
  // Deleted after the snapshot was taken, so the two states differ: a.txt is in the snapshot and
  // gone from the live disk. The two reads below would otherwise not show which state they got.
  ASSERT_EQ(qls_on(image, {"-WRITE", "-q", "-del", "/docs/a.txt"}).status, 0);

  EXPECT_EQ(qls_on(image + "@before-upgrade", {"-READ", "/docs/a.txt"}).out, "first file\n");
  EXPECT_NE(qls_on(image, {"-READ", "/docs/a.txt"}).status, 0);

  // Taken after the delete above, which was allowed to change the image; only the refused write
  // lies between this digest and the next.
  std::string sha = sha_of(image);
  RunResult refused = qls_on(image + "@before-upgrade", {"-WRITE", "-q", "-del", "/docs/b.txt"});
  EXPECT_EQ(refused.status, 255) << refused;
  EXPECT_NE(refused.err.find("an internal snapshot is kept as it was taken, which is read only here"),
            std::string::npos)
      << refused;
  EXPECT_EQ(sha_of(image), sha);
  EXPECT_EQ(qls_on(image + "@before-upgrade", {"-READ", "/docs/b.txt"}).out, std::string(5000, 'b'));

  RunResult unknown = qls_on(image + "@no-such", {"/"});
  EXPECT_EQ(unknown.status, 255) << unknown;
  EXPECT_NE(unknown.err.find("snapshot"), std::string::npos) << unknown;
  // A raw image has no snapshots, so a name after '@' has to be refused and not ignored.
  RunResult not_qcow2 = qls_on(raw + "@x", {"/"});
  EXPECT_EQ(not_qcow2.status, 255) << not_qcow2;
}

// ---------------------------------------------------------------- damaged images and refusals

// A server of the test's own: qemu-nbd or nbdkit, ended with the test.
class Server {
 public:
  // Returns as soon as the child is forked, before the server listens; callers use wait_for_file
  // on its socket or pid file before they connect. If fork fails, pid_ is -1 and there is nothing
  // to end.
  explicit Server(const std::vector<std::string>& argv) {
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      // A process group of its own keeps signals meant for the test's group, such as Ctrl-C on a
      // terminal, away from the server.
      setpgid(0, 0);
      execvp(args[0], args.data());
      // Reached only when execvp fails. _exit leaves out the exit handlers and the buffered output
      // that the child inherited from the test.
      _exit(127);
    }
  }
  ~Server() { kill_now(); }
  void kill_now() {
    // The guard lets a test end the server early and the destructor run afterwards. It also
    // matters that kill is not called with -1, which would signal every process the caller may
    // signal.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      // Reaps the child, so that it is really gone on return and leaves no zombie; its number may
      // then be used again, hence the reset of pid_.
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  // Two copies would both own the process, and the second would signal a number that is no longer
  // its own.
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

 private:
  pid_t pid_ = -1;
};

void wait_for_file(const std::string& path) {
  // Waits at most 250 * 20 ms = 5 s and then returns without a word; the run that follows fails on
  // its own if the server never came up.
  for (int i = 0; i < 250 && !file_exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}


TEST(VmImageErrors, DamagedImagesAndMissingPartsEndWithAMessage) {
  TempDir dir;
  std::string raw = raw_disk(dir, Layout::MbrExt2);
  struct Case {
    const char* name;
    std::function<std::string()> make;
    const char* message;
  };
  // The lambdas refer to dir and raw and run only in the loop below, each making its image just
  // before it is used.
  std::vector<Case> cases = {
      {"bad header",
       [&] {
         std::string p = dir.file("bad.qcow2");
         // The magic and version 3 are right, so the file is taken for qcow2, but the rest of its
         // 4096 bytes makes no valid header. The length 8 is needed because the literal holds zero
         // bytes.
         write_file(p, std::string("QFI\xfb\0\0\0\3", 8) + std::string(4088, '\x7f'));
         return p;
       },
       "bad.qcow2"},
      // QEMU reads what lies past the end as unallocated: a disk of zeros.
      {"L1 table past the end",
       [&] {
         std::string p = convert(raw, format_named("qcow2"), dir.file("l1.qcow2"));
         // The eight bytes read 0x100000000000, which is 2^44 or 16 TiB, far behind the end of the
         // file.
         write_bytes(p, 40, {0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00});  // l1_table_offset, big-endian
         return p;
       },
       "Could not find Linux partition"},
      {"missing backing file",
       [&] {
         std::string p = dir.file("orphan.qcow2");
         // -u makes the overlay without opening its backing file, which does not exist; the size
         // then has to be given, as there is nothing to take it from.
         qemu_img({"create", "-q", "-f", "qcow2", "-u", "-b", dir.file("gone.qcow2"), "-F", "qcow2", p, "34M"});
         return p;
       },
       "gone.qcow2"},
      {"truncated vhdx",
       [&] {
         std::string p = convert(raw, format_named("vhdx_dynamic"), dir.file("cut.vhdx"));
         run_program("truncate", {"-s", "300K", p});
         return p;
       },
       "cut.vhdx"},
  };
  for (const Case& c : cases) {
    std::string image = c.make();
    RunResult r = qls_on(image, {"/"});
    EXPECT_EQ(r.status, 255) << c.name << "\n" << r;
    // Some of these cases are told on stderr and the missing partition on stdout, so both are
    // searched.
    EXPECT_NE((r.err + r.out).find(c.message), std::string::npos) << c.name << "\n" << r;
    EXPECT_EQ(r.signal, 0) << c.name;
  }
}

TEST(VmImageErrors, AnImageInUseIsReadAsItIsButNotWritten) {
  TempDir dir;
  std::string raw = raw_disk(dir, Layout::MbrExt2);
  std::string image = convert(raw, format_named("qcow2"), dir.file("running.qcow2"));
  // A qemu-nbd serving the image stands for the running virtual machine:
  // it holds QEMU's write lock on it.
  std::string socket = dir.file("vm.sock");
  Server vm({"qemu-nbd", "-t", "-k", socket, "-f", "qcow2", image});
  wait_for_file(socket);
  std::string sha = sha_of(image);

  RunResult write = qls_on(image, {"-WRITE", "-q", "-del", "/docs/a.txt"});
  EXPECT_EQ(write.status, 255) << write;
  EXPECT_NE(write.err.find("is locked by another program"), std::string::npos) << write;
  // These words are QEMU's own, passed on inside the program's message.
  EXPECT_NE(write.err.find("\"write\" lock"), std::string::npos) << write;
  EXPECT_EQ(sha_of(image), sha);

  RunResult read = qls_on(image, {"-READ", "/docs/a.txt"});
  EXPECT_EQ(read.status, 0) << read;
  EXPECT_EQ(read.out, "first file\n");
  // Reading goes on, but with a note on stderr, while stdout holds the file's text alone.
  EXPECT_NE(read.err.find("in use by another program"), std::string::npos) << read;
}

TEST(VmImageErrors, AnImageOnAReadOnlyMediumIsReadButNeverWritten) {
  TempDir dir;
  std::string raw = raw_disk(dir, Layout::MbrExt2);
  std::string image = convert(raw, format_named("qcow2"), dir.file("ro.qcow2"));
  // Immutable: not even root opens it for writing.
  if (run_program("chattr", {"+i", image}).status != 0) GTEST_SKIP() << "no chattr +i here";
  std::string sha = sha_of(image);
  RunResult write = qls_on(image, {"-WRITE", "-q", "-del", "/docs/a.txt"});
  RunResult read = qls_on(image, {"-READ", "/docs/a.txt"});
  // Both runs are done and no assertion stands in between, so the flag is cleared whatever they
  // gave; a file still immutable could not be removed with the folder.
  run_program("chattr", {"-i", image});
  EXPECT_EQ(write.status, 255) << write;
  EXPECT_NE(write.out.find("write protected"), std::string::npos) << write;
  EXPECT_EQ(sha_of(image), sha);
  EXPECT_EQ(read.out, "first file\n") << read;
}

// ---------------------------------------------------------------- NBD addresses

TEST(NbdAddress, UnixAndTcpExportsAreReadAndWrittenAsTheImage) {
  TempDir dir;
  std::string raw = raw_disk(dir, Layout::GptExt4);
  // The server works on the copy while raw takes the same writes directly, so the two can be
  // compared afterwards.
  std::string copy = dir.file("copy.img");
  copy_sparse(raw, copy);
  std::string socket = dir.file("nbd.sock");
  std::string host_file = dir.file("host.bin");
  write_file(host_file, random_bytes(300 * 1024, 5));
  {
    // The block ends the server before e2fsck and the read below look at the copy.
    Server server({"qemu-nbd", "-t", "-k", socket, "-f", "raw", copy});
    wait_for_file(socket);
    std::string uri = "nbd+unix:///?socket=" + socket;
    EXPECT_EQ(what_is_read(uri, dir), what_is_read(raw, dir));
    EXPECT_EQ(write_session(uri, host_file), write_session(raw, host_file));
    EXPECT_EQ(listing_after_writes(uri), listing_after_writes(raw));
  }
  EXPECT_TRUE(e2fsck_ok(copy, kOffset));
  EXPECT_EQ(fs_read_file(copy, kOffset, "/docs/new.bin"), read_file(host_file));

  // Over TCP, from nbdkit, with an export name.
  std::string pidfile = dir.file("nbdkit.pid");
  // -f keeps nbdkit in the foreground, so that the process Server kills is the server itself.
  // nbdkit writes the pid file once it accepts connections, which makes it the thing to wait for.
  // The port is fixed and must be free.
  Server tcp({"nbdkit", "-f", "-i", "127.0.0.1", "-p", "10819", "-P", pidfile, "-e", "disk", "file", raw});
  wait_for_file(pidfile);
  RunResult r = qls_on("nbd://127.0.0.1:10819/disk", {"-READ", "/readme"});
  EXPECT_EQ(r.status, 0) << r;
  // The session above ran on raw too, but it left the text of readme alone.
  EXPECT_EQ(r.out, "top\n");
}

TEST(NbdAddress, AnUnreachableServerEndsWithAMessage) {
  RunResult r = qls_on("nbd://127.0.0.1:1/", {"/"});
  EXPECT_EQ(r.status, 255) << r;
  EXPECT_NE(r.err.find("cannot connect to nbd://127.0.0.1:1/"), std::string::npos) << r;
  RunResult missing = qls_on("nbd+unix:///?socket=/nonexistent/sock", {"-part"});
  EXPECT_NE(missing.err.find("cannot connect"), std::string::npos) << missing;
}

TEST(NbdAddress, AServerThatGoesAwayMidRunEndsItWithAMessage) {
  TempDir dir;
  std::string raw = raw_disk(dir, Layout::MbrExt2);
  std::string socket = dir.file("slow.sock");
  // Every read waits, so that the run is still reading when the server
  // goes.
  Server server({"nbdkit", "-f", "-U", socket, "--filter=delay", "file", raw, "rdelay=3"});
  wait_for_file(socket);
  // Each read is held for 3 s and the server goes after 1 s, so a reply is still awaited when the
  // connection drops. The run below blocks this thread, hence the second one.
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    server.kill_now();
  });
  RunResult r = qls_on("nbd+unix:///?socket=" + socket, {"-READ", "-q", "/docs/big.bin", dir.file("out.bin")});
  // Joined before server goes out of scope, so kill_now never runs in both threads at once.
  killer.join();
  EXPECT_EQ(r.status, 255) << r;
  EXPECT_NE(r.err.find("the NBD server dropped the connection"), std::string::npos) << r;
}

// ---------------------------------------------------------------- the server of a run

// The qemu-nbd processes serving image (by its name on their command line).
int servers_of(const std::string& image) {
  // pgrep -f matches the whole command line and prints one pid a line, so the line breaks are the
  // count; no match gives 0. The path is used as a regular expression, where a dot matches any
  // character.
  RunResult r = run_program("pgrep", {"-f", "qemu-nbd .*" + image});
  int n = 0;
  for (char c : r.out) n += c == '\n';
  return n;
}

TEST(VmImageServer, EndsWithTheRunAlsoWhenTheRunIsKilled) {
  TempDir dir;
  std::string raw = raw_disk(dir, Layout::MbrExt2);
  std::string image = convert(raw, format_named("qcow2"), dir.file("killed.qcow2"));
  ASSERT_EQ(qls_on(image, {"/"}).status, 0);
  EXPECT_EQ(servers_of(image), 0);

  // A run stopped at the overwrite question, then killed.
  std::string existing = dir.file("a.txt");
  write_file(existing, "old\n");
  // Serves as the run's stdin. Nothing is written to it, but the write end stays open here, so the
  // question waits for an answer and does not meet the end of input.
  int question[2];
  ASSERT_EQ(pipe(question), 0);
  pid_t pid = fork();
  if (pid == 0) {
    setenv("QLS_HD0", image.c_str(), 1);
    dup2(question[0], 0);
    // If the child kept this end, its stdin would have a writer for as long as it runs, whatever
    // the parent closes.
    close(question[1]);
    execl(qls_binary().c_str(), "qls", "-READ", "/docs/a.txt", existing.c_str(), (char*)nullptr);
    _exit(127);
  }
  close(question[0]);
  // Waits up to 1 s for the server to appear; the pause after it gives the run time to reach the
  // question.
  for (int i = 0; i < 100 && servers_of(image) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(servers_of(image), 1);
  // SIGKILL cannot be caught, so the run gets no chance to stop its server; the server has to end
  // without its help.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(question[1]);
  // The server may take a moment to notice, so it gets up to 2 s.
  for (int i = 0; i < 200 && servers_of(image) != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(servers_of(image), 0);
  EXPECT_EQ(qemu_img({"check", image}).status, 0);
}

// ---------------------------------------------------------------- telling formats apart

std::vector<uint8_t> bytes_of(const std::string& text, size_t size = 4096) {
  // Pads the text with zeros to size; the text must not be longer than that, as the copy does not
  // check.
  std::vector<uint8_t> b(size, 0);
  std::copy(text.begin(), text.end(), b.begin());
  return b;
}

TEST(ImageFormat, IsToldFromTheContentAlone) {
  using pc::ImageFormat;
  std::vector<uint8_t> vdi = bytes_of("<<< Oracle VM VirtualBox Disk Image >>>\n");
  vdi[0x40] = 0x7f, vdi[0x41] = 0x10, vdi[0x42] = 0xda, vdi[0x43] = 0xbe;
  std::vector<uint8_t> mbr(4096, 0);
  // This head stands in two cases with different tails: with "conectix" at the end it is a fixed
  // VHD, with zeros a plain disk. The head alone cannot tell them apart.
  mbr[510] = 0x55, mbr[511] = 0xaa;
  struct Case {
    const char* name;
    // The start of an image and its last 512 bytes; most formats are told by the head, and an
    // empty tail stands for none given.
    std::vector<uint8_t> head, tail;
    ImageFormat format;
  } cases[] = {
      {"qcow2 v3", bytes_of(std::string("QFI\xfb\0\0\0\3", 8)), {}, ImageFormat::Qcow2},
      {"qcow v1", bytes_of(std::string("QFI\xfb\0\0\0\1", 8)), {}, ImageFormat::Qcow},
      {"qed", bytes_of(std::string("QED\0", 4)), {}, ImageFormat::Qed},
      {"vmdk sparse", bytes_of("KDMV"), {}, ImageFormat::Vmdk},
      {"vmdk descriptor", bytes_of("# Disk DescriptorFile\nversion=1\n"), {}, ImageFormat::Vmdk},
      {"vhdx", bytes_of("vhdxfile"), {}, ImageFormat::Vhdx},
      {"vhd dynamic", bytes_of("conectix"), {}, ImageFormat::Vpc},
      {"vhd fixed", mbr, bytes_of("conectix", 512), ImageFormat::Vpc},
      {"vdi", vdi, {}, ImageFormat::Vdi},
      {"mbr disk", mbr, bytes_of("", 512), ImageFormat::Raw},
      {"empty", {}, {}, ImageFormat::Raw},
      {"short magic", bytes_of("QF", 2), {}, ImageFormat::Raw},
      {"a name that says qcow2 is no qcow2", bytes_of("guest.qcow2"), {}, ImageFormat::Raw},
  };
  for (const Case& c : cases) {
    // The "empty" case passes size 0 with a pointer that may be null, so format_of has to look at
    // the sizes first.
    EXPECT_EQ(pc::format_of(c.head.data(), c.head.size(), c.tail.data(), c.tail.size()), c.format) << c.name;
  }
  // This header and the sparse one below differ in byte 4 (3 against 1) and byte 10 (1 against 0).
  // The length 12 is given because the literals hold zero bytes.
  std::vector<uint8_t> stream = bytes_of(std::string("KDMV\3\0\0\0\3\0\1\0", 12));
  EXPECT_TRUE(pc::vmdk_stream_optimized(stream.data(), stream.size()));
  std::vector<uint8_t> sparse = bytes_of(std::string("KDMV\1\0\0\0\3\0\0\0", 12));
  EXPECT_FALSE(pc::vmdk_stream_optimized(sparse.data(), sparse.size()));
}

TEST(ImageFormat, NbdAddressesAreTheStandardUriForms) {
  for (const char* uri : {"nbd://host/export", "nbd://host:10809/", "nbds://host/x", "nbd+unix:///e?socket=/s",
                          "nbds+unix:///?socket=/s", "nbd+vsock:///"})
    EXPECT_TRUE(pc::is_nbd_uri(uri)) << uri;
  // Near misses: QEMU's older nbd:host:port form, a device node, another scheme, and capitals, as
  // the scheme is matched in lower case only.
  for (const char* name : {"disk.img", "nbd:host:10809", "/dev/nbd0", "http://host/disk.qcow2", "NBD://host/"})
    EXPECT_FALSE(pc::is_nbd_uri(name)) << name;
}

}  // namespace
