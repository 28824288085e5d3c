// End to end: the README followed word for word, as a new user would, through
// the installed programs and commands; and the user commands on their own, in
// a POSIX sh and in bash.
//
// The README's install command runs in a scratch tree whose build/ holds this
// build's install script and a fresh demo disk, with HOME and TMPDIR inside
// the scratch directory. The tour is every "$ " line of the tour section's
// code blocks, run one after another in one shell, each compared with the
// lines the README shows under it.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using namespace testsupport;

// The demo disk's partitions #2, #5 and #4 (ext4): start sector × 512.
constexpr uint64_t kRootOffset = 71680ull * 512;
constexpr uint64_t kDataOffset = 139264ull * 512;
constexpr uint64_t kExt4Offset = 262144ull * 512;
// The listing shows change times six hours later than stored.
constexpr time_t kListingShift = 21600;

const char* const kPrograms[] = {"qls",  "qls-nbd", "qswap", "qget", "qput", "qattr", "qrm",
                                 "qmv",  "qfold", "qsym", "qbase", "qdev"};

// ---------------------------------------------------------------- the README

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The lines of the README section whose "## " heading begins with title.
std::vector<std::string> readme_section(const std::string& title) {
  std::vector<std::string> lines = split_lines(read_file(source_dir() + "/README.md"));
  std::vector<std::string> section;
  bool inside = false;
  for (const std::string& line : lines) {
    if (line.rfind("## ", 0) == 0) {
      inside = line.rfind("## " + title, 0) == 0;
    } else if (inside) {
      section.push_back(line);
    }
  }
  if (section.empty()) throw std::runtime_error("README.md has no section '## " + title + "'");
  return section;
}

bool is_blank(const std::string& line) { return line.find_first_not_of(" \t") == std::string::npos; }

// The indented code blocks of a section, without the indent; a block starts
// after a blank line, and blank lines at its end are not part of it.
std::vector<std::vector<std::string>> code_blocks(const std::vector<std::string>& section) {
  std::vector<std::vector<std::string>> blocks;
  bool in_block = false;
  bool previous_blank = true;
  for (const std::string& line : section) {
    bool code = line.rfind("    ", 0) == 0 && !is_blank(line);
    if (code && (in_block || previous_blank)) {
      if (!in_block) blocks.emplace_back();
      in_block = true;
      blocks.back().push_back(line.substr(4));
    } else if (in_block && is_blank(line)) {
      blocks.back().push_back("");
    } else {
      in_block = false;
    }
    previous_blank = is_blank(line);
  }
  for (auto& block : blocks) {
    while (!block.empty() && block.back().empty()) block.pop_back();
  }
  return blocks;
}

struct Step {
  std::string command;
  std::string shown;  // the lines under it, as the README shows them
};

std::vector<Step> tour_steps() {
  std::vector<Step> steps;
  for (const auto& block : code_blocks(readme_section("A tour"))) {
    for (const std::string& line : block) {
      if (line.rfind("$ ", 0) == 0) {
        steps.push_back({line.substr(2), ""});
      } else {
        if (steps.empty()) throw std::runtime_error("tour block without a command: " + line);
        steps.back().shown += line + "\n";
      }
    }
  }
  return steps;
}

// A question answered at the terminal: the README shows the key typed after
// the question, and the terminal's echo ends that line. The key goes to the
// command's input; the echo is not part of its output.
std::string answer_of(std::string& shown) {
  static const std::string question = "[Y/N] ?  ";
  size_t at = shown.find(question);
  if (at == std::string::npos) return "";
  size_t key = at + question.size();
  if (key + 1 >= shown.size() || shown[key + 1] != '\n') return "";
  std::string answer = shown.substr(key, 1) + "\n";
  shown.erase(key, 2);
  return answer;
}

// ---------------------------------------------------------------- output that differs from run to run

// Parts that depend on the machine and the moment: the compiler and the
// build date in the banner, e2fsck's version line and the times of entries
// made during the run.
// README times from 2001 are the demo disk's and must match as they are; a
// time of the run must lie between its start and its end.
std::string normalize(const std::string& text, bool from_run, time_t start, time_t end) {
  std::string out = std::regex_replace(
      text, std::regex("Compiled with \\S+ [0-9A-F]+\\.[0-9A-F]+ on [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4} "),
      "Compiled with COMPILER on BUILD DATE ");
  out = std::regex_replace(out, std::regex("(^|\n)e2fsck [0-9][^\n]*"), "$1e2fsck VERSION");

  static const std::regex time_text(
      "(Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 0-9][0-9] "
      "[0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}");
  std::string result;
  auto last = out.cbegin();
  for (std::sregex_iterator it(out.begin(), out.end(), time_text), done; it != done; ++it) {
    std::string shown = it->str();
    bool of_the_run;
    if (from_run) {
      struct tm fields = {};
      strptime(shown.c_str(), "%a %b %e %H:%M:%S %Y", &fields);
      time_t value = timegm(&fields) - kListingShift;  // the tour runs with TZ=UTC
      of_the_run = value >= start - 1 && value <= end + 1;
    } else {
      of_the_run = shown.substr(20) != "2001";
    }
    result.append(last, out.cbegin() + it->position());
    result += of_the_run ? "TIME OF THE RUN" : shown;
    last = out.cbegin() + it->position() + it->length();
  }
  result.append(last, out.cend());
  return result;
}

// ---------------------------------------------------------------- a scratch machine

std::string shell_quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

bool is_executable_file(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// A user's home and a tree as the set-up leaves it: build/ with the install
// script of this build and the demo disk, freshly made.
class FreshMachine {
 public:
  FreshMachine() {
    fs::create_directories(home());
    fs::create_directories(tmp());
    fs::create_directories(tree() + "/build");
    fs::create_symlink(std::string(QLS_BUILD_DIR) + "/cmake_install.cmake", tree() + "/build/cmake_install.cmake");
  }

  std::string home() const { return dir_.file("home"); }
  std::string tmp() const { return dir_.file("tmp"); }
  std::string tree() const { return dir_.file("tree"); }
  std::string demo_disk() const { return tree() + "/build/demo.img"; }
  std::string bin() const { return home() + "/.local/bin"; }

  void make_demo_disk() const {
    RunResult made = run_program(source_dir() + "/tools/make-demo-disk", {demo_disk()});
    ASSERT_EQ(made.status, 0) << made;
  }

  // A script run by shell in the tree, as the user: HOME and TMPDIR here.
  RunResult run_script(const std::string& shell, const std::string& script) const {
    write_file(dir_.file("script.sh"), script);
    return run_program(shell, {dir_.file("script.sh")}, {{"HOME", home()}, {"TMPDIR", tmp()}}, "", tree());
  }

  // The commands of the README's install section.
  void install(const std::string& shell) const {
    std::string script;
    for (const auto& block : code_blocks(readme_section("Install"))) {
      for (const std::string& line : block) script += line + "\n";
    }
    ASSERT_NE(script, "");
    RunResult installed = run_script(shell, "set -e\n" + script);
    ASSERT_EQ(installed.status, 0) << installed;
  }

  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
};

class Readme : public ::testing::TestWithParam<std::string> {};

TEST_P(Readme, InstallPutsProgramsCommandsAndManualPagesInPlace) {
  FreshMachine machine;
  ASSERT_NO_FATAL_FAILURE(machine.install(GetParam()));
  for (const char* program : kPrograms) EXPECT_TRUE(is_executable_file(machine.bin() + "/" + program)) << program;
  for (const char* page : {"qls.1", "qswap.1"}) {
    std::string path = machine.home() + "/.local/share/man/man1/" + page;
    ASSERT_TRUE(file_exists(path)) << path;
    EXPECT_EQ(read_file(path), read_file(source_dir() + "/man/" + page));
  }
}

TEST_P(Readme, TourRunsAsShown) {
  FreshMachine machine;
  ASSERT_NO_FATAL_FAILURE(machine.make_demo_disk());
  ASSERT_NO_FATAL_FAILURE(machine.install(GetParam()));

  std::vector<Step> steps = tour_steps();
  ASSERT_GE(steps.size(), 10u);

  // One shell for the whole tour, so that export, cd and eval carry over;
  // each command's output and status go to files of their own.
  const std::string work = machine.dir().file("steps");
  fs::create_directories(work);
  std::string script;
  std::vector<std::string> expected;
  for (size_t i = 0; i < steps.size(); ++i) {
    std::string shown = steps[i].shown;
    std::string n = std::to_string(i);
    write_file(work + "/in." + n, answer_of(shown));
    expected.push_back(shown);
    script += "{ " + steps[i].command + "\n} >" + shell_quote(work + "/out." + n) + " 2>&1 <" +
              shell_quote(work + "/in." + n) + "\necho $? >" + shell_quote(work + "/status." + n) + "\n";
  }
  time_t start = time(nullptr);
  RunResult tour = machine.run_script(GetParam(), script);
  time_t end = time(nullptr);
  ASSERT_EQ(tour.status, 0) << tour;

  for (size_t i = 0; i < steps.size(); ++i) {
    std::string n = std::to_string(i);
    ASSERT_TRUE(file_exists(work + "/status." + n)) << "the tour stopped before: " << steps[i].command;
    std::string output = read_file(work + "/out." + n);
    EXPECT_EQ(read_file(work + "/status." + n), "0\n") << steps[i].command << "\n" << output;
    EXPECT_EQ(normalize(output, true, start, end), normalize(expected[i], false, start, end))
        << "$ " << steps[i].command;
  }

  // The tour wrote to partition #2 only, through the installed commands.
  EXPECT_TRUE(e2fsck_ok(machine.demo_disk(), kRootOffset));
  EXPECT_TRUE(e2fsck_ok(machine.demo_disk(), kDataOffset));
  EXPECT_TRUE(e2fsck_ok(machine.demo_disk(), kExt4Offset));
  EXPECT_EQ(fs_read_file(machine.demo_disk(), kRootOffset, "/home/user/todo.txt"), "Buy stamps.\n");
}

INSTANTIATE_TEST_SUITE_P(Shells, Readme, ::testing::Values("sh", "bash"),
                         [](const auto& info) { return info.param; });

// ---------------------------------------------------------------- the set-up commands

std::vector<std::string> split_on(const std::string& text, const std::string& separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + separator.size()) {
    parts.push_back(text.substr(start, at - start));
  }
  parts.push_back(text.substr(start));
  return parts;
}

// The compile flags of every target a build folder has, by file: what decides
// whether make compiles a target's sources again.
std::map<std::string, std::pair<std::string, fs::file_time_type>> compile_flags(const std::string& build) {
  std::map<std::string, std::pair<std::string, fs::file_time_type>> flags;
  for (const auto& entry : fs::recursive_directory_iterator(build)) {
    if (entry.path().filename() != "flags.make") continue;
    flags[fs::relative(entry.path(), build).string()] = {read_file(entry.path().string()),
                                                         fs::last_write_time(entry.path())};
  }
  return flags;
}

// The first command configures a build of the programs and the demo disk
// alone; the second, tools/test, adds the tests to the same folder without
// changing how anything the first built compiles, so it compiles only them.
// Both configure steps run as the README gives them, in a scratch folder.
TEST(SetUp, TheTestCommandAddsOnlyTheTestsToTheFirstCommandsBuild) {
  std::vector<std::vector<std::string>> blocks = code_blocks(readme_section("Set up"));
  ASSERT_EQ(blocks.size(), 2u);
  ASSERT_EQ(blocks[0].size(), 1u);
  ASSERT_EQ(blocks[1], std::vector<std::string>{"tools/test"});
  std::vector<std::string> steps = split_on(blocks[0][0], " && ");
  ASSERT_GE(steps.size(), 4u);
  EXPECT_EQ(steps[0], "tools/setup");
  EXPECT_EQ(steps[2], "cmake --build build -j2");
  for (size_t i = 3; i < steps.size(); ++i) EXPECT_EQ(steps[i].rfind("QLS_HD0=build/demo.img build/qls ", 0), 0u);

  TempDir dir(fs::temp_directory_path().string());
  const std::string build = dir.file("build");
  std::vector<std::string> configure = split_on(steps[1], " ");
  ASSERT_EQ(configure, (std::vector<std::string>{"cmake", "-S", ".", "-B", "build"}));
  configure.back() = build;
  RunResult first = run_program("cmake", {configure.begin() + 1, configure.end()}, {}, "", source_dir());
  ASSERT_EQ(first.status, 0) << first;
  auto before = compile_flags(build);
  ASSERT_GE(before.size(), 8u);
  for (const auto& [file, _] : before) EXPECT_NE(file.rfind("tests/", 0), 0u) << file;

  RunResult second = run_program(source_dir() + "/tools/test", {build}, {{"QLS_CONFIGURE_ONLY", "1"}});
  ASSERT_EQ(second.status, 0) << second;
  auto after = compile_flags(build);
  EXPECT_TRUE(fs::exists(build + "/tests/CMakeFiles/qls_tests.dir/flags.make"));
  for (const auto& [file, flags] : before) {
    ASSERT_TRUE(after.count(file)) << file;
    EXPECT_EQ(after[file].first, flags.first) << file;
    EXPECT_EQ(after[file].second, flags.second) << file << " was written again";
  }
}

// ---------------------------------------------------------------- the user commands

struct Passing {
  const char* command;
  std::vector<std::string> selectors;  // what the command puts before the user's arguments
};

const Passing kPassing[] = {
    {"qget", {"-READ"}},
    {"qput", {"-WRITE", "-copy"}},
    {"qattr", {"-WRITE"}},
    {"qrm", {"-WRITE", "-del"}},
    {"qmv", {"-WRITE", "-ren"}},
    {"qfold", {"-WRITE", "-mkdir", "qlstmpl"}},
    {"qsym", {"-WRITE", "-link"}},
};

// The commands from the source tree beside a stand-in qls that shows each
// argument it gets on a line of its own, between < and >, and ends with 7.
class UserCommands : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    bin_ = dir_.file("bin");
    fs::create_directories(bin_);
    for (const char* program : kPrograms) {
      std::string from = source_dir() + "/tools/commands/" + program;
      if (file_exists(from)) fs::copy_file(from, bin_ + "/" + program);
    }
    write_file(bin_ + "/qls", "#!/bin/sh\nfor a in \"$@\"; do printf '<%s>\\n' \"$a\"; done\nexit 7\n");
    fs::permissions(bin_ + "/qls", fs::perms::owner_all, fs::perm_options::add);
  }

  // The command run through the shell of the test ("" runs it by its #! line).
  RunResult run(const std::string& command, const std::vector<std::string>& args) {
    std::string path = bin_ + "/" + command;
    if (GetParam().empty()) return run_program(path, args);
    std::vector<std::string> shell_args{path};
    shell_args.insert(shell_args.end(), args.begin(), args.end());
    return run_program(GetParam(), shell_args);
  }

  // A script for the shell of the test ("" means sh).
  RunResult run_shell(const std::string& script) {
    write_file(dir_.file("script.sh"), script);
    return run_program(GetParam().empty() ? "sh" : GetParam(), {dir_.file("script.sh")},
                       {{"PATH", bin_ + ":/usr/bin:/bin"}});
  }

  TempDir dir_;
  std::string bin_;
};

TEST_P(UserCommands, PassEveryArgumentUnchangedAndEndWithTheStatusOfQls) {
  const std::vector<std::string> args = {"-s/dev/hda5", "-q",    "a file",     "", "*.txt",
                                         "it's",        "$HOME", "two\nlines", "-f644"};
  for (const Passing& p : kPassing) {
    RunResult r = run(p.command, args);
    std::string expected;
    for (const auto& a : p.selectors) expected += "<" + a + ">\n";
    for (const auto& a : args) expected += "<" + a + ">\n";
    EXPECT_EQ(r.out, expected) << p.command;
    EXPECT_EQ(r.err, "") << p.command;
    EXPECT_EQ(r.status, 7) << p.command;
  }
}

TEST_P(UserCommands, QbaseAndQdevSetTheirVariableThroughEval) {
  struct Case {
    const char* command;
    const char* variable;
    const char* value;
  };
  const Case cases[] = {
      {"qbase", "QLS", "/home/user"},
      {"qbase", "QLS", "/a dir/it's $HOME/*"},
      {"qdev", "QDEV", "/dev/hda5"},
      {"qdev", "QDEV", "=128:1"},
  };
  for (const Case& c : cases) {
    RunResult r = run_shell(std::string("eval \"$(") + c.command + " " + shell_quote(c.value) +
                            ")\" || exit 1\nprintf '%s' \"$" + c.variable + "\"\n");
    EXPECT_EQ(r.status, 0) << c.command << " " << c.value << "\n" << r;
    EXPECT_EQ(r.out, c.value) << c.command;
  }
}

TEST_P(UserCommands, QbaseRefusesARelativeDirectoryAndChangesNothing) {
  const std::string message =
      "The LinuxPath base directory, which you specified with 'qbase LinuxPathBaseDirectory', must begin with '/'\n";
  RunResult r = run("qbase", {"home/user"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, message);

  RunResult kept = run_shell("QLS=/old; eval \"$(qbase home/user)\"; printf '%s' \"$QLS\"\n");
  EXPECT_EQ(kept.out, "/old");
  EXPECT_EQ(kept.err, message);
}

INSTANTIATE_TEST_SUITE_P(Shells, UserCommands, ::testing::Values("", "sh", "bash"),
                         [](const auto& info) { return info.param.empty() ? std::string("direct") : info.param; });

}  // namespace
