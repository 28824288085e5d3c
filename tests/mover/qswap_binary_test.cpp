// The built qswap, copied into a scratch directory and run there as another
// program would start it.
#include <gtest/gtest.h>

#include "mover_fixture.h"
#include "support/run.h"

namespace {

using namespace mover_test;

class QswapBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::copy_file(QSWAP_BINARY, program());
    std::filesystem::permissions(program(), std::filesystem::perms::owner_all);
  }
  std::string program() const { return dir / "qswap"; }
  std::string ini() const { return dir / "qswap.ini"; }

  // Runs the copy from another directory; returns its exit code and keeps
  // what it wrote on standard error.
  int run(const testsupport::Env& env = {}) {
    testsupport::RunResult result = testsupport::run_program(program(), {}, env, "", "/");
    stderr_text = result.err;
    EXPECT_EQ(result.out, "");
    return result.status;
  }

  TempDir dir;
  std::string stderr_text;
};

TEST_F(QswapBinary, MovesFileReplacingOlderCopy) {
  write_file(dir / "TEMP/NEW.EXE", "new");
  write_file(dir / "APP/NEW.EXE", "old");
  write_file(ini(), "[x]\r\nf=TEMP\\NEW.EXE\r\nt=APP\\\r\nx=0\r\n");

  EXPECT_EQ(run(), 0);
  EXPECT_EQ(stderr_text, "");
  EXPECT_EQ(read_file(dir / "APP/NEW.EXE"), "new");
  EXPECT_FALSE(exists(dir / "TEMP/NEW.EXE"));
  EXPECT_FALSE(exists(ini()));

  // The ini file was consumed: a second start has nothing to do.
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(stderr_text, "qswap: qswap.ini contains bad data\n");
}

TEST_F(QswapBinary, RootDirectoryOfMappedDrive) {
  write_file(dir / "TEMP/NEW.EXE", "new");
  std::filesystem::create_directory(dir / "APP");
  write_file(ini(), "[x]\nf=C:\\TEMP\\NEW.EXE\nt=C:\\APP\n");

  EXPECT_EQ(run({{"QSWAP_DRIVE_C", dir.path()}}), 0);
  EXPECT_EQ(stderr_text, "");
  EXPECT_EQ(read_file(dir / "APP/NEW.EXE"), "new");
  EXPECT_FALSE(exists(ini()));
}

TEST_F(QswapBinary, StartsFile) {
  write_marker_script(dir / "run.sh");
  write_file(ini(), "[x]\nf=run.sh started\nx=1\n");

  EXPECT_EQ(run(), 0);
  ASSERT_TRUE(wait_for_file(dir / "marker"));
  EXPECT_EQ(read_file(dir / "marker"), "started|");
}

TEST_F(QswapBinary, BadDataLeavesIniInPlace) {
  write_file(ini(), "[x]\nt=APP\n");

  EXPECT_EQ(run(), 1);
  EXPECT_EQ(stderr_text, "qswap: qswap.ini contains bad data\n");
  EXPECT_TRUE(exists(ini()));
}

}  // namespace
