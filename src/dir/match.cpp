// The one name comparison with '?' and '*', used by path resolution,
// listing, search and modification.
#include "dir/dir.h"

// '*' works the DOS way: it stands for the rest of the current dot-separated
// part of the name, so *.c matches x.c but neither x.cc nor x.y.c.
int match_name(const char* pattern, const char* name) {
  const char* p = pattern;
  const char* q = name;
  for (;;) {
    if (*p == '*') {
      while (*p != '\0' && *p != '.') ++p;
      if (*p == '\0') return 0;
      while (*q != '\0' && *q != '.') ++q;
      if (*q == '\0') return 1;
      ++p;
      ++q;
      continue;
    }
    if (*p == '?') {
      if (*q == '\0') return 1;
    } else if (*p != *q) {
      return 1;
    }
    if (*p == '\0') return 0;
    ++p;
    ++q;
  }
}
