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
  bool lock_physical_volume(uint8_t, uint8_t, uint16_t) override {
    ++locks;
    return true;
  }
  bool unlock_physical_volume(uint8_t) override {
    ++unlocks;
    return true;
  }
};

struct LockCase {
  const char* name;
  std::vector<std::string> args;  // after "qls -WRITE -q"; "HOST" stands for a host file
  int status;
};

class VolumeLock : public ::testing::TestWithParam<LockCase> {};

TEST_P(VolumeLock, EveryLockIsGivenBack) {
  Fs fs(1024, [](const std::string& root) {
    put_file(root, "/a.txt", "a\n");
    put_file(root, "/b.txt", "b\n");
    put_file(root, "/full/inside", "x\n");
  });
  std::string host = fs.host_file("host.txt");
  write_file(host, "copied in\n");

  std::string image = fs.bytes();
  auto medium = std::make_unique<pc::MemoryMedium>(std::vector<uint8_t>(image.begin(), image.end()));
  pc::MemoryMedium* disk = medium.get();
  pc::Machine machine;
  machine.bios.attach(0x80, std::move(medium));
  auto dos = std::make_unique<CountingDos>();
  dos->windows = true;
  CountingDos* counting = dos.get();
  machine.dos = std::move(dos);

  std::vector<std::string> args = {"qls", "-WRITE", "-q"};
  for (const std::string& a : GetParam().args) args.push_back(a == "HOST" ? host : a);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  pc::set_machine(&machine);
  ::testing::internal::CaptureStdout();
  int status = qls_main(int(argv.size()), argv.data());
  std::string out = ::testing::internal::GetCapturedStdout();
  pc::set_machine(nullptr);
  write_file(fs.image(), std::string(disk->bytes().begin(), disk->bytes().end()));

  EXPECT_EQ(status, GetParam().status) << out;
  EXPECT_EQ(counting->locks, counting->unlocks) << out;
  if (status == 0) {
    EXPECT_EQ(counting->locks, 1) << out;
  }
  EXPECT_TRUE(fs.clean());
}

INSTANTIATE_TEST_SUITE_P(
    Runs, VolumeLock,
    ::testing::Values(LockCase{"DeleteDone", {"-del", "/a.txt"}, 0},
                      LockCase{"DeleteOfFullDirectory", {"-del", "/full"}, -1},
                      LockCase{"DeleteOfNothing", {"-del", "/none"}, -1},
                      LockCase{"RenameDone", {"-ren", "/a.txt", "c.txt"}, 0},
                      LockCase{"RenameOntoExisting", {"-ren", "/a.txt", "b.txt"}, -1},
                      LockCase{"CopyInDone", {"-copy", "HOST", "/c.txt"}, 0},
                      LockCase{"CopyInOverExisting", {"-copy", "HOST", "/a.txt"}, -1},
                      LockCase{"CopyInWithoutParent", {"-copy", "HOST", "/none/c.txt"}, -1},
                      LockCase{"LinkOverExisting", {"-link", "x", "/b.txt"}, -1},
                      LockCase{"AttributesDone", {"-f600", "/*.txt"}, 0}),
    [](const ::testing::TestParamInfo<LockCase>& info) { return std::string(info.param.name); });

}  // namespace
