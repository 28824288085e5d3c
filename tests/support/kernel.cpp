// Loop mounts for the kernel oracle.
#include "support/kernel.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "support/run.h"

namespace testsupport {

// dir_ exists before this body runs. If mount fails, the throw removes the directory through
// dir_'s destructor, and no umount is tried because the object was never complete.
KernelMount::KernelMount(const std::string& image, uint64_t offset, bool read_only) {
  std::string options = "loop,offset=" + std::to_string(offset) + (read_only ? ",ro" : "");
  RunResult r = run_program("mount", {"-o", options, image, dir_.path()});
  if (r.status != 0) throw std::runtime_error("mount " + image + ": " + r.err);
  mounted_ = true;
}

KernelMount::~KernelMount() {
  // Has to happen before dir_ is destroyed, and does, since members go after this body: TempDir
  // deletes everything below the directory, mounted or not.
  if (mounted_) run_program("umount", {dir_.path()});
}

void KernelMount::run(const std::string& script) const {
  // -e ends the script at its first failing command, so an early failure is not hidden by a later
  // success.
  RunResult r = run_program("sh", {"-ec", script}, {{"M", dir_.path()}});
  if (r.status != 0) throw std::runtime_error("script on the mounted file system failed: " + r.err);
}

std::ostream& operator<<(std::ostream& os, const TreeEntry& e) {
  return os << e.path << " " << e.type << " " << e.size << " (" << e.bytes.size() << " bytes)";
}

std::vector<TreeEntry> kernel_tree(const std::string& root) {
  RunResult r = run_program("find", {root, "-mindepth", "1", "-path", root + "/lost+found", "-prune", "-o",
                                     "-printf", "%P\\t%y\\t%s\\n"});
  if (r.status != 0) throw std::runtime_error("find " + root + ": " + r.err);
  std::vector<TreeEntry> tree;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    size_t a = line.find('\t'), b = line.rfind('\t');
    if (a == std::string::npos || a == b) continue;
    TreeEntry e{line.substr(0, a), line[a + 1], std::stoull(line.substr(b + 1)), ""};
    if (e.type == 'd') e.size = 0;  // directory sizes are the file system's own business
    // Only regular files are opened; opening a FIFO would wait for a writer.
    if (e.type == 'f') e.bytes = read_file(root + "/" + e.path);
    tree.push_back(e);
  }
  // find lists in directory order, which can differ between file systems; sorting makes two trees
  // comparable.
  std::sort(tree.begin(), tree.end(), [](const TreeEntry& x, const TreeEntry& y) { return x.path < y.path; });
  return tree;
}

}  // namespace testsupport
