// Images made once and kept in the build directory.
#include "support/images.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "support/files.h"
#include "support/run.h"

namespace testsupport {

namespace {

std::string images_folder() {
  std::filesystem::path folder = std::filesystem::path(qls_binary()).parent_path() / "test-images";
  std::filesystem::create_directories(folder);
  return folder.string();
}

// Held while an image is checked or made, so that two test processes never
// make the same image at once.
class FileLock {
 public:
  explicit FileLock(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_CREAT, 0644)) {
    if (fd_ < 0 || flock(fd_, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + path);
  }
  // Closing releases the lock. The lock file itself stays, since deleting it would let another
  // process lock a new file of the same name.
  ~FileLock() { close(fd_); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

}  // namespace

std::string cached_image(const std::string& name, const std::string& key,
                         const std::function<void(const std::string& path)>& make) {
  std::string base = images_folder() + "/" + name;
  std::string image = base + ".img";
  std::string recipe = base + ".key";
  // Taken before the check and held until return, so a process that waited finds the finished
  // image and does not make it again.
  FileLock lock(base + ".lock");
  if (file_exists(image) && file_exists(recipe) && read_file(recipe) == key) return image;
  // Both go before make starts, so an interrupted run cannot leave an old image or key that looks
  // current.
  std::filesystem::remove(image);
  std::filesystem::remove(recipe);
  std::string partial = base + ".partial";
  try {
    make(partial);
  } catch (...) {
    std::filesystem::remove(partial);
    throw;
  }
  std::filesystem::rename(partial, image);
  // Written last, as the sign that the image is complete: a run that stops right after the rename
  // leaves no key, and the next call makes the image anew.
  write_file(recipe, key);
  return image;
}

void copy_sparse(const std::string& from, const std::string& to) {
  RunResult r = run_program("cp", {"--sparse=always", from, to});
  if (r.status != 0) throw std::runtime_error("cp " + from + " " + to + " failed:\n" + r.err);
}

}  // namespace testsupport
