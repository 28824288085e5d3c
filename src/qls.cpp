// Program-wide helpers shared by all subsystems: the option state,
// print_message, the one way to end the program, memory and text helpers.
#include "qls.h"

#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>

Options opt;

// Nothing but path buffers lies from base_directory on, so the reset can
// leave their bytes after the first.
static_assert(sizeof(Options) - offsetof(Options, host_path) < PATH_SIZE + alignof(Options));

void reset_options() {
  std::memset(&opt, 0, offsetof(Options, base_directory));
  for (char* path : {opt.base_directory, opt.source_path, opt.destination_path, opt.work_path, opt.entry_name,
                     opt.host_path})
    path[0] = '\0';
}

int print_message(uint16_t level, const char* format, ...) {
  if ((level & opt.debug_mask) == 0) return 0;
  va_list args;
  va_start(args, format);
  int written = vfprintf(opt.trace_stream != nullptr ? opt.trace_stream : stdout, format, args);
  va_end(args);
  return written;
}

void end_program(int status) { throw ProgramEnd{status}; }

bool on_console(FILE* stream) {
  return (stream == stdout && opt.console_output_flag) || (stream == stderr && opt.console_error_flag);
}

namespace {

bool is_control(uint8_t byte) { return byte < 0x20 || byte == 0x7F || (byte >= 0x80 && byte < 0xA0); }

// The length of the well-formed UTF-8 sequence of two to four bytes at p,
// or 0. Its continuation bytes 128 to 191 are no controls of their own.
// An overlong form (which could spell a C1 control in three bytes) is not
// well-formed.
size_t utf8_sequence(const uint8_t* p) {
  size_t n = p[0] >= 0xC2 && p[0] <= 0xDF ? 2 : p[0] >= 0xE0 && p[0] <= 0xEF ? 3 : p[0] >= 0xF0 && p[0] <= 0xF4 ? 4 : 0;
  for (size_t i = 1; i < n; ++i)
    if ((p[i] & 0xC0) != 0x80) return 0;
  if ((p[0] == 0xE0 && p[1] < 0xA0) || (p[0] == 0xF0 && p[1] < 0x90) || (p[0] == 0xF4 && p[1] > 0x8F)) return 0;
  return n;
}

// Appends piece to out at used unless it would not fit with the
// terminator: a cut text never ends in half an escape.
bool append_piece(char* out, size_t size, size_t& used, const char* piece, size_t length) {
  if (used + length >= size) return false;
  std::memcpy(out + used, piece, length);
  used += length;
  return true;
}

bool append_escaped(char* out, size_t size, size_t& used, uint8_t byte) {
  char piece[5];
  snprintf(piece, sizeof piece, "\\%03o", unsigned(byte));
  return append_piece(out, size, used, piece, 4);
}

void escape_control_characters(const char* text, char* out, size_t size) {
  const auto* p = reinterpret_cast<const uint8_t*>(text);
  size_t used = 0;
  bool room = true;
  while (*p != 0 && room) {
    size_t n = utf8_sequence(p);
    if (n == 2 && p[0] == 0xC2 && p[1] < 0xA0) {
      room = append_escaped(out, size, used, p[0]) && append_escaped(out, size, used, p[1]);
    } else if (n != 0) {
      room = append_piece(out, size, used, reinterpret_cast<const char*>(p), n);
    } else if (is_control(*p)) {
      room = append_escaped(out, size, used, *p);
    } else if (*p == '\\') {
      room = append_piece(out, size, used, "\\\\", 2);
    } else {
      room = append_piece(out, size, used, reinterpret_cast<const char*>(p), 1);
    }
    p += n != 0 ? n : 1;
  }
  out[used] = '\0';
}

}  // namespace

ShownText::ShownText(FILE* stream, const char* text) : shown_(text) {
  if (!on_console(stream)) return;
  escape_control_characters(text, escaped_, kSize);
  shown_ = escaped_;
}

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

bool copy_whole_text(char* dest, size_t dest_size, const char* src) {
  if (strnlen(src, dest_size) >= dest_size) return false;
  copy_text(dest, dest_size, src);
  return true;
}

bool append_whole_text(char* dest, size_t dest_size, const char* src) {
  size_t used = strnlen(dest, dest_size);
  if (used >= dest_size) return false;
  return copy_whole_text(dest + used, dest_size - used, src);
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
