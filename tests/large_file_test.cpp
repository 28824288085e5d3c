// Files of 4 GiB and more: their size needs the high half kept in
// i_dir_acl. They are read and written whole, in-process, on sparse images,
// so that no test needs gigabytes of disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "front/front.h"
#include "platform/pc.h"
#include "support/support.h"

using namespace testsupport;

namespace {

constexpr uint32_t kBlock = 4096;
constexpr uint64_t kFourGiB = 4ull << 30;
// One block and a bit past 4 GiB: the size's low half alone is 5000.
constexpr uint64_t kBigSize = kFourGiB + 5000;

// The blocks that hold data, each filled with its own byte; all others are
// zeros. They sit at the start, on both sides of 4 GiB and at the end.
const std::vector<uint64_t> kMarkedBlocks = {0, kFourGiB / kBlock - 1, kFourGiB / kBlock, kBigSize / kBlock};

uint8_t fill_of(uint64_t block) {
  return std::find(kMarkedBlocks.begin(), kMarkedBlocks.end(), block) == kMarkedBlocks.end()
             ? 0
             : uint8_t(block % 251 + 1);
}

// The bytes of the big file in [at, at + size).
void fill_big_file_bytes(uint64_t at, uint8_t* out, size_t size) {
  for (size_t done = 0; done < size;) {
    size_t length = size_t(std::min<uint64_t>(size - done, kBlock - (at + done) % kBlock));
    std::memset(out + done, fill_of((at + done) / kBlock), length);
    done += length;
  }
}

// The big file as a sparse host file: the marked blocks hold data, the rest
// are holes.
void make_big_host_file(const std::string& path) {
  make_sparse_image(path, kBigSize);
  for (uint64_t b : kMarkedBlocks) {
    uint64_t start = b * kBlock;
    write_bytes(path, start, std::vector<uint8_t>(std::min<uint64_t>(kBlock, kBigSize - start), fill_of(b)));
  }
}

// Checks a stream of bytes against the big file as it is written, so that
// 4 GiB never need to be kept: the count, and every byte in its place.
struct BigFileCheck {
  uint64_t position = 0;
  uint64_t first_wrong = UINT64_MAX;

  static ssize_t write(void* cookie, const char* bytes, size_t size) {
    auto* check = static_cast<BigFileCheck*>(cookie);
    static uint8_t expected[kBlock];
    for (size_t done = 0; done < size;) {
      uint64_t at = check->position + done;
      size_t length = size_t(std::min<uint64_t>(size - done, kBlock - at % kBlock));
      fill_big_file_bytes(at, expected, length);
      if (check->first_wrong == UINT64_MAX && std::memcmp(bytes + done, expected, length) != 0) {
        size_t k = 0;
        while (uint8_t(bytes[done + k]) == expected[k]) ++k;
        check->first_wrong = at + k;
      }
      done += length;
    }
    check->position += size;
    return ssize_t(size);
  }

  ::testing::AssertionResult whole() const {
    if (position == kBigSize && first_wrong == UINT64_MAX) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << position << " bytes of " << kBigSize << "; first wrong byte at "
                                         << (first_wrong == UINT64_MAX ? std::string("none")
                                                                       : std::to_string(first_wrong));
  }
};

// DOS services whose file "BIG" is the big file, made as it is read: the
// kernel would zero 4 GiB of page cache to read the holes of a host file.
class BigFileDos : public pc::Dos {
 public:
  static constexpr pc::Handle kBig = 1000;
  pc::Handle open_read(const char* name) override {
    if (std::strcmp(name, "BIG") != 0) return pc::Dos::open_read(name);
    position_ = 0;
    return kBig;
  }
  int64_t read(pc::Handle h, void* buf, uint64_t size) override {
    if (h != kBig) return pc::Dos::read(h, buf, size);
    uint64_t n = std::min<uint64_t>(size, kBigSize - position_);
    fill_big_file_bytes(position_, static_cast<uint8_t*>(buf), size_t(n));
    position_ += n;
    return int64_t(n);
  }
  int64_t file_size(pc::Handle h) override { return h == kBig ? int64_t(kBigSize) : pc::Dos::file_size(h); }
  bool close(pc::Handle h) override { return h == kBig || pc::Dos::close(h); }

 private:
  uint64_t position_ = 0;
};

// An image file whose holes stay holes: sectors of zeros are punched out
// instead of written, and a read inside a hole costs nothing, so a 4 GiB
// file of mostly zeros costs only the blocks that hold data.
class HoleKeepingMedium : public pc::Medium {
 public:
  explicit HoleKeepingMedium(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error("cannot open " + path);
    sectors_ = uint64_t(::lseek(fd_, 0, SEEK_END)) / 512;
  }
  ~HoleKeepingMedium() override { ::close(fd_); }
  HoleKeepingMedium(const HoleKeepingMedium&) = delete;
  HoleKeepingMedium& operator=(const HoleKeepingMedium&) = delete;
  uint64_t sector_count() const override { return sectors_; }
  bool writable() const override { return true; }

  bool read(uint64_t lba, uint32_t count, uint8_t* buf) override {
    if (lba + count > sectors_) return false;
    size_t bytes = size_t(count) * 512;
    off_t at = off_t(lba * 512);
    if (inside_hole(at, bytes)) {
      std::memset(buf, 0, bytes);
      return true;
    }
    return ::pread(fd_, buf, bytes, at) == ssize_t(bytes);
  }

  bool write(uint64_t lba, uint32_t count, const uint8_t* buf) override {
    if (lba + count > sectors_) return false;
    for (uint32_t s = 0; s < count;) {
      bool zero = is_zero(buf + size_t(s) * 512);
      uint32_t run = 1;
      while (s + run < count && is_zero(buf + size_t(s + run) * 512) == zero) ++run;
      off_t at = off_t((lba + s) * 512);
      size_t bytes = size_t(run) * 512;
      bool done = !zero      ? ::pwrite(fd_, buf + size_t(s) * 512, bytes, at) == ssize_t(bytes)
                  : inside_hole(at, bytes) || ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, at,
                                                           off_t(bytes)) == 0;
      if (!done) return false;
      s += run;
    }
    return true;
  }

 private:
  bool inside_hole(off_t at, size_t bytes) const {
    off_t data = ::lseek(fd_, at, SEEK_DATA);
    return (data < 0 && errno == ENXIO) || (data >= 0 && data >= at + off_t(bytes));
  }
  static bool is_zero(const uint8_t* sector) {
    static const uint8_t zeros[512] = {};
    return std::memcmp(sector, zeros, 512) == 0;
  }
  int fd_;
  uint64_t sectors_ = 0;
};

struct RunEnd {
  int status;
  std::string out;
};

// One run of qls on a machine whose drive 0x80 is the image and whose DOS
// file "BIG" is the big file; data copied to standard output goes through
// the check.
RunEnd run_on(const std::string& image, std::vector<std::string> args, BigFileCheck* check = nullptr) {
  pc::Machine machine;
  machine.bios.attach(0x80, std::make_unique<HoleKeepingMedium>(image));
  machine.dos = std::make_unique<BigFileDos>();
  FILE* data = nullptr;
  if (check != nullptr) {
    cookie_io_functions_t functions{};
    functions.write = BigFileCheck::write;
    data = fopencookie(check, "w", functions);
    if (data == nullptr) throw std::runtime_error("fopencookie failed");
    machine.dos->std_out = data;
  }
  args.insert(args.begin(), "qls");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  pc::set_machine(&machine);
  ::testing::internal::CaptureStdout();
  int status = qls_main(int(argv.size()), argv.data());
  std::string out = ::testing::internal::GetCapturedStdout();
  pc::set_machine(nullptr);
  if (data != nullptr) std::fclose(data);
  return {status, out};
}

std::string size_line() { return "Size: " + std::to_string(kBigSize) + "\n"; }

TEST(FourGibibyteFiles, AreReadWhole) {
  TempDir dir;
  std::string tree = dir.file("tree");
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  make_big_host_file(tree + "/big");
  std::string image = dir.file("disk.img");
  // mke2fs copies the holes as holes: the file system needs only a few blocks.
  uint64_t offset = make_ext2_disk(image, 32u << 20, {"-b", "4096", "-d", tree});
  ASSERT_NE(debugfs(image, offset, "stat /big").out.find(size_line()), std::string::npos);

  BigFileCheck check;
  RunEnd r = run_on(image, {"-READ", "/big"}, &check);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(check.whole());
}

TEST(FourGibibyteFiles, AreWrittenWholeAndReadBack) {
  TempDir dir;
  std::string image = dir.file("disk.img");
  uint64_t offset = make_ext2_disk(image, kFourGiB + (64u << 20), {"-b", "4096", "-N", "64"});

  RunEnd put = run_on(image, {"-WRITE", "-q", "-copy", "BIG", "/big"});
  ASSERT_EQ(put.status, 0) << put.out;
  EXPECT_TRUE(e2fsck_ok(image, offset));
  EXPECT_NE(debugfs(image, offset, "stat /big").out.find(size_line()), std::string::npos);
  // The marked blocks lie where the block map says.
  for (uint64_t b : kMarkedBlocks) {
    uint64_t physical = std::stoull(debugfs(image, offset, "bmap /big " + std::to_string(b)).out);
    ASSERT_NE(physical, 0u) << b;
    std::vector<uint8_t> bytes = read_bytes(image, offset + physical * kBlock, 512);
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [b](uint8_t x) { return x == fill_of(b); })) << b;
  }

  BigFileCheck check;
  RunEnd get = run_on(image, {"-READ", "/big"}, &check);
  EXPECT_EQ(get.status, 0) << get.out;
  EXPECT_TRUE(check.whole());
}

}  // namespace
