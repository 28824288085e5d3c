// Running the built programs and host tools as child processes, with the
// emulated PC described through the environment.
#pragma once

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace testsupport {

// Environment changes for a child: a value sets the variable, std::nullopt
// removes it.
using Env = std::map<std::string, std::optional<std::string>>;

struct RunResult {
  int status = -1;  // exit status 0..255 (qls's -1 is 255); 128+signal when killed
  int signal = 0;   // the signal that ended the child, 0 when it exited
  std::string out;  // everything written to standard output
  std::string err;  // everything written to standard error
};

// Shows status and both outputs: EXPECT_EQ(r.status, 0) << r;
std::ostream& operator<<(std::ostream& os, const RunResult& r);

// Runs a program (an absolute or relative path, or a bare name looked up in
// PATH and then /usr/sbin and /sbin) with args (argv[1]...), without a shell.
//
// The child's environment is this process's, less the variables that
// describe the emulated machines or configure the programs (QLS_*, QSWAP_*,
// QDEV, QLS, PROCESSOR_ARCHITECTURE) so a developer's shell cannot leak into a test,
// plus TZ=UTC so time texts are stable, then env on top. stdin_text is fed
// to the child's standard input, which is then closed; cwd empty means this
// process's directory. Standard output and error are collected in full.
//
// A child still running after 10 minutes is killed (reported through
// signal), so a hang ends the test instead of the CI run.
//
// With stdout_file, the child's standard output is that host file (opened
// for writing, e.g. /dev/full) instead of being collected; out stays empty.
RunResult run_program(const std::string& program, const std::vector<std::string>& args, const Env& env = {},
                      const std::string& stdin_text = "", const std::string& cwd = "",
                      const std::string& stdout_file = "");

// The built qls and qswap, run as above. Disks come in through env:
// QLS_HD0..QLS_HD7 (BIOS drives 0x80..0x87), QLS_FD0, QLS_FD1.
RunResult run_qls(const std::vector<std::string>& args, const Env& env = {}, const std::string& stdin_text = "",
                  const std::string& cwd = "", const std::string& stdout_file = "");
RunResult run_qswap(const std::vector<std::string>& args, const Env& env = {}, const std::string& stdin_text = "",
                    const std::string& cwd = "");

// Paths of the build: the two programs and the source tree.
std::string qls_binary();
std::string qswap_binary();
std::string source_dir();

// Full path of a host program (see run_program); throws when it is missing.
std::string find_program(const std::string& name);

}  // namespace testsupport
