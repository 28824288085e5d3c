// The Windows calls served by this host, on real files.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "mover_fixture.h"
#include "platform/win31.h"

namespace {

using namespace mover_test;
using win31::HostWin31;

// ---- profile files ----------------------------------------------------------

struct ProfileCase {
  const char* label;
  const char* text;
  const char* section;
  const char* key;
  // When false, value is ignored and the output must stay as it was.
  bool found;
  const char* value;
};

class ProfileRules : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(ProfileRules, FindsValue) {
  const ProfileCase& c = GetParam();
  // A recognisable starting text, so that a write to the output on a failed search would be seen.
  std::string value = "untouched";
  EXPECT_EQ(win31::find_profile_value(c.text, c.section, c.key, value), c.found);
  EXPECT_EQ(value, c.found ? c.value : "untouched");
}

// Section and key names ignore case, and blanks around names, brackets and values are dropped
// while inner ones stay. The first "=" splits the line, so "f=a=b" gives "a=b", and a line without
// one is passed over. Sections of the same name are searched in turn until the key is found, which
// is why LaterSectionSearched gives "yes" and the first "f" wins over a later one.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProfileRules,
    ::testing::Values(
        ProfileCase{"Plain", "[x]\nf=C:\\TEMP\\NEW.EXE\nt=C:\\APP\n", "x", "t", true, "C:\\APP"},
        ProfileCase{"NamesIgnoreCase", "[X]\nF=a\n", "x", "f", true, "a"},
        ProfileCase{"BlanksTrimmed", "  [ x ]  \r\n  f  =  a b  \r\n", "x", "f", true, "a b"},
        ProfileCase{"FirstKeyWins", "[x]\nf=first\nf=second\n", "x", "f", true, "first"},
        ProfileCase{"FirstKeyWinsOverLaterSection", "[x]\nf=first\n[x]\nf=second\n", "x", "f", true, "first"},
        ProfileCase{"LaterSectionSearched", "[x]\nt=a\n[y]\nf=no\n[x]\nf=yes\n", "x", "f", true, "yes"},
        ProfileCase{"OtherSection", "[y]\nf=a\n", "x", "f", false, ""},
        ProfileCase{"BeforeAnySection", "f=a\n[x]\nt=b\n", "x", "f", false, ""},
        ProfileCase{"MissingKey", "[x]\nt=a\n", "x", "f", false, ""},
        ProfileCase{"EmptyValue", "[x]\nf=\n", "x", "f", true, ""},
        ProfileCase{"EqualsInValue", "[x]\nf=a=b\n", "x", "f", true, "a=b"},
        ProfileCase{"KeyIsWholeName", "[x]\nff=a\nf=b\n", "x", "f", true, "b"},
        ProfileCase{"LineWithoutEquals", "[x]\nf\nf=b\n", "x", "f", true, "b"},
        ProfileCase{"NoFinalNewline", "[x]\nf=b", "x", "f", true, "b"}),
    [](const auto& info) { return std::string(info.param.label); });

class ProfileFile : public ::testing::Test {
 protected:
  // The number has a blank before it and letters after it, and "w" holds no digits, to show where
  // the integer reading stops.
  void SetUp() override { write_file(dir / "p.ini", "[x]\nf=abcdef\nx= 42abc \nn=-3\nw=abc\ne=\n"); }
  std::string ini() const { return dir / "p.ini"; }
  TempDir dir;
  FakeWin31 win;
};

TEST_F(ProfileFile, StringCopiesAndCounts) {
  char out[16];
  // The count leaves out the terminating null: "abcdef" is 6.
  EXPECT_EQ(win.GetPrivateProfileString("x", "f", "dflt", out, sizeof out, ini().c_str()), 6);
  EXPECT_STREQ(out, "abcdef");
}

TEST_F(ProfileFile, StringIsCutToBuffer) {
  // The buffer starts without a null, so a missing terminator would show. Of its four bytes one
  // goes to the null, which leaves "abc" and a count of 3.
  char out[4] = {'?', '?', '?', '?'};
  EXPECT_EQ(win.GetPrivateProfileString("x", "f", "", out, sizeof out, ini().c_str()), 3);
  EXPECT_STREQ(out, "abc");
}

// The default is copied and counted like a found value, so "dflt" returns 4. A file that does not
// exist gives the default as well, not an error.
TEST_F(ProfileFile, StringDefaultsWhenKeyOrFileMissing) {
  char out[16];
  EXPECT_EQ(win.GetPrivateProfileString("x", "q", "dflt", out, sizeof out, ini().c_str()), 4);
  EXPECT_STREQ(out, "dflt");
  std::string missing = dir / "none.ini";
  EXPECT_EQ(win.GetPrivateProfileString("x", "f", "", out, sizeof out, missing.c_str()), 0);
  EXPECT_STREQ(out, "");
}

// The default stands in for a missing key or file, not for a bad value: "abc" reads as 0, while
// the absent key "q" gives 7. Reading stops at the first character that is no digit, so " 42abc "
// is 42, and a leading minus is accepted.
TEST_F(ProfileFile, IntReadsLeadingDecimal) {
  EXPECT_EQ(win.GetPrivateProfileInt("x", "x", 7, ini().c_str()), 42);
  EXPECT_EQ(win.GetPrivateProfileInt("X", "N", 7, ini().c_str()), -3);
  EXPECT_EQ(win.GetPrivateProfileInt("x", "w", 7, ini().c_str()), 0);
  EXPECT_EQ(win.GetPrivateProfileInt("x", "e", 7, ini().c_str()), 0);
  EXPECT_EQ(win.GetPrivateProfileInt("x", "q", 7, ini().c_str()), 7);
  std::string missing = dir / "none.ini";
  EXPECT_EQ(win.GetPrivateProfileInt("x", "x", 9, missing.c_str()), 9);
}

TEST_F(ProfileFile, DosFormNameOfMappedDrive) {
  win.map_drive('D', dir.path());
  char out[16];
  EXPECT_EQ(win.GetPrivateProfileString("x", "f", "", out, sizeof out, "D:\\p.ini"), 6);
}

// ---- command lines ------------------------------------------------------------

struct CommandLineCase {
  const char* line;
  std::vector<std::string> words;
};

class CommandLine : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLine, Splits) { EXPECT_EQ(win31::split_command_line(GetParam().line), GetParam().words); }

// Blanks and tabs separate words except inside quotes. The quotes are dropped and do not end a
// word, so a"b c"d is the single word "ab cd", and an empty pair still makes a word. A backslash
// is an ordinary character, which keeps DOS paths whole.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLine,
    ::testing::Values(CommandLineCase{"C:\\APP\\NEW.EXE", {"C:\\APP\\NEW.EXE"}},
                      CommandLineCase{"  prog   a\tb  ", {"prog", "a", "b"}},
                      CommandLineCase{"prog \"two words\" x", {"prog", "two words", "x"}},
                      CommandLineCase{"\"C:\\My Apps\\p.exe\" a", {"C:\\My Apps\\p.exe", "a"}},
                      CommandLineCase{"prog a\"b c\"d", {"prog", "ab cd"}},
                      CommandLineCase{"prog \"\"", {"prog", ""}},
                      CommandLineCase{"   ", {}}));

// ---- character sets ------------------------------------------------------------

TEST(Charset, KnownCharactersKeepTheirMeaning) {
  // Each pair is the Windows (ANSI) code, then the OEM code of the same character, and is checked
  // in both directions. For example, e-acute is E9 in one set and 82 in the other.
  const std::pair<uint8_t, uint8_t> pairs[] = {
      {'A', 'A'},   {'\\', '\\'}, {0xE9, 0x82}, {0xC4, 0x8E}, {0xFC, 0x81}, {0xDF, 0xE1},
      {0xA3, 0x9C}, {0xA0, 0xFF}, {0xF1, 0xA4}, {0xC7, 0x80}, {0xB0, 0xF8}, {0xE0, 0x85}};
  for (auto [ansi, oem] : pairs) {
    // Cast to int so that a failure prints a number; a uint8_t would be written as a character.
    EXPECT_EQ(win31::ansi_to_oem(ansi), oem) << std::hex << int(ansi);
    EXPECT_EQ(win31::oem_to_ansi(oem), ansi) << std::hex << int(oem);
  }
}

TEST(Charset, EveryByteSurvivesTheRoundTrip) {
  bool taken[256] = {};
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int ansi = 0; ansi < 256; ++ansi) {
    uint8_t oem = win31::ansi_to_oem(static_cast<uint8_t>(ansi));
    // If 256 inputs give no OEM code twice, every code is used once. That makes the mapping
    // reversible, so a file name can pass through OEM and back without changing.
    EXPECT_FALSE(taken[oem]) << "two characters share OEM code " << int(oem);
    taken[oem] = true;
    EXPECT_EQ(win31::oem_to_ansi(oem), ansi);
  }
}

TEST(Charset, AnsiToOemConvertsWholeText) {
  FakeWin31 win;
  char oem[16];
  win.AnsiToOem("C:\\caf\xE9", oem);
  EXPECT_STREQ(oem, "C:\\caf\x82");
}

// ---- names, drives and the DOS file services ---------------------------------

class HostFiles : public ::testing::Test {
 protected:
  // One letter is given in upper and one in lower case; the tests then use "D:" for the second, so
  // the case of a drive letter must not matter.
  void SetUp() override {
    std::filesystem::create_directories(c_root / "APP");
    std::filesystem::create_directories(d_root / "SUB");
    win.map_drive('C', c_root.path());
    win.map_drive('d', d_root.path());
  }
  TempDir c_root;
  TempDir d_root;
  FakeWin31 win;
};

TEST_F(HostFiles, NamesResolveToHostPaths) {
  // Makes D: current, with SUB as its current directory, while C: stays at its root. The names
  // without a full path below are resolved against this state.
  ASSERT_EQ(win.dos_chdrive(4), 0);
  ASSERT_EQ(win.dos_chdir("D:\\SUB"), 0);
  EXPECT_EQ(win.host_path("C:\\APP\\NEW.EXE"), c_root / "APP/NEW.EXE");
  EXPECT_EQ(win.host_path("c:\\APP\\"), c_root / "APP/");
  EXPECT_EQ(win.host_path("D:\\X"), d_root / "X");
  EXPECT_EQ(win.host_path("NEW.EXE"), d_root / "SUB/NEW.EXE");
  // The ".." is passed on as it stands and left for the host to resolve.
  EXPECT_EQ(win.host_path("..\\NEW.EXE"), d_root / "SUB/../NEW.EXE");
  EXPECT_EQ(win.host_path("D:NEW.EXE"), d_root / "SUB/NEW.EXE");  // current directory of D:
  EXPECT_EQ(win.host_path("C:NEW.EXE"), c_root / "NEW.EXE");      // C: is not current
  EXPECT_EQ(win.host_path("\\NEW.EXE"), d_root / "NEW.EXE");      // root of the current drive
  // A name that begins with a slash is already a host path: it ignores the current drive and just
  // has its backslashes turned into slashes.
  EXPECT_EQ(win.host_path("/usr/x\\y"), "/usr/x/y");
  EXPECT_EQ(win.host_path("E:\\X"), "");  // no such drive
}

// With no mapping of its own, C: falls back to the root of the host, so DOS names for C: still
// lead somewhere. Other unmapped letters do not: E: gives an empty path above.
TEST_F(HostFiles, UnmappedDriveCIsHostRoot) {
  win.unmap_drive('C');
  EXPECT_EQ(win.host_path("C:\\usr\\bin"), "/usr/bin");
  EXPECT_EQ(win.dos_chdrive(3), 0);
}

// Drives count from 1 for A:, so 3 is C:, 5 is the unmapped E:, and 0 and 27 lie outside the
// alphabet.
TEST_F(HostFiles, ChangeDrive) {
  EXPECT_EQ(win.dos_chdrive(5), -1);  // E:
  EXPECT_EQ(win.dos_chdrive(0), -1);
  EXPECT_EQ(win.dos_chdrive(27), -1);
  ASSERT_EQ(win.dos_chdrive(3), 0);
  EXPECT_EQ(win.current_directory(), c_root.path());
  ASSERT_EQ(win.dos_chdir("APP"), 0);
  // Staying on C: keeps its current directory.
  ASSERT_EQ(win.dos_chdrive(3), 0);
  EXPECT_EQ(win.current_directory(), c_root / "APP");
}

TEST_F(HostFiles, ChangeDirectoryFailsForMissingOrFile) {
  write_file(c_root / "FILE", "x");
  EXPECT_EQ(win.dos_chdir("C:\\NONE"), -1);
  EXPECT_EQ(win.dos_chdir("C:\\FILE"), -1);
  EXPECT_EQ(win.dos_chdir("E:\\"), -1);
  // A trailing backslash is accepted, but does not stay in the current directory, which reads as
  // plain APP.
  EXPECT_EQ(win.dos_chdir("C:\\APP\\"), 0);
  EXPECT_EQ(win.current_directory(), c_root / "APP");
}

TEST_F(HostFiles, DosNamesAreOem) {
  write_file(c_root / "caf\xE9", "x");
  // The result follows the DOS library: 0 means the name exists and -1 that it does not. The OEM
  // byte 82 finds the file stored as E9, whereas E9 taken as OEM is another character and finds
  // nothing.
  EXPECT_EQ(win.dos_exists("C:\\caf\x82"), 0);
  EXPECT_EQ(win.dos_exists("C:\\caf\xE9"), -1);
  EXPECT_EQ(win.dos_rename("C:\\caf\x82", "C:\\APP\\\x8E"), 0);  // A-umlaut
  EXPECT_TRUE(exists(c_root / "APP/\xC4"));
}

// A POSIX rename would silently replace an existing target; this one must fail and leave both
// files as they were. That is why qswap has to delete an older copy before it renames.
TEST_F(HostFiles, RenameMovesButNeverReplaces) {
  write_file(c_root / "A", "a");
  write_file(c_root / "APP/B", "b");
  EXPECT_EQ(win.dos_rename("C:\\A", "C:\\APP\\B"), -1);
  EXPECT_EQ(read_file(c_root / "A"), "a");
  EXPECT_EQ(read_file(c_root / "APP/B"), "b");
  EXPECT_EQ(win.dos_rename("C:\\A", "C:\\APP\\A"), 0);
  EXPECT_EQ(read_file(c_root / "APP/A"), "a");
  // A was moved away by the successful rename, so this one fails for want of a source.
  EXPECT_EQ(win.dos_rename("C:\\A", "C:\\APP\\C"), -1);
}

TEST_F(HostFiles, OpenFileDeletes) {
  write_file(c_root / "APP/OLD", "x");
  win31::OFSTRUCT of;
  EXPECT_NE(win.OpenFile("C:\\APP\\OLD", &of, win31::OF_DELETE), win31::HFILE_ERROR);
  EXPECT_FALSE(exists(c_root / "APP/OLD"));
  // The second deletion finds nothing, and the reason is left in nErrCode as a host errno value.
  EXPECT_EQ(win.OpenFile("C:\\APP\\OLD", &of, win31::OF_DELETE), win31::HFILE_ERROR);
  EXPECT_EQ(of.nErrCode, ENOENT);
  // A directory is refused even though APP is empty by now.
  EXPECT_EQ(win.OpenFile("C:\\APP", &of, win31::OF_DELETE), win31::HFILE_ERROR);
  EXPECT_TRUE(exists(c_root / "APP"));
}

// A module path under a mapped drive is reported in DOS form with the drive letter. The count
// leaves out the null: "C:\APP\qswap" is 12 characters.
TEST_F(HostFiles, ModuleFileNameUnderMappedDrive) {
  char name[128];
  win.module_file = c_root / "APP/qswap";
  EXPECT_EQ(win.GetModuleFileName(name, sizeof name), 12);
  EXPECT_STREQ(name, "C:\\APP\\qswap");
  win.module_file = c_root / "qswap";
  win.GetModuleFileName(name, sizeof name);
  EXPECT_STREQ(name, "C:\\qswap");
}

// With module_file left unset and no drive mapped, the path of the running test program itself is
// reported, here checked against what Linux says through /proc.
TEST(ModuleFileName, RunningProgramInHostForm) {
  FakeWin31 win;
  char name[4096];
  int count = win.GetModuleFileName(name, sizeof name);
  EXPECT_EQ(count, static_cast<int>(std::strlen(name)));
  EXPECT_EQ(std::filesystem::path(name), std::filesystem::canonical("/proc/self/exe"));
}

TEST(ModuleFileName, CutToBufferReportsSize) {
  FakeWin31 win;
  // The name has 1 + 200 + 6 = 207 characters. 127 of them and a null fill the buffer, and the
  // count is then the buffer size, 128. A name that fits gives a smaller count, so a caller can
  // tell that its text was cut.
  win.module_file = "/" + std::string(200, 'm') + "/qswap";
  char name[128];
  EXPECT_EQ(win.GetModuleFileName(name, sizeof name), 128);
  EXPECT_EQ(std::strlen(name), 127u);
}

// ---- starting programs -----------------------------------------------------------

class Exec : public ::testing::Test {
 protected:
  // Programs are started in the emulated current directory, so the tests look for the marker
  // there. If this fails, the test body is not run.
  void SetUp() override { ASSERT_EQ(win.dos_chdir(dir.path().c_str()), 0); }
  TempDir dir;
  FakeWin31 win;
};

TEST_F(Exec, StartsProgramInCurrentDirectoryWithArguments) {
  // The script lies in BIN, yet the marker is expected one level up, which separates the program's
  // own directory from the one it is started in.
  write_marker_script(dir / "BIN/run.sh");
  EXPECT_EQ(win.WinExec("BIN\\run.sh a \"b c\"", win31::SW_SHOW), win31::kWinExecStarted);
  ASSERT_TRUE(wait_for_file(dir / "marker"));
  EXPECT_EQ(read_file(dir / "marker"), "a|b c|");
}

// As under DOS, a program without a path is looked for in the current directory, which a POSIX
// path search does not do by itself.
TEST_F(Exec, BareNameFoundInCurrentDirectory) {
  write_marker_script(dir / "run.sh");
  EXPECT_EQ(win.WinExec("run.sh", win31::SW_SHOW), win31::kWinExecStarted);
  ASSERT_TRUE(wait_for_file(dir / "marker"));
}

TEST_F(Exec, BareNameFoundAlongPath) {
  // No shell is involved, so "true" is the program itself.
  EXPECT_EQ(win.WinExec("true", win31::SW_SHOW), win31::kWinExecStarted);
}

TEST_F(Exec, DosFormProgramOnMappedDrive) {
  win.map_drive('C', dir.path());
  write_marker_script(dir / "APP/NEW.EXE");
  EXPECT_EQ(win.WinExec("C:\\APP\\NEW.EXE x", win31::SW_SHOW), win31::kWinExecStarted);
  ASSERT_TRUE(wait_for_file(dir / "marker"));
  EXPECT_EQ(read_file(dir / "marker"), "x|");
}

struct ExecFailureCase {
  const char* label;
  const char* command;
  unsigned result;
};

// Inherits the setup of Exec, so the relative commands below resolve in the scratch directory.
class ExecFailure : public Exec, public ::testing::WithParamInterface<ExecFailureCase> {};

TEST_P(ExecFailure, ReportsBelow32) {
  write_marker_script(dir / "plain.sh", /*executable=*/false);
  // The file exists and is executable, but its interpreter does not exist. The host reports that
  // as a missing file, hence the expected result.
  write_file(dir / "bad.sh", "#!/nonexistent/interpreter\n");
  ::chmod((dir / "bad.sh").c_str(), 0755);
  std::filesystem::create_directory(dir / "SUB");
  EXPECT_EQ(win.WinExec(GetParam().command, win31::SW_SHOW), GetParam().result);
  EXPECT_FALSE(exists(dir / "marker"));
}

// SUB exists, so a missing file in it is "file not found". In "plain.sh\x.exe" a plain file stands
// where a directory should be, so the path itself is at fault, as it is with an unmapped drive. A
// directory, or a file without the execute bit, is access denied.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExecFailure,
    ::testing::Values(ExecFailureCase{"Missing", "none.exe", win31::kWinExecFileNotFound},
                      ExecFailureCase{"MissingWithPath", "SUB\\none.exe", win31::kWinExecFileNotFound},
                      ExecFailureCase{"MissingDirectory", "plain.sh\\x.exe", win31::kWinExecPathNotFound},
                      ExecFailureCase{"NoSuchDrive", "Q:\\x.exe", win31::kWinExecPathNotFound},
                      ExecFailureCase{"Empty", "  ", win31::kWinExecFileNotFound},
                      ExecFailureCase{"NotExecutable", "plain.sh", win31::kWinExecAccessDenied},
                      ExecFailureCase{"Directory", "SUB\\", win31::kWinExecAccessDenied},
                      ExecFailureCase{"MissingInterpreter", "bad.sh", win31::kWinExecFileNotFound}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- clock, message queue, message box ---------------------------------------------

TEST(HostClock, NeverGoesBack) {
  // The host class itself, since FakeWin31 has a clock that the test drives.
  HostWin31 win;
  uint32_t first = win.GetTickCount();
  uint32_t second = win.GetTickCount();
  // Differences taken modulo 2^32, as the tick count wraps.
  EXPECT_LT(second - first, 0x80000000u);
}

TEST(MessageQueue, EmptyUntilPosted) {
  HostWin31 win;
  win31::MSG msg;
  EXPECT_FALSE(win.PeekMessage(&msg, 0, 0, 0, win31::PM_REMOVE));
  win.PostMessage({0, win31::WM_USER + 1, 1, 0});
  // A different wParam marks each message, so the checks below can tell which one was taken.
  win.PostMessage({0, win31::WM_USER + 2, 2, 0});
  // Without removal the message stays at the head.
  ASSERT_TRUE(win.PeekMessage(&msg, 0, 0, 0, 0));
  EXPECT_EQ(msg.wParam, 1);
  // A range passes over the others.
  ASSERT_TRUE(win.PeekMessage(&msg, 0, win31::WM_USER + 2, win31::WM_USER + 2, win31::PM_REMOVE));
  // Taking the second message by its range leaves the first in the queue, where the next call
  // still finds it.
  EXPECT_EQ(msg.wParam, 2);
  // A range of 0 to 0 means no filter.
  ASSERT_TRUE(win.PeekMessage(&msg, 0, 0, 0, win31::PM_REMOVE));
  EXPECT_EQ(msg.wParam, 1);
  EXPECT_FALSE(win.PeekMessage(&msg, 0, 0, 0, win31::PM_REMOVE));
}

TEST(MessageBox, WritesTextAndReturnsOk) {
  HostWin31 win;
  FILE* stream = std::tmpfile();
  ASSERT_NE(stream, nullptr);
  win.message_stream = stream;
  EXPECT_EQ(win.MessageBox(0, "Path too long", nullptr, win31::MB_OK), win31::IDOK);
  // Goes back to the start of what was written; C also requires such a repositioning between
  // writing and reading on one stream.
  std::rewind(stream);
  char text[64] = {};
  size_t got = std::fread(text, 1, sizeof text - 1, stream);
  std::fclose(stream);
  // With a null caption the line starts with the program name.
  EXPECT_EQ(std::string(text, got), "qswap: Path too long\n");
}

}  // namespace
