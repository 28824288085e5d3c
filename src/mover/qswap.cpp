// The file mover's run: read the ini file, consume it, wait for the program
// that wrote it to end, then move, start or delete the file.
#include "mover/qswap.h"

#include <algorithm>
#include <cctype>
#include <vector>

using win31::HFILE_ERROR;
using win31::MSG;
using win31::OFSTRUCT;
using win31::Win31;

namespace qswap {
namespace {

// The runtime library's path splitting takes either slash.
bool is_separator(char c) { return c == '\\' || c == '/'; }

bool has_drive(const std::string& path) {
  return path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
}

// Where the name and extension of a path begin.
size_t name_start(const std::string& path) {
  size_t last = path.find_last_of("\\/");
  if (last != std::string::npos) return last + 1;
  return has_drive(path) ? 2 : 0;
}

// A window message taken now keeps the rest of the system responsive; at
// most one per pass, as the waits and retries poll in between.
void dispatch_one_message(Win31& win) {
  MSG msg;
  if (win.PeekMessage(&msg, 0, 0, 0, win31::PM_REMOVE)) {
    win.TranslateMessage(&msg);
    win.DispatchMessage(&msg);
  }
}

// The program that wrote the ini file started us just before it ends; the
// pause lets it end, so its file can be replaced.
void settle_wait(Win31& win) {
  uint32_t start = win.GetTickCount();
  uint32_t end = start + kSettleMs;
  while (!time_is_up(start, end, win.GetTickCount())) dispatch_one_message(win);
}

// Bounds a step that may never succeed, such as moving a file that is not
// there.
class RetryLimit {
 public:
  explicit RetryLimit(Win31& win) : win_(win), start_(win.GetTickCount()), end_(start_ + kRetryLimitMs) {}
  bool reached() { return time_is_up(start_, end_, win_.GetTickCount()); }

 private:
  Win31& win_;
  uint32_t start_;
  uint32_t end_;
};

int show_error(Win31& win, const char* text) {
  win.MessageBox(0, text, nullptr, win31::MB_OK);
  return 1;
}

// The DOS file services take OEM names; the Windows calls take the name as
// read.
std::string to_oem(Win31& win, const std::string& ansi) {
  std::vector<char> oem(ansi.size() + 1);
  win.AnsiToOem(ansi.c_str(), oem.data());
  return oem.data();
}

// Changing drive or directory may fail (a drive that is gone); relative names
// then refer to wherever we are.
void enter_own_directory(Win31& win, const std::string& own) {
  if (own.empty()) return;
  if (has_drive(own)) win.dos_chdrive(std::tolower(static_cast<unsigned char>(own[0])) - 'a' + 1);
  win.dos_chdir(to_oem(win, own).c_str());
}

// A key of section x. The buffer has room for one character more than a
// working text, so a value that would have been cut shows as too long.
int read_key(Win31& win, const char* key, const std::string& ini, std::string& value) {
  char buffer[kPathSize + 1];
  int count = win.GetPrivateProfileString("x", key, "", buffer, sizeof buffer, ini.c_str());
  value.assign(buffer, static_cast<size_t>(count));
  return count;
}

// Without a target: start the file (a command line) or delete it, retried
// until it works or the limit is reached.
int start_or_delete(Win31& win, const std::string& file_path, bool run) {
  RetryLimit limit(win);
  for (;;) {
    OFSTRUCT of;
    bool done = run ? win.WinExec(file_path.c_str(), win31::SW_SHOW) >= win31::kWinExecFirstSuccess
                    : win.OpenFile(file_path.c_str(), &of, win31::OF_DELETE) != HFILE_ERROR;
    if (done) return 0;
    dispatch_one_message(win);
    if (limit.reached()) return show_error(win, run ? kCannotExecute : kCannotComplete);
  }
}

// Replaces any file at the target path with the file, retrying from the
// existence test after every failure.
bool move_into_place(Win31& win, const std::string& file_path, const std::string& target) {
  const std::string oem_file = to_oem(win, file_path);
  const std::string oem_target = to_oem(win, target);
  RetryLimit limit(win);
  for (;;) {
    OFSTRUCT of;
    bool cleared = win.dos_exists(oem_target.c_str()) != 0 ||
                   win.OpenFile(target.c_str(), &of, win31::OF_DELETE) != HFILE_ERROR;
    if (cleared && win.dos_rename(oem_file.c_str(), oem_target.c_str()) == 0) return true;
    dispatch_one_message(win);
    if (limit.reached()) return false;
  }
}

// Text comparison with either slash, as both name the same separator.
bool same_path(std::string a, std::string b) {
  for (std::string* text : {&a, &b}) {
    for (char& c : *text) {
      if (c == '/') c = '\\';
    }
  }
  return a == b;
}

}  // namespace

std::string own_directory(const std::string& module_path) {
  std::string own = module_path.substr(0, name_start(module_path));
  // A lone "/" is the host's root and must stay a directory; "C:\" becomes
  // "C:", which the ini path puts the backslash back onto.
  if (own.size() > 1 && is_separator(own.back())) own.pop_back();
  return own;
}

std::string ini_path(const std::string& own) {
  if (own.empty() || is_separator(own.back())) return own + kIniName;
  return own + "\\" + kIniName;
}

std::string target_path(const std::string& target_directory, const std::string& file_path) {
  std::string target = target_directory;
  if (!target.empty() && !is_separator(target.back())) target += '\\';
  return target + file_path.substr(name_start(file_path));
}

bool time_is_up(uint32_t start, uint32_t end, uint32_t now) {
  if (start <= end) return now > end || now < start;
  return now > end && now < start;
}

}  // namespace qswap

int qswap_main(win31::Win31& win) {
  using namespace qswap;

  char module[kPathSize];
  int module_length = win.GetModuleFileName(module, sizeof module);
  if (module_length >= kPathSize) return show_error(win, kPathTooLong);
  const std::string own = own_directory(std::string(module, static_cast<size_t>(std::max(module_length, 0))));
  enter_own_directory(win, own);

  const std::string ini = ini_path(own);
  if (ini.size() > kMaxPath) return show_error(win, kPathTooLong);

  std::string file_path;
  std::string target_directory;
  if (read_key(win, "f", ini, file_path) == 0) return show_error(win, kBadData);
  read_key(win, "t", ini, target_directory);
  const bool run = win.GetPrivateProfileInt("x", "x", 0, ini.c_str()) != 0;

  // Refused before anything is touched, the ini file included, so the
  // program that wrote it can see it was not taken.
  const std::string target = target_directory.empty() ? "" : target_path(target_directory, file_path);
  if (file_path.size() > kMaxPath || target_directory.size() > kMaxPath || target.size() > kMaxPath)
    return show_error(win, kPathTooLong);

  // Consumed before acting, so a failure below never repeats at the next
  // start.
  OFSTRUCT of;
  win.OpenFile(ini.c_str(), &of, win31::OF_DELETE);

  settle_wait(win);

  if (target.empty()) return start_or_delete(win, file_path, run);

  // Deleting the "old copy" would delete the only one.
  if (!same_path(file_path, target) && !move_into_place(win, file_path, target))
    return show_error(win, kCannotComplete);
  if (run && win.WinExec(target.c_str(), win31::SW_SHOW) < win31::kWinExecFirstSuccess)
    return show_error(win, kCannotExecute);
  return 0;
}
