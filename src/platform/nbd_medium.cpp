// Disks reached over NBD: a virtual-machine disk image served for the run by
// a qemu-nbd of its own on a private socket, or a disk that an NBD server
// exports at a URI.
#include "platform/nbd_medium.h"

#include <libnbd.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/host_image.h"
#include "platform/image_source.h"

namespace pc {

namespace {

constexpr uint64_t kSectorSize = 512;
// A server that does not answer within these is given up, so that a run
// never hangs on a lost network.
constexpr int kConnectSeconds = 30;
constexpr int kRequestSeconds = 120;
// How much of what the server printed a message shows.
constexpr size_t kServerTextBytes = 2048;

bool within(uint64_t lba, uint64_t count, uint64_t total) { return lba <= total && count <= total - lba; }

// Text from a server or from the library, fit for one line of a message:
// controls become spaces, so nothing in an image or an address can steer
// the terminal.
std::string one_line(const std::string& text) {
  std::string out;
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u == 0x7f) ? ' ' : c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string library_error() {
  const char* e = nbd_get_error();
  return one_line(e ? e : "unknown error");
}

// QEMU's options give a value up to the next comma; a comma of the value
// itself is written twice.
std::string option_value(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == ',') out += ',';
  }
  return out;
}

// What the server prints goes to a file in memory while it starts, so that
// a failure is told in one message of ours and its later chatter never
// mixes with the program's output.
class ServerLog {
 public:
  ServerLog() : fd_(::memfd_create("qls-nbd-server", MFD_CLOEXEC)) {}
  ~ServerLog() {
    if (fd_ >= 0) ::close(fd_);
  }
  ServerLog(const ServerLog&) = delete;
  ServerLog& operator=(const ServerLog&) = delete;

  // Standard error is the log from here until restore(): a child started
  // meanwhile keeps it as its own.
  void capture() {
    if (fd_ < 0) return;
    std::fflush(stderr);
    saved_ = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (saved_ >= 0) ::dup2(fd_, 2);
  }
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }

  // The lines printed so far, the program's name taken off each.
  std::string text() const {
    if (fd_ < 0) return "";
    char buf[kServerTextBytes];
    ssize_t n = ::pread(fd_, buf, sizeof buf, 0);
    if (n <= 0) return "";
    std::string all(buf, size_t(n)), out;
    size_t at = 0;
    while (at < all.size()) {
      size_t end = all.find('\n', at);
      if (end == std::string::npos) end = all.size();
      std::string line = all.substr(at, end - at);
      if (line.compare(0, 10, "qemu-nbd: ") == 0) line.erase(0, 10);
      if (!line.empty()) out += (out.empty() ? "" : "; ") + line;
      at = end + 1;
    }
    return one_line(out);
  }

 private:
  int fd_;
  int saved_ = -1;
};

class NbdMedium : public Medium {
 public:
  NbdMedium(nbd_handle* h, std::string name, uint64_t sectors, bool writable, int lock_fd)
      : h_(h), name_(std::move(name)), sectors_(sectors), writable_(writable), lock_fd_(lock_fd) {}
  ~NbdMedium() override {
    // A clean end: the server finishes what it was given, closes the image
    // and exits before the run does, so the image is whole when it ends.
    if (!dead_) nbd_shutdown(h_, 0);
    nbd_close(h_);
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }
  NbdMedium(const NbdMedium&) = delete;
  NbdMedium& operator=(const NbdMedium&) = delete;

  uint64_t sector_count() const override { return sectors_; }
  bool writable() const override { return writable_; }

  bool read(uint64_t lba, uint32_t count, uint8_t* buf) override {
    if (!within(lba, count, sectors_) || dead_) return false;
    if (count == 0) return true;
    return complete(nbd_aio_pread(h_, buf, uint64_t{count} * kSectorSize, lba * kSectorSize, NBD_NULL_COMPLETION, 0),
                    "read", lba, count);
  }

  bool write(uint64_t lba, uint32_t count, const uint8_t* buf) override {
    if (!writable_ || !within(lba, count, sectors_) || dead_) return false;
    if (count == 0) return true;
    dirty_ = true;
    return complete(nbd_aio_pwrite(h_, buf, uint64_t{count} * kSectorSize, lba * kSectorSize, NBD_NULL_COMPLETION, 0),
                    "write", lba, count);
  }

  // A server that cannot flush writes through; one that can is asked to
  // put everything written so far on its medium.
  bool flush() override {
    if (!dirty_) return true;
    if (dead_) return false;
    if (nbd_can_flush(h_) != 1) return true;
    if (!complete(nbd_aio_flush(h_, NBD_NULL_COMPLETION, 0), "flush", 0, 0)) return false;
    dirty_ = false;
    return true;
  }

 private:
  // Waits for one request; a server gone or silent too long ends every
  // later request at once, with one message.
  bool complete(int64_t cookie, const char* what, uint64_t lba, uint32_t count) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kRequestSeconds);
    while (cookie != -1) {
      int done = nbd_aio_command_completed(h_, uint64_t(cookie));
      if (done == 1) return true;
      if (done == -1) break;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        give_up("the NBD server has not answered for " + std::to_string(kRequestSeconds) + " seconds");
        return false;
      }
      if (nbd_poll(h_, int(left.count())) == -1) break;
    }
    if (nbd_aio_is_dead(h_) == 1 || nbd_aio_is_closed(h_) == 1) {
      give_up("the NBD server dropped the connection: " + library_error());
    } else {
      std::fprintf(stderr, "qls: %s: the NBD server failed a %s of %u sectors at %llu: %s\n", name_.c_str(), what,
                   unsigned(count), static_cast<unsigned long long>(lba), library_error().c_str());
    }
    return false;
  }

  void give_up(const std::string& why) {
    if (!dead_) std::fprintf(stderr, "qls: %s: %s\n", name_.c_str(), why.c_str());
    dead_ = true;
  }

  nbd_handle* h_;
  std::string name_;
  uint64_t sectors_;
  bool writable_;
  int lock_fd_;
  bool dirty_ = false;
  bool dead_ = false;
};

std::unique_ptr<Medium> medium_of(nbd_handle* h, const std::string& name, bool writable, int lock_fd,
                                  std::string& error) {
  int64_t size = nbd_get_size(h);
  if (size < 0) {
    error = "the NBD server gives no size: " + library_error();
    nbd_close(h);
    if (lock_fd >= 0) ::close(lock_fd);
    return nullptr;
  }
  if (nbd_is_read_only(h) == 1) writable = false;
  return std::make_unique<NbdMedium>(h, name, uint64_t(size) / kSectorSize, writable, lock_fd);
}

// The URI's connection, given up after kConnectSeconds.
bool connect_in_time(nbd_handle* h, const std::string& uri, std::string& error) {
  if (nbd_aio_connect_uri(h, uri.c_str()) == -1) {
    error = "cannot connect to " + one_line(uri) + ": " + library_error();
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kConnectSeconds);
  while (nbd_aio_is_connecting(h) == 1) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      error = "no answer from the NBD server at " + one_line(uri) + " in " + std::to_string(kConnectSeconds) +
              " seconds";
      return false;
    }
    if (nbd_poll(h, int(left.count())) == -1) break;
  }
  if (nbd_aio_is_ready(h) != 1) {
    error = "cannot connect to " + one_line(uri) + ": " + library_error();
    return false;
  }
  return true;
}

std::unique_ptr<Medium> open_uri(const ImageSource& source, bool write_run, std::string& error) {
  nbd_handle* h = nbd_create();
  if (!h) {
    error = "cannot start the NBD client: " + library_error();
    return nullptr;
  }
  if (!connect_in_time(h, source.path, error)) {
    nbd_close(h);
    return nullptr;
  }
  return medium_of(h, source.path, write_run, -1, error);
}

std::string image_options(const ImageSource& source, bool writable, bool force_share) {
  std::string text = std::string("driver=") + format_driver(source.format) +
                     ",file.driver=" + (source.block_device ? "host_device" : "file") +
                     ",file.filename=" + option_value(source.path);
  if (!writable) text += ",read-only=on";
  if (force_share) text += ",force-share=on";
  return text;
}

// Starts qemu-nbd for the image on a socket that the library makes and
// hands it (socket activation): private to this run, gone with it. The
// server serves one client and exits when it leaves, also when the run is
// killed.
nbd_handle* start_server(const ImageSource& source, bool writable, bool force_share, std::string& server_text,
                         std::string& error) {
  nbd_handle* h = nbd_create();
  if (!h) {
    error = "cannot start the NBD client: " + library_error();
    return nullptr;
  }
  // The name goes inside the image options, where nothing in it can be
  // read as an option, a protocol or a file name of its own.
  std::vector<std::string> args{"qemu-nbd", "--image-opts", "--cache=writeback"};
  if (!writable) args.push_back("--read-only");
  if (!source.snapshot.empty()) args.push_back("--load-snapshot=snapshot.name=" + option_value(source.snapshot));
  std::string options = image_options(source, writable, force_share);
  args.push_back(options);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  ServerLog log;
  log.capture();
  int started = nbd_connect_systemd_socket_activation(h, argv.data());
  log.restore();
  if (started == -1) {
    server_text = log.text();
    // QEMU names the image by the options it was given; the user knows it
    // by its name.
    std::string opened = "Failed to blk_new_open '" + one_line(options) + "': ";
    if (server_text.compare(0, opened.size(), opened) == 0) server_text.replace(0, opened.size(), one_line(source.path) + ": ");
    error = server_text.empty() ? "cannot start qemu-nbd (package qemu-utils): " + library_error() : server_text;
    nbd_close(h);
    return nullptr;
  }
  return h;
}

bool names_a_lock(const std::string& text) { return text.find("lock") != std::string::npos; }

std::unique_ptr<Medium> serve_image(const ImageSource& source, bool write_run, std::string& error) {
  int lock_fd = -1;
  bool writable = false;
  if (!open_for_run(source.path, write_run, lock_fd, writable, error)) return nullptr;
  std::string name = one_line(source.path) + (source.snapshot.empty() ? "" : "@" + one_line(source.snapshot));
  if (write_run && writable && source.read_only_format) {
    std::fprintf(stderr, "qls: %s: %s, which is read only here\n", name.c_str(),
                 source.snapshot.empty() ? "a stream-optimized VMDK image cannot be changed in place"
                                         : "an internal snapshot is kept as it was taken");
  }
  writable = writable && !source.read_only_format;

  std::string server_text;
  nbd_handle* h = start_server(source, writable, false, server_text, error);
  if (!h && names_a_lock(server_text)) {
    if (writable) {
      error = one_line(source.path) + " is locked by another program, most likely a running virtual machine (" +
              server_text + "); it is not written while that runs";
      ::close(lock_fd);
      return nullptr;
    }
    // QEMU lets a reader share an image that a running machine writes;
    // what is read may then change under the run.
    std::fprintf(stderr, "qls: %s is in use by another program (a running virtual machine?); read as it is now\n",
                 name.c_str());
    h = start_server(source, false, true, server_text, error);
  }
  if (!h) {
    ::close(lock_fd);
    return nullptr;
  }
  return medium_of(h, name, writable, lock_fd, error);
}

}  // namespace

std::unique_ptr<Medium> open_nbd_medium(const ImageSource& source, bool write_run, std::string& error) {
  if (source.format == ImageFormat::Nbd) return open_uri(source, write_run, error);
  return serve_image(source, write_run, error);
}

}  // namespace pc
