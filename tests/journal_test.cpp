// ext3: a file system with a clean journal is read and written as ext2 is,
// and the journal itself is never written; one whose journal still needs
// recovery is read through it with a warning, and a write replays it
// first, unless it cannot be replayed exactly.
#include <gtest/gtest.h>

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
  Ext3Disk() {
    std::string root = dir_.file("tree");
    writeops::put_file(root, "/docs/readme.txt", "read me\n");
    writeops::put_file(root, "/docs/old.txt", "old\n");
    writeops::put_dir(root, "/docs/sub");
    offset_ = make_default_disk(image_, 32ull << 20, "ext3", {"-d", root});
    write_file(dir_.file("host.txt"), "copied in\n");
  }
  RunResult qls(const std::vector<std::string>& args, const std::string& answer = "") const {
    return run_qls(args, {{"QLS_HD0", image_}}, answer, dir_.path());
  }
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
  // The journal's contents, read through its inode (8).
  std::string journal() const { return debug("cat <8>").out; }
  std::string bytes() const { return read_file(image_); }
  ::testing::AssertionResult clean() const { return e2fsck_ok(image_, offset_); }
  std::string read(const std::string& path) const { return fs_read_file(image_, offset_, path); }

 private:
  TempDir dir_;
  std::string image_ = dir_.file("disk.img");
  uint64_t offset_ = 0;
};

TEST(CleanJournal, WritesLeaveTheJournalAndItsFeatureAsTheyWere) {
  Ext3Disk d;
  const std::string journal = d.journal();
  ASSERT_GE(journal.size(), 1024u * 1024);
  const std::string features = d.features();
  ASSERT_NE(features.find(" has_journal "), std::string::npos) << features;
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-copy", "host.txt", "/docs/new.txt"},
           {"-mkdir", "x", "/docs/newdir"},
           {"-f600", "/docs/readme.txt"},
           {"-ren", "/docs/old.txt", "older.txt"},
           {"-del", "/docs/sub"},
       }) {
    std::vector<std::string> full{"-WRITE", "-q"};
    full.insert(full.end(), args.begin(), args.end());
    RunResult r = d.qls(full);
    ASSERT_EQ(r.status, 0) << args.back() << "\n" << r;
  }
  EXPECT_TRUE(d.journal() == journal) << "the journal changed";
  EXPECT_EQ(d.features(), features);
  EXPECT_TRUE(d.clean());
  EXPECT_EQ(d.read("/docs/new.txt"), "copied in\n");
  EXPECT_EQ(d.read("/docs/older.txt"), "old\n");
}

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

}  // namespace
