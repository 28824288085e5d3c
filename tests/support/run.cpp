// Child processes for tests: fork/exec without a shell, with standard input
// fed and both outputs drained through poll so no pipe can fill and stall.
#include "support/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>

// Starts a program with fork and execve, passes it text on standard input and returns its output
// and the way it ended. run_program carries this out: find_program turns the name into a path,
// child_environment prepares the variables, and one poll loop serves the pipes until both outputs
// reach end of file, after which waitpid fetches the status. run_qls and run_qswap only put in the
// path of a built program.
extern char** environ;

namespace testsupport {

namespace {

constexpr auto kKillAfter = std::chrono::minutes(10);

// The regular-file test matters because a directory with search permission also passes X_OK. stat
// follows symbolic links, so a link to a program counts.
bool is_executable(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Variables the emulated machines and the programs read; a test states them
// itself.
bool is_machine_variable(const std::string& name) {
  // rfind from position 0 can match only at the start, which makes it a prefix test: QLS_HD0 is
  // dropped, while a name such as MY_QLS_X stays.
  return name.rfind("QLS_", 0) == 0 || name.rfind("QSWAP_", 0) == 0 || name == "QLS" || name == "QDEV" ||
         name == "PROCESSOR_ARCHITECTURE";
}

// Later steps win: inherited variables, then TZ, then env. So env can choose another TZ or remove
// it, and can set a QLS_ variable that was filtered out of the inherited ones.
std::vector<std::string> child_environment(const Env& env) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    // Only the first equals sign splits, so A=b=c gives the name A and the value b=c.
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string name = entry.substr(0, eq);
    if (!is_machine_variable(name)) vars[name] = entry.substr(eq + 1);
  }
  vars["TZ"] = "UTC";
  for (const auto& [name, value] : env) {
    if (value) vars[name] = *value;
    else vars.erase(name);
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// The result points into the strings' own buffers, so the vector passed in must stay alive and
// unchanged until execve. The null at the end is how execve finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (auto& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

void ignore_sigpipe_once() {
  // A child that exits without reading its input must not kill the test
  // process with SIGPIPE; the write then just fails with EPIPE.
  static std::once_flag once;
  std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

// The -1 marks the descriptor as closed for the poll loop, and makes a second call harmless.
void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (!is_executable(name)) throw std::runtime_error("no executable " + name);
    return name;
  }
  std::string dirs;
  if (const char* path = std::getenv("PATH")) dirs = path;
  // e2fsprogs live in sbin, which a non-root PATH often leaves out.
  dirs += ":/usr/sbin:/sbin";
  size_t pos = 0;
  // Empty parts are skipped, so an empty PATH element does not stand for the current directory as
  // it does in a shell.
  while (pos <= dirs.size()) {
    size_t colon = dirs.find(':', pos);
    if (colon == std::string::npos) colon = dirs.size();
    std::string dir = dirs.substr(pos, colon - pos);
    if (!dir.empty() && is_executable(dir + "/" + name)) return dir + "/" + name;
    pos = colon + 1;
  }
  throw std::runtime_error("program not found: " + name);
}

std::ostream& operator<<(std::ostream& os, const RunResult& r) {
  os << "exit status " << r.status;
  if (r.signal != 0) os << " (signal " << r.signal << ")";
  return os << "\n--- stdout ---\n" << r.out << "\n--- stderr ---\n" << r.err << "\n--------------\n";
}

RunResult run_program(const std::string& program, const std::vector<std::string>& args, const Env& env,
                      const std::string& stdin_text, const std::string& cwd, const std::string& stdout_file) {
  ignore_sigpipe_once();
  const std::string path = find_program(program);

  // Everything the child needs is built before fork: between fork and exec
  // only async-signal-safe calls are allowed.
  std::vector<std::string> argv_strings{path};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<std::string> env_strings = child_environment(env);
  std::vector<char*> argv = pointers(argv_strings);
  std::vector<char*> envp = pointers(env_strings);

  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec removes the child's original pipe ends at execve, while the dup2 copies on 0, 1
  // and 2 survive. Otherwise the child would hold the write end of its own input and never see it
  // end.
  if (pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (stdout_file.empty()) {
    if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  } else {
    // The read end stays -1: nothing is collected.
    out_pipe[0] = -1;
    out_pipe[1] = open(stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out_pipe[1] < 0) throw std::runtime_error("cannot open " + stdout_file);
  }
  if (pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // An ignored signal stays ignored across execve, so the parent's setting has to be undone
    // here.
    signal(SIGPIPE, SIG_DFL);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
      static const char msg[] = "run_program: cannot change directory\n";
      (void)!write(2, msg, sizeof msg - 1);
      _exit(127);
    }
    execve(path.c_str(), argv.data(), envp.data());
    static const char msg[] = "run_program: exec failed\n";
    (void)!write(2, msg, sizeof msg - 1);
    _exit(127);
  }

  // The parent must give up its copies of the child's ends: a read reports end of file only when
  // no write end is left open, so keeping one would hold the loop below open.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  int in_fd = in_pipe[1];
  int out_fd = out_pipe[0];
  int err_fd = err_pipe[0];
  // A blocking write of a long text could wait for a child that is itself waiting for its output
  // to be read.
  fcntl(in_fd, F_SETFL, O_NONBLOCK);
  size_t fed = 0;
  if (stdin_text.empty()) close_fd(in_fd);

  RunResult result;
  const auto deadline = std::chrono::steady_clock::now() + kKillAfter;
  bool killed = false;
  char buf[65536];
  // The end of both outputs ends the loop, not the child's exit; input still unsent by then is
  // dropped.
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[3];
    nfds_t n = 0;
    int out_slot = -1, err_slot = -1, in_slot = -1;
    if (out_fd >= 0) { out_slot = static_cast<int>(n); fds[n++] = {out_fd, POLLIN, 0}; }
    if (err_fd >= 0) { err_slot = static_cast<int>(n); fds[n++] = {err_fd, POLLIN, 0}; }
    if (in_fd >= 0) { in_slot = static_cast<int>(n); fds[n++] = {in_fd, POLLOUT, 0}; }
    // The one-second timeout lets the deadline be checked even when the child is silent.
    int ready = poll(fds, n, 1000);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The loop goes on after the kill, so output already in the pipes is still collected.
    if (!killed && std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      killed = true;
    }
    if (ready == 0) continue;
    // Any event leads to a read, because a hang-up can be reported while data is still buffered.
    // Only end of file or a real error closes the descriptor.
    auto drain = [&](int slot, int& fd, std::string& sink) {
      if (slot < 0 || fds[slot].revents == 0) return;
      ssize_t got = read(fd, buf, sizeof buf);
      if (got > 0) sink.append(buf, static_cast<size_t>(got));
      else if (got == 0 || errno != EINTR) close_fd(fd);
    };
    drain(out_slot, out_fd, result.out);
    drain(err_slot, err_fd, result.err);
    // A write may take only part of the text, so fed keeps the position for the next round.
    // Closing after the last byte is what shows the child the end of its input.
    if (in_slot >= 0 && fds[in_slot].revents != 0) {
      ssize_t put = write(in_fd, stdin_text.data() + fed, stdin_text.size() - fed);
      if (put > 0) fed += static_cast<size_t>(put);
      // EPIPE: the child has closed its input; the rest is not wanted.
      if ((put < 0 && errno != EAGAIN && errno != EINTR) || fed == stdin_text.size()) close_fd(in_fd);
    }
  }
  close_fd(in_fd);
  close_fd(out_fd);
  close_fd(err_fd);

  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  if (WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    result.signal = WTERMSIG(wstatus);
    // The shell's convention: a child ended by SIGKILL (9) gets status 137 and signal 9.
    result.status = 128 + result.signal;
  }
  return result;
}

std::string qls_binary() { return QLS_BINARY; }
std::string qswap_binary() { return QSWAP_BINARY; }
std::string source_dir() { return QLS_SOURCE_DIR; }

RunResult run_qls(const std::vector<std::string>& args, const Env& env, const std::string& stdin_text,
                  const std::string& cwd, const std::string& stdout_file) {
  return run_program(qls_binary(), args, env, stdin_text, cwd, stdout_file);
}

RunResult run_qswap(const std::vector<std::string>& args, const Env& env, const std::string& stdin_text,
                    const std::string& cwd) {
  return run_program(qswap_binary(), args, env, stdin_text, cwd);
}

}  // namespace testsupport
