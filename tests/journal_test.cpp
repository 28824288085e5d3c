// ext3: on a file system with a clean journal every write goes through
// the journal as one transaction, and leaves it empty and the file system
// clean; one whose journal still needs recovery is read through it with a
// warning, and a write replays it first, unless it cannot be replayed
// exactly. A journal qls cannot write exactly refuses every write.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "support/kernel.h"
#include "support/support.h"
#include "write_ops_fixture.h"

using namespace testsupport;

namespace {

const std::string kRecoveryWarning =
    "WARNING: this file system was not unmounted cleanly - it is shown as Linux will see it, with its journal "
    "replayed in memory (0 transactions); nothing is written\n";
const std::string kRecoveryRefusal =
    "Sorry, the journal of your file system needs recovery, but it is damaged (its superblock has no journal magic) "
    "- qls does not write to it: let Linux mount it or run e2fsck on it first\n";

class Ext3Disk {
 public:
  // Linux gives the journal its features (64-bit tags, checksums where the
  // file system has them) at its first mount: mounted_once makes one.
  explicit Ext3Disk(const std::string& type = "ext3", std::vector<std::string> options = {},
                    bool mounted_once = false) {
    std::string root = dir_.file("tree");
    writeops::put_file(root, "/docs/readme.txt", "read me\n");
    writeops::put_file(root, "/docs/old.txt", "old\n");
    writeops::put_dir(root, "/docs/sub");
    options.insert(options.end(), {"-d", root});
    offset_ = make_default_disk(image_, 32ull << 20, type, options);
    // The features reach the journal's superblock with its first transaction.
    if (mounted_once) KernelMount(image_, offset_).run("touch \"$M/docs/readme.txt\"");
    write_file(dir_.file("host.txt"), "copied in\n");
  }
  RunResult qls(const std::vector<std::string>& args, const std::string& answer = "",
                const std::string& fault = "") const {
    Env env{{"QLS_HD0", image_}};
    if (!fault.empty()) env["QLS_FAULT"] = fault;
    return run_qls(args, env, answer, dir_.path());
  }
  const std::string& image() const { return image_; }
  uint64_t offset() const { return offset_; }
  // A dumpe2fs -h line's value.
  std::string header(const std::string& field) const {
    RunResult r = run_program("dumpe2fs", {"-h", fs_spec(image_, offset_)});
    size_t at = r.out.find(field + ":");
    if (at == std::string::npos) return "";
    size_t from = r.out.find_first_not_of(' ', at + field.size() + 1);
    return r.out.substr(from, r.out.find('\n', from) - from);
  }
  uint32_t journal_sequence() const { return uint32_t(std::stoul(header("Journal sequence"), nullptr, 16)); }
  uint32_t journal_start() const { return uint32_t(std::stoul(header("Journal start"))); }
  bool state_clean() const { return header("Filesystem state") == "clean"; }
  RunResult debug(const std::string& command) const { return debugfs(image_, offset_, command); }
  void change(const std::vector<std::string>& commands) const { debugfs_change(image_, offset_, commands); }
  std::string features() const {
    RunResult r = run_program("dumpe2fs", {"-h", fs_spec(image_, offset_)});
    size_t at = r.out.find("Filesystem features:");
    return at == std::string::npos ? "" : r.out.substr(at, r.out.find('\n', at) - at);
  }
  // The journal's own superblock loses its magic.
  void damage_journal() const {
    uint64_t block = std::stoull(debug("bmap <8> 0").out);
    uint64_t block_size = std::stoull(debug("stats").out.substr(debug("stats").out.find("Block size:") + 11));
    write_bytes(image_, offset_ + block * block_size, {0});
  }
  // Bytes into the journal's own superblock.
  void poke_journal(uint64_t at, const std::vector<uint8_t>& bytes) const {
    uint64_t block = std::stoull(debug("bmap <8> 0").out);
    uint64_t block_size = std::stoull(debug("stats").out.substr(debug("stats").out.find("Block size:") + 11));
    write_bytes(image_, offset_ + block * block_size + at, bytes);
  }
  // The journal's contents, read through its inode (8).
  std::string journal() const { return debug("cat <8>").out; }
  std::string bytes() const { return read_file(image_); }
  void put_bytes(const std::string& bytes) const { write_file(image_, bytes); }
  ::testing::AssertionResult clean() const { return e2fsck_ok(image_, offset_); }
  std::string read(const std::string& path) const { return fs_read_file(image_, offset_, path); }

 private:
  TempDir dir_;
  std::string image_ = dir_.file("disk.img");
  uint64_t offset_ = 0;
};

// Where a run's fault log flushes after writes: the number of writes before
// each such flush.
std::vector<uint64_t> flush_points(const std::string& fault_log) {
  std::vector<uint64_t> points;
  uint64_t writes = 0;
  std::istringstream lines(fault_log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(": write ") != std::string::npos) ++writes;
    if (line.find(": flush ") != std::string::npos && (points.empty() || points.back() != writes))
      points.push_back(writes);
  }
  return points;
}

// In a fault disk's log of a run, the write that follows the commit: a
// transaction ends in four flushed steps (the commit, the blocks in their
// places, the journal emptied, the needs-recovery flag cleared), so the
// commit is the fourth last flush point. 0 when there is none.
uint64_t write_after_commit(const std::string& fault_log) {
  std::vector<uint64_t> points = flush_points(fault_log);
  return points.size() < 4 ? 0 : points[points.size() - 4] + 1;
}

TEST(CleanJournal, EachWriteIsOneTransactionAndLeavesTheJournalEmptyAndTheFileSystemClean) {
  Ext3Disk d;
  const std::string features = d.features();
  ASSERT_NE(features.find(" has_journal "), std::string::npos) << features;
  uint32_t sequence = d.journal_sequence();
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-copy", "host.txt", "/docs/new.txt"},
           {"-mkdir", "x", "/docs/newdir"},
           {"-link", "readme.txt", "/docs/link"},
           {"-f600", "/docs/readme.txt"},
           {"-ren", "/docs/old.txt", "older.txt"},
           {"-del", "/docs/sub"},
       }) {
    std::vector<std::string> full{"-WRITE", "-q"};
    full.insert(full.end(), args.begin(), args.end());
    RunResult r = d.qls(full);
    ASSERT_EQ(r.status, 0) << args.back() << "\n" << r;
    // Its one transaction went through the journal, which is empty again.
    EXPECT_EQ(d.journal_sequence(), ++sequence) << args.back();
    EXPECT_EQ(d.journal_start(), 0u) << args.back();
    EXPECT_EQ(d.features(), features) << args.back();
    EXPECT_TRUE(d.state_clean()) << args.back();
    EXPECT_TRUE(d.clean()) << args.back();
  }
  EXPECT_EQ(d.read("/docs/new.txt"), "copied in\n");
  EXPECT_EQ(d.read("/docs/older.txt"), "old\n");
  // Linux mounts it without a check and finds what was written.
  KernelMount mount(d.image(), d.offset(), true);
  EXPECT_EQ(read_file(mount.path() + "/docs/new.txt"), "copied in\n");
  EXPECT_TRUE(std::filesystem::is_directory(mount.path() + "/docs/newdir"));
  EXPECT_EQ(std::filesystem::read_symlink(mount.path() + "/docs/link"), "readme.txt");
  EXPECT_FALSE(std::filesystem::exists(mount.path() + "/docs/sub"));
  EXPECT_EQ(std::filesystem::status(mount.path() + "/docs/readme.txt").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// A stop right after the commit block reached the disk, before any block is
// in its place: Linux's mount replays the transaction and finds the whole
// operation, as e2fsck's replay does; for each kind of journal.
struct JournalKind {
  const char* name;
  const char* type;
  std::vector<std::string> options;
  bool mounted_once;
  const char* journal_features;  // as dumpe2fs shows them
};

class CommittedTransaction : public ::testing::TestWithParam<JournalKind> {};

TEST_P(CommittedTransaction, IsCompletedByLinuxsReplayAndByEfsck) {
  const JournalKind& kind = GetParam();
  Ext3Disk d(kind.type, kind.options, kind.mounted_once);
  ASSERT_EQ(d.header("Journal features"), kind.journal_features);
  const std::string before = d.bytes();
  const std::vector<std::string> args{"-WRITE", "-q", "-copy", "host.txt", "/docs/new.txt"};
  RunResult log = d.qls(args, "", "log");
  ASSERT_EQ(log.status, 0) << log;
  uint64_t stop = write_after_commit(log.err);
  ASSERT_NE(stop, 0u) << log.err;
  d.put_bytes(before);
  RunResult cut = d.qls(args, "", "stop:" + std::to_string(stop));
  ASSERT_NE(cut.status, 0) << cut;
  EXPECT_NE(d.features().find(" needs_recovery "), std::string::npos) << d.features();
  EXPECT_ANY_THROW(d.read("/docs/new.txt")) << "the file is in its place before the replay";
  const std::string cut_short = d.bytes();
  {
    KernelMount mount(d.image(), d.offset());
    EXPECT_EQ(read_file(mount.path() + "/docs/new.txt"), "copied in\n");
  }
  EXPECT_TRUE(d.clean());
  EXPECT_EQ(d.read("/docs/new.txt"), "copied in\n");
  // e2fsck reopens a file system by its name: it gets the partition alone.
  TempDir scratch;
  std::string alone = scratch.file("fs.img");
  write_file(alone, cut_short.substr(d.offset()));
  RunResult replay = run_program("e2fsck", {"-p", "-E", "journal_only", alone});
  ASSERT_EQ(replay.status, 0) << replay;
  EXPECT_TRUE(e2fsck_ok(alone, 0));
  EXPECT_EQ(fs_read_file(alone, 0, "/docs/new.txt"), "copied in\n");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, CommittedTransaction,
    ::testing::Values(JournalKind{"Ext3", "ext3", {"-b", "1024"}, false, "(none)"},
                      JournalKind{"Ext3MountedOnce", "ext3", {"-b", "4096"}, true, "(none)"},
                      JournalKind{"Ext4ChecksumsV3", "ext4", {}, true, "journal_64bit journal_checksum_v3"},
                      JournalKind{"Ext4Small", "ext4", {"-b", "1024", "-O", "^64bit"}, true,
                                  "journal_checksum_v3"}),
    [](const ::testing::TestParamInfo<JournalKind>& info) { return std::string(info.param.name); });

class NeedsRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    d.change({"feature needs_recovery"});
    ASSERT_NE(d.features().find(" needs_recovery "), std::string::npos) << d.features();
  }
  Ext3Disk d;
};

TEST_F(NeedsRecovery, ListingAndReadingGoOnAfterAOneLineWarning) {
  RunResult list = d.qls({"/docs/"});
  ASSERT_EQ(list.status, 0) << list;
  EXPECT_EQ(list.out.rfind(kRecoveryWarning, 0), 0u) << list;
  EXPECT_NE(list.out.find(" readme.txt\n"), std::string::npos) << list;
  // A copy to standard output holds the file alone: the warning goes to
  // standard error, so "qget file > copy" makes a true copy.
  RunResult read = d.qls({"-READ", "/docs/readme.txt"});
  ASSERT_EQ(read.status, 0) << read;
  EXPECT_EQ(read.out, "read me\n");
  EXPECT_EQ(read.err, kRecoveryWarning);
  // A copy into a DOS file leaves standard output to the messages.
  RunResult to_file = d.qls({"-READ", "/docs/readme.txt", "copy.txt"});
  ASSERT_EQ(to_file.status, 0) << to_file;
  EXPECT_EQ(to_file.out, kRecoveryWarning);
  EXPECT_EQ(to_file.err, "");
  // -q leaves warnings out: the file alone reaches standard output.
  RunResult quiet = d.qls({"-READ", "-q", "/docs/readme.txt"});
  ASSERT_EQ(quiet.status, 0) << quiet;
  EXPECT_EQ(quiet.out, "read me\n");
}

// The journal holds nothing, as after a crash between transactions: the
// write empties it (there is nothing to put in place), clears the flag and
// goes on; the file system is clean afterwards.
TEST_F(NeedsRecovery, AWriteReplaysTheJournalFirst) {
  RunResult r = d.qls({"-WRITE", "-copy", "host.txt", "/docs/new.txt"}, "y");
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_NE(r.out.find("This file system was not unmounted cleanly: its journal is replayed first, as Linux would at "
                       "its next start\n"),
            std::string::npos)
      << r;
  EXPECT_EQ(d.features().find(" needs_recovery "), std::string::npos) << d.features();
  EXPECT_TRUE(d.clean());
  EXPECT_EQ(d.read("/docs/new.txt"), "copied in\n");
}

class RecoveryRefusesWrites : public NeedsRecovery, public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(RecoveryRefusesWrites, BeforeTouchingTheDisk) {
  d.damage_journal();
  const std::string before = d.bytes();
  std::vector<std::string> args{"-WRITE", "-q"};
  args.insert(args.end(), GetParam().begin(), GetParam().end());
  RunResult r = d.qls(args);
  EXPECT_EQ(r.status, 255) << r;
  // The reason alone, without "Error Loading Superblock" after it.
  EXPECT_EQ(r.out, kRecoveryRefusal) << r;
  EXPECT_TRUE(d.bytes() == before) << "the image changed";
}

INSTANTIATE_TEST_SUITE_P(Operations, RecoveryRefusesWrites,
                         ::testing::Values(std::vector<std::string>{"-copy", "host.txt", "/docs/new.txt"},
                                           std::vector<std::string>{"-mkdir", "x", "/docs/newdir"},
                                           std::vector<std::string>{"-link", "readme.txt", "/docs/link"},
                                           std::vector<std::string>{"-f600", "/docs/readme.txt"},
                                           std::vector<std::string>{"-ren", "/docs/old.txt", "older.txt"},
                                           std::vector<std::string>{"-del", "/docs/old.txt"}));

// A journal that qls cannot write exactly: reads go on, every write is
// refused by its reason before anything is written.
struct JournalRefusal {
  const char* name;
  std::function<void(const Ext3Disk&)> change;
  std::string reason;
};

class UnwritableJournal : public ::testing::TestWithParam<JournalRefusal> {};

TEST_P(UnwritableJournal, RefusesEveryWriteByItsReason) {
  Ext3Disk d;
  GetParam().change(d);
  const std::string before = d.bytes();
  RunResult read = d.qls({"-READ", "-q", "/docs/readme.txt"});
  ASSERT_EQ(read.status, 0) << read;
  EXPECT_EQ(read.out, "read me\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-copy", "host.txt", "/docs/new.txt"}, std::vector<std::string>{"-f600", "/docs/readme.txt"},
        std::vector<std::string>{"-del", "/docs/old.txt"}}) {
    std::vector<std::string> full{"-WRITE", "-q"};
    full.insert(full.end(), args.begin(), args.end());
    RunResult r = d.qls(full);
    EXPECT_EQ(r.status, 255) << r;
    EXPECT_EQ(r.out, "Sorry, qls cannot write through the journal of your file system: " + GetParam().reason +
                         " - nothing was changed\n");
  }
  EXPECT_TRUE(d.bytes() == before) << "the image changed";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnwritableJournal,
    ::testing::Values(
        JournalRefusal{"NoJournalInode", [](const Ext3Disk& d) { d.change({"ssv journal_inum 0"}); },
                       "the superblock names no journal"},
        JournalRefusal{"OnAnotherDevice",
                       [](const Ext3Disk& d) { d.change({"ssv journal_inum 0", "ssv journal_dev 0x0811"}); },
                       "it lies on another device"},
        JournalRefusal{"UnknownFeature", [](const Ext3Disk& d) { d.poke_journal(40, {0x80, 0, 0, 0}); },
                       "it has journal features qls does not know"},
        JournalRefusal{"RecordedError", [](const Ext3Disk& d) { d.poke_journal(32, {0xFF, 0xFF, 0xFF, 0xFB}); },
                       "it records an error of Linux's journalling"},
        JournalRefusal{"LogInUse", [](const Ext3Disk& d) { d.poke_journal(28, {0, 0, 0, 1}); },
                       "its log is not empty, although the file system says it needs no recovery"}),
    [](const ::testing::TestParamInfo<JournalRefusal>& info) { return std::string(info.param.name); });


// A copy whose pointer blocks outgrow one transaction of the smallest
// journal Linux takes (1024 blocks of 1 KiB, a quarter for a transaction)
// is committed in parts, the file on the orphan list until its entry
// comes: a stop after a part leaves what Linux's mount and e2fsck -p
// bring back to the file system before the copy.
class LargeCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    offset_ = make_default_disk(image_, 82ull << 20, "ext3", {"-b", "1024", "-J", "size=1"});
    std::string bytes(70u << 20, '\0');
    std::mt19937 random(7);
    for (char& c : bytes) c = char(random());
    source_ = bytes;
    write_file(dir_.file("big.bin"), bytes);
    before_ = read_file(image_);
  }
  RunResult copy(const std::string& fault = "") const {
    Env env{{"QLS_HD0", image_}};
    if (!fault.empty()) env["QLS_FAULT"] = fault;
    return run_qls({"-WRITE", "-q", "-copy", "big.bin", "/big.bin"}, env, "", dir_.path());
  }
  std::string dumpe2fs() const { return run_program("dumpe2fs", {"-h", fs_spec(image_, offset_)}).out; }

  TempDir dir_;
  std::string image_ = dir_.file("disk.img");
  uint64_t offset_ = 0;
  std::string source_;
  std::string before_;
};

TEST_F(LargeCopy, IsCommittedInPartsAndEndsWithTheFileLinkedAndNoOrphan) {
  RunResult r = copy("log");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_GE(flush_points(r.err).size(), 10u) << "two transactions at least";
  EXPECT_TRUE(e2fsck_ok(image_, offset_));
  std::string header = dumpe2fs();
  EXPECT_NE(header.find("Filesystem state:         clean"), std::string::npos) << header;
  EXPECT_EQ(header.find("First orphan inode"), std::string::npos) << header;
  KernelMount mount(image_, offset_, true);
  EXPECT_TRUE(read_file(mount.path() + "/big.bin") == source_);
}

TEST_F(LargeCopy, AStopAfterAPartLeavesAnOrphanThatRecoveryReleases) {
  auto free_blocks = [](const std::string& spec) {
    std::string out = run_program("dumpe2fs", {"-h", spec}).out;
    size_t at = out.find("Free blocks:");
    return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
  };
  const std::string free_blocks_before = free_blocks(fs_spec(image_, offset_));
  ASSERT_FALSE(free_blocks_before.empty());
  std::vector<uint64_t> points = flush_points(copy("log").err);
  ASSERT_GE(points.size(), 10u);
  // The first part: its commit, and its end (the journal empty again).
  for (uint64_t stop : {points[1] + 1, points[4] + 1}) {
    write_file(image_, before_);
    RunResult cut = copy("stop:" + std::to_string(stop));
    ASSERT_NE(cut.status, 0) << cut;
    std::string cut_short = read_file(image_);
    // e2fsck gets the partition alone: it opens it again by its name.
    std::string alone = dir_.file("fs.img");
    write_file(alone, cut_short.substr(offset_));
    RunResult preen = run_program("e2fsck", {"-p", alone});
    EXPECT_LE(preen.status, 1) << preen;
    EXPECT_NE(preen.out.find("Clearing orphaned inode"), std::string::npos) << "stop " << stop << "\n" << preen;
    EXPECT_TRUE(e2fsck_ok(alone, 0)) << "stop " << stop;
    EXPECT_ANY_THROW(fs_read_file(alone, 0, "/big.bin")) << "stop " << stop;
    {
      KernelMount mount(image_, offset_);
      EXPECT_FALSE(std::filesystem::exists(mount.path() + "/big.bin")) << "stop " << stop;
    }
    EXPECT_TRUE(e2fsck_ok(image_, offset_)) << "stop " << stop;
    EXPECT_EQ(free_blocks(alone), free_blocks_before) << "stop " << stop;
  }
}


// A block whose first four bytes are the journal's magic is escaped in the
// log (the magic kept in its tag, zeros in its copy) and gets them back in
// the replay. Here the inode bitmap of group 1, with 64 inodes to a group:
// its first 32 inodes in use or free so that its first bytes spell the
// magic; a delete of an inode behind them writes the block again.
TEST(CleanJournal, ABlockThatBeginsWithTheJournalsMagicIsReplayedWhole) {
  Ext3Disk d("ext3", {"-b", "1024", "-g", "2048", "-N", "1024"});
  std::vector<std::string> make;
  for (int i = 0; i < 120; ++i) make.push_back("mknod f" + std::to_string(i) + " p");
  d.change(make);
  std::map<uint32_t, std::string> name_of;  // inode -> name
  std::istringstream listing(d.debug("ls -l /").out);
  for (std::string line; std::getline(listing, line);) {
    std::istringstream words(line);
    uint32_t inode = 0;
    std::string word, last;
    if (!(words >> inode)) continue;
    while (words >> word) last = word;
    if (last.rfind("f", 0) == 0) name_of[inode] = last;
  }
  // Bits of the magic C0 3B 39 98, lowest first in each byte.
  const std::set<uint32_t> in_use{6, 7, 8, 9, 11, 12, 13, 16, 19, 20, 21, 27, 28, 31};
  const uint32_t first = 65;  // group 1's first inode
  std::vector<std::string> remove;
  for (uint32_t k = 0; k < 32; ++k) {
    if (in_use.count(k)) continue;
    ASSERT_TRUE(name_of.count(first + k)) << "inode " << first + k << " was not made";
    remove.push_back("rm " + name_of[first + k]);
  }
  d.change(remove);
  const uint32_t victim = first + 40;
  ASSERT_TRUE(name_of.count(victim));
  RunResult groups = run_program("dumpe2fs", {fs_spec(d.image(), d.offset())});
  size_t group1 = groups.out.find("Group 1:");
  size_t at = groups.out.find("Inode bitmap at ", group1);
  ASSERT_NE(at, std::string::npos) << groups;
  uint64_t bitmap_block = std::stoull(groups.out.substr(at + 16));
  auto bitmap_head = [&](const std::string& image, uint64_t offset) {
    return read_file(image).substr(offset + bitmap_block * 1024, 4);
  };
  ASSERT_EQ(bitmap_head(d.image(), d.offset()), std::string("\xC0\x3B\x39\x98", 4));

  const std::string before = d.bytes();
  const std::vector<std::string> args{"-WRITE", "-q", "-del", "/" + name_of[victim]};
  RunResult log = d.qls(args, "", "log");
  ASSERT_EQ(log.status, 0) << log;
  uint64_t stop = write_after_commit(log.err);
  ASSERT_NE(stop, 0u) << log.err;
  d.put_bytes(before);
  ASSERT_NE(d.qls(args, "", "stop:" + std::to_string(stop)).status, 0);
  const std::string stopped = d.bytes();
  // The copy in the log carries the escape flag (1) in its tag.
  std::smatch tag;
  const std::string dump = d.debug("logdump -a").out;
  ASSERT_TRUE(std::regex_search(dump, tag, std::regex("FS block " + std::to_string(bitmap_block) +
                                                        " logged at journal block [0-9]+ \\(flags 0x([0-9a-f]+)\\)")))
      << dump;
  EXPECT_EQ(std::stoul(tag[1].str(), nullptr, 16) & 1, 1u) << tag[0];
  // qls reads the disk through the log as it will be.
  RunResult shown = d.qls({"-q", "/"});
  ASSERT_EQ(shown.status, 0) << shown;
  EXPECT_EQ(shown.out.find(" " + name_of[victim] + "\n"), std::string::npos) << shown.out;
  // e2fsck's replay, then Linux's, put the magic back.
  TempDir scratch;
  std::string alone = scratch.file("fs.img");
  write_file(alone, d.bytes().substr(d.offset()));
  RunResult replay = run_program("e2fsck", {"-p", "-E", "journal_only", alone});
  ASSERT_EQ(replay.status, 0) << replay;
  EXPECT_EQ(bitmap_head(alone, 0), std::string("\xC0\x3B\x39\x98", 4));
  EXPECT_TRUE(e2fsck_ok(alone, 0));
  {
    KernelMount mount(d.image(), d.offset());
    EXPECT_FALSE(std::filesystem::exists(mount.path() + "/" + name_of[victim]));
  }
  EXPECT_EQ(bitmap_head(d.image(), d.offset()), std::string("\xC0\x3B\x39\x98", 4));
  EXPECT_TRUE(d.clean());
  // So does qls's own replay, before a write of its own.
  d.put_bytes(stopped);
  RunResult write = d.qls({"-WRITE", "-q", "-f600", "/" + name_of.begin()->second});
  ASSERT_EQ(write.status, 0) << write;
  EXPECT_EQ(bitmap_head(d.image(), d.offset()), std::string("\xC0\x3B\x39\x98", 4));
  EXPECT_TRUE(d.clean());
}

}  // namespace
