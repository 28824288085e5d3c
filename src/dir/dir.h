// Directories and paths: path resolution with symbolic links, the directory
// listing, directory search and modification, and the name matching.
#pragma once

#include <cstdint>

#include "qls.h"
