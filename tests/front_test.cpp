// Start-up, options, help texts and the checks before the disk is touched.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <optional>

#include "support/support.h"

using namespace testsupport;

namespace {

// Stands between two line breaks wherever it is compared, so a row of 77 or 79 stars would fail
// the banner checks.
const std::string kStars(78, '*');

// The date this build's banners show, from the header the build made.
std::string build_date() {
  // Read from the build tree rather than taken from the clock, so the tests still agree with the
  // binary when they run on a later day than the build.
  std::string header = read_file(std::string(QLS_BUILD_DIR) + "/src/front/generated/build_date.h");
  size_t at = header.find("QLS_BUILD_DATE \"");
  if (at == std::string::npos) throw std::runtime_error("no build date in:\n" + header);
  // The search text is 16 characters long, its opening quote included, so this moves to the first
  // character of the date; the next quote ends it.
  at += 16;
  return header.substr(at, header.find('"', at) - at);
}

TEST(Help, PrintsThreePagesPausingTwiceAndEndsWithMinusOne) {
  RunResult r = run_qls({"-h"});
  // An exit status keeps only eight bits, so -1 arrives here as 255.
  EXPECT_EQ(r.status, 255);
  // rfind with position 0 can match only at the very start, which makes this a "begins with"
  // check: nothing may be printed before the banner.
  EXPECT_EQ(r.out.rfind("\n" + kStars + "\nQFSKIT version V5.7 ", 0), 0u) << r;
  EXPECT_NE(r.out.find("\nBuild " + build_date() + "\n" + kStars +
                       "\nList, read, write or modify files on Linux Extended 2 filesystems\n\n"
                       "usage: qls    [-s/dev/hd..] /LinuxPath/LinuxDir\n"),
            std::string::npos)
      << r;
  // The position is kept so that the next search, from first + 1, has to find another pause and
  // not this one again.
  size_t first = r.out.find("---Press Enter key to continue---\n\n");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(r.out.find("---Press Enter key to continue---\n\n", first + 1), std::string::npos);
  std::string tail = "If you have problems (especially SCSI drives!), read the README file\n"
                     "Please note: In a Windows 9x DOS box QPUT may spin off your floppy disk drive.\n";
  // Comparing the very end of the output also shows that nothing, not even a further pause,
  // follows the last help line.
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
  // -?, -help and a help among other options all give the same pages.
  EXPECT_EQ(run_qls({"-?"}).out, r.out);
  EXPECT_EQ(run_qls({"-help"}).out, r.out);
  EXPECT_EQ(run_qls({"-READ", "-h", "/x"}).out, r.out);
}

TEST(Help, GoesIntoTheOutputFileOnlyWhenDashXComesFirst) {
  TempDir dir;
  RunResult r = run_qls({"-x", "-h"}, {}, "", dir.path());
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(read_file(dir.file("zzz.zwz")).find("additional options:\n"), std::string::npos);

  // A new directory is needed: the first run left zzz.zwz in the other one, and the check that no
  // such file exists would fail there.
  TempDir other;
  r = run_qls({"-h", "-x"}, {}, "", other.path());
  EXPECT_NE(r.out.find("additional options:\n"), std::string::npos);
  EXPECT_FALSE(file_exists(other.file("zzz.zwz")));
}

TEST(Version, PrintsTheBannerWithTheCompilerLineAndNothingElse) {
  RunResult r = run_qls({"-v"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out.rfind("\n" + kStars + "\nQFSKIT version V5.7 ", 0), 0u) << r;
  EXPECT_NE(r.out.find("\nCompiled with "), std::string::npos) << r;
  EXPECT_NE(r.out.find(" on " + build_date() + " as 16bit binary\n" + kStars + "\n"), std::string::npos) << r;
  // The five line breaks are the leading empty line, the upper stars, the version line, the
  // compiler line and the lower stars. With the checks above, this leaves no room for a help text.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 5) << r;
}

// The day of the build in the banners' layout, two blanks before a day
// below 10; with SOURCE_DATE_EPOCH, the day it names, so that a
// reproducible build is the same on any day.
struct DateCase {
  // Without a value no epoch names the day, so such a case goes with an empty shown.
  std::optional<std::string> epoch;
  std::string shown;  // empty: today, in UTC
};

class BuildDate : public ::testing::TestWithParam<DateCase> {};

TEST_P(BuildDate, FollowsTheClockOrSourceDateEpoch) {
  TempDir dir;
  std::string header = dir.file("build_date.h");
  // The -D definition has to come before -P, or cmake does not pass it to the script. The header
  // goes to the temporary directory, so the one belonging to the build stays as it is.
  RunResult r = run_program("cmake", {"-DOUTPUT=" + header, "-P", source_dir() + "/cmake/build_date.cmake"},
                            {{"SOURCE_DATE_EPOCH", GetParam().epoch}});
  ASSERT_EQ(r.status, 0) << r;
  std::string expected = GetParam().shown;
  if (expected.empty()) {
    char today[16];
    time_t now = time(nullptr);
    struct tm fields;
    gmtime_r(&now, &fields);
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // tm_mon counts from 0 and tm_year from 1900, and %2d pads the day with a blank: month 0, day
    // 1, year 70 become "Jan  1 1970", 11 characters plus the terminating null.
    snprintf(today, sizeof today, "%s %2d %d", kMonths[fields.tm_mon], fields.tm_mday, fields.tm_year + 1900);
    expected = today;
  }
  EXPECT_NE(read_file(header).find("#define QLS_BUILD_DATE \"" + expected + "\"\n"), std::string::npos)
      << read_file(header);
}

// The seconds also tell UTC from local time. 1767225599 is 23:59:59 UTC on Dec 31 2025, so a zone
// east of it would already give Jan  1 2026, while 0 is midnight and a zone west of it would give
// Dec 31 1969.
INSTANTIATE_TEST_SUITE_P(Dates, BuildDate,
                         ::testing::Values(DateCase{std::nullopt, ""}, DateCase{"0", "Jan  1 1970"},
                                           DateCase{"1234567890", "Feb 13 2009"},
                                           DateCase{"1700000000", "Nov 14 2023"},
                                           DateCase{"1767225599", "Dec 31 2025"}));

struct RefusalCase {
  std::vector<std::string> args;
  std::string message;
  bool on_error = false;  // a read to standard output: its messages go to standard error
};

class Refusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusals, EndWithTheirMessageAndMinusOne) {
  RunResult r = run_qls(GetParam().args);
  EXPECT_EQ(r.status, 255) << r;
  // The whole stream is compared, so a refusal must print its message once and nothing else there.
  EXPECT_EQ(GetParam().on_error ? r.err : r.out, GetParam().message) << r;
}

// -f644 is refused without -WRITE, while after it the option is known and its digits are checked:
// none and four are both outside the one to three allowed. The rows about a missing destination
// carry -q, since the warning before writing would otherwise stand in front of the message.
INSTANTIATE_TEST_SUITE_P(
    Options, Refusals,
    ::testing::Values(
        RefusalCase{{"-f644", "/x"}, "\n'-f' not allowed here, please try 'qls -h'\n"},
        RefusalCase{{"-READ", "-u5", "/x"}, "\n'-u' not allowed here, please try 'qls -h'\n"},
        RefusalCase{{"-g5"}, "\n'-g' not allowed here, please try 'qls -h'\n"},
        RefusalCase{{"-del"}, "\n'-del'not allowed here, please try 'qls -h'\n"},
        RefusalCase{{"-copy"}, "\n'-copy' not allowed here, please try 'qls -h'\n"},
        RefusalCase{{"-ren"}, "\n'-ren' not allowed here, please try 'qls -h'\n"},
        RefusalCase{{"-mkdir"}, "\n'-mkdir' not allowed here, please try 'qls -h'\n"},
        RefusalCase{{"-link"}, "\n'-link' not allowed here, please try 'qls -h'\n"},
        // -part changes the operation mode, so -f after it is refused too.
        RefusalCase{{"-WRITE", "-part", "-f644"}, "\n'-f' not allowed here, please try 'qls -h'\n"},
        RefusalCase{{"-WRITE", "-f"}, "\nAccess rights must be between 1 and three octal digits\n"},
        RefusalCase{{"-WRITE", "-f7777"}, "\nAccess rights must be between 1 and three octal digits\n"},
        RefusalCase{{"-READ"}, "You must specify a source filename (help: qget -h  or qput -h)\n", true},
        RefusalCase{{"-WRITE", "-q", "-copy", "a"}, "You must specify a destination filename (help: qput -h)\n"},
        RefusalCase{{"-WRITE", "-q", "-ren", "/a"}, "You must specify a destination filename (help: qput -h)\n"}));

TEST(Environment, BaseDirectoryMustBeAbsolute) {
  // The value lacks the leading slash. No arguments are given, so the base directory alone must
  // end the run.
  RunResult r = run_qls({}, {{"QLS", "home/user"}});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out,
            "The LinuxPath base directory, which you specified with 'qbase LinuxPathBaseDirectory', must begin with "
            "'/'\n");
}

TEST(WriteWarning, AnythingButYesEndsTheRunBeforeTheDiskIsTouched) {
  const std::string warning =
      "\nQPUT is experimental. It may destroy your files or even your disk!\n"
      "USE AT YOUR OWN RISK! QPUT will set your filesystem to 'not clear'\n"
      "On most installations, this will cause an automatic run of fsck when\n"
      "you boot up Linux. If not, run fsck (e2fsck) manually!\n\n"
      "Do you really want to continue [Y/N] ?  ";
  // Besides a plain no, these cover a bare Enter, input that ends at once and a letter without a
  // line break; the run must end on each and not ask again.
  for (const char* answer : {"n\n", "\n", "", "x"}) {
    RunResult r = run_qls({"-WRITE", "-del", "/x"}, {}, answer);
    EXPECT_EQ(r.status, 255) << r;
    // Equality with the warning alone is the proof that the drive was not tried: a run that gets
    // further adds the geometry message, as after the yes below.
    EXPECT_EQ(r.out, warning) << r;
  }
  // After a yes the run goes on to the drive (absent here).
  RunResult r = run_qls({"-WRITE", "-del", "/x"}, {}, "y\n");
  // The prompt leaves its line open, so the geometry message starts with a line break here; in the
  // runs without a warning it does not.
  EXPECT_EQ(r.out, warning + "\nCould not get drive's geometry - exiting\n") << r;
  // The attribute change has no warning, and -q removes it.
  EXPECT_EQ(run_qls({"-WRITE", "-f644", "/x"}).out, "Could not get drive's geometry - exiting\n");
  EXPECT_EQ(run_qls({"-WRITE", "-q", "-del", "/x"}).out, "Could not get drive's geometry - exiting\n");
}

TEST(Trace, CommandLineAndPlatformLines) {
  RunResult r = run_qls({"-deb=1", "/etc"}, {{"QLS_DOSVER", "6.22"}});
  // Each argument is followed by a blank, the last one too. What stands between "Command line: "
  // and the first argument is left open, so the start is checked separately.
  EXPECT_NE(r.out.find(" -deb=1 /etc \nRunning qls under DOS  V6.22 \n"), std::string::npos) << r;
  EXPECT_EQ(r.out.rfind("Command line: ", 0), 0u) << r;
  // -debug without '=' sets the mask to 7: the disk trace appears too.
  r = run_qls({"-debug"});
  EXPECT_NE(r.out.find("--------Executing 'examine drive'----------------\n"), std::string::npos) << r;
}

TEST(NtHandOver, StartsQlsNtBesideTheProgramWithTheArgumentsUnchanged) {
  TempDir dir;
  std::string program = dir.file("qls");
  std::string script = dir.file("qlsNT");
  // The program is copied because qlsNT is looked for in the directory of the program itself, and
  // the script must not be put into the build tree.
  write_file(program, read_file(qls_binary()));
  // The brackets show where each argument begins and ends: had a shell split or expanded them on
  // the way, "a b" would give two lines and "*" a list of files. The status 7 differs from the 255
  // of qls, so it can only come from the script.
  write_file(script, "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done\nexit 7\n");
  chmod(program.c_str(), 0755);
  chmod(script.c_str(), 0755);
  RunResult r = run_program(program, {"-h", "a b", "*"}, {{"PROCESSOR_ARCHITECTURE", "x86"}}, "", dir.path());
  // The script's status becomes that of the run, and -h prints no help pages: the hand-over comes
  // before the options are acted on.
  EXPECT_EQ(r.status, 7) << r;
  EXPECT_EQ(r.out, "[-h]\n[a b]\n[*]\n");
  // Any other architecture runs qls itself.
  r = run_program(program, {"-v"}, {{"PROCESSOR_ARCHITECTURE", "AMD64"}}, "", dir.path());
  // qlsNT is still in place and would end with 7, so 255 shows that it was not started.
  EXPECT_EQ(r.status, 255);
}

TEST(NtHandOver, WithoutQlsNtTheRunSaysWhyItEnds) {
  TempDir dir;
  std::string program = dir.file("qls");
  write_file(program, read_file(qls_binary()));
  chmod(program.c_str(), 0755);
  // This directory holds the program alone, so the start must fail. The run then ends with the
  // message and does not go on to list "/" itself.
  RunResult r = run_program(program, {"/"}, {{"PROCESSOR_ARCHITECTURE", "x86"}}, "", dir.path());
  EXPECT_EQ(r.status, 255) << r;
  EXPECT_EQ(r.out, "Sorry, qls cannot start " + dir.file("qlsNT") + ", which does its work under Windows NT\n");
}

}  // namespace
