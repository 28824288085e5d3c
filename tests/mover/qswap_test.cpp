// The file mover run in-process on real files, with a clock the test drives.
#include <gtest/gtest.h>

#include "mover/qswap.h"
#include "mover_fixture.h"

namespace {

using namespace mover_test;

// ---- the composed texts -------------------------------------------------

struct OwnDirectoryCase {
  const char* module;
  const char* own;
  const char* ini;
};

class OwnDirectory : public ::testing::TestWithParam<OwnDirectoryCase> {};

// ini_path is given the computed directory, not the expected one, so a wrong cut at the last
// separator fails both checks.
TEST_P(OwnDirectory, GivesDirectoryAndIniPath) {
  std::string own = qswap::own_directory(GetParam().module);
  EXPECT_EQ(own, GetParam().own);
  EXPECT_EQ(qswap::ini_path(own), GetParam().ini);
}

// The directory is the module path cut at its last separator. A backslash joins it to the ini name
// even for slash paths, so "/tmp/x" gives "/tmp/x\qswap.ini". "C:\QSWAP.EXE" is cut to "C:" and
// gets its backslash back. "/qswap" keeps its slash as the root, and since that already ends in a
// separator, none is added.
INSTANTIATE_TEST_SUITE_P(
    Paths, OwnDirectory,
    ::testing::Values(OwnDirectoryCase{"C:\\APP\\QSWAP.EXE", "C:\\APP", "C:\\APP\\qswap.ini"},
                      OwnDirectoryCase{"C:\\QSWAP.EXE", "C:", "C:\\qswap.ini"},
                      OwnDirectoryCase{"/tmp/x/qswap", "/tmp/x", "/tmp/x\\qswap.ini"},
                      OwnDirectoryCase{"/qswap", "/", "/qswap.ini"},
                      OwnDirectoryCase{"qswap", "", "qswap.ini"}));

struct TargetPathCase {
  const char* directory;
  const char* file;
  const char* target;
};

class TargetPath : public ::testing::TestWithParam<TargetPathCase> {};

TEST_P(TargetPath, JoinsDirectoryAndFileName) {
  EXPECT_EQ(qswap::target_path(GetParam().directory, GetParam().file), GetParam().target);
}

// The file name is what follows the last backslash, slash or colon, so "C:NEW.EXE" yields
// "NEW.EXE". One backslash goes between directory and name unless the directory already ends in a
// separator of either kind, so "C:\APP" and "C:\APP\" give the same target.
INSTANTIATE_TEST_SUITE_P(Paths, TargetPath,
                         ::testing::Values(TargetPathCase{"C:\\APP", "C:\\TEMP\\NEW.EXE", "C:\\APP\\NEW.EXE"},
                                           TargetPathCase{"C:\\APP\\", "C:\\TEMP\\NEW.EXE", "C:\\APP\\NEW.EXE"},
                                           TargetPathCase{"APP", "C:NEW.EXE", "APP\\NEW.EXE"},
                                           TargetPathCase{"APP", "NEW.EXE", "APP\\NEW.EXE"},
                                           TargetPathCase{"/srv/app/", "/tmp/new.exe", "/srv/app/new.exe"}));

// ---- whole runs ----------------------------------------------------------

class QswapRun : public ::testing::Test {
 protected:
  // The program finds its directory, and from it the ini file, through the module name. Pointing
  // that name into the scratch directory is enough; the tests write no program file there.
  void SetUp() override { win.module_file = dir / "qswap"; }
  void write_ini(const std::string& body) { write_file(ini(), body); }
  std::string ini() const { return dir / "qswap.ini"; }
  // Runs the whole program in this process. Nothing here resets win between calls, so a test that
  // runs twice sees one running record of messages and actions.
  int run() { return qswap_main(win); }
  // Milliseconds on the fake clock from the start of the pause to the first
  // action after it.
  uint32_t pause_before(const std::string& call) const {
    // Takes the first action of this name. The subtraction is unsigned, so it stays right when the
    // clock wraps between the two readings: 5 - 0xFFFFFFFB is 10.
    for (const auto& action : win.actions) {
      if (action.call == call) return action.clock - win.first_tick;
    }
    // A fatal assertion needs a function returning void, so the failure is recorded and 0 is
    // returned, which fails the caller's comparison with kSettleMs as well.
    ADD_FAILURE() << call << " never happened";
    return 0;
  }

  TempDir dir;
  FakeWin31 win;
};

struct MoveCase {
  const char* label;
  const char* f;  // "@" stands for the scratch directory
  const char* t;
  // Whether an older NEW.EXE already stands in the target directory and has to give way.
  bool old_copy;
  const char* renamed_to;  // the target path handed to the DOS rename
};

// QswapRun is a plain test fixture without a parameter; WithParamInterface adds the GetParam()
// that TEST_P needs.
class QswapMove : public QswapRun, public ::testing::WithParamInterface<MoveCase> {
 protected:
  std::string expand(const std::string& text) const {
    std::string out;
    // Each '@' becomes the scratch path and other characters are copied. With a scratch path of
    // /tmp/q, "@/APP\NEW.EXE" becomes "/tmp/q/APP\NEW.EXE". The path is first known when the
    // fixture exists, so the case table cannot hold it.
    for (char c : text) out += c == '@' ? dir.path() : std::string(1, c);
    return out;
  }
};

TEST_P(QswapMove, MovesFileIntoTargetDirectory) {
  const MoveCase& c = GetParam();
  write_file(dir / "TEMP/NEW.EXE", "new");
  // APP must exist even without an older copy, because a move into a missing directory is retried
  // and then fails, as MoveIntoMissingDirectory shows.
  std::filesystem::create_directory(dir / "APP");
  if (c.old_copy) write_file(dir / "APP/NEW.EXE", "old");
  write_ini("[x]\nf=" + expand(c.f) + "\nt=" + expand(c.t) + "\n");

  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(win.messages.empty());
  EXPECT_EQ(read_file(dir / "APP/NEW.EXE"), "new");
  EXPECT_FALSE(exists(dir / "TEMP/NEW.EXE"));
  EXPECT_FALSE(exists(ini()));
  // Fatal, because actions.back() below is undefined for an empty list.
  ASSERT_EQ(win.count("dos_rename"), 1);
  // The rename is the last action and gets the composed text itself. For HostForm that is a target
  // with slashes and one backslash, which the host layer turns into a real path.
  EXPECT_EQ(win.actions.back().name, expand(c.f) + " -> " + expand(c.renamed_to));
  EXPECT_EQ(win.count("WinExec"), 0);
  // The older copy is deleted before the rename, after the ini file.
  EXPECT_EQ(win.count("OpenFile"), c.old_copy ? 2 : 1);
  EXPECT_GT(pause_before("dos_rename"), qswap::kSettleMs);
}

// The label becomes the last part of the test name, so it must be unique within the table and made
// of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, QswapMove,
    ::testing::Values(MoveCase{"Relative", "TEMP\\NEW.EXE", "APP", false, "APP\\NEW.EXE"},
                      MoveCase{"TrailingBackslash", "TEMP\\NEW.EXE", "APP\\", false, "APP\\NEW.EXE"},
                      MoveCase{"ReplacesOlderCopy", "TEMP\\NEW.EXE", "APP", true, "APP\\NEW.EXE"},
                      MoveCase{"HostForm", "@/TEMP/NEW.EXE", "@/APP", true, "@/APP\\NEW.EXE"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(QswapRun, RootDirectoryOfMappedDrive) {
  // With C: mapped to the scratch directory, the module name comes back as "C:\qswap". Its
  // directory is then "C:", which takes the root case of own_directory through a whole run.
  win.map_drive('C', dir.path());
  write_file(dir / "TEMP/NEW.EXE", "new");
  write_file(dir / "APP/NEW.EXE", "old");
  write_ini("[x]\nf=C:\\TEMP\\NEW.EXE\nt=C:\\APP\n");

  EXPECT_EQ(run(), 0);
  EXPECT_EQ(read_file(dir / "APP/NEW.EXE"), "new");
  EXPECT_FALSE(exists(dir / "TEMP/NEW.EXE"));
  ASSERT_FALSE(win.profiles_read.empty());
  EXPECT_EQ(win.profiles_read[0], "C:\\qswap.ini");
  // Drives are counted from A as 1, so C is 3. The drive is selected first, then the directory on
  // it.
  EXPECT_EQ(win.directory_changes, (std::vector<std::string>{"drive 3", "chdir C:"}));
  EXPECT_FALSE(exists(ini()));
}

// With no drive mapped, the module name stays a host path without a drive letter. There is no
// drive to select, so a single chdir is recorded, and the relative f resolves in that directory.
TEST_F(QswapRun, HostFormDirectoryIsEnteredWithoutDriveChange) {
  write_file(dir / "OLD.TMP", "x");
  write_ini("[x]\nf=OLD.TMP\n");

  EXPECT_EQ(run(), 0);
  EXPECT_EQ(win.directory_changes, std::vector<std::string>{"chdir " + dir.path()});
  EXPECT_FALSE(exists(dir / "OLD.TMP"));
}

TEST_F(QswapRun, NonAsciiNameReachesHostUnchanged) {
  // The hex escape ends at the dot, which is no hex digit. The ini file holds the ANSI byte E9,
  // the DOS call gets OEM 82, and the host turns it back, so the name on disk keeps its bytes.
  const std::string name = "caf\xE9.exe";  // e-acute in the Windows set
  write_file(dir / ("TEMP/" + name), "new");
  std::filesystem::create_directory(dir / "APP");
  write_ini("[x]\nf=TEMP\\" + name + "\nt=APP\n");

  EXPECT_EQ(run(), 0);
  EXPECT_EQ(read_file(dir / ("APP/" + name)), "new");
  // The DOS rename was handed the OEM form of the name.
  EXPECT_NE(win.actions.back().name.find("caf\x82.exe"), std::string::npos);
}

// Source and target are the same text here, "APP\NEW.EXE". Deleting the older copy first, as a
// normal move does, would destroy the file itself, so this case has to be told apart before that
// deletion.
TEST_F(QswapRun, FileAlreadyAtTargetIsKept) {
  write_file(dir / "APP/NEW.EXE", "only copy");
  write_ini("[x]\nf=APP\\NEW.EXE\nt=APP\n");

  EXPECT_EQ(run(), 0);
  EXPECT_EQ(read_file(dir / "APP/NEW.EXE"), "only copy");
}

TEST_F(QswapRun, StartsFileWithArgumentsWithoutTarget) {
  write_marker_script(dir / "marker.sh");
  // Without t and with x=1, f is a whole command line, arguments and quotes included, and the file
  // is started rather than deleted.
  write_ini("[x]\nf=marker.sh one \"two words\"\nx=1\n");

  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(win.messages.empty());
  // Started in qswap's own directory, with its arguments.
  ASSERT_TRUE(wait_for_file(dir / "marker"));
  // The script ends each argument with a bar, so the quoted pair is seen to arrive as one argument
  // without its quotes.
  EXPECT_EQ(read_file(dir / "marker"), "one|two words|");
  EXPECT_TRUE(exists(dir / "marker.sh"));
  EXPECT_FALSE(exists(ini()));
  EXPECT_GT(pause_before("WinExec"), qswap::kSettleMs);
}

TEST_F(QswapRun, MovesAndStartsFile) {
  write_marker_script(dir / "TEMP/NEW.SH");
  std::filesystem::create_directory(dir / "APP");
  write_ini("[x]\nf=TEMP\\NEW.SH\nt=APP\nx=1\n");

  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(exists(dir / "APP/NEW.SH"));
  EXPECT_FALSE(exists(dir / "TEMP/NEW.SH"));
  ASSERT_EQ(win.count("WinExec"), 1);
  // The command is the target path, not f, and as the last action it comes after the rename.
  EXPECT_EQ(win.actions.back().name, "APP\\NEW.SH");
  // The started program is a process of its own, so its marker may appear after run() has
  // returned.
  ASSERT_TRUE(wait_for_file(dir / "marker"));
}

TEST_F(QswapRun, DeletesFileWithoutTarget) {
  write_file(dir / "OLD.TMP", "x");
  write_file(dir / "KEEP.TMP", "x");
  // Neither a target nor a start is asked for, which means delete. KEEP.TMP checks that a file the
  // ini does not name is left alone.
  write_ini("[x]\nf=OLD.TMP\nx=0\n");

  EXPECT_EQ(run(), 0);
  EXPECT_FALSE(exists(dir / "OLD.TMP"));
  EXPECT_TRUE(exists(dir / "KEEP.TMP"));
  EXPECT_FALSE(exists(ini()));
  EXPECT_TRUE(win.messages.empty());
}

TEST_F(QswapRun, MovedFileThatCannotStartIsReported) {
  // Without the execute bit the move succeeds and the start is then refused. The run ends with 1
  // and a message, yet the move is not undone.
  write_marker_script(dir / "TEMP/NEW.SH", /*executable=*/false);
  std::filesystem::create_directory(dir / "APP");
  write_ini("[x]\nf=TEMP\\NEW.SH\nt=APP\nx=1\n");

  EXPECT_EQ(run(), 1);
  EXPECT_EQ(win.messages, std::vector<std::string>{qswap::kCannotExecute});
  // Tried once, not retried; the file stays moved.
  EXPECT_EQ(win.count("WinExec"), 1);
  EXPECT_TRUE(exists(dir / "APP/NEW.SH"));
  EXPECT_FALSE(exists(dir / "TEMP/NEW.SH"));
  EXPECT_FALSE(exists(ini()));
}

struct BadDataCase {
  const char* label;
  const char* ini;  // null: no ini file
};

class QswapBadData : public QswapRun, public ::testing::WithParamInterface<BadDataCase> {};

TEST_P(QswapBadData, RefusesAndLeavesIniInPlace) {
  // Gives the program something it could delete or move, so that acting on bad data would be
  // noticed.
  write_file(dir / "NEW.EXE", "x");
  if (GetParam().ini) write_ini(GetParam().ini);

  EXPECT_EQ(run(), 1);
  EXPECT_EQ(win.messages, std::vector<std::string>{qswap::kBadData});
  // Holds both ways: an ini file that was written stays, and where none was written none appears.
  EXPECT_EQ(exists(ini()), GetParam().ini != nullptr);
  EXPECT_TRUE(exists(dir / "NEW.EXE"));
  // Deleting the ini file counts as an action too, so an empty list means the data was refused
  // before that step.
  EXPECT_TRUE(win.actions.empty());
  EXPECT_EQ(win.clock_reads, 0u);  // no pause either
}

INSTANTIATE_TEST_SUITE_P(Cases, QswapBadData,
                         ::testing::Values(BadDataCase{"NoIni", nullptr},
                                           BadDataCase{"NoKeyF", "[x]\nt=APP\nx=0\n"},
                                           BadDataCase{"EmptyF", "[x]\nf=\nx=0\n"},
                                           BadDataCase{"BlankF", "[x]\nf=   \nx=0\n"},
                                           BadDataCase{"OtherSection", "[y]\nf=NEW.EXE\n"},
                                           BadDataCase{"EmptyFile", ""}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(QswapRun, SecondStartWithoutNewIniIsBadData) {
  write_file(dir / "OLD.TMP", "x");
  write_ini("[x]\nf=OLD.TMP\n");
  ASSERT_EQ(run(), 0);
  // The first run deleted the ini file along with OLD.TMP. Writing OLD.TMP again checks that the
  // second run, finding no ini file, does not repeat the first one's job.
  write_file(dir / "OLD.TMP", "x");

  EXPECT_EQ(run(), 1);
  EXPECT_EQ(win.messages, std::vector<std::string>{qswap::kBadData});
  EXPECT_TRUE(exists(dir / "OLD.TMP"));
}

struct NeverCase {
  const char* label;
  const char* ini;
  const char* message;
  const char* retried_call;
};

class QswapNeverSucceeds : public QswapRun, public ::testing::WithParamInterface<NeverCase> {};

TEST_P(QswapNeverSucceeds, GivesUpAfterRetryLimit) {
  // APP exists so that MoveMissingFile fails for its missing source alone. KEEP.EXE is the source
  // of MoveIntoMissingDirectory and must survive the failed move.
  std::filesystem::create_directory(dir / "APP");
  write_file(dir / "KEEP.EXE", "keep");
  write_ini(GetParam().ini);
  // A step of 7 ms per reading reaches the retry limit in fewer passes than a step of 1, and keeps
  // the overshoot within the 100 ms allowed below.
  win.step = 7;

  EXPECT_EQ(run(), 1);
  EXPECT_EQ(win.messages, std::vector<std::string>{GetParam().message});
  // The ini file goes before the first attempt, so it is gone even though the job failed.
  EXPECT_FALSE(exists(ini()));
  EXPECT_GT(win.count(GetParam().retried_call), 2);
  // Given up once the limit has passed on the clock, not before.
  EXPECT_GE(win.clock - win.first_tick, qswap::kSettleMs + qswap::kRetryLimitMs);
  EXPECT_LT(win.clock - win.first_tick, qswap::kSettleMs + qswap::kRetryLimitMs + 100);
  EXPECT_EQ(read_file(dir / "KEEP.EXE"), "keep");
}

// For DeleteMissingFile the OpenFile count includes the deletion of the ini file, so more than two
// means at least two attempts on NEW.EXE. A missing file and a missing drive give different
// WinExec errors, and both are retried.
INSTANTIATE_TEST_SUITE_P(
    Cases, QswapNeverSucceeds,
    ::testing::Values(NeverCase{"MoveMissingFile", "[x]\nf=TEMP\\NEW.EXE\nt=APP\n", qswap::kCannotComplete,
                                "dos_rename"},
                      NeverCase{"MoveIntoMissingDirectory", "[x]\nf=KEEP.EXE\nt=NOAPP\n", qswap::kCannotComplete,
                                "dos_rename"},
                      NeverCase{"DeleteMissingFile", "[x]\nf=NEW.EXE\n", qswap::kCannotComplete, "OpenFile"},
                      NeverCase{"StartMissingProgram", "[x]\nf=NEW.EXE\nx=1\n", qswap::kCannotExecute, "WinExec"},
                      NeverCase{"StartOnMissingDrive", "[x]\nf=Q:\\NEW.EXE\nx=1\n", qswap::kCannotExecute,
                                "WinExec"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(QswapRun, OldTargetThatCannotBeDeletedIsRetriedThenReported) {
  write_file(dir / "TEMP/NEW.EXE", "new");
  // A directory of the file's name stands where the old copy would.
  std::filesystem::create_directories(dir / "APP/NEW.EXE");
  write_ini("[x]\nf=TEMP\\NEW.EXE\nt=APP\n");
  win.step = 7;

  EXPECT_EQ(run(), 1);
  EXPECT_EQ(win.messages, std::vector<std::string>{qswap::kCannotComplete});
  // OpenFile does not delete a directory, so the old target never goes away and the rename, which
  // waits for that, is not reached.
  EXPECT_EQ(win.count("dos_rename"), 0);
  EXPECT_GT(win.count("OpenFile"), 2);
  EXPECT_EQ(read_file(dir / "TEMP/NEW.EXE"), "new");
}

TEST_F(QswapRun, FileAppearingWhileRetryingIsMoved) {
  std::filesystem::create_directory(dir / "APP");
  write_ini("[x]\nf=TEMP\\NEW.EXE\nt=APP\n");
  // Three seconds in, a message arrives whose handling writes the file, as
  // the program that left the ini file would when it finishes late.
  constexpr unsigned kFileWritten = win31::WM_USER + 1;
  bool posted = false;
  // At 3000 ms the one-second pause is over and the retries are running. The flag keeps later
  // ticks from posting the message again.
  win.on_tick = [&](uint32_t now) {
    if (!posted && now - win.first_tick >= 3000) {
      win.PostMessage({0, kFileWritten, 0, 0});
      posted = true;
    }
  };
  // The file is written when the message is dispatched, not when it is posted, so the move can
  // succeed only if the program keeps serving its queue between attempts.
  win.on_dispatch = [&](const win31::MSG& msg) {
    if (msg.message == kFileWritten) write_file(dir / "TEMP/NEW.EXE", "late");
  };

  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(win.messages.empty());
  EXPECT_EQ(read_file(dir / "APP/NEW.EXE"), "late");
  ASSERT_EQ(win.dispatched.size(), 1u);
  EXPECT_EQ(win.translated, 1);
  EXPECT_GT(win.count("dos_rename"), 2);
}

TEST_F(QswapRun, PendingMessagesAreDispatchedDuringPause) {
  write_file(dir / "OLD.TMP", "x");
  write_ini("[x]\nf=OLD.TMP\n");
  for (unsigned i = 1; i <= 3; ++i) win.PostMessage({0, win31::WM_USER + i, 0, 0});
  std::vector<uint32_t> dispatched_at;
  win.on_dispatch = [&](const win31::MSG&) { dispatched_at.push_back(win.clock); };

  EXPECT_EQ(run(), 0);
  // Fatal, because the indexes up to 2 below need three entries.
  ASSERT_EQ(win.dispatched.size(), 3u);
  EXPECT_EQ(win.dispatched[2].message, win31::WM_USER + 3);
  EXPECT_EQ(win.translated, 3);
  // One per pass of the pause, all before the action.
  EXPECT_LT(dispatched_at[0], dispatched_at[1]);
  EXPECT_LT(dispatched_at[2] - win.first_tick, qswap::kSettleMs);
}

// ---- the pause and the wrapping tick count ------------------------------

struct PauseCase {
  const char* label;
  uint32_t start;
  uint32_t step;
};

class QswapPause : public QswapRun, public ::testing::WithParamInterface<PauseCase> {};

TEST_P(QswapPause, LastsOneSecond) {
  write_file(dir / "OLD.TMP", "x");
  write_ini("[x]\nf=OLD.TMP\n");
  win.clock = GetParam().start;
  win.step = GetParam().step;

  EXPECT_EQ(run(), 0);
  // The pause ends at the first reading past one second; the retry limit's
  // start is read after it, then the file is deleted.
  ASSERT_EQ(win.actions.size(), 2u);  // the ini file, then OLD.TMP
  EXPECT_EQ(win.actions[1].name, "OLD.TMP");
  // The first reading past 1000 ms lies at most one step beyond it, and two more steps follow
  // before the deletion. With a step of 55 that is 19 * 55 = 1045, then 1155, inside the range
  // from 1110 to 1165.
  uint32_t pause = win.actions[1].clock - win.first_tick;
  EXPECT_GT(pause, qswap::kSettleMs + 2 * GetParam().step);
  EXPECT_LE(pause, qswap::kSettleMs + 3 * GetParam().step);
  EXPECT_FALSE(exists(dir / "OLD.TMP"));
}

// 1000 is 0x3E8, so 0xFFFFFF00 ends at 0x2E8 and 0xFFFFFC18 at 0. In TickWrapsPastEnd the end is
// 0xFFFFFFE8: the fortieth step of 25 lands exactly on it, which is not yet past, and the next
// reads 1. No reading is ever above the end, so being below the start has to count as up.
INSTANTIATE_TEST_SUITE_P(
    Cases, QswapPause,
    ::testing::Values(PauseCase{"NoWrap", 5000, 1},
                      // end = start + 1000 wraps to a small number
                      PauseCase{"EndWraps", 0xFFFFFF00u, 1},
                      // end wraps to exactly 0
                      PauseCase{"EndWrapsToZero", 0xFFFFFC18u, 1},
                      // end just below 2^32; the tick count jumps past it and wraps
                      PauseCase{"TickWrapsPastEnd", 0xFFFFFC00u, 25},
                      PauseCase{"CoarseTicks", 0xFFFFFFF0u, 55}),
    [](const auto& info) { return std::string(info.param.label); });

// The arguments are start, end and the current tick. Reaching the end exactly is not yet up, in
// either order of start and end. With 0xFFFFFF00 and 0x2E8, both 0xFFFFFFFF and 0 lie inside the
// pause, and 0x2E9 is the first tick after it.
TEST(TimeIsUp, FollowsWrapRule) {
  // start <= end: up above end or below start.
  EXPECT_FALSE(qswap::time_is_up(100, 1100, 100));
  EXPECT_FALSE(qswap::time_is_up(100, 1100, 1100));
  EXPECT_TRUE(qswap::time_is_up(100, 1100, 1101));
  EXPECT_TRUE(qswap::time_is_up(100, 1100, 99));
  // start > end: up above end and below start.
  EXPECT_FALSE(qswap::time_is_up(0xFFFFFF00u, 0x2E8, 0xFFFFFFFFu));
  EXPECT_FALSE(qswap::time_is_up(0xFFFFFF00u, 0x2E8, 0));
  EXPECT_FALSE(qswap::time_is_up(0xFFFFFF00u, 0x2E8, 0x2E8));
  EXPECT_TRUE(qswap::time_is_up(0xFFFFFF00u, 0x2E8, 0x2E9));
}

// ---- paths over 127 characters --------------------------------------------

struct LongPathCase {
  const char* label;
  std::string module;  // empty: in the scratch directory
  std::string f;
  std::string t;
  const char* message;
};

// In IniPath the module name has 1 + 120 + 6 = 127 characters and still fits, but its directory of
// 121 plus "\qswap.ini" makes 131. In ModulePath the module name alone has 137.
class QswapLongPath : public QswapRun, public ::testing::WithParamInterface<LongPathCase> {};

TEST_P(QswapLongPath, RefusedBeforeAnythingIsDone) {
  const LongPathCase& c = GetParam();
  if (!c.module.empty()) win.module_file = c.module;
  write_ini("[x]\nf=" + c.f + "\nt=" + c.t + "\n");
  write_file(dir / "NEW.EXE", "x");
  // Matters for TargetPath127, which is accepted and then runs through the whole retry limit.
  win.step = 7;

  EXPECT_EQ(run(), 1);
  EXPECT_EQ(win.messages, std::vector<std::string>{c.message});
  // TargetPath127 gets past the length checks, so its ini file is deleted and its move attempted;
  // the checks below hold for the refused paths. The std::string makes this a comparison of texts,
  // not of pointers.
  if (std::string(c.message) == qswap::kPathTooLong) {
    EXPECT_TRUE(exists(ini()));
    EXPECT_TRUE(win.actions.empty());
  }
}

// A target path is t, a backslash and "NEW.EXE": 119 characters of t make
// 127.
INSTANTIATE_TEST_SUITE_P(
    Cases, QswapLongPath,
    ::testing::Values(
        LongPathCase{"IniPath", "/" + std::string(120, 'd') + "/qswap", "NEW.EXE", "APP", qswap::kPathTooLong},
        LongPathCase{"ModulePath", "/" + std::string(130, 'd') + "/qswap", "NEW.EXE", "APP", qswap::kPathTooLong},
        LongPathCase{"TargetPath128", "", "NEW.EXE", std::string(120, 'a'), qswap::kPathTooLong},
        // 127 is still taken; the directory is not there, so the move fails.
        LongPathCase{"TargetPath127", "", "NEW.EXE", std::string(119, 'a'), qswap::kCannotComplete},
        LongPathCase{"FilePath", "", std::string(128, 'f'), "", qswap::kPathTooLong}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
