// The choice of the entry a delete or a rename works on.
#include "front/entry_choice.h"

#include <cstring>

#include "dir/dir.h"
#include "front/front.h"

namespace {

bool has_wildcard(const char* pattern) { return std::strpbrk(pattern, "*?") != nullptr; }

}  // namespace

bool is_dot_entry(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

EntryChoice choose_entry() {
  if (!is_dot_entry(opt.entry_name)) return EntryChoice::Chosen;
  // Only a path that names an entry leaves its search open in the very
  // directory the operation changes; a trailing '/' names the directory.
  char last[PATH_SIZE];
  last_component(opt.source_path, last);
  if (list_filter != 1 || !has_wildcard(last)) return EntryChoice::DotEntryNamed;
  while (search_dir(nullptr, nullptr, opt.entry_name, SEARCH_NEXT) != 0) {
    if (!is_dot_entry(opt.entry_name)) return EntryChoice::Chosen;
  }
  return EntryChoice::NoMatchLeft;
}

int refuse_unchosen_entry(EntryChoice choice, const char* verb) {
  if (choice == EntryChoice::DotEntryNamed) {
    fprintf(opt.message_stream, "Cannot %s '%s' - '.' and '..' hold the directory tree together\n", verb,
            ShownText(opt.message_stream, opt.source_path).c_str());
    return -1;
  }
  return refuse("Could not delete file entry in directory\n");
}
