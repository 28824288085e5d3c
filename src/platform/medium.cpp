// The media behind the BIOS drives: memory, and image files or block
// devices of the host, locked for the whole run.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/host_image.h"
#include "platform/image_source.h"
#include "platform/pc.h"
#include "platform/read_stream.h"

namespace pc {

namespace {

constexpr uint64_t kSectorSize = 512;
// Written bytes after which the host is asked to start writing them back.
constexpr uint64_t kWritebackStep = uint64_t{8} << 20;
// A file copied out arrives as a stream of requests (ReadStream); the
// medium then reads kAheadSectors at a time.
constexpr uint64_t kAheadSectors = 256;
// Requests this large (a journal's log read a window at a time) are few
// enough to go to the host as they are, without a second copy.
constexpr uint32_t kDirectRequestSectors = 96;

// lba + count <= total, without overflowing.
bool within(uint64_t lba, uint64_t count, uint64_t total) { return lba <= total && count <= total - lba; }

std::string describe_errno(const std::string& what, const std::string& path, int err) {
  return what + " " + path + ": " + std::strerror(err);
}

// An image file or a block device, read and written with pread/pwrite. The
// lock taken by open_image lives as long as the descriptor.
class FileMedium : public Medium {
 public:
  FileMedium(int fd, uint64_t sectors, bool writable) : fd_(fd), sectors_(sectors), writable_(writable) {}
  ~FileMedium() override { ::close(fd_); }
  FileMedium(const FileMedium&) = delete;
  FileMedium& operator=(const FileMedium&) = delete;

  uint64_t sector_count() const override { return sectors_; }
  bool writable() const override { return writable_; }

  bool read(uint64_t lba, uint32_t count, uint8_t* buf) override {
    if (!within(lba, count, sectors_)) return false;
    if (serve_from_ahead(lba, count, buf)) return true;
    stream_.follow(lba, count);
    if (stream_.worth_reading_ahead() && count < kDirectRequestSectors && read_ahead(lba)) {
      return serve_from_ahead(lba, count, buf);
    }
    return transfer_all(lba, count, buf, nullptr);
  }

  bool write(uint64_t lba, uint32_t count, const uint8_t* buf) override {
    if (!writable_ || !within(lba, count, sectors_)) return false;
    if (count != 0) dirty_ = true;
    // What was read ahead may be older than this write.
    ahead_count_ = 0;
    if (!transfer_all(lba, count, nullptr, buf)) return false;
    start_writeback_now_and_then(uint64_t{count} * kSectorSize);
    return true;
  }

  // One fsync for everything written since the last flush; nothing to do
  // after reads only.
  bool flush() override {
    if (!dirty_) return true;
    while (::fsync(fd_) != 0) {
      if (errno != EINTR) return false;
    }
    dirty_ = false;
    unstarted_bytes_ = 0;
    return true;
  }

 private:
  // Many small reads of a file being copied out cost the host more than
  // the same bytes in a few large ones: a stream of requests, each where
  // the one before ended, is read kAheadSectors at a time and served from
  // memory.
  bool serve_from_ahead(uint64_t lba, uint32_t count, uint8_t* buf) {
    if (count == 0 || lba < ahead_first_ || lba - ahead_first_ >= ahead_count_ ||
        count > ahead_count_ - (lba - ahead_first_)) {
      return false;
    }
    std::memcpy(buf, ahead_.data() + (lba - ahead_first_) * kSectorSize, uint64_t{count} * kSectorSize);
    stream_.served(lba, count);
    return true;
  }

  // False when the sectors ahead cannot be read (the end of a damaged
  // medium, say): the request is then read on its own.
  bool read_ahead(uint64_t lba) {
    uint64_t n = std::min<uint64_t>(kAheadSectors, sectors_ - lba);
    ahead_.resize(kAheadSectors * kSectorSize);
    ahead_count_ = 0;
    if (!transfer_all(lba, uint32_t(n), ahead_.data(), nullptr)) return false;
    ahead_first_ = lba;
    ahead_count_ = n;
    return true;
  }

  // A long run of writes (a big file copied in) would otherwise all wait
  // for the flush that ends it: the host starts writing every few MiB
  // back while the copy goes on, and the flush only waits for the tail.
  // Only a hint: nothing about when the data is durable changes, and a
  // medium that cannot take it (a pipe-like device) is not asked again.
  void start_writeback_now_and_then(uint64_t bytes) {
    unstarted_bytes_ += bytes;
    if (unstarted_bytes_ < kWritebackStep || !writeback_hints_) return;
    unstarted_bytes_ = 0;
    if (::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE) != 0 && errno != EINTR) writeback_hints_ = false;
  }

  // pread/pwrite may move fewer bytes than asked; a short transfer that
  // makes no progress (end of file) is a failure, never a partial success.
  bool transfer_all(uint64_t lba, uint32_t count, uint8_t* in, const uint8_t* out) {
    uint64_t total = uint64_t{count} * kSectorSize;
    uint64_t done = 0;
    while (done < total) {
      off_t pos = static_cast<off_t>(lba * kSectorSize + done);
      size_t want = static_cast<size_t>(total - done);
      ssize_t n = in ? ::pread(fd_, in + done, want, pos) : ::pwrite(fd_, out + done, want, pos);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (n == 0) return false;
      done += static_cast<uint64_t>(n);
    }
    return true;
  }

  int fd_;
  uint64_t sectors_;
  bool writable_;
  bool dirty_ = false;
  uint64_t unstarted_bytes_ = 0;
  bool writeback_hints_ = true;
  // The stream of reads being followed, and what was read ahead of it.
  ReadStream stream_;
  std::vector<uint8_t> ahead_;
  uint64_t ahead_first_ = 0;
  uint64_t ahead_count_ = 0;
};

}  // namespace

MemoryMedium::MemoryMedium(std::vector<uint8_t> bytes, bool writable)
    : bytes_(std::move(bytes)), writable_(writable) {}

uint64_t MemoryMedium::sector_count() const { return bytes_.size() / kSectorSize; }

bool MemoryMedium::read(uint64_t lba, uint32_t count, uint8_t* buf) {
  if (!within(lba, count, sector_count())) return false;
  if (count != 0) std::memcpy(buf, bytes_.data() + lba * kSectorSize, count * kSectorSize);
  return true;
}

bool MemoryMedium::write(uint64_t lba, uint32_t count, const uint8_t* buf) {
  if (!writable_ || !within(lba, count, sector_count())) return false;
  if (count != 0) std::memcpy(bytes_.data() + lba * kSectorSize, buf, count * kSectorSize);
  return true;
}

bool open_for_run(const std::string& path, bool write_run, int& fd, bool& writable, std::string& error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    error = describe_errno("cannot open", path, errno);
    return false;
  }
  bool block_device = S_ISBLK(st.st_mode);
  if (!block_device && !S_ISREG(st.st_mode)) {
    error = path + " is neither an image file nor a block device";
    return false;
  }

  // O_EXCL on a block device refuses it while it is mounted (or otherwise
  // held open exclusively), so a write run never writes under a mounted
  // file system.
  int excl = (write_run && block_device) ? O_EXCL : 0;
  fd = -1;
  writable = false;
  if (write_run) {
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | excl);
    if (fd >= 0) writable = true;
  }
  if (fd < 0 && (!write_run || errno == EACCES || errno == EROFS || errno == EPERM)) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | excl);
  }
  if (fd < 0) {
    if (errno == EBUSY) {
      error = path + " is in use (mounted?)";
    } else {
      error = describe_errno("cannot open", path, errno);
    }
    return false;
  }

  // Runs on one image never interleave: readers share, a write run is alone.
  // Another run holding the lock is waited for, not failed.
  int op = write_run ? LOCK_EX : LOCK_SH;
  if (::flock(fd, op | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      std::fprintf(stderr, "qls: %s is in use by another run, waiting for it\n", path.c_str());
      while (::flock(fd, op) != 0) {
        if (errno == EINTR) continue;
        error = describe_errno("cannot lock", path, errno);
        ::close(fd);
        return false;
      }
    } else {
      error = describe_errno("cannot lock", path, errno);
      ::close(fd);
      return false;
    }
  }
  return true;
}

namespace {

NbdOpener nbd_opener = nullptr;

std::unique_ptr<Medium> open_served_image(const ImageSource& source, bool write_run, std::string& error) {
  if (!nbd_opener) {
    error = source.path + " is a " + format_title(source.format) + " disk, which this program cannot reach";
    return nullptr;
  }
  return nbd_opener(source, write_run, error);
}

std::unique_ptr<Medium> open_raw_image(const std::string& path, bool write_run, std::string& error) {
  int fd = -1;
  bool writable = false;
  if (!open_for_run(path, write_run, fd, writable, error)) return nullptr;

  // The size is taken after the lock, so a run that waited sees what the
  // previous one left.
  off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) {
    error = describe_errno("cannot find the size of", path, errno);
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<FileMedium>(fd, static_cast<uint64_t>(end) / kSectorSize, writable);
}

}  // namespace

void set_nbd_opener(NbdOpener opener) { nbd_opener = opener; }

std::unique_ptr<Medium> open_image(const std::string& path, bool write_run, std::string& error) {
  ImageSource source;
  if (!identify_image(path, source, error)) return nullptr;
  if (source.format != ImageFormat::Raw) return open_served_image(source, write_run, error);
  return open_raw_image(path, write_run, error);
}

}  // namespace pc
