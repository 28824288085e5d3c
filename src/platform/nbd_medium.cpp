// Disks reached over NBD: a virtual-machine disk image served for the run by
// a qemu-nbd of its own on a private socket, or a disk that an NBD server
// exports at a URI.
#include "platform/nbd_medium.h"

#include <libnbd.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/host_image.h"
#include "platform/image_source.h"
#include "platform/read_stream.h"

namespace pc {

namespace {

constexpr uint64_t kSectorSize = 512;
// A server that does not answer within these is given up, so that a run
// never hangs on a lost network.
constexpr int kConnectSeconds = 30;
constexpr int kRequestSeconds = 120;
// How much of what the server printed a message shows.
constexpr size_t kServerTextBytes = 2048;
// Reading ahead of a stream of requests (ReadStream), in chunks.
constexpr uint64_t kChunkSectors = 4096;  // 2 MiB
constexpr size_t kChunksAhead = 4;
// Writes that follow one another are sent in requests of this many sectors
// at most, and this many bytes of them are on their way at most.
constexpr uint64_t kGatherSectors = kChunkSectors;
constexpr uint64_t kWritesInFlightBytes = uint64_t{8} << 20;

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

// One request to the server, shared by its waiter and the library's
// completion callback: the library may let go of it after a waiter that
// gave up has gone.
struct Request {
  bool done = false;
  int error = 0;
  std::string why;  // when it could not be made
};
using SharedRequest = std::shared_ptr<Request>;

// Makes the requests and takes the server's answers off the socket on a
// thread of its own, so that the server sends while the program copies:
// the program's thread only queues requests and waits for answers, and
// never waits for the library's handle while the pump holds it to read.
using Issue = std::function<int64_t(nbd_completion_callback)>;

class Pump {
 public:
  explicit Pump(nbd_handle* h) : h_(h), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wake_fd_ >= 0) thread_ = std::thread([this] { run(); });
  }
  ~Pump() { stop(); }
  Pump(const Pump&) = delete;
  Pump& operator=(const Pump&) = delete;

  bool running() const { return thread_.joinable(); }

  // After this no request is made and no answer taken any more: a request
  // still waited for fails at once.
  void stop() {
    if (thread_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
      }
      wake();
      thread_.join();
    }
    if (wake_fd_ >= 0) ::close(wake_fd_);
    wake_fd_ = -1;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!dead_) dead_why_ = "the connection was given up";
    dead_ = true;
    queued_.clear();
    answered_.notify_all();
  }

  // Queues a request; issue makes it with the library (and returns its
  // cookie, -1 when it could not be made). What issue refers to must stay
  // as it is until the request is answered.
  SharedRequest issue(Issue issue) {
    SharedRequest request = std::make_shared<Request>();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (dead_) {
        request->done = true;
        request->error = ENOTCONN;
        request->why = dead_why_;
        return request;
      }
      queued_.push_back({std::move(issue), request});
    }
    wake();
    return request;
  }

  // Waits for the answer to a request until the deadline. False when it
  // failed (why set) or did not come (timed_out).
  bool wait(const SharedRequest& request, int seconds, std::string& why, bool& timed_out) {
    std::unique_lock<std::mutex> lock(mutex_);
    timed_out = !answered_.wait_for(lock, std::chrono::seconds(seconds), [&] { return request->done || dead_; });
    if (request->done && request->error == 0) return true;
    if (request->done) {
      why = request->why.empty() ? std::strerror(request->error) : request->why;
    } else {
      why = dead_ ? dead_why_ : "no answer";
    }
    return false;
  }

  bool dead() {
    std::lock_guard<std::mutex> lock(mutex_);
    return dead_;
  }
  std::string dead_why() {
    std::lock_guard<std::mutex> lock(mutex_);
    return dead_why_;
  }

 private:
  struct Holder {
    Pump* pump;
    SharedRequest request;
  };
  struct Queued {
    Issue issue;
    SharedRequest request;
  };

  // Makes the queued requests; one the library refuses is answered as
  // failed at once.
  void make_queued() {
    std::deque<Queued> now;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      now.swap(queued_);
    }
    for (Queued& q : now) {
      nbd_completion_callback done{completed, new Holder{this, q.request}, forget};
      if (q.issue(done) == -1) {
        std::lock_guard<std::mutex> lock(mutex_);
        q.request->done = true;
        q.request->error = EIO;
        q.request->why = library_error();
        answered_.notify_all();
      }
    }
  }

  static int completed(void* user_data, int* error) {
    auto* holder = static_cast<Holder*>(user_data);
    std::lock_guard<std::mutex> lock(holder->pump->mutex_);
    holder->request->done = true;
    holder->request->error = *error;
    holder->pump->answered_.notify_all();
    return 1;  // retired here: nobody asks the library about it again
  }
  static void forget(void* user_data) { delete static_cast<Holder*>(user_data); }

  void wake() {
    uint64_t one = 1;
    if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
  }

  bool stopping() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
  }

  // Polls the socket in the direction the library wants and the wake-up;
  // ends when stopped or when the connection is gone.
  void run() {
    int fd = nbd_aio_get_fd(h_);
    while (fd >= 0 && !stopping()) {
      make_queued();
      unsigned direction = nbd_aio_get_direction(h_);
      short events = 0;
      if (direction & LIBNBD_AIO_DIRECTION_READ) events |= POLLIN;
      if (direction & LIBNBD_AIO_DIRECTION_WRITE) events |= POLLOUT;
      pollfd fds[2] = {{fd, events, 0}, {wake_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents & POLLIN) {
        uint64_t count;
        (void)!::read(wake_fd_, &count, sizeof count);
      }
      int r = 0;
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) r = nbd_aio_notify_read(h_);
      if (r != -1 && (fds[0].revents & POLLOUT)) r = nbd_aio_notify_write(h_);
      if (r == -1 || nbd_aio_is_dead(h_) == 1 || nbd_aio_is_closed(h_) == 1) {
        std::lock_guard<std::mutex> lock(mutex_);
        dead_ = true;
        dead_why_ = library_error();
        answered_.notify_all();
        return;
      }
    }
  }

  nbd_handle* h_;
  int wake_fd_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable answered_;
  std::deque<Queued> queued_;
  bool stopping_ = false;
  bool dead_ = false;
  std::string dead_why_;
};

class NbdMedium : public Medium {
 public:
  NbdMedium(nbd_handle* h, std::string name, uint64_t sectors, bool writable, int lock_fd)
      : h_(h), pump_(std::make_unique<Pump>(h)), name_(std::move(name)), sectors_(sectors), writable_(writable),
        lock_fd_(lock_fd) {
    if (!pump_->running()) dead_ = true;
  }
  ~NbdMedium() override {
    // Chunks still on their way are waited for and the pump stops; then a
    // clean end lets the server finish what it was given, close the image
    // and exit before the run does, so the image is whole when it ends.
    drop_ahead();
    if (!dead_) send_gathered();
    while (!writes_.empty() && writes_.front().request) retire_oldest_write();
    pump_->stop();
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
    // A read sees every write made before it.
    if (!settle_writes_over(lba, count)) return false;
    if (serve_from_ahead(lba, count, buf)) return true;
    stream_.follow(lba, count);
    if (stream_.worth_reading_ahead() && count <= kChunkSectors) {
      start_ahead(lba);
      if (serve_from_ahead(lba, count, buf)) return true;
    }
    uint64_t bytes = uint64_t{count} * kSectorSize;
    nbd_handle* h = h_;
    uint64_t offset = lba * kSectorSize;
    return call([=](nbd_completion_callback done) { return nbd_aio_pread(h, buf, bytes, offset, done, 0); }, "read",
                lba, count);
  }

  // A write is answered at once and goes to the server in the background:
  // writes that follow one another are gathered into requests of up to
  // kGatherSectors, several of them on their way at a time. A failure
  // among them fails the next write or the flush, which is where the
  // program learns whether its writes are on the medium anyway.
  bool write(uint64_t lba, uint32_t count, const uint8_t* buf) override {
    if (!writable_ || !within(lba, count, sectors_) || dead_ || write_failed_) return false;
    if (count == 0) return true;
    dirty_ = true;
    // What was read ahead may be older than this write.
    drop_ahead();
    // The server may carry out requests in any order: a write never
    // overtakes an earlier one to the same sectors.
    if (!settle_writes_over(lba, count)) return false;
    if (!gathering() || writes_.back().lba + writes_.back().count != lba ||
        writes_.back().count + count > std::max<uint64_t>(kGatherSectors, count)) {
      if (!send_gathered()) return false;
      PendingWrite w;
      w.lba = lba;
      w.bytes = take_buffer(std::max<uint64_t>(kGatherSectors, count));
      writes_.push_back(std::move(w));
    }
    PendingWrite& w = writes_.back();
    std::memcpy(w.bytes.get() + w.count * kSectorSize, buf, uint64_t{count} * kSectorSize);
    w.count += count;
    return true;
  }

  // Only writes already answered are made durable by a flush: all of them
  // are waited for first.
  bool flush() override {
    if (!dirty_) return true;
    if (dead_ || !send_gathered() || !settle_writes_over(0, sectors_)) return false;
    if (nbd_can_flush(h_) != 1) return true;
    nbd_handle* h = h_;
    if (!call([=](nbd_completion_callback done) { return nbd_aio_flush(h, done, 0); }, "flush", 0, 0)) return false;
    dirty_ = false;
    return true;
  }

 private:
  // One request, waited for. A failed request is told unless what is null.
  bool call(Issue issue, const char* what, uint64_t lba, uint32_t count) {
    return wait(pump_->issue(std::move(issue)), what, lba, count);
  }

  bool wait(const SharedRequest& request, const char* what, uint64_t lba, uint64_t count) {
    std::string why;
    bool timed_out = false;
    if (pump_->wait(request, kRequestSeconds, why, timed_out)) return true;
    return failed(what, lba, count, why, timed_out);
  }

  // A server gone or silent too long ends every later request at once,
  // with one message.
  bool failed(const char* what, uint64_t lba, uint64_t count, const std::string& why, bool timed_out) {
    if (timed_out) {
      give_up("the NBD server has not answered for " + std::to_string(kRequestSeconds) + " seconds");
    } else if (pump_->dead() || nbd_aio_is_dead(h_) == 1 || nbd_aio_is_closed(h_) == 1) {
      std::string reason = pump_->dead() ? pump_->dead_why() : why;
      give_up("the NBD server dropped the connection: " + one_line(reason));
    } else if (what) {
      std::fprintf(stderr, "qls: %s: the NBD server failed a %s of %llu sectors at %llu: %s\n", name_.c_str(), what,
                   static_cast<unsigned long long>(count), static_cast<unsigned long long>(lba),
                   one_line(why).c_str());
    }
    return false;
  }

  void give_up(const std::string& why) {
    if (!dead_) std::fprintf(stderr, "qls: %s: %s\n", name_.c_str(), why.c_str());
    dead_ = true;
    // Nothing more is taken off the socket: memory of a request that was
    // given up is never written into after this.
    pump_->stop();
  }

  // A write on its way; the last one may still be gathering (no request).
  struct PendingWrite {
    uint64_t lba = 0;
    uint64_t count = 0;
    std::unique_ptr<uint8_t[]> bytes;
    SharedRequest request;
  };

  bool gathering() const { return !writes_.empty() && !writes_.back().request; }

  // Sends the write being gathered, then waits for the oldest ones while
  // more than kWritesInFlightBytes are on their way.
  bool send_gathered() {
    if (!gathering()) return !write_failed_;
    PendingWrite& w = writes_.back();
    uint8_t* from = w.bytes.get();
    uint64_t bytes = w.count * kSectorSize, offset = w.lba * kSectorSize;
    nbd_handle* h = h_;
    w.request = pump_->issue(
        [=](nbd_completion_callback done) { return nbd_aio_pwrite(h, from, bytes, offset, done, 0); });
    writes_bytes_ += bytes;
    while (writes_bytes_ > kWritesInFlightBytes) {
      if (!retire_oldest_write()) return false;
    }
    return true;
  }

  bool retire_oldest_write() {
    PendingWrite& w = writes_.front();
    bool ok = wait(w.request, "write", w.lba, w.count);
    writes_bytes_ -= w.count * kSectorSize;
    spare_.push_back(std::move(w.bytes));
    writes_.pop_front();
    if (!ok) write_failed_ = true;
    return ok;
  }

  // Sends and waits for the writes that touch the sectors given (and those
  // before them). False when one of them failed.
  bool settle_writes_over(uint64_t lba, uint64_t count) {
    size_t last = 0;
    for (size_t i = 0; i < writes_.size(); ++i) {
      const PendingWrite& w = writes_[i];
      if (w.lba < lba + count && lba < w.lba + w.count) last = i + 1;
    }
    if (last == 0) return !write_failed_;
    if (last == writes_.size() && !send_gathered()) return false;
    for (; last > 0 && !writes_.empty(); --last) {
      if (!retire_oldest_write()) return false;
    }
    return !write_failed_;
  }

  // Memory for a chunk or a gathered write, of kChunkSectors at least.
  std::unique_ptr<uint8_t[]> take_buffer(uint64_t sectors) {
    if (sectors <= kChunkSectors && !spare_.empty()) {
      std::unique_ptr<uint8_t[]> b = std::move(spare_.back());
      spare_.pop_back();
      return b;
    }
    return std::unique_ptr<uint8_t[]>(new uint8_t[std::max(sectors, kChunkSectors) * kSectorSize]);
  }

  // Every request is a round trip to the server: a file copied out (a
  // stream of requests, each where the one before ended) is read in
  // chunks of kChunkSectors instead, kChunksAhead of them asked for at
  // once, so that the server reads the next ones while the program copies.
  struct Chunk {
    uint64_t first = 0;
    uint64_t count = 0;
    std::unique_ptr<uint8_t[]> bytes;
    SharedRequest request;
    bool settled = false;
    bool ready = false;  // arrived whole
  };

  void start_ahead(uint64_t lba) {
    drop_ahead();
    next_chunk_ = lba;
    top_up_ahead();
  }

  // Asks for chunks after the last one until kChunksAhead are on their way.
  // Their memory is taken from the chunks used up, never zeroed again.
  void top_up_ahead() {
    while (ahead_.size() < kChunksAhead && next_chunk_ < sectors_ && !dead_) {
      Chunk c;
      c.first = next_chunk_;
      c.count = std::min<uint64_t>(kChunkSectors, sectors_ - next_chunk_);
      c.bytes = take_buffer(kChunkSectors);
      uint8_t* into = c.bytes.get();
      uint64_t bytes = c.count * kSectorSize, offset = c.first * kSectorSize;
      nbd_handle* h = h_;
      c.request = pump_->issue(
          [=](nbd_completion_callback done) { return nbd_aio_pread(h, into, bytes, offset, done, 0); });
      next_chunk_ += c.count;
      ahead_.push_back(std::move(c));
    }
  }

  // Serves a request that lies within one chunk, or that begins in one
  // and goes on in the next.
  bool serve_from_ahead(uint64_t lba, uint32_t count, uint8_t* buf) {
    for (size_t i = 0; i < ahead_.size(); ++i) {
      Chunk& c = ahead_[i];
      if (lba < c.first || lba - c.first >= c.count) continue;
      uint64_t in_first = std::min<uint64_t>(count, c.count - (lba - c.first));
      bool spans = in_first < count;
      if (spans && (i + 1 == ahead_.size() || count - in_first > ahead_[i + 1].count)) return false;
      if (!settle(c) || (spans && !settle(ahead_[i + 1]))) return false;
      std::memcpy(buf, c.bytes.get() + (lba - c.first) * kSectorSize, in_first * kSectorSize);
      if (spans) std::memcpy(buf + in_first * kSectorSize, ahead_[i + 1].bytes.get(), (count - in_first) * kSectorSize);
      stream_.served(lba, count);
      // The stream has moved past the chunks before this one.
      for (; i > 0; --i) retire_front();
      top_up_ahead();
      return true;
    }
    return false;
  }

  // Waits for a chunk's answer. A chunk that failed is only not used: the
  // request it would have served goes to the server on its own.
  bool settle(Chunk& c) {
    if (!c.settled) {
      c.ready = wait(c.request, nullptr, c.first, c.count);
      c.settled = true;
    }
    return c.ready;
  }

  void retire_front() {
    settle(ahead_.front());
    spare_.push_back(std::move(ahead_.front().bytes));
    ahead_.pop_front();
  }

  // The server may still be writing into a chunk's memory: each is waited
  // for (or the connection given up) before it goes.
  void drop_ahead() {
    while (!ahead_.empty()) retire_front();
  }

  nbd_handle* h_;
  std::unique_ptr<Pump> pump_;
  std::string name_;
  uint64_t sectors_;
  bool writable_;
  int lock_fd_;
  bool dirty_ = false;
  bool dead_ = false;
  std::deque<PendingWrite> writes_;
  uint64_t writes_bytes_ = 0;
  bool write_failed_ = false;
  ReadStream stream_;
  std::deque<Chunk> ahead_;
  std::vector<std::unique_ptr<uint8_t[]>> spare_;
  uint64_t next_chunk_ = 0;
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

// QEMU names the image by the options it was given; the user knows it by
// its name. A VHDX whose log Windows did not replay is replayed by QEMU
// only when it may write: the message says how.
std::string in_users_words(std::string text, const std::string& options, const std::string& path, bool writable) {
  std::string opened = "Failed to blk_new_open '" + options + "': ";
  if (text.compare(0, opened.size(), opened) == 0) text.replace(0, opened.size(), path + ": ");
  const std::string quoted = "'" + options + "'";
  for (size_t at = text.find(quoted); at != std::string::npos; at = text.find(quoted, at + path.size() + 2))
    text.replace(at, quoted.size(), "'" + path + "'");
  if (!writable && text.find("log that needs to be replayed") != std::string::npos)
    text += " (a write run replays it, which changes the image; a read run leaves it as it is)";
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
    server_text = in_users_words(server_text, one_line(options), one_line(source.path), writable);
    error = server_text.empty() ? "cannot start qemu-nbd (package qemu-utils): " + library_error() : server_text;
    nbd_close(h);
    return nullptr;
  }
  return h;
}

// QEMU's image lock: 'Failed to get "write" lock', 'Failed to get shared
// "write" lock', '... "consistent read" lock'.
bool names_a_lock(const std::string& text) { return text.find("\" lock") != std::string::npos; }

std::unique_ptr<Medium> serve_image(const ImageSource& source, bool write_run, std::string& error) {
  int lock_fd = -1;
  bool writable = false;
  if (!open_for_run(source.path, write_run, lock_fd, writable, error)) return nullptr;
  std::string name = one_line(source.path);
  if (!source.snapshot.empty()) name.append("@").append(one_line(source.snapshot));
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
