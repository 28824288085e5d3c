// Helpers of the file mover's tests: a scratch directory, small file
// helpers, and the host's Windows calls with a clock the test drives.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/win31.h"

namespace mover_test {

namespace fs = std::filesystem;

// A fresh directory, removed with everything in it at the end. Its path is
// short, since the mover refuses paths over 127 characters.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/qswap-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!::mkdtemp(name.data())) throw std::runtime_error("mkdtemp failed");
    path_ = name.data();
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // A host path below the directory; rel uses '/'.
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

inline void write_file(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline bool exists(const std::string& path) {
  std::error_code ignored;
  return fs::exists(fs::symlink_status(path, ignored));
}

// A shell script that writes its arguments, each followed by '|', to the
// file `marker` in the directory it was started in. Written through a
// temporary name, so a marker that exists is complete.
inline void write_marker_script(const std::string& path, bool executable = true) {
  write_file(path, "#!/bin/sh\nprintf '%s|' \"$@\" > marker.tmp && mv marker.tmp marker\n");
  ::chmod(path.c_str(), executable ? 0755 : 0644);
}

// A started program runs on its own; its marker is waited for, not timed.
inline bool wait_for_file(const std::string& path) {
  for (int i = 0; i < 3000; ++i) {
    if (exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The host's Windows calls with a clock that moves `step` milliseconds at
// each reading, message boxes and dispatched messages recorded, and a log of
// the file actions with the clock at each.
class FakeWin31 : public win31::HostWin31 {
 public:
  struct Action {
    std::string call;
    std::string name;
    uint32_t clock;
  };

  FakeWin31() {
    for (char letter = 'A'; letter <= 'Z'; ++letter) unmap_drive(letter);
  }

  uint32_t GetTickCount() override {
    // A wait that never ends fails the test instead of hanging it.
    if (++clock_reads > 10'000'000) throw std::runtime_error("the clock was read without end");
    uint32_t now = clock;
    clock += step;
    if (clock_reads == 1) first_tick = now;
    if (on_tick) on_tick(now);
    return now;
  }
  int MessageBox(unsigned, const char* text, const char*, unsigned) override {
    messages.push_back(text);
    return win31::IDOK;
  }
  bool TranslateMessage(const win31::MSG*) override {
    ++translated;
    return false;
  }
  long DispatchMessage(const win31::MSG* msg) override {
    dispatched.push_back(*msg);
    if (on_dispatch) on_dispatch(*msg);
    return 0;
  }
  int GetPrivateProfileString(const char* section, const char* key, const char* default_value, char* out,
                              int size, const char* file) override {
    profiles_read.push_back(file);
    return HostWin31::GetPrivateProfileString(section, key, default_value, out, size, file);
  }
  win31::HFILE OpenFile(const char* name, win31::OFSTRUCT* of, unsigned style) override {
    actions.push_back({"OpenFile", name, clock});
    return HostWin31::OpenFile(name, of, style);
  }
  unsigned WinExec(const char* command_line, int show) override {
    actions.push_back({"WinExec", command_line, clock});
    return HostWin31::WinExec(command_line, show);
  }
  int dos_chdrive(int drive) override {
    directory_changes.push_back("drive " + std::to_string(drive));
    return HostWin31::dos_chdrive(drive);
  }
  int dos_chdir(const char* path) override {
    directory_changes.push_back(std::string("chdir ") + path);
    return HostWin31::dos_chdir(path);
  }
  int dos_rename(const char* from, const char* to) override {
    actions.push_back({"dos_rename", std::string(from) + " -> " + to, clock});
    return HostWin31::dos_rename(from, to);
  }

  // Attempts of one kind of call.
  int count(const std::string& call) const {
    int n = 0;
    for (const Action& a : actions) n += a.call == call;
    return n;
  }

  uint32_t clock = 0;
  uint32_t step = 1;
  uint64_t clock_reads = 0;
  uint32_t first_tick = 0;
  std::function<void(uint32_t)> on_tick;
  std::function<void(const win31::MSG&)> on_dispatch;
  std::vector<std::string> messages;
  std::vector<win31::MSG> dispatched;
  int translated = 0;
  std::vector<std::string> profiles_read;
  std::vector<Action> actions;
  std::vector<std::string> directory_changes;

 protected:
  void idle() override {}
};

}  // namespace mover_test
