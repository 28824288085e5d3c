// The choice of the entry a delete or a rename works on.
#include "front/entry_choice.h"

#include <cstring>
#include <string>

#include "dir/dir.h"
#include "front/front.h"

namespace {

// The last non-empty component of a path.
std::string last_component(const char* path) {
  std::string text(path);
  size_t end = text.find_last_not_of('/');
  if (end == std::string::npos) return "";
  size_t start = text.find_last_of('/', end);
  start = start == std::string::npos ? 0 : start + 1;
  return text.substr(start, end + 1 - start);
}

bool has_wildcard(const std::string& pattern) { return pattern.find_first_of("*?") != std::string::npos; }

}  // namespace

bool is_dot_entry(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

EntryChoice choose_entry() {
  if (!is_dot_entry(opt.entry_name)) return EntryChoice::Chosen;
  // Only a path that names an entry leaves its search open in the very
  // directory the operation changes; a trailing '/' names the directory.
  if (list_filter != 1 || !has_wildcard(last_component(opt.source_path))) return EntryChoice::DotEntryNamed;
  while (search_dir(nullptr, nullptr, opt.entry_name, SEARCH_NEXT) != 0) {
    if (!is_dot_entry(opt.entry_name)) return EntryChoice::Chosen;
  }
  return EntryChoice::NoMatchLeft;
}

int refuse_unchosen_entry(EntryChoice choice, const char* verb) {
  if (choice == EntryChoice::DotEntryNamed) {
    fprintf(opt.message_stream, "Cannot %s '%s' - '.' and '..' hold the directory tree together\n", verb,
            opt.source_path);
    return -1;
  }
  return refuse("Could not delete file entry in directory\n");
}
