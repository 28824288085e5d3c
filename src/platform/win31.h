// The Windows 3.x calls, and the DOS file services of the run-time library,
// that the file mover stands on, served by this host. The mover sees only the
// Win31 interface, so a test can put its own clock, module name or message
// box in place of the host's.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace win31 {

using HFILE = int;
constexpr HFILE HFILE_ERROR = -1;
constexpr unsigned OF_DELETE = 0x0200;
constexpr int SW_SHOW = 5;
constexpr unsigned MB_OK = 0x0000;
constexpr int IDOK = 1;
constexpr unsigned PM_REMOVE = 0x0001;
constexpr unsigned WM_USER = 0x0400;

// WinExec results below this are errors.
constexpr unsigned kWinExecFirstSuccess = 32;
constexpr unsigned kWinExecStarted = 33;
constexpr unsigned kWinExecFileNotFound = 2;
constexpr unsigned kWinExecPathNotFound = 3;
constexpr unsigned kWinExecAccessDenied = 5;
constexpr unsigned kWinExecBadFormat = 11;

struct MSG {
  unsigned hwnd = 0;
  unsigned message = 0;
  uint16_t wParam = 0;
  uint32_t lParam = 0;
};

struct OFSTRUCT {
  uint16_t nErrCode = 0;  // the host's errno after a failure
  char szPathName[128] = {};
};

class Win31 {
 public:
  virtual ~Win31() = default;

  // The full path of the running program; the count of characters copied,
  // or size when the path had to be cut.
  virtual int GetModuleFileName(char* file_name, int size) = 0;
  // Windows profile-file rules; returns the count of characters copied.
  virtual int GetPrivateProfileString(const char* section, const char* key, const char* default_value,
                                      char* out, int size, const char* file) = 0;
  virtual int GetPrivateProfileInt(const char* section, const char* key, int default_value,
                                   const char* file) = 0;
  // Only OF_DELETE is served.
  virtual HFILE OpenFile(const char* file_name, OFSTRUCT* of, unsigned style) = 0;
  // Starts the program without waiting; 32 or more on success.
  virtual unsigned WinExec(const char* command_line, int show) = 0;
  // Milliseconds, wrapping at 2^32.
  virtual uint32_t GetTickCount() = 0;
  virtual bool PeekMessage(MSG* msg, unsigned hwnd, unsigned first, unsigned last, unsigned remove) = 0;
  virtual bool TranslateMessage(const MSG* msg) = 0;
  virtual long DispatchMessage(const MSG* msg) = 0;
  virtual int MessageBox(unsigned owner, const char* text, const char* caption, unsigned type) = 0;
  // Windows (ANSI) to the OEM character set; in place is allowed.
  virtual void AnsiToOem(const char* ansi, char* oem) = 0;

  // The DOS file services of the run-time library. They take names in the
  // OEM character set and return 0 on success, -1 on failure.
  virtual int dos_chdrive(int drive) = 0;  // 1 = A:, 2 = B:, ...
  virtual int dos_chdir(const char* path) = 0;
  virtual int dos_exists(const char* path) = 0;  // 0 when the name exists
  // Moves between directories of one drive; fails when `to` exists.
  virtual int dos_rename(const char* from, const char* to) = 0;
};

// One byte between the two character sets. Characters both sets have keep
// their meaning; the rest of the upper halves are paired off in order, so
// every name survives the trip to the OEM set and back.
uint8_t ansi_to_oem(uint8_t ansi);
uint8_t oem_to_ansi(uint8_t oem);

// A command line split into program and arguments: blanks separate, double
// quotes group and are removed.
std::vector<std::string> split_command_line(const std::string& command_line);

// The value of key in section of a profile file's text, under the Windows
// rules; false when there is none.
bool find_profile_value(const std::string& text, const std::string& section, const std::string& key,
                        std::string& value);

// The Windows calls served by this host. Names are in DOS form (C:\APP\X.EXE,
// drive C: being the host's root unless mapped elsewhere) or host form; a
// backslash always separates. The current directory is the emulation's own,
// so several instances can live in one process.
class HostWin31 : public Win31 {
 public:
  // Drives from QSWAP_DRIVE_<LETTER>, the current directory of the process.
  HostWin31();

  int GetModuleFileName(char* file_name, int size) override;
  int GetPrivateProfileString(const char* section, const char* key, const char* default_value, char* out,
                              int size, const char* file) override;
  int GetPrivateProfileInt(const char* section, const char* key, int default_value, const char* file) override;
  HFILE OpenFile(const char* file_name, OFSTRUCT* of, unsigned style) override;
  unsigned WinExec(const char* command_line, int show) override;
  uint32_t GetTickCount() override;
  bool PeekMessage(MSG* msg, unsigned hwnd, unsigned first, unsigned last, unsigned remove) override;
  bool TranslateMessage(const MSG* msg) override;
  long DispatchMessage(const MSG* msg) override;
  int MessageBox(unsigned owner, const char* text, const char* caption, unsigned type) override;
  void AnsiToOem(const char* ansi, char* oem) override;

  int dos_chdrive(int drive) override;
  int dos_chdir(const char* path) override;
  int dos_exists(const char* path) override;
  int dos_rename(const char* from, const char* to) override;

  // Drive letter (A..Z) to a host directory; C: is "/" until mapped.
  void map_drive(char letter, const std::string& host_directory);
  void unmap_drive(char letter);
  // Appends to this process's message queue.
  void PostMessage(const MSG& msg) { queue_.push_back(msg); }
  // The host path a Windows-side (ANSI) name stands for.
  std::string host_path(const std::string& name) const;
  const std::string& current_directory() const { return cwd_; }
  // Where MessageBox writes.
  FILE* message_stream = stderr;
  // The program file GetModuleFileName reports; the running one when empty.
  std::string module_file;

 protected:
  // Called when PeekMessage finds the queue empty.
  virtual void idle();

 private:
  std::string drive_root(char letter) const;
  std::string dos_name_to_ansi(const char* oem) const;
  std::string find_program(const std::string& name) const;

  std::map<char, std::string> drives_;
  std::string cwd_;  // a host path
  std::deque<MSG> queue_;
};

}  // namespace win31
