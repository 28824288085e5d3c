// Profile (ini) files under the Windows rules, and the profile calls.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/win31.h"

namespace win31 {
namespace {

// A carriage return counts as blank because files are read in binary mode, so trimming a line also
// drops the end of a CRLF pair.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string trim(const std::string& text) {
  size_t first = 0;
  size_t last = text.size();
  while (first < last && is_blank(text[first])) ++first;
  while (last > first && is_blank(text[last - 1])) --last;
  return text.substr(first, last - first);
}

bool same_name(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values, so bytes above 127 go through unsigned char first.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// The whole file, or false when it cannot be read.
bool read_text(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  text = buffer.str();
  return true;
}

// Copies as much of value as fits before the terminating NUL.
int copy_cut(const std::string& value, char* out, int size) {
  // With no room even for the terminator, out stays untouched. Otherwise "ABCDEF" with size 4
  // stores "ABC" and returns 3.
  if (size <= 0) return 0;
  int count = static_cast<int>(std::min<size_t>(value.size(), static_cast<size_t>(size - 1)));
  std::memcpy(out, value.data(), static_cast<size_t>(count));
  out[count] = '\0';
  return count;
}

// A leading decimal number with an optional sign; 0 when there is none.
int leading_decimal(const std::string& text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  // Unsigned arithmetic makes too many digits wrap modulo 2^32 instead of overflowing a signed
  // int. "-12x" stops at the x and gives -12.
  uint32_t value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
    value = value * 10 + static_cast<uint32_t>(text[i] - '0');
  return static_cast<int>(negative ? 0u - value : value);
}

}  // namespace

bool find_profile_value(const std::string& text, const std::string& section, const std::string& key,
                        std::string& value) {
  const std::string wanted_section = trim(section);
  const std::string wanted_key = trim(key);
  bool in_section = false;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    line = trim(line);
    if (!line.empty() && line[0] == '[') {
      size_t close = line.find(']');
      // The name starts after the bracket, so its length is close - 1: in "[Main]" close is 5 and
      // four characters are taken. Without a closing bracket the rest of the line is the name. A
      // repeated section is searched again when its header recurs.
      in_section = same_name(trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1)),
                             wanted_section);
      continue;
    }
    if (!in_section) continue;
    size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    if (same_name(trim(line.substr(0, equals)), wanted_key)) {
      // The first match wins, and only the first equals sign splits the line: "a=b=c" gives "b=c".
      value = trim(line.substr(equals + 1));
      return true;
    }
  }
  return false;
}

int HostWin31::GetPrivateProfileString(const char* section, const char* key, const char* default_value,
                                       char* out, int size, const char* file) {
  std::string text;
  std::string value;
  // A key present with nothing after its equals sign counts as found, so out becomes empty rather
  // than the default.
  if (read_text(host_path(file), text) && find_profile_value(text, section, key, value))
    return copy_cut(value, out, size);
  return copy_cut(default_value ? default_value : "", out, size);
}

int HostWin31::GetPrivateProfileInt(const char* section, const char* key, int default_value, const char* file) {
  std::string text;
  std::string value;
  // The default covers only an unreadable file or an absent key; a value without leading digits
  // gives 0.
  if (read_text(host_path(file), text) && find_profile_value(text, section, key, value))
    return leading_decimal(value);
  return default_value;
}

}  // namespace win31
