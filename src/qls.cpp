// Program-wide helpers shared by all subsystems: the option state,
// print_message, the one way to end the program, memory and text helpers.
#include "qls.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

Options opt;

int print_message(uint16_t level, const char* format, ...) {
  if ((level & opt.debug_mask) == 0) return 0;
  va_list args;
  va_start(args, format);
  int written = vfprintf(opt.trace_stream != nullptr ? opt.trace_stream : stdout, format, args);
  va_end(args);
  return written;
}

void end_program(int status) { throw ProgramEnd{status}; }

void* get_memory(size_t size) {
  if (size == 0) return nullptr;
  return std::malloc(size);
}

void release_memory(void* address) { std::free(address); }

void copy_text(char* dest, size_t dest_size, const char* src) {
  if (dest_size == 0) return;
  size_t n = std::strlen(src);
  if (n >= dest_size) n = dest_size - 1;
  std::memmove(dest, src, n);
  dest[n] = '\0';
}

void append_text(char* dest, size_t dest_size, const char* src) {
  size_t used = strnlen(dest, dest_size);
  if (used >= dest_size) return;
  copy_text(dest + used, dest_size - used, src);
}

const char* time_text(int64_t seconds) {
  static char text[32];
  time_t t = time_t(seconds);
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr || strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &local) == 0) {
    copy_text(text, sizeof text, "??? ??? ?? ??:??:?? ????");
  }
  return text;
}
