// Path resolution: a Linux path walked from the root directory one
// component at a time, symbolic links followed by rewriting the path.
#include <cstring>

#include "dir/dir.h"
#include "ext2/ext2.h"

uint16_t list_filter;

namespace {

// A path is rewritten in place, in the caller's buffer, as links are
// followed; the walk goes over it by offsets, so its length alone bounds it.
struct Walk {
  char* path;  // the caller's buffer of PATH_SIZE bytes
  uint32_t current = EXT2_ROOT_INO;
  uint32_t parent = EXT2_ROOT_INO;
  uint32_t link_parent = 0;
  int links_followed = 0;
};

// The bytes [start, end) of the path: one name between '/' characters.
// The root itself is the empty component at 0.
struct Component {
  size_t start = 0;
  size_t end = 0;
  bool empty() const { return start == end; }
};

// The component after offset from; empty when only '/' characters or
// nothing follow. Empty pieces ("//") are skipped; "." and ".." are
// ordinary entries of every directory.
Component next_component(const char* path, size_t from) {
  Component c;
  c.start = from;
  while (path[c.start] == '/') ++c.start;
  c.end = c.start;
  while (path[c.end] != '\0' && path[c.end] != '/') ++c.end;
  return c;
}

// A component as a text of its own, for the search and for messages: the
// byte after it becomes a terminator while the object lives.
class ComponentText {
 public:
  ComponentText(char* path, Component c) : text_(path + c.start), after_(path + c.end), saved_(*after_) {
    *after_ = '\0';
  }
  ~ComponentText() { *after_ = saved_; }
  ComponentText(const ComponentText&) = delete;
  ComponentText& operator=(const ComponentText&) = delete;
  const char* c_str() const { return text_; }

 private:
  const char* text_;
  char* after_;
  char saved_;
};

bool create_sub_mode() { return opt.operation_mode == MODE_WRITE && opt.write_sub_mode == WRITE_CREATE; }

// Attribute change, delete and rename act on a link named last, not on its
// target. So does a copy of a tree, which keeps links as links (its own name too).
bool acts_on_link_itself() {
  if (opt.operation_mode == MODE_READ) return opt.tree_flag || opt.archive_flag;
  return opt.operation_mode == MODE_WRITE && (opt.write_sub_mode == WRITE_ATTRIBUTES ||
                                              opt.write_sub_mode == WRITE_DELETE || opt.write_sub_mode == WRITE_RENAME);
}

// Operations that want the directory holding a named entry.
bool wants_holding_directory() {
  return opt.operation_mode == MODE_LIST || (opt.operation_mode == MODE_WRITE && (opt.write_sub_mode == WRITE_DELETE ||
                                                                                  opt.write_sub_mode == WRITE_RENAME));
}

bool ends_with_slash(const char* text) {
  size_t n = std::strlen(text);
  return n > 0 && text[n - 1] == '/';
}

// A rewritten path must still be one Linux could be given: a cut one would
// name another file.
[[noreturn]] void refuse_long_resolution(Walk& w, Component link) {
  ComponentText name(w.path, link);
  fprintf(opt.message_stream,
          "Symbolic link '%s' makes the path longer than %zu characters, cannot be processed.\n",
          ShownText(opt.message_stream, link.empty() ? "/" : name.c_str()).c_str(), PATH_SIZE - 1);
  end_program(-1);
}

// Rewrites the path: the link's name (or nothing, for the root itself)
// replaced by its target, the rest of the path kept behind it. A relative
// target takes the place of the name in the link's directory; an absolute
// one starts the path anew.
void follow_link(Walk& w, Component link, bool last, const ext2_inode& node) {
  // A target is shorter than a block, and blocks stop at PATH_SIZE bytes.
  char target[PATH_SIZE];
  if (node.i_size >= sizeof target || !symlink_target(node, target, sizeof target)) {
    ComponentText name(w.path, link);
    fprintf(opt.message_stream, "Symbolic link '%s' too long, cannot be processed.\n",
            ShownText(opt.message_stream, link.empty() ? "/" : name.c_str()).c_str());
    end_program(-1);
  }
  print_message(DEBUG_DIR, "Resolving symbolic link %s from path %s", target, w.path);
  if (last && !ends_with_slash(w.path)) w.link_parent = w.parent;
  // What stands before the name is the link's directory with its '/'.
  size_t kept = target[0] == '/' ? 0 : link.start;
  size_t target_length = std::strlen(target);
  size_t tail_length = std::strlen(w.path + link.end);
  if (kept + target_length + tail_length >= PATH_SIZE) refuse_long_resolution(w, link);
  std::memmove(w.path + kept + target_length, w.path + link.end, tail_length + 1);
  std::memcpy(w.path + kept, target, target_length);
  print_message(DEBUG_DIR, "\n\tblock: %s\n\ttail: %s\n\tpath: %s\n", target, w.path + kept + target_length,
                w.path);
}

enum class Step { Done, Restart, Failed };

void report_missing(const char* component, uint8_t search_mode) {
  if (search_mode == SEARCH_NEW && !create_sub_mode())
    fprintf(opt.message_stream, "Can't find '%s'.\n", ShownText(opt.message_stream, component).c_str());
}

// One walk from the root over the path's components. On Done, w.current
// is the inode reached and mode_out its i_mode.
Step walk_once(Walk& w, char* entry_name, uint8_t search_mode, uint16_t& mode_out) {
  print_message(DEBUG_DIR, "----------Executing eatpath------------------------ %s\n", w.path);
  w.current = w.parent = EXT2_ROOT_INO;
  Component walked;  // the component w.current was found by; empty at the root
  for (;;) {
    const ext2_inode* node = load_inode(w.current);
    if (node == nullptr) return Step::Failed;
    Component next = next_component(w.path, walked.end);
    bool last = next.empty();
    if (file_type(*node) == S_IFLNK_ && !(last && acts_on_link_itself())) {
      if (++w.links_followed > MAX_SYMLINKS) {
        fprintf(opt.message_stream, "Too many symbolic links (more than %d) in '%s': they may form a loop.\n",
                MAX_SYMLINKS, ShownText(opt.message_stream, w.path).c_str());
        return Step::Failed;
      }
      follow_link(w, walked, last, *node);
      return Step::Restart;
    }
    if (last) {
      mode_out = node->i_mode;
      return Step::Done;
    }
    ComponentText component(w.path, next);
    // Below a file there is nothing to find; its bytes are no directory.
    if (file_type(*node) != S_IFDIR_) {
      report_missing(component.c_str(), search_mode);
      return Step::Failed;
    }
    w.parent = w.current;
    uint32_t result = search_dir(node, component.c_str(), entry_name, search_mode);
    print_message(DEBUG_DIR, "Inode for %s = %ld\n", component.c_str(), long(result));
    if (result == 0) {
      report_missing(component.c_str(), search_mode);
      return Step::Failed;
    }
    w.current = result;
    walked = next;
  }
}

}  // namespace

uint32_t eatpath(char* path, char* entry_name, uint8_t search_mode) {
  Walk w;
  w.path = path;
  if (path[0] != '/') {
    size_t n = std::strlen(path);
    if (n + 1 >= PATH_SIZE) {
      fprintf(opt.message_stream, "Linux path too long: %zu characters, at most %zu\n", n + 1, PATH_SIZE - 1);
      end_program(-1);
    }
    std::memmove(path + 1, path, n + 1);
    path[0] = '/';
  }
  uint16_t mode = 0;
  Step step;
  while ((step = walk_once(w, entry_name, search_mode, mode)) == Step::Restart) {
  }
  if (step == Step::Failed) return 0;
  uint16_t type = mode & S_IFMT_;
  list_filter = (type == S_IFDIR_ && ends_with_slash(path)) ? 0 : 1;
  uint32_t result = w.current;
  if (wants_holding_directory() && list_filter == 1) {
    result = w.link_parent != 0 ? w.link_parent : w.parent;
  } else if (opt.operation_mode == MODE_READ && !opt.tree_flag && !opt.archive_flag &&
             (type == S_IFBLK_ || type == S_IFCHR_)) {
    fprintf(opt.message_stream, "%s is a block or character device, cannot be read or deleted\n",
            ShownText(opt.message_stream, path).c_str());
    end_program(-1);
  }
  return result;
}

void last_component(const char* path, char* out) {
  out[0] = '\0';
  const char* p = path;
  while (*p != '\0') {
    while (*p == '/') ++p;
    const char* start = p;
    while (*p != '\0' && *p != '/') ++p;
    if (p > start) {
      size_t n = size_t(p - start);
      std::memcpy(out, start, n);
      out[n] = '\0';
    }
  }
}
