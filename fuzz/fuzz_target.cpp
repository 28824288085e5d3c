// libFuzzer target: every input is an ext2 file system that qls lists,
// resolves wildcard paths on, reads and writes; see fuzz_entry.h.
#include <cstdio>

#include "fuzz_entry.h"

namespace {
FILE* discarded = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Listings and file data would drown libFuzzer's own report, which goes
  // to standard error.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::perror("qls fuzz: stdout");
  discarded = std::fopen("/dev/null", "w");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qls_fuzz::run_input(data, size, discarded != nullptr ? discarded : stdout);
  return 0;
}
