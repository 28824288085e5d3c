// Path resolution: a Linux path walked from the root directory one
// component at a time, symbolic links followed by rewriting the path.
#include <cerrno>
#include <cstring>

#include "dir/dir.h"
#include "ext2/ext2.h"

uint16_t list_filter;

namespace {

// A 511-character path has at most this many components.
constexpr size_t kMaxComponents = PATH_SIZE / 2;

struct Walk {
  char* path;  // the caller's buffer, cut into components by each walk
  char resolution[PATH_SIZE];
  char* components[kMaxComponents];
  size_t count = 0;
  uint32_t current = EXT2_ROOT_INO;
  uint32_t parent = EXT2_ROOT_INO;
  uint32_t link_parent = 0;
  int links_followed = 0;
};

// Cuts the path at '/' characters; empty pieces are skipped. "." and ".."
// are ordinary entries of every directory.
void split_components(Walk& w) {
  w.count = 0;
  char* p = w.path;
  while (*p != '\0') {
    while (*p == '/') *p++ = '\0';
    if (*p == '\0') break;
    w.components[w.count++] = p;
    while (*p != '\0' && *p != '/') ++p;
  }
}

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

// Rewrites the resolution buffer: the link's name (component index k - 1,
// or none for the root itself) replaced by its target, the rest of the path
// kept behind it.
void follow_link(Walk& w, size_t k, const ext2_inode& link) {
  // A target longer than a path buffer makes the path too long below.
  char target[PATH_SIZE];
  const char* link_name = k > 0 ? w.components[k - 1] : "/";
  if (link.i_size >= sizeof target || !symlink_target(link, target, sizeof target)) {
    fprintf(opt.message_stream, "Symbolic link '%s' too long, cannot be processed.\n",
            ShownText(opt.message_stream, link_name).c_str());
    end_program(-1);
  }
  print_message(DEBUG_DIR, "Resolving symbolic link %s from path %s", target, w.resolution);
  bool last = k == w.count;
  // The path and the resolution buffer hold the same text, so the link's
  // name ends at the same offset in both.
  size_t split = k > 0 ? size_t(w.components[k - 1] - w.path) + std::strlen(w.components[k - 1]) : 0;
  if (last && !ends_with_slash(w.resolution)) w.link_parent = w.parent;
  char tail[PATH_SIZE];
  copy_text(tail, PATH_SIZE, w.resolution + split);
  w.resolution[split] = '\0';
  if (target[0] == '/') {
    w.resolution[0] = '\0';
  } else {
    char* slash = std::strrchr(w.resolution, '/');
    if (slash != nullptr)
      slash[1] = '\0';
    else
      w.resolution[0] = '\0';
  }
  bool too_long = std::strlen(w.resolution) + std::strlen(target) + std::strlen(tail) >= PATH_SIZE;
  append_text(w.resolution, PATH_SIZE, target);
  append_text(w.resolution, PATH_SIZE, tail);
  copy_text(w.path, PATH_SIZE, w.resolution);
  print_message(DEBUG_DIR, "\n\tblock: %s\n\ttail: %s\n\tpath: %s\n\tpath_seg: %s\n", target, tail, w.path,
                last ? "(null)" : w.components[k]);
  if (too_long)
    fprintf(stderr, "Symbolic link resolution makes path too long.  Truncated.: %s\n", std::strerror(errno));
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
  split_components(w);
  w.current = w.parent = EXT2_ROOT_INO;
  for (size_t k = 0;; ++k) {
    const ext2_inode* node = load_inode(w.current);
    if (node == nullptr) return Step::Failed;
    bool last = k == w.count;
    if (file_type(*node) == S_IFLNK_ && !(last && acts_on_link_itself())) {
      if (++w.links_followed > MAX_SYMLINKS) {
        fprintf(opt.message_stream, "Too many symbolic links (more than %d) in '%s': they may form a loop.\n",
                MAX_SYMLINKS, ShownText(opt.message_stream, w.resolution).c_str());
        return Step::Failed;
      }
      follow_link(w, k, *node);
      return Step::Restart;
    }
    if (last) {
      mode_out = node->i_mode;
      return Step::Done;
    }
    const char* component = w.components[k];
    // Below a file there is nothing to find; its bytes are no directory.
    if (file_type(*node) != S_IFDIR_) {
      report_missing(component, search_mode);
      return Step::Failed;
    }
    w.parent = w.current;
    uint32_t result = search_dir(node, component, entry_name, search_mode);
    print_message(DEBUG_DIR, "Inode for %s = %ld\n", component, long(result));
    if (result == 0) {
      report_missing(component, search_mode);
      return Step::Failed;
    }
    w.current = result;
  }
}

}  // namespace

uint32_t eatpath(char* path, char* entry_name, uint8_t search_mode) {
  Walk w;
  w.path = path;
  if (path[0] != '/') {
    copy_text(w.resolution, PATH_SIZE, "/");
    append_text(w.resolution, PATH_SIZE, path);
  } else {
    copy_text(w.resolution, PATH_SIZE, path);
  }
  copy_text(path, PATH_SIZE, w.resolution);
  uint16_t mode = 0;
  Step step;
  while ((step = walk_once(w, entry_name, search_mode, mode)) == Step::Restart) {
  }
  if (step == Step::Failed) return 0;
  uint16_t type = mode & S_IFMT_;
  list_filter = (type == S_IFDIR_ && ends_with_slash(w.resolution)) ? 0 : 1;
  uint32_t result = w.current;
  if (wants_holding_directory() && list_filter == 1) {
    result = w.link_parent != 0 ? w.link_parent : w.parent;
  } else if (opt.operation_mode == MODE_READ && !opt.tree_flag && !opt.archive_flag &&
             (type == S_IFBLK_ || type == S_IFCHR_)) {
    fprintf(opt.message_stream, "%s is a block or character device, cannot be read or deleted\n",
            ShownText(opt.message_stream, w.resolution).c_str());
    end_program(-1);
  }
  copy_text(path, PATH_SIZE, w.resolution);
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
