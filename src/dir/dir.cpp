// Directory search, modification, listing and path resolution.
#include "dir/dir.h"
