// In a Windows DOS box a writing run locks the volume before it changes
// anything; every way out of the run, refusals and failures included, must
// give the lock back, or the disk stays locked for every other program.
#include <gtest/gtest.h>

#include <memory>

#include "front/front.h"
#include "platform/pc.h"
#include "write_ops_fixture.h"

using namespace writeops;

namespace {

class CountingDos : public pc::Dos {
 public:
  int locks = 0, unlocks = 0;
  bool sizes_unknown = false;
  bool lock_physical_volume(uint8_t, uint8_t, uint16_t) override {
    ++locks;
    return true;
  }
  bool unlock_physical_volume(uint8_t) override {
    ++unlocks;
    return true;
  }
  // As for a pipe: the copy cannot know beforehand whether the data fits.
  int64_t file_size(pc::Handle h) override { return sizes_unknown ? -1 : pc::Dos::file_size(h); }
};

struct LockCase {
  const char* name;
  std::vector<std::string> args;  // after "qls -WRITE -q"; "HOST" and "BIG" stand for host files
  int status;
  bool failing_writes = false;  // the disk refuses every write
  bool sizes_unknown = false;
};

class VolumeLock : public ::testing::TestWithParam<LockCase> {};

// Every case gets past the checks that need no lock, so each takes the lock
// exactly once, and gives it back however it ends.
TEST_P(VolumeLock, EveryLockIsGivenBack) {
  const LockCase& c = GetParam();
  Fs fs(1024, [](const std::string& root) {
    put_file(root, "/a.txt", "a\n");
    put_file(root, "/b.txt", "b\n");
    put_file(root, "/full/inside", "x\n");
  });
  std::string host = fs.host_file("host.txt");
  write_file(host, "copied in\n");
  // More than the whole disk holds.
  std::string big = fs.host_file("big.bin");
  write_file(big, std::string(20u << 20, 'x'));

  std::string image = fs.bytes();
  auto memory = std::make_unique<pc::MemoryMedium>(std::vector<uint8_t>(image.begin(), image.end()));
  pc::MemoryMedium* disk = memory.get();
  auto faulty = std::make_unique<pc::FaultyMedium>(std::move(memory));
  faulty->fail_writes = c.failing_writes;
  pc::Machine machine;
  machine.bios.attach(0x80, std::move(faulty));
  auto dos = std::make_unique<CountingDos>();
  dos->windows = true;
  dos->sizes_unknown = c.sizes_unknown;
  CountingDos* counting = dos.get();
  machine.dos = std::move(dos);

  std::vector<std::string> args = {"qls", "-WRITE", "-q"};
  for (const std::string& a : c.args) args.push_back(a == "HOST" ? host : a == "BIG" ? big : a);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  pc::set_machine(&machine);
  ::testing::internal::CaptureStdout();
  int status = qls_main(int(argv.size()), argv.data());
  std::string out = ::testing::internal::GetCapturedStdout();
  pc::set_machine(nullptr);
  write_file(fs.image(), std::string(disk->bytes().begin(), disk->bytes().end()));

  EXPECT_EQ(status, c.status) << out;
  EXPECT_EQ(counting->locks, 1) << out;
  EXPECT_EQ(counting->unlocks, 1) << out;
  EXPECT_TRUE(fs.clean());
}

// In a DOS box under Windows the writing run locks the volume; on this host
// nothing else shares the disk through DOS, so the lock is granted and the
// write goes through.
TEST(VolumeLockOnTheHost, AWriteRunUnderWindowsGoesThrough) {
  Fs fs(1024, [](const std::string& root) { put_file(root, "/a.txt", "a\n"); });
  RunResult r = run_qls({"-WRITE", "-q", "-del", "/a.txt"}, {{"QLS_HD0", fs.image()}, {"QLS_WINDOWS", "1"}});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "") << r;
  EXPECT_FALSE(fs.exists("/a.txt"));
  EXPECT_TRUE(fs.clean());
}

INSTANTIATE_TEST_SUITE_P(
    Runs, VolumeLock,
    ::testing::Values(LockCase{"DeleteDone", {"-del", "/a.txt"}, 0},
                      LockCase{"DeleteOfFullDirectory", {"-del", "/full"}, -1},
                      LockCase{"DeleteOnAFailingDisk", {"-del", "/a.txt"}, -1, true},
                      LockCase{"RenameDone", {"-ren", "/a.txt", "c.txt"}, 0},
                      LockCase{"RenameOntoExisting", {"-ren", "/a.txt", "b.txt"}, -1},
                      LockCase{"RenameOnAFailingDisk", {"-ren", "/a.txt", "c.txt"}, -1, true},
                      LockCase{"CopyInDone", {"-copy", "HOST", "/c.txt"}, 0},
                      LockCase{"CopyInOnAFailingDisk", {"-copy", "HOST", "/c.txt"}, -1, true},
                      LockCase{"CopyInThatRunsOutOfBlocks", {"-copy", "BIG", "/c.txt"}, -1, false, true},
                      LockCase{"LinkDone", {"-link", "a.txt", "/l"}, 0},
                      LockCase{"LinkOnAFailingDisk", {"-link", "a.txt", "/l"}, -1, true},
                      LockCase{"AttributesDone", {"-f600", "/*.txt"}, 0},
                      LockCase{"AttributesOnAFailingDisk", {"-f600", "/*.txt"}, -1, true}),
    [](const ::testing::TestParamInfo<LockCase>& info) { return std::string(info.param.name); });

}  // namespace
