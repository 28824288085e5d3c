// The Windows calls and DOS file services of the file mover, on this host.
#include "platform/win31.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace win31 {
namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

bool has_drive(const std::string& name) {
  return name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':';
}

// A host directory as an absolute path without a trailing slash.
std::string normal_directory(const std::string& path) {
  std::string normal = std::filesystem::absolute(path).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

bool inside(const std::string& path, const std::string& root) {
  if (root == "/") return !path.empty() && path[0] == '/';
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

std::string with_slashes(std::string name) {
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  return name;
}

std::string join(const std::string& base, const std::string& rest) {
  if (rest.empty()) return base;
  if (base.empty() || base.back() == '/') return base + rest;
  return base + "/" + rest;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_regular(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string running_program() {
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : self.string();
}

// The WinExec code for what stopped a program from starting.
unsigned winexec_error(int error) {
  switch (error) {
    case ENOENT: return kWinExecFileNotFound;
    case ENOTDIR: return kWinExecPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR: return kWinExecAccessDenied;
    case ENOEXEC: return kWinExecBadFormat;
    default: return 0;  // out of memory or resources
  }
}

// Starts the program in directory without waiting for it. The program is
// started from a short-lived middle process, so nothing is left for this
// process to reap; a pipe closed by exec tells whether exec worked.
int spawn_detached(const std::string& program, const std::vector<std::string>& args,
                   const std::string& directory) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  pid_t middle = ::fork();
  if (middle < 0) {
    int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return error;
  }
  if (middle == 0) {
    ::close(report[0]);
    pid_t child = ::fork();
    if (child == 0) {
      // A directory that has gone away does not stop the start, as on Windows.
      if (::chdir(directory.c_str()) != 0) {
      }
      ::execv(program.c_str(), argv.data());
      int error = errno;
      ssize_t written = ::write(report[1], &error, sizeof error);
      (void)written;
      ::_exit(127);
    }
    if (child < 0) {
      int error = errno;
      ssize_t written = ::write(report[1], &error, sizeof error);
      (void)written;
    }
    ::_exit(0);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  ssize_t got;
  while ((got = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  return got == static_cast<ssize_t>(sizeof error) ? error : 0;
}

}  // namespace

std::vector<std::string> split_command_line(const std::string& command_line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  bool quoted = false;
  for (char c : command_line) {
    if (c == '"') {
      quoted = !quoted;
      in_word = true;  // "" is an empty argument
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

HostWin31::HostWin31() {
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    std::string variable = std::string("QSWAP_DRIVE_") + letter;
    if (const char* directory = std::getenv(variable.c_str()); directory && *directory)
      map_drive(letter, directory);
  }
  std::error_code error;
  cwd_ = std::filesystem::current_path(error).string();
  if (error) cwd_.assign(1, '/');  // plain assignment trips a false -Wrestrict in GCC 12
}

void HostWin31::map_drive(char letter, const std::string& host_directory) {
  drives_[static_cast<char>(std::toupper(static_cast<unsigned char>(letter)))] = normal_directory(host_directory);
}

void HostWin31::unmap_drive(char letter) { drives_.erase(static_cast<char>(std::toupper(static_cast<unsigned char>(letter)))); }

// Empty when the drive does not exist.
std::string HostWin31::drive_root(char letter) const {
  letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  if (auto found = drives_.find(letter); found != drives_.end()) return found->second;
  return letter == 'C' ? "/" : "";
}

std::string HostWin31::host_path(const std::string& name) const {
  if (has_drive(name)) {
    std::string root = drive_root(name[0]);
    if (root.empty()) return "";
    std::string rest = name.substr(2);
    if (!rest.empty() && is_separator(rest[0])) return join(root, with_slashes(rest.substr(1)));
    // C:NAME is relative to the current directory when that lies on C:.
    return join(inside(cwd_, root) ? cwd_ : root, with_slashes(rest));
  }
  if (!name.empty() && name[0] == '/') return with_slashes(name);
  if (!name.empty() && name[0] == '\\') {
    // Rooted on the current drive: the mapped drive holding the current
    // directory, or else the host's root.
    std::string root = "/";
    for (const auto& [letter, directory] : drives_) {
      if (inside(cwd_, directory) && directory.size() > root.size()) root = directory;
    }
    return join(root, with_slashes(name.substr(1)));
  }
  return join(cwd_, with_slashes(name));
}

int HostWin31::GetModuleFileName(char* file_name, int size) {
  std::string path = module_file.empty() ? running_program() : module_file;
  // Under a mapped drive the program is known by its DOS name, as Windows
  // would report it.
  char best_letter = 0;
  size_t best_length = 0;
  for (const auto& [letter, directory] : drives_) {
    if (inside(path, directory) && directory.size() >= best_length) {
      best_letter = letter;
      best_length = directory.size();
    }
  }
  if (best_letter) {
    std::string rest = path.substr(best_length == 1 ? 1 : best_length);
    if (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
    path = std::string(1, best_letter) + ":\\" + rest;
    for (char& c : path) {
      if (c == '/') c = '\\';
    }
  }
  if (size <= 0) return 0;
  size_t count = std::min(path.size(), static_cast<size_t>(size - 1));
  std::memcpy(file_name, path.data(), count);
  file_name[count] = '\0';
  return path.size() > count ? size : static_cast<int>(count);
}

HFILE HostWin31::OpenFile(const char* file_name, OFSTRUCT* of, unsigned style) {
  if (of) {
    std::strncpy(of->szPathName, file_name, sizeof of->szPathName - 1);
    of->nErrCode = 0;
  }
  int error = EINVAL;
  if (style == OF_DELETE) {
    if (::unlink(host_path(file_name).c_str()) == 0) return 1;
    error = errno;
  }
  if (of) of->nErrCode = static_cast<uint16_t>(error);
  return HFILE_ERROR;
}

// The host file a command's program name stands for: a name with a path as
// it says; a bare name in the current directory, then along PATH.
std::string HostWin31::find_program(const std::string& name) const {
  bool has_path = has_drive(name) || name.find_first_of("\\/") != std::string::npos;
  if (has_path) return host_path(name);
  std::string here = join(cwd_, name);
  if (is_regular(here)) return here;
  const char* path = std::getenv("PATH");
  std::string directories = path ? path : "";
  size_t start = 0;
  while (start <= directories.size()) {
    size_t end = directories.find(':', start);
    if (end == std::string::npos) end = directories.size();
    std::string candidate = join(directories.substr(start, end - start), name);
    if (end > start && is_regular(candidate)) return candidate;
    start = end + 1;
  }
  return here;
}

unsigned HostWin31::WinExec(const char* command_line, int /*show: there are no windows*/) {
  std::vector<std::string> args = split_command_line(command_line ? command_line : "");
  if (args.empty() || args[0].empty()) return kWinExecFileNotFound;
  std::string program = find_program(args[0]);
  // Settled before starting anything, so a step retried until it works does
  // not start a process on every attempt.
  struct stat st;
  if (program.empty()) return kWinExecPathNotFound;
  if (::stat(program.c_str(), &st) != 0) return winexec_error(errno);
  if (S_ISDIR(st.st_mode)) return kWinExecAccessDenied;
  args[0] = program;
  int error = spawn_detached(program, args, cwd_);
  return error == 0 ? kWinExecStarted : winexec_error(error);
}

uint32_t HostWin31::GetTickCount() {
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

bool HostWin31::PeekMessage(MSG* msg, unsigned hwnd, unsigned first, unsigned last, unsigned remove) {
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    bool any_message = first == 0 && last == 0;
    if ((hwnd == 0 || it->hwnd == hwnd) && (any_message || (it->message >= first && it->message <= last))) {
      *msg = *it;
      if (remove & PM_REMOVE) queue_.erase(it);
      return true;
    }
  }
  idle();
  return false;
}

// Windows 3.x lets the other programs run while a program polls an empty
// queue; here the processor is given up for a moment instead of spinning.
void HostWin31::idle() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

// No keyboard messages reach a program without a window.
bool HostWin31::TranslateMessage(const MSG* /*msg*/) { return false; }

// There is no window procedure to deliver to.
long HostWin31::DispatchMessage(const MSG* /*msg*/) { return 0; }

int HostWin31::MessageBox(unsigned /*owner*/, const char* text, const char* /*caption*/, unsigned /*type*/) {
  std::fprintf(message_stream, "qswap: %s\n", text);
  std::fflush(message_stream);
  return IDOK;
}

void HostWin31::AnsiToOem(const char* ansi, char* oem) {
  for (; *ansi; ++ansi, ++oem) *oem = static_cast<char>(ansi_to_oem(static_cast<uint8_t>(*ansi)));
  *oem = '\0';
}

std::string HostWin31::dos_name_to_ansi(const char* oem) const {
  std::string ansi;
  for (; *oem; ++oem) ansi += static_cast<char>(oem_to_ansi(static_cast<uint8_t>(*oem)));
  return ansi;
}

int HostWin31::dos_chdrive(int drive) {
  if (drive < 1 || drive > 26) return -1;
  std::string root = drive_root(static_cast<char>('A' + drive - 1));
  std::error_code error;
  if (root.empty() || !std::filesystem::is_directory(root, error)) return -1;
  // Each drive keeps its current directory only while we stay on it.
  if (!inside(cwd_, root)) cwd_ = root;
  return 0;
}

int HostWin31::dos_chdir(const char* path) {
  std::string target = host_path(dos_name_to_ansi(path));
  std::error_code error;
  if (target.empty() || !std::filesystem::is_directory(target, error)) return -1;
  cwd_ = normal_directory(target);
  return 0;
}

int HostWin31::dos_exists(const char* path) {
  std::string target = host_path(dos_name_to_ansi(path));
  return !target.empty() && exists(target) ? 0 : -1;
}

int HostWin31::dos_rename(const char* from, const char* to) {
  std::string source = host_path(dos_name_to_ansi(from));
  std::string target = host_path(dos_name_to_ansi(to));
  if (source.empty() || target.empty()) return -1;
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without the no-replace form: DOS never replaces either.
  if (exists(target)) return -1;
  return ::rename(source.c_str(), target.c_str()) == 0 ? 0 : -1;
}

}  // namespace win31
