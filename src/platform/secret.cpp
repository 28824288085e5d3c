// Keys in memory: locked pages, no core dump while one is held, and the
// passphrase read from the console without echo.
#include <sys/mman.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/pc.h"

namespace pc {

namespace {
int secrets_held = 0;
int dumpable_before = 1;
}  // namespace

void hold_secret(void* memory, size_t size) {
  // Locking may fail under a small RLIMIT_MEMLOCK; the key is still wiped
  // and no core is dumped, which matter more.
  ::mlock(memory, size);
  if (secrets_held++ == 0) {
    dumpable_before = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  }
}

void release_secret(void* memory, size_t size) {
  ::munlock(memory, size);
  if (secrets_held > 0 && --secrets_held == 0 && dumpable_before > 0)
    ::prctl(PR_SET_DUMPABLE, dumpable_before, 0, 0, 0);
}

int64_t Dos::read_secret(const char* prompt, uint8_t* buffer, size_t capacity) {
  std::fflush(std_out);
  std::fputs(prompt, std_err);
  std::fflush(std_err);
  int fd = ::fileno(std_in);
  termios saved{};
  bool terminal = fd >= 0 && ::isatty(fd) && ::tcgetattr(fd, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  size_t n = 0;
  bool fits = true;
  int c;
  while ((c = std::fgetc(std_in)) != EOF && c != '\n') {
    if (n < capacity)
      buffer[n++] = uint8_t(c);
    else
      fits = false;
  }
  if (terminal)
    ::tcsetattr(fd, TCSAFLUSH, &saved);
  else
    std::fputc('\n', std_err);
  if (!fits || (c == EOF && n == 0)) return -1;
  return int64_t(n);
}

}  // namespace pc
