// The emulated PC: BIOS geometry and addressing, media and their faults,
// image files with their locks, the DOS services and the machine built from
// the host environment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/pc.h"

namespace {

using pc::Bios;
using pc::ClassicParams;
using pc::ExtParams;
using pc::FaultyMedium;
using pc::Medium;
using pc::MemoryMedium;

// Test sizes and offsets are built from this. It is a 32-bit value, so a product with a 64-bit
// sector number is computed in 64 bits, while 32-bit times 32-bit stays in 32.
constexpr uint32_t kSector = 512;

// A medium of any size that reads as zeros, for geometry beyond what memory
// could hold.
class SizedMedium : public pc::Medium {
 public:
  explicit SizedMedium(uint64_t sectors) : sectors_(sectors) {}
  uint64_t sector_count() const override { return sectors_; }
  // The sector number is ignored and nothing is checked against sectors_, so when a test on this
  // medium sees a request refused, the refusal came from the Bios and not from here.
  bool read(uint64_t, uint32_t count, uint8_t* buf) override {
    // The count is widened before the multiplication; in 32 bits the byte count would wrap from
    // 8388608 sectors on (8388608 * 512 = 2^32).
    std::memset(buf, 0, uint64_t{count} * kSector);
    return true;
  }
  // Reports success and drops the data: a later read still gives zeros.
  bool write(uint64_t, uint32_t, const uint8_t*) override { return true; }
  bool writable() const override { return true; }

 private:
  uint64_t sectors_;
};

// Counts the flushes that reach a medium.
class CountingMedium : public MemoryMedium {
 public:
  // The counter belongs to the test and is reached through a pointer, because the medium itself is
  // moved into the Bios. The counter must outlive the medium.
  CountingMedium(std::vector<uint8_t> bytes, int* flushes) : MemoryMedium(std::move(bytes)), flushes_(flushes) {}
  // Replaces the inherited flush without calling it, so the count grows by exactly one for each
  // call that gets this far.
  bool flush() override {
    ++*flushes_;
    return true;
  }

 private:
  int* flushes_;
};

// Sectors that carry their own number in their first eight bytes.
std::vector<uint8_t> numbered_sectors(uint64_t count) {
  // The vector starts out zeroed, so bytes 8 to 511 of a sector are zero. Sector 0 is therefore
  // zero throughout and looks the same as a cleared buffer.
  std::vector<uint8_t> bytes(count * kSector);
  // The number is stored in the host's byte order. number_of reads it back on the same host, so
  // the order does not matter to that pair.
  for (uint64_t lba = 0; lba < count; ++lba) std::memcpy(bytes.data() + lba * kSector, &lba, sizeof lba);
  return bytes;
}

// Copies the bytes out instead of casting the pointer, because a byte buffer need not be aligned
// for a 64-bit load. The buffer must hold at least eight bytes.
uint64_t number_of(const uint8_t* sector) {
  uint64_t lba;
  std::memcpy(&lba, sector, sizeof lba);
  return lba;
}

std::unique_ptr<MemoryMedium> numbered_medium(uint64_t count, bool writable = true) {
  return std::make_unique<MemoryMedium>(numbered_sectors(count), writable);
}

// Bits 6-7 of CL are bits 8-9 of the highest cylinder number and CH is its low byte; the result is
// that number plus one. With CL = 0x7F and CH = 0x2B: (0x40 << 2) | 0x2B = 0x12B = 299, so 300
// cylinders.
uint32_t classic_cylinders(const ClassicParams& p) { return (((p.cl & 0xC0u) << 2) | p.ch) + 1; }

// A scratch directory removed with its files at the end of the test.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable array
    // and not a string literal.
    char templ[] = "/tmp/qls_platform_XXXXXX";
    const char* made = ::mkdtemp(templ);
    EXPECT_NE(made, nullptr);
    path_ = made ? made : "/tmp";
  }
  ~TempDir() {
    std::string cmd = "rm -rf '" + path_ + "'";
    int ignored = std::system(cmd.c_str());
    (void)ignored;
  }
  // An empty name gives the directory itself with a trailing slash, which some tests use to name
  // the directory. The name is not checked for existence, so it also serves for files that are
  // meant to be missing.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  // Existing content is dropped. The stream closes when the function returns, so the bytes have
  // been handed to the system before the caller opens the file another way.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The buffer iterators read raw characters, so bytes that look like white space are kept. A file
  // that cannot be opened gives an empty vector, the same as an empty file.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// ---- Geometry ------------------------------------------------------------

TEST(BiosGeometry, HardDiskCapsClassicCylindersAt1024) {
  Bios bios;
  // One cylinder is 255 heads * 63 sectors = 16065 sectors. The five extra sectors begin a
  // cylinder that must be counted although it is not full.
  uint64_t total = 16065ull * 2000 + 5;  // 2001 cylinders, the last one partial
  // This size comes to about 16 GB, which is why the medium does not hold its sectors in memory.
  bios.attach(0x80, std::make_unique<SizedMedium>(total));

  ClassicParams p;
  ASSERT_EQ(bios.get_params(0x80, p), pc::kOk);
  // The classic call reports the highest head number, not the number of heads: 255 heads give 254.
  // The extended call below reports the count.
  EXPECT_EQ(p.max_head, 254);
  EXPECT_EQ(p.cl & 0x3F, 63);
  EXPECT_EQ(p.ch, 0xFF);
  EXPECT_EQ(p.cl & 0xC0, 0xC0);
  // CH = 0xFF with both high bits set is cylinder 1023, the largest number ten bits can hold. The
  // real highest cylinder, 2000, does not fit, so the answer is capped instead of wrapping.
  EXPECT_EQ(classic_cylinders(p), 1024u);

  ExtParams e;
  ASSERT_EQ(bios.get_ext_params(0x80, e), pc::kOk);
  EXPECT_TRUE(e.info_flags & 0x02);
  // The extended answer has no ten-bit limit and rounds up: 32130005 / 16065 is 2000 with 5
  // sectors left over, so 2001.
  EXPECT_EQ(e.cylinders, 2001u);
  EXPECT_EQ(e.heads, 255u);
  EXPECT_EQ(e.sectors, 63u);
  EXPECT_EQ(e.total_sectors, total);
}

TEST(BiosGeometry, HardDiskBelowTheCapEncodesCylinderHighBits) {
  Bios bios;
  bios.attach(0x81, std::make_unique<SizedMedium>(16065ull * 300));  // exactly 300 cylinders
  ClassicParams p;
  ASSERT_EQ(bios.get_params(0x81, p), pc::kOk);
  // Maximum cylinder 299 = 0x12B: CH = 0x2B, CL bits 6-7 = 01.
  EXPECT_EQ(p.ch, 0x2B);
  // One byte carries two values: 0x40 is the cylinder's bit 8 and 63 is the number of sectors per
  // track. Comparing the whole byte checks that neither spills into the other.
  EXPECT_EQ(p.cl, 0x40 | 63);
  EXPECT_EQ(p.max_head, 254);
  ExtParams e;
  ASSERT_EQ(bios.get_ext_params(0x81, e), pc::kOk);
  EXPECT_EQ(e.cylinders, 300u);
}

// In each row the three geometry values multiply to the sector count, for example 80 * 2 * 18 =
// 2880. The size of the image is all the Bios has to choose the geometry by, and the three
// services that report it must agree.
TEST(BiosGeometry, StandardFloppySizes) {
  struct Case {
    uint64_t sectors;
    uint32_t cylinders, heads, spt;
  } cases[] = {{720, 40, 2, 9}, {1440, 80, 2, 9}, {2400, 80, 2, 15}, {2880, 80, 2, 18}, {5760, 80, 2, 36}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sectors);
    // A new Bios for each size, so no geometry can carry over from the medium of the previous
    // case.
    Bios bios;
    bios.attach(0, std::make_unique<MemoryMedium>(std::vector<uint8_t>(c.sectors * kSector)));
    Bios::Geometry g{};
    ASSERT_TRUE(bios.geometry(0, g));
    EXPECT_EQ(g.cylinders, c.cylinders);
    EXPECT_EQ(g.heads, c.heads);
    EXPECT_EQ(g.sectors, c.spt);

    ClassicParams p;
    ASSERT_EQ(bios.get_params(0, p), pc::kOk);
    EXPECT_EQ(p.max_head, c.heads - 1);
    EXPECT_EQ(p.cl & 0x3F, c.spt);
    EXPECT_EQ(classic_cylinders(p), c.cylinders);

    ExtParams e;
    ASSERT_EQ(bios.get_ext_params(0, e), pc::kOk);
    EXPECT_EQ(e.cylinders, c.cylinders);
    EXPECT_EQ(e.heads, c.heads);
    EXPECT_EQ(e.sectors, c.spt);
    EXPECT_EQ(e.total_sectors, c.sectors);
  }
}

// 1000 sectors match none of the floppy sizes, so the drive gets 255 heads and 63 sectors even
// with a floppy drive number. 1000 / 16065 rounds up to one cylinder, which makes the highest
// cylinder 0 and leaves CH and the top bits of CL clear.
TEST(BiosGeometry, OddSizedFloppyImageIsTreatedAsHardDisk) {
  Bios bios;
  bios.attach(1, std::make_unique<MemoryMedium>(std::vector<uint8_t>(1000 * kSector)));
  Bios::Geometry g{};
  ASSERT_TRUE(bios.geometry(1, g));
  EXPECT_EQ(g.heads, 255u);
  EXPECT_EQ(g.sectors, 63u);
  EXPECT_EQ(g.cylinders, 1u);
  ClassicParams p;
  ASSERT_EQ(bios.get_params(1, p), pc::kOk);
  EXPECT_EQ(p.max_head, 254);
  EXPECT_EQ(p.cl, 63);
  EXPECT_EQ(p.ch, 0);
}

// On drive 0 these 2880 sectors would give 80 cylinders, 2 heads and 18 sectors. The size is
// matched against floppies for floppy drive numbers, not for 0x80.
TEST(BiosGeometry, FloppySizedImageOnAHardDiskDriveKeepsHardDiskGeometry) {
  Bios bios;
  bios.attach(0x80, std::make_unique<MemoryMedium>(std::vector<uint8_t>(2880 * kSector)));
  Bios::Geometry g{};
  ASSERT_TRUE(bios.geometry(0x80, g));
  EXPECT_EQ(g.heads, 255u);
  EXPECT_EQ(g.sectors, 63u);
}

TEST(BiosGeometry, AbsentDriveFailsEveryService) {
  Bios bios;
  // One drive is present, so the failures below belong to the drive number asked for and not to a
  // Bios without any media.
  bios.attach(0x80, numbered_medium(4));
  ClassicParams p;
  EXPECT_NE(bios.get_params(0x81, p), pc::kOk);
  EXPECT_NE(bios.get_params(0, p), pc::kOk);
  ExtParams e;
  EXPECT_NE(bios.get_ext_params(0x81, e), pc::kOk);
  EXPECT_FALSE(bios.extensions_present(0x81));
  EXPECT_TRUE(bios.extensions_present(0x80));
  Bios::Geometry g{};
  EXPECT_FALSE(bios.geometry(0x81, g));
  uint8_t buf[kSector];
  EXPECT_EQ(bios.read_lba(0x81, 0, 1, buf), pc::kNoDrive);
  EXPECT_EQ(bios.read_chs(0x81, 0, 0, 1, 1, buf), pc::kNoDrive);
  EXPECT_EQ(bios.write_lba(0x81, 0, 1, buf), pc::kNoDrive);
  EXPECT_EQ(bios.medium(0x81), nullptr);
}

// ---- Addressing ----------------------------------------------------------

TEST(BiosAddressing, ChsMapsToLbaOnAHardDisk) {
  Bios bios;
  // 32230 sectors, enough for the highest address in the table, 32197.
  bios.attach(0x80, numbered_medium(16065 * 2 + 100));
  struct Case {
    uint16_t c;
    uint8_t h, s;
    uint64_t lba;
  } cases[] = {{0, 0, 1, 0}, {0, 0, 63, 62}, {0, 1, 1, 63}, {0, 254, 63, 16064}, {1, 0, 1, 16065}, {2, 1, 5, 32130 + 63 + 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lba);
    std::vector<uint8_t> buf(kSector);
    ASSERT_EQ(bios.read_chs(0x80, c.c, c.h, c.s, 1, buf.data()), pc::kOk);
    EXPECT_EQ(number_of(buf.data()), c.lba);
    // The extended read of the same sector agrees.
    std::vector<uint8_t> ext(kSector);
    ASSERT_EQ(bios.read_lba(0x80, c.lba, 1, ext.data()), pc::kOk);
    EXPECT_EQ(ext, buf);
  }
  // A multi-sector read runs on across the end of the track.
  std::vector<uint8_t> two(2 * kSector);
  // Sector 63 is the last of its track, LBA 62. The second sector is LBA 63, which is head 1,
  // sector 1: the address is converted once and the count then runs on linearly.
  ASSERT_EQ(bios.read_chs(0x80, 0, 0, 63, 2, two.data()), pc::kOk);
  EXPECT_EQ(number_of(two.data()), 62u);
  EXPECT_EQ(number_of(two.data() + kSector), 63u);
}

TEST(BiosAddressing, ChsMapsToLbaOnA144Floppy) {
  Bios bios;
  bios.attach(0, numbered_medium(2880));
  uint8_t buf[kSector];
  // With 18 sectors per track, head 1 begins at LBA 18 and cylinder 1 at 2 * 18 = 36. The last
  // address, cylinder 79, head 1, sector 18, is 79 * 36 + 18 + 17 = 2879.
  ASSERT_EQ(bios.read_chs(0, 0, 1, 1, 1, buf), pc::kOk);
  EXPECT_EQ(number_of(buf), 18u);
  ASSERT_EQ(bios.read_chs(0, 1, 0, 1, 1, buf), pc::kOk);
  EXPECT_EQ(number_of(buf), 36u);
  ASSERT_EQ(bios.read_chs(0, 79, 1, 18, 1, buf), pc::kOk);
  EXPECT_EQ(number_of(buf), 2879u);
  // Head 2 does not exist on a two-sided floppy.
  EXPECT_NE(bios.read_chs(0, 0, 2, 1, 1, buf), pc::kOk);
  // Sector 19 is more than the 18 on a track. It must be refused and not carried over into the
  // next head, where the plain formula would put it.
  EXPECT_NE(bios.read_chs(0, 0, 0, 19, 1, buf), pc::kOk);
  // Cylinder 80 is past the end.
  EXPECT_EQ(bios.read_chs(0, 80, 0, 1, 1, buf), pc::kSectorNotFound);
}

TEST(BiosAddressing, ChsWriteLandsWhereChsReadFindsIt) {
  Bios bios;
  auto medium = numbered_medium(16065 + 10);
  // The pointer is taken before the move, as the unique_ptr is empty afterwards. It stays usable
  // while the Bios holds the medium, and lets the test look at the bytes without going through the
  // Bios.
  MemoryMedium* raw = medium.get();
  bios.attach(0x80, std::move(medium));
  std::vector<uint8_t> data(kSector, 0x5A);
  ASSERT_EQ(bios.write_chs(0x80, 0, 2, 3, 1, data.data()), pc::kOk);
  // Cylinder 0, head 2, sector 3: two full tracks of 63 plus the zero-based sector 2, which is LBA
  // 128.
  uint64_t lba = 2 * 63 + 2;
  EXPECT_TRUE(std::equal(data.begin(), data.end(), raw->bytes().begin() + lba * kSector));
  // The sector after the written one still carries its own number, so a count of one wrote one
  // sector and no more.
  EXPECT_EQ(number_of(raw->bytes().data() + (lba + 1) * kSector), lba + 1);
}

TEST(BiosAddressing, InvalidRequestsFailAndLeaveTheBufferUntouched) {
  Bios bios;
  bios.attach(0x80, numbered_medium(16065 + 10));
  // The fill differs from what the low sectors hold, so even a partial transfer by a refused read
  // would show in the comparison at the end.
  std::vector<uint8_t> buf(2 * kSector, 0xAA);
  const std::vector<uint8_t> untouched = buf;
  EXPECT_NE(bios.read_chs(0x80, 0, 0, 0, 1, buf.data()), pc::kOk);    // sector 0
  EXPECT_NE(bios.read_chs(0x80, 0, 0, 64, 1, buf.data()), pc::kOk);   // sector > 63
  EXPECT_NE(bios.read_chs(0x80, 0, 255, 1, 1, buf.data()), pc::kOk);  // head 255 of 255
  EXPECT_NE(bios.read_chs(0x80, 0, 0, 1, 0, buf.data()), pc::kOk);   // count 0
  EXPECT_NE(bios.read_lba(0x80, 0, 0, buf.data()), pc::kOk);          // count 0
  EXPECT_NE(bios.write_chs(0x80, 0, 0, 0, 1, buf.data()), pc::kOk);
  EXPECT_NE(bios.write_lba(0x80, 0, 0, buf.data()), pc::kOk);
  EXPECT_EQ(buf, untouched);
}

TEST(BiosAddressing, PastTheEndFailsWithoutShortOrStaleData) {
  Bios bios;
  const uint64_t total = 100;
  bios.attach(0x80, numbered_medium(total));
  std::vector<uint8_t> buf(2 * kSector, 0xAA);
  const std::vector<uint8_t> untouched = buf;

  // The last sector alone is fine; with the one after it, the request fails whole.
  ASSERT_EQ(bios.read_lba(0x80, total - 1, 1, buf.data()), pc::kOk);
  EXPECT_EQ(number_of(buf.data()), total - 1);
  // The successful read changed the buffer. Resetting it makes the comparison further down speak
  // for the refused requests alone.
  buf = untouched;
  EXPECT_EQ(bios.read_lba(0x80, total - 1, 2, buf.data()), pc::kSectorNotFound);
  EXPECT_EQ(bios.read_lba(0x80, total, 1, buf.data()), pc::kSectorNotFound);
  // The sum of start and count wraps here: 2^64 - 1 plus 2 is 1, and in the next request 2^64 - 2
  // plus 2 is 0. A range check that simply adds the two and compares with 100 would accept both,
  // so the check has to hold without overflow.
  EXPECT_EQ(bios.read_lba(0x80, ~0ull, 2, buf.data()), pc::kSectorNotFound);
  EXPECT_EQ(bios.read_lba(0x80, ~0ull - 1, 2, buf.data()), pc::kSectorNotFound);
  // Cylinder 0, head 1, sector 38 is LBA 100: just past the end.
  EXPECT_EQ(bios.read_chs(0x80, 0, 1, 38, 1, buf.data()), pc::kSectorNotFound);
  EXPECT_EQ(buf, untouched);

  // A write reaching past the end changes nothing.
  auto medium = numbered_medium(total);
  MemoryMedium* raw = medium.get();
  bios.attach(0x81, std::move(medium));
  const std::vector<uint8_t> before = raw->bytes();
  std::vector<uint8_t> data(2 * kSector, 0x11);
  // Sector 99 exists and sector 100 does not. The request must be refused before the first sector
  // is written, or the medium would be left half changed.
  EXPECT_EQ(bios.write_lba(0x81, total - 1, 2, data.data()), pc::kSectorNotFound);
  EXPECT_EQ(raw->bytes(), before);
}

TEST(BiosAddressing, ClassicCylinderBeyondTenBitsIsRefused) {
  Bios bios;
  bios.attach(0x80, std::make_unique<SizedMedium>(16065ull * 2000));
  uint8_t buf[kSector];
  EXPECT_EQ(bios.read_chs(0x80, 1023, 0, 1, 1, buf), pc::kOk);
  // Cylinder 1024 begins at sector 16450560, well inside this medium of 32130000 sectors. It is
  // refused because the number needs an eleventh bit, not because the disk ends there.
  EXPECT_NE(bios.read_chs(0x80, 1024, 0, 1, 1, buf), pc::kOk);
}

// ---- Write protection, faults, flushing ----------------------------------

TEST(BiosWrite, ReadOnlyMediumAnswersWriteProtected) {
  Bios bios;
  bios.attach(0x80, numbered_medium(10, /*writable=*/false));
  std::vector<uint8_t> data(kSector, 0x22);
  EXPECT_EQ(bios.write_lba(0x80, 0, 1, data.data()), pc::kWriteProtected);
  EXPECT_EQ(bios.write_chs(0x80, 0, 0, 1, 1, data.data()), pc::kWriteProtected);
  std::vector<uint8_t> buf(kSector);
  ASSERT_EQ(bios.read_lba(0x80, 0, 1, buf.data()), pc::kOk);
  // Sector 0 still carries the number 0; a write that got through would have left 0x22 bytes
  // there.
  EXPECT_EQ(number_of(buf.data()), 0u);
}

TEST(BiosWrite, WritableMediumTakesTheData) {
  Bios bios;
  auto medium = numbered_medium(10);
  MemoryMedium* raw = medium.get();
  bios.attach(0x80, std::move(medium));
  std::vector<uint8_t> data(3 * kSector);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(bios.write_lba(0x80, 4, 3, data.data()), pc::kOk);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), raw->bytes().begin() + 4 * kSector));
  // The write covers sectors 4 to 6. Sectors 3 and 7 on either side must still carry their own
  // numbers.
  EXPECT_EQ(number_of(raw->bytes().data() + 3 * kSector), 3u);
  EXPECT_EQ(number_of(raw->bytes().data() + 7 * kSector), 7u);
}

TEST(FaultyMedium, FailsTheNthRequest) {
  auto faulty = std::make_unique<FaultyMedium>(numbered_medium(10));
  FaultyMedium* f = faulty.get();
  // Requests are numbered from 1, with reads and writes counted together. The setting is made
  // through the raw pointer kept above, since the Bios takes the medium over.
  f->fail_request = 2;
  Bios bios;
  bios.attach(0x80, std::move(faulty));
  uint8_t buf[kSector];
  EXPECT_EQ(bios.read_lba(0x80, 0, 1, buf), pc::kOk);
  EXPECT_NE(bios.write_lba(0x80, 1, 1, buf), pc::kOk);  // the second request, a write
  EXPECT_EQ(bios.read_lba(0x80, 1, 1, buf), pc::kOk);
  // The buffer held sector 0 when the write to sector 1 was refused, so a write that went through
  // would have left the number 0. Reading 1 shows that the failed request changed nothing.
  EXPECT_EQ(number_of(buf), 1u);
  // The request that failed counts as well: read, write, read.
  EXPECT_EQ(f->requests, 3u);
}

TEST(FaultyMedium, FailsEveryRequestTouchingTheChosenSector) {
  FaultyMedium f(numbered_medium(10));
  // A request fails when its range contains the sector, wherever it starts: 4..6, 5..5 and 3..5
  // do, while 2..4 and 6..8 stop just short of it or begin just after it.
  f.fail_sector = 5;
  std::vector<uint8_t> buf(5 * kSector, 0xAA);
  EXPECT_FALSE(f.read(4, 3, buf.data()));
  EXPECT_FALSE(f.read(5, 1, buf.data()));
  EXPECT_FALSE(f.write(3, 3, buf.data()));
  EXPECT_TRUE(f.read(2, 3, buf.data()));  // 2..4
  EXPECT_TRUE(f.read(6, 3, buf.data()));  // 6..8
  EXPECT_EQ(number_of(buf.data()), 6u);

  Bios bios;
  auto wrapped = std::make_unique<FaultyMedium>(numbered_medium(10));
  wrapped->fail_sector = 5;
  bios.attach(0x80, std::move(wrapped));
  // Through the Bios the whole request fails when one of its sectors does: 4..5 includes the bad
  // sector, while 0..4 ends right before it.
  EXPECT_NE(bios.read_lba(0x80, 4, 2, buf.data()), pc::kOk);
  EXPECT_EQ(bios.read_lba(0x80, 0, 5, buf.data()), pc::kOk);
}

TEST(FaultyMedium, FailsEveryWriteButNoRead) {
  FaultyMedium f(numbered_medium(10));
  f.fail_writes = true;
  uint8_t buf[kSector];
  EXPECT_TRUE(f.read(0, 1, buf));
  EXPECT_FALSE(f.write(0, 1, buf));
  EXPECT_TRUE(f.read(1, 1, buf));
  EXPECT_EQ(f.requests, 3u);
  Bios bios;
  auto wrapped = std::make_unique<FaultyMedium>(numbered_medium(10));
  wrapped->fail_writes = true;
  bios.attach(0x80, std::move(wrapped));
  pc::Status status = bios.write_lba(0x80, 0, 1, buf);
  EXPECT_NE(status, pc::kOk);
  EXPECT_NE(status, pc::kWriteProtected);  // a fault, not a protected medium
}

// A sector filled with one byte value, to tell writes apart.
std::vector<uint8_t> sector_of(uint8_t value, uint32_t sectors = 1) {
  // The product is taken in 32 bits, which is ample for the one or two sectors the tests ask for.
  return std::vector<uint8_t>(sectors * kSector, value);
}

uint8_t first_byte(const MemoryMedium& m, uint64_t lba) { return m.bytes()[lba * kSector]; }

// A fault disk over memory that the test can look into afterwards.
struct FaultDisk {
  explicit FaultDisk(pc::FaultPlan plan) {
    auto memory = numbered_medium(16);
    // Taken before the memory medium moves into the fault disk, which then owns it. The pointer is
    // valid as long as disk is, also after a Halt has been thrown, so the tests can see what
    // really reached the medium.
    raw = memory.get();
    disk = std::make_unique<FaultyMedium>(std::move(memory), std::move(plan));
  }
  MemoryMedium* raw;
  std::unique_ptr<FaultyMedium> disk;
};

TEST(FaultDisk, AStopEndsTheRunBeforeTheChosenWriteAndTakesNothingAfter) {
  pc::FaultPlan plan;
  // Counts writes alone, from 1: the flush between the first two does not move the stop, so the
  // third write is the one that throws.
  plan.stop_before_write = 3;
  FaultDisk f(plan);
  EXPECT_TRUE(f.disk->write(1, 1, sector_of(0xA1).data()));
  EXPECT_TRUE(f.disk->flush());
  EXPECT_TRUE(f.disk->write(2, 1, sector_of(0xA2).data()));
  EXPECT_THROW(f.disk->write(3, 1, sector_of(0xA3).data()), pc::Halt);
  EXPECT_TRUE(f.disk->halted());
  // Halt is thrown once, at the stop itself. A later write is turned down with false and leaves
  // its sector alone.
  EXPECT_FALSE(f.disk->write(4, 1, sector_of(0xA4).data()));
  EXPECT_EQ(first_byte(*f.raw, 1), 0xA1);
  EXPECT_EQ(first_byte(*f.raw, 2), 0xA2);  // written, if never flushed: a kill keeps it
  EXPECT_EQ(number_of(f.raw->bytes().data() + 3 * kSector), 3u);
  EXPECT_EQ(number_of(f.raw->bytes().data() + 4 * kSector), 4u);
  // Write, flush, write and the stopped write are recorded; the attempt after the halt is not.
  // That is why the last event is marked failed and the write count is 3, not 4.
  ASSERT_EQ(f.disk->events().size(), 4u);
  EXPECT_EQ(f.disk->events()[1].kind, pc::DiskEvent::Flush);
  EXPECT_TRUE(f.disk->events()[3].failed);
  EXPECT_EQ(f.disk->writes(), 3u);
  EXPECT_EQ(f.disk->flushes(), 1u);
}

// Three writes after a flush, two of them to one sector: at the cut, the
// medium holds what the flush left plus exactly the chosen writes, later
// ones over earlier ones.
TEST(FaultDisk, APowerCutKeepsExactlyTheChosenUnflushedWrites) {
  // The eight masks are the ways to choose among three writes: bit i set means that the i-th write
  // after the flush reaches the medium.
  for (uint64_t mask = 0; mask < 8; ++mask) {
    pc::FaultPlan plan;
    // The first flush succeeds and makes the 0xB0 sectors permanent; the second one is where the
    // power goes. The three flags above therefore apply to the writes between the two flushes.
    plan.cut_at_flush = 2;
    for (int i = 0; i < 3; ++i) plan.cut_reaching.push_back(((mask >> i) & 1) != 0);
    FaultDisk f(plan);
    ASSERT_TRUE(f.disk->write(1, 2, sector_of(0xB0, 2).data()));
    ASSERT_TRUE(f.disk->flush());
    ASSERT_TRUE(f.disk->write(2, 1, sector_of(0xB1).data()));
    ASSERT_TRUE(f.disk->write(5, 1, sector_of(0xB2).data()));
    ASSERT_TRUE(f.disk->write(2, 2, sector_of(0xB3, 2).data()));
    EXPECT_THROW(f.disk->flush(), pc::Halt);
    SCOPED_TRACE(mask);
    EXPECT_EQ(first_byte(*f.raw, 1), 0xB0);
    // The third write covers sector 2 again, so it wins whenever it arrives. Mask 5 lets the first
    // and third through and leaves 0xB3; mask 1 leaves 0xB1; mask 2 touches sector 5 alone, so the
    // flushed 0xB0 remains.
    uint8_t sector2 = (mask & 4) ? 0xB3 : (mask & 1) ? 0xB1 : 0xB0;
    EXPECT_EQ(first_byte(*f.raw, 2), sector2);
    // The third write spans sectors 2 and 3 under a single flag, so the two sectors arrive
    // together or not at all.
    if (mask & 4)
      EXPECT_EQ(first_byte(*f.raw, 3), 0xB3);
    else
      EXPECT_EQ(number_of(f.raw->bytes().data() + 3 * kSector), 3u);
    if (mask & 2)
      EXPECT_EQ(first_byte(*f.raw, 5), 0xB2);
    else
      EXPECT_EQ(number_of(f.raw->bytes().data() + 5 * kSector), 5u);
  }
}

TEST(FaultDisk, APowerCutAtAWriteAndASeededChoiceRepeatThemselves) {
  std::vector<uint8_t> first;
  for (int run = 0; run < 2; ++run) {
    pc::FaultPlan plan;
    plan.cut_at_write = 9;
    plan.cut_random = true;
    plan.cut_seed = 42;
    FaultDisk f(plan);
    // Nothing is flushed before the cut, so all eight writes are still open to the random choice.
    // Each has its own fill, 0xC1 to 0xC8, which shows which of them arrived.
    for (uint8_t i = 1; i <= 8; ++i) ASSERT_TRUE(f.disk->write(i, 1, sector_of(0xC0 | i).data()));
    EXPECT_THROW(f.disk->write(9, 1, sector_of(0xC9).data()), pc::Halt);
    // The write at which the cut happens does not reach the medium itself: sector 9 keeps its
    // number.
    EXPECT_EQ(number_of(f.raw->bytes().data() + 9 * kSector), 9u);
    // Which writes survive depends on the random choice, so the test asks for no particular
    // result. It asks that the same seed gives the same medium twice, which is what makes a failed
    // run repeatable.
    if (run == 0) first = f.raw->bytes();
    else EXPECT_TRUE(f.raw->bytes() == first);
  }
}

TEST(FaultDisk, AWriteFailsOnceOrFromThereOn) {
  for (bool onward : {false, true}) {
    pc::FaultPlan plan;
    plan.fail_write = 2;
    plan.fail_onward = onward;
    FaultDisk f(plan);
    EXPECT_TRUE(f.disk->write(1, 1, sector_of(0xD1).data()));
    EXPECT_FALSE(f.disk->write(2, 1, sector_of(0xD2).data()));
    // The third write overall, a retry of the one that just failed. It succeeds if the fault was
    // for one write, and fails again if the fault holds from write 2 on.
    EXPECT_EQ(f.disk->write(2, 1, sector_of(0xD2).data()), !onward);
    EXPECT_EQ(f.disk->write(3, 1, sector_of(0xD3).data()), !onward);
    // If no write to sector 2 succeeded, it still holds its own number, and the first byte of that
    // number is 2 on a little-endian host.
    EXPECT_EQ(first_byte(*f.raw, 2), onward ? 2 : 0xD2);
  }
}

TEST(FaultDisk, PlansReadFromTheirTextForm) {
  pc::FaultPlan plan;
  std::string error;
  ASSERT_TRUE(pc::parse_fault_plan("stop:7", plan, error));
  EXPECT_EQ(plan.stop_before_write, 7u);
  // A plan may have several parts joined by commas: here a fault that goes on from write 3, plus a
  // log, which goes to stderr.
  ASSERT_TRUE(pc::parse_fault_plan("fail-from:3,log", plan, error));
  EXPECT_EQ(plan.fail_write, 3u);
  EXPECT_TRUE(plan.fail_onward);
  EXPECT_EQ(plan.log, stderr);
  ASSERT_TRUE(pc::parse_fault_plan("cut:5:0x5", plan, error));
  EXPECT_EQ(plan.cut_at_write, 5u);
  ASSERT_GE(plan.cut_reaching.size(), 3u);
  // The hexadecimal mask is spread into one flag per write, lowest bit first: 0x5 is binary 101,
  // so the first and third writes reach the medium and the second is lost.
  EXPECT_TRUE(plan.cut_reaching[0] && !plan.cut_reaching[1] && plan.cut_reaching[2]);
  ASSERT_TRUE(pc::parse_fault_plan("cut-flush:2:random=9", plan, error));
  EXPECT_EQ(plan.cut_at_flush, 2u);
  EXPECT_TRUE(plan.cut_random);
  EXPECT_EQ(plan.cut_seed, 9u);
  // Refused here are, among others, a missing or non-numeric count, zero (writes are counted from
  // 1), an extra field, an unknown word and an empty part between commas.
  for (const char* bad : {"", "stop", "stop:0", "stop:x", "fail:2:1", "cut:1:nine", "boom:3", "stop:3,,log"})
    EXPECT_FALSE(pc::parse_fault_plan(bad, plan, error)) << bad;
  // The message left by the last refused text names the accepted form, so a mistyped plan also
  // shows how to write one.
  EXPECT_NE(error.find("stop:N"), std::string::npos);
}

TEST(BiosFlush, OneFlushPerWrittenMediumAndNoneForReads) {
  // Declared before the Bios, so they are destroyed after it and the media never hold a pointer to
  // a counter that is gone.
  int flushes80 = 0, flushes81 = 0;
  Bios bios;
  bios.attach(0x80, std::make_unique<CountingMedium>(numbered_sectors(10), &flushes80));
  bios.attach(0x81, std::make_unique<CountingMedium>(numbered_sectors(10), &flushes81));
  uint8_t buf[kSector] = {};
  ASSERT_EQ(bios.read_lba(0x81, 0, 1, buf), pc::kOk);
  ASSERT_EQ(bios.write_lba(0x80, 0, 1, buf), pc::kOk);
  ASSERT_EQ(bios.write_lba(0x80, 1, 1, buf), pc::kOk);
  EXPECT_TRUE(bios.flush_all());
  EXPECT_EQ(flushes80, 1);
  EXPECT_EQ(flushes81, 0);
  // The first call cleared the pending state of drive 0x80. With no write since then, the second
  // call has nothing to flush and the count stays at 1.
  EXPECT_TRUE(bios.flush_all());
  EXPECT_EQ(flushes80, 1);
}

// ---- Image files ---------------------------------------------------------

TEST(OpenImage, ReadRunOpensReadOnly) {
  TempDir dir;
  std::string path = dir.file("disk.img");
  write_file(path, numbered_sectors(8));
  std::string error;
  auto m = pc::open_image(path, /*write_run=*/false, error);
  ASSERT_NE(m, nullptr) << error;
  EXPECT_FALSE(m->writable());
  EXPECT_EQ(m->sector_count(), 8u);
  std::vector<uint8_t> buf(2 * kSector);
  ASSERT_TRUE(m->read(6, 2, buf.data()));
  EXPECT_EQ(number_of(buf.data()), 6u);
  EXPECT_EQ(number_of(buf.data() + kSector), 7u);
  // Sector 7 exists but 8 does not, so the read fails as a whole.
  EXPECT_FALSE(m->read(7, 2, buf.data()));
  EXPECT_FALSE(m->write(0, 1, buf.data()));
}

TEST(OpenImage, WriteRunWritesTheFile) {
  TempDir dir;
  std::string path = dir.file("disk.img");
  write_file(path, numbered_sectors(8));
  std::string error;
  auto m = pc::open_image(path, /*write_run=*/true, error);
  ASSERT_NE(m, nullptr) << error;
  EXPECT_TRUE(m->writable());
  std::vector<uint8_t> data(kSector, 0x77);
  ASSERT_TRUE(m->write(3, 1, data.data()));
  // Sector 8 is the first one past the end. The write must fail and not extend the file, which the
  // size check below confirms.
  EXPECT_FALSE(m->write(8, 1, data.data()));
  EXPECT_TRUE(m->flush());
  // The image is still open and locked here. The lock is an advisory flock, which does not stop a
  // plain read of the file.
  std::vector<uint8_t> file = read_file(path);
  ASSERT_EQ(file.size(), 8u * kSector);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), file.begin() + 3 * kSector));
  EXPECT_EQ(number_of(file.data() + 4 * kSector), 4u);
}

// A file copied out is read as a stream of requests, which the medium
// serves from larger reads ahead: every sector still arrives as the file
// holds it, a write in the middle of the stream is seen by the reads after
// it, and the stream runs to the last sector and no further.
TEST(OpenImage, AStreamOfReadsSeesEveryWriteAndEndsAtTheLastSector) {
  TempDir dir;
  std::string path = dir.file("disk.img");
  // 78 requests of 64 sectors reach sector 4992 and leave 8 over, so the stream ends in the middle
  // of a request.
  constexpr uint32_t kSectors = 5000;  // not a multiple of any read-ahead
  constexpr uint32_t kRequest = 64;
  write_file(path, numbered_sectors(kSectors));
  std::string error;
  auto m = pc::open_image(path, /*write_run=*/true, error);
  ASSERT_NE(m, nullptr) << error;
  constexpr uint32_t kWritten = 300;
  std::vector<uint8_t> data(kSector, 0x77);
  std::vector<uint8_t> buf(kRequest * kSector);
  uint32_t lba = 0;
  for (; lba + kRequest <= kSectors; lba += kRequest) {
    ASSERT_TRUE(m->read(lba, kRequest, buf.data())) << lba;
    for (uint32_t k = 0; k < kRequest; ++k) {
      uint32_t sector = lba + k;
      if (sector == kWritten && lba > kWritten - kRequest) {
        EXPECT_EQ(buf[k * kSector], 0x77);
      } else {
        EXPECT_EQ(number_of(buf.data() + k * kSector), sector);
      }
    }
    // Sectors 192..255 have just been read when sector 300 is written. It belongs to the next
    // request, 256..319, and may already have been read ahead, so a copy kept from before the
    // write would show here as the old number.
    if (lba == 3 * kRequest) {
      ASSERT_TRUE(m->write(kWritten, 1, data.data()));
    }
  }
  // Here lba is 4992, with 8 sectors left. A request for 64 fails whole instead of coming back
  // short; the request for exactly 8 succeeds, and its last sector is 4999.
  EXPECT_FALSE(m->read(lba, kRequest, buf.data()));
  ASSERT_TRUE(m->read(lba, kSectors - lba, buf.data()));
  EXPECT_EQ(number_of(buf.data() + (kSectors - lba - 1) * kSector), kSectors - 1);
}

TEST(OpenImage, TrailingPartialSectorIsNotPartOfTheMedium) {
  TempDir dir;
  std::string path = dir.file("odd.img");
  // Three numbered sectors and 100 more bytes, made at their full size:
  // GCC 12 at -O3 reports the copy of a growing vector out of bounds (wrongly).
  std::vector<uint8_t> bytes(3 * kSector + 100, 0xEE);
  std::vector<uint8_t> sectors = numbered_sectors(3);
  std::copy(sectors.begin(), sectors.end(), bytes.begin());
  write_file(path, bytes);
  std::string error;
  auto m = pc::open_image(path, false, error);
  ASSERT_NE(m, nullptr) << error;
  // The file has 1636 bytes, which is three sectors of 512 and 100 bytes over. The count rounds
  // down, so sector 3 cannot be read although some of its bytes exist.
  EXPECT_EQ(m->sector_count(), 3u);
  uint8_t buf[kSector];
  EXPECT_FALSE(m->read(3, 1, buf));
}

// A write run on an image it may only read: reads work, writes are "write
// protected" (status 3).
bool write_protected_in_write_run(const std::string& path) {
  Bios bios;
  // The run kind is set before the drive is used, because the image is opened at the first access
  // and in the mode that holds then.
  bios.set_write_run(true);
  bios.configure(0x80, path);
  uint8_t buf[kSector] = {};
  Medium* m = bios.medium(0x80);
  // The null check stands first, so an image that did not open gives false instead of a crash. The
  // order also proves the drive readable before the refused write is tried.
  return m && !m->writable() && bios.read_lba(0x80, 0, 1, buf) == pc::kOk &&
         bios.write_lba(0x80, 0, 1, buf) == pc::kWriteProtected;
}

TEST(OpenImage, UnwritableFileInAWriteRunIsWriteProtected) {
  TempDir dir;
  std::string path = dir.file("ro.img");
  write_file(path, numbered_sectors(4));
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  // File permissions bind an ordinary user, so the check can run right here in the test process.
  if (::geteuid() != 0) {
    EXPECT_TRUE(write_protected_in_write_run(path));
    return;
  }
  // Root may write any file: the check runs as an unprivileged user.
  ASSERT_EQ(::chmod(dir.file("").c_str(), 0755), 0);
  // The check runs in a child process, because giving up root cannot be undone and would affect
  // the tests after this one. The group is dropped first, as setgid would be refused once the user
  // is no longer root. Exit code 2 means that the privileges could not be dropped, 1 that the
  // check failed. _Exit skips destructors, so the child does not remove the directory the parent
  // still uses.
  EXPECT_EXIT(
      {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(2);
        std::_Exit(write_protected_in_write_run(path) ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(OpenImage, MissingFileOrDirectoryIsRefused) {
  TempDir dir;
  std::string error;
  EXPECT_EQ(pc::open_image(dir.file("none.img"), false, error), nullptr);
  EXPECT_NE(error.find("none.img"), std::string::npos);
  error.clear();
  // A directory can be opened for reading on POSIX systems, so a successful open alone does not
  // show that the path is an image.
  EXPECT_EQ(pc::open_image(dir.file(""), false, error), nullptr);
  EXPECT_FALSE(error.empty());
}

TEST(OpenImage, ConfiguredDriveOpensLazilyAndObeysTheRunKind) {
  TempDir dir;
  std::string path = dir.file("disk.img");
  write_file(path, numbered_sectors(8));
  std::vector<uint8_t> data(kSector, 0x33);
  {
    Bios bios;  // a read run
    bios.configure(0x80, path);
    // This write is also the first access, so it is what opens the image. Without set_write_run
    // the drive is read-only, and the answer is write protected, not a missing drive.
    EXPECT_EQ(bios.write_lba(0x80, 2, 1, data.data()), pc::kWriteProtected);
    EXPECT_TRUE(bios.flush_all());
  }
  EXPECT_EQ(number_of(read_file(path).data() + 2 * kSector), 2u);
  {
    // The first Bios has gone out of scope and its image is closed. Were it still open, its shared
    // lock would keep this write run waiting.
    Bios bios;
    bios.set_write_run(true);
    bios.configure(0x80, path);
    // Nothing is opened before the first access: the file may still change.
    write_file(path, numbered_sectors(16));
    Bios::Geometry g{};
    ASSERT_TRUE(bios.geometry(0x80, g));
    ExtParams e;
    ASSERT_EQ(bios.get_ext_params(0x80, e), pc::kOk);
    // 16 sectors and not 8: the size was taken when the image was opened at the first access,
    // after the file had been replaced.
    EXPECT_EQ(e.total_sectors, 16u);
    EXPECT_EQ(bios.write_lba(0x80, 2, 1, data.data()), pc::kOk);
    EXPECT_TRUE(bios.flush_all());
  }
  std::vector<uint8_t> file = read_file(path);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), file.begin() + 2 * kSector));
}

TEST(OpenImage, FailedOpenNamesTheVariableAndLeavesTheDriveAbsent) {
  TempDir dir;
  std::string path = dir.file("missing.img");
  Bios bios;
  bios.configure(0x82, path);
  // Capturing starts before the first request, since that is when the image is opened and the
  // message written; configure alone does not touch the file.
  testing::internal::CaptureStderr();
  ClassicParams p;
  EXPECT_NE(bios.get_params(0x82, p), pc::kOk);
  // A second request on the same drive. The failed open is remembered, so this one answers that
  // the drive is absent without a second message.
  EXPECT_FALSE(bios.extensions_present(0x82));
  std::string err = testing::internal::GetCapturedStderr();
  // Drive 0x82 is the third hard disk, counted from 0x80 as number 0, so the variable to name is
  // QLS_HD2.
  EXPECT_NE(err.find("QLS_HD2"), std::string::npos) << err;
  EXPECT_NE(err.find(path), std::string::npos) << err;
  // One message, not one per request.
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
}

// Whether another open file description could take the lock now.
bool could_lock(const std::string& path, int op) {
  // A flock lock belongs to the open file description, not to the process. Opening the file again
  // therefore conflicts with a lock held in this same process, just as another program would. Read
  // access is enough to ask for either kind of lock.
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  // LOCK_NB makes a held lock an immediate failure instead of a wait. If the lock was granted, the
  // close that follows gives it up again, so the probe leaves nothing behind.
  bool ok = ::flock(fd, op | LOCK_NB) == 0;
  ::close(fd);
  return ok;
}

TEST(OpenImage, ReadRunsShareAndWriteRunsExclude) {
  TempDir dir;
  std::string path = dir.file("disk.img");
  write_file(path, numbered_sectors(4));
  std::string error;
  {
    auto reader = pc::open_image(path, false, error);
    ASSERT_NE(reader, nullptr) << error;
    // A shared lock goes together with other shared locks but not with an exclusive one: several
    // read runs may use an image at once, while a write run has to wait.
    EXPECT_TRUE(could_lock(path, LOCK_SH));
    EXPECT_FALSE(could_lock(path, LOCK_EX));
  }
  {
    auto writer = pc::open_image(path, true, error);
    ASSERT_NE(writer, nullptr) << error;
    // The write run holds the exclusive lock, so not even a reader gets in and sees an image half
    // written.
    EXPECT_FALSE(could_lock(path, LOCK_SH));
    EXPECT_FALSE(could_lock(path, LOCK_EX));
  }
  // The lock ends with the medium.
  EXPECT_TRUE(could_lock(path, LOCK_EX));
}

TEST(OpenImage, WaitsForAnotherRunInsteadOfInterleaving) {
  TempDir dir;
  std::string path = dir.file("disk.img");
  write_file(path, numbered_sectors(4));
  int holder = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  auto start = std::chrono::steady_clock::now();
  // Closing the one descriptor that holds the lock releases it, which lets open_image on the main
  // thread go on. The descriptor is captured by value, as the thread outlives this statement.
  std::thread release([holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::close(holder);
  });
  std::string error;
  testing::internal::CaptureStderr();
  auto reader = pc::open_image(path, false, error);
  std::string err = testing::internal::GetCapturedStderr();
  // Joined before any ASSERT, because a failed ASSERT returns from the test, and destroying a
  // thread that was not joined ends the whole program.
  release.join();
  ASSERT_NE(reader, nullptr) << error;
  // The lock is held for 300 ms. The bound is a little lower, to leave some slack, yet far above
  // what an open without a wait would take.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  EXPECT_NE(err.find(path), std::string::npos) << err;
}

// ---- DOS services --------------------------------------------------------

TEST(Dos, ExtendedOpenCreateTruncatesAndReadsBack) {
  TempDir dir;
  std::string path = dir.file("out.txt");
  write_file(path, std::vector<uint8_t>(1000, 'x'));
  pc::Dos dos;
  pc::Handle h = dos.extended_open_create(path.c_str(), true);
  ASSERT_NE(h, pc::kNoHandle);
  // 0, 1 and 2 are the standard handles, so files opened by name begin at 3.
  EXPECT_GE(h, 3);
  EXPECT_EQ(dos.write(h, "hello", 5), 5);
  dos.close(h);
  std::vector<uint8_t> file = read_file(path);
  // The old file had 1000 bytes. Finding exactly these five shows that opening cut it off instead
  // of writing over its beginning.
  EXPECT_EQ(std::string(file.begin(), file.end()), "hello");

  h = dos.open_read(path.c_str());
  ASSERT_NE(h, pc::kNoHandle);
  char buf[16] = {};
  // Asking for more than is left returns what there is. The buffer was zeroed, so the five bytes
  // also form a terminated string.
  EXPECT_EQ(dos.read(h, buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf), "hello");
  // The end of the file is 0, which differs from the -1 of a failure.
  EXPECT_EQ(dos.read(h, buf, sizeof buf), 0);
  dos.close(h);

  EXPECT_EQ(dos.open_read(dir.file("none").c_str()), pc::kNoHandle);
  EXPECT_EQ(dos.extended_open_create(dir.file("no/such/dir").c_str(), false), pc::kNoHandle);

  h = dos.create_write(path.c_str());
  ASSERT_NE(h, pc::kNoHandle);
  dos.close(h);
  // Nothing was written through this handle, so it is opening with create_write that empties the
  // file.
  EXPECT_TRUE(read_file(path).empty());
}

TEST(Dos, StandardHandlesGoThroughTheStreamsAndStayOpen) {
  pc::Dos dos;
  dos.std_out = std::tmpfile();
  dos.std_in = std::tmpfile();
  ASSERT_NE(dos.std_out, nullptr);
  ASSERT_NE(dos.std_in, nullptr);
  std::fputs("yz", dos.std_in);
  std::rewind(dos.std_in);

  // This byte waits in the stream's buffer. The write to handle 1 has to go through the same
  // stream; written straight to the descriptor, "bc" would overtake it and the file would read
  // "bcad".
  std::fputs("a", dos.std_out);
  EXPECT_EQ(dos.write(1, "bc", 2), 2);
  dos.close(1);
  dos.close(0);
  // Handles 0 and 1 have been closed by now, yet the stream still takes output and std_in can
  // still be read below: closing a standard handle leaves its stream open.
  std::fputs("d", dos.std_out);
  std::fflush(dos.std_out);
  std::rewind(dos.std_out);
  char out[8] = {};
  EXPECT_EQ(std::fread(out, 1, sizeof out, dos.std_out), 4u);
  EXPECT_EQ(std::string(out), "abcd");

  EXPECT_EQ(dos.read_key(), 'y');
  EXPECT_EQ(dos.read_key(), 'z');
  EXPECT_EQ(dos.read_key(), EOF);
  std::fclose(dos.std_out);
  std::fclose(dos.std_in);
}

// A name that is a host symbolic link leading nowhere is never written
// through: the file would appear wherever the link points. A link to an
// existing file is written through, as cp does.
TEST(Dos, CreatesNeverWriteThroughALinkThatLeadsNowhere) {
  TempDir dir;
  ::mkdir(dir.file("elsewhere").c_str(), 0755);
  ::symlink(dir.file("elsewhere/target").c_str(), dir.file("dangling").c_str());
  write_file(dir.file("elsewhere/existing"), {'o', 'l', 'd'});
  ::symlink(dir.file("elsewhere/existing").c_str(), dir.file("to-file").c_str());
  pc::Dos dos;
  using Create = pc::Handle (*)(pc::Dos&, const char*);
  const Create creates[] = {
      [](pc::Dos& d, const char* name) { return d.extended_open_create(name, true); },
      [](pc::Dos& d, const char* name) { return d.create_write(name); },
  };
  for (Create create : creates) {
    EXPECT_EQ(create(dos, dir.file("dangling").c_str()), pc::kNoHandle);
    // A refusal alone is not enough: the file the link points to must not have been created along
    // the way.
    EXPECT_NE(::access(dir.file("elsewhere/target").c_str(), F_OK), 0);

    pc::Handle h = create(dos, dir.file("to-file").c_str());
    ASSERT_NE(h, pc::kNoHandle);
    EXPECT_EQ(dos.write(h, "new", 3), 3);
    EXPECT_TRUE(dos.close(h));
    EXPECT_EQ(read_file(dir.file("elsewhere/existing")), (std::vector<uint8_t>{'n', 'e', 'w'}));

    // An ordinary new name still works, so the refusal is meant for the link and not for creating
    // files as such. The file is removed again so that the second way of creating also starts
    // without it.
    h = create(dos, dir.file("fresh").c_str());
    ASSERT_NE(h, pc::kNoHandle);
    EXPECT_TRUE(dos.close(h));
    EXPECT_EQ(::unlink(dir.file("fresh").c_str()), 0);
  }
}

// The device information of the standard handles says whether they are
// the console: a terminal is, a pipe or a file is not; a set answer
// stands for the host's.
TEST(Dos, DeviceInformationTellsTheConsoleFromAPipeOrAFile) {
  constexpr uint16_t kConsole = pc::kDeviceCharacter | pc::kDeviceConsoleInput | pc::kDeviceConsoleOutput;
  pc::Dos dos;
  // Makes a pseudo-terminal, so the test has a real terminal even when it runs without one.
  // O_NOCTTY keeps it from becoming the controlling terminal of the process. The other end can be
  // opened by name only after grantpt and unlockpt.
  int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(::grantpt(terminal), 0);
  ASSERT_EQ(::unlockpt(terminal), 0);
  FILE* screen = std::fopen(::ptsname(terminal), "w");
  ASSERT_NE(screen, nullptr);
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  // The stream takes over the write end, so closing the stream closes it. The read end stays a
  // bare descriptor and is closed by hand at the end.
  FILE* piped = ::fdopen(pipe_ends[1], "w");
  FILE* file = std::tmpfile();

  dos.std_out = screen;
  dos.std_err = piped;
  dos.std_in = file;
  EXPECT_EQ(dos.device_information(1), kConsole);
  EXPECT_EQ(dos.device_information(2), 0);
  EXPECT_EQ(dos.device_information(0), 0);
  pc::Handle null_device = dos.open_read("/dev/null");
  // The null device is a character device but no console, so it has the character bit without the
  // two console bits.
  EXPECT_EQ(dos.device_information(null_device), pc::kDeviceCharacter);
  dos.close(null_device);

  // A set value overrides what the host reports, in both directions: here the terminal stops being
  // a console, and with true the pipe becomes one.
  dos.console = false;
  EXPECT_EQ(dos.device_information(1), 0);
  dos.console = true;
  EXPECT_EQ(dos.device_information(2), kConsole);

  std::fclose(screen);
  std::fclose(piped);
  std::fclose(file);
  ::close(pipe_ends[0]);
  ::close(terminal);
}

// A full disk may show only when the stream's buffer is written out: the
// commit of a standard handle says so, and so does its close.
TEST(Dos, CommitAndCloseSayWhenTheDataCouldNotBeWritten) {
  pc::Dos dos;
  // Writes to /dev/full fail as if the disk had no space left, but opening it works, so the error
  // comes up at the moment the buffer is written out.
  dos.std_out = std::fopen("/dev/full", "w");
  ASSERT_NE(dos.std_out, nullptr);
  EXPECT_EQ(dos.write(1, "abc", 3), 3);  // still in the buffer
  EXPECT_FALSE(dos.commit(1));
  EXPECT_FALSE(dos.close(1));
  std::fclose(dos.std_out);
  dos.std_out = std::tmpfile();
  EXPECT_EQ(dos.write(1, "abc", 3), 3);
  EXPECT_TRUE(dos.commit(1));
  std::fclose(dos.std_out);

  pc::Handle full = dos.extended_open_create("/dev/full", false);
  ASSERT_NE(full, pc::kNoHandle);
  // A file opened by name shows the failure at the write itself, unlike the buffered standard
  // stream above. Nothing is left pending, so the close that follows succeeds.
  EXPECT_EQ(dos.write(full, "abc", 3), -1);
  EXPECT_TRUE(dos.close(full));
  EXPECT_FALSE(dos.close(full));  // no longer open
}

TEST(Dos, CopyFileCopiesBytes) {
  TempDir dir;
  std::vector<uint8_t> bytes(100000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 13);
  write_file(dir.file("a"), bytes);
  // The destination starts out twice as long as the source. Without truncation, its second half
  // would remain behind the copied bytes.
  write_file(dir.file("b"), std::vector<uint8_t>(200000, 1));
  pc::Dos dos;
  EXPECT_TRUE(dos.copy_file(dir.file("a").c_str(), dir.file("b").c_str()));
  EXPECT_EQ(read_file(dir.file("b")), bytes);
  EXPECT_FALSE(dos.copy_file(dir.file("none").c_str(), dir.file("c").c_str()));
  // Source and destination are the same file. Opening it for writing would empty it before
  // anything was read, so the copy must be refused first; the next check shows the content intact.
  EXPECT_FALSE(dos.copy_file(dir.file("a").c_str(), dir.file("a").c_str()));
  EXPECT_EQ(read_file(dir.file("a")), bytes);
}

TEST(Dos, RunProgramReturnsTheExitStatus) {
  pc::Dos dos;
  EXPECT_EQ(dos.run_program("/bin/sh", {"-c", "exit 0"}), 0);
  EXPECT_EQ(dos.run_program("/bin/sh", {"-c", "exit 7"}), 7);
  // Arguments are passed as they are, without a shell between.
  EXPECT_EQ(dos.run_program("/bin/sh", {"-c", "test \"$1\" = 'a b*'", "sh", "a b*"}), 0);
  // A program that cannot be started gives -1, which no exit status can be, as those run from 0 to
  // 255.
  EXPECT_EQ(dos.run_program("/no/such/program", {}), -1);
}

// ---- The machine from the host -------------------------------------------

// Sets QLS_* variables for one test and puts the host's back afterwards.
class HostEnvironment : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      // The value is copied into a string before the variable is removed, as the pointer from
      // getenv need not stay valid after that. Variables that were not set are not recorded.
      if (value) saved_.emplace_back(name, value);
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    // Everything is removed before the saved values return, so a variable that the test set and
    // the host did not have is gone afterwards.
    for (const char* name : kNames) ::unsetenv(name);
    for (auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    // Drops the current machine, so the next test does not go on with one built from this test's
    // variables.
    pc::set_machine(nullptr);
  }
  // SetUp and TearDown handle just these names. A test that sets another variable has to add it
  // here, or the value carries over into later tests.
  static constexpr const char* kNames[] = {"QLS_HD0", "QLS_HD1", "QLS_HD2", "QLS_HD3", "QLS_HD4", "QLS_HD5",
                                           "QLS_HD6", "QLS_HD7", "QLS_FD0", "QLS_FD1", "QLS_DOSVER",
                                           "QLS_WINDOWS", "QLS_CONSOLE", "QLS_TEST_VARIABLE"};
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(HostEnvironment, DefaultsAreDos710WithoutWindows) {
  auto m = pc::machine_from_host();
  EXPECT_EQ(m->dos->version_major, 7);
  EXPECT_EQ(m->dos->version_minor, 10);
  EXPECT_FALSE(m->dos->windows);
  ClassicParams p;
  for (int d : {0x00, 0x01, 0x80, 0x81, 0x87}) EXPECT_NE(m->bios.get_params(static_cast<uint8_t>(d), p), pc::kOk);
}

TEST_F(HostEnvironment, DosVersionAndWindows) {
  ::setenv("QLS_DOSVER", "6.22", 1);
  ::setenv("QLS_WINDOWS", "1", 1);
  auto m = pc::machine_from_host();
  EXPECT_EQ(m->dos->version_major, 6);
  EXPECT_EQ(m->dos->version_minor, 22);
  EXPECT_TRUE(m->dos->windows);

  struct Case {
    const char* text;
    uint8_t major, minor;
  } cases[] = {{"7.10", 7, 10}, {"7.1", 7, 10}, {"5", 5, 0}, {"3.30", 3, 30}, {"8.00", 8, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ::setenv("QLS_DOSVER", c.text, 1);
    // The variables are read while the machine is built, so each new value needs a new machine.
    m = pc::machine_from_host();
    EXPECT_EQ(m->dos->version_major, c.major);
    EXPECT_EQ(m->dos->version_minor, c.minor);
  }

  for (const char* off : {"0", "yes", "true", ""}) {
    ::setenv("QLS_WINDOWS", off, 1);
    EXPECT_FALSE(pc::machine_from_host()->dos->windows) << off;
  }
}

TEST_F(HostEnvironment, ConsoleAnswerComesFromTheHostUnlessSet) {
  // No value means that device_information asks the host about each stream. A set variable gives
  // one answer for them instead.
  EXPECT_FALSE(pc::machine_from_host()->dos->console.has_value());
  ::setenv("QLS_CONSOLE", "1", 1);
  EXPECT_EQ(pc::machine_from_host()->dos->console, std::optional<bool>(true));
  ::setenv("QLS_CONSOLE", "0", 1);
  EXPECT_EQ(pc::machine_from_host()->dos->console, std::optional<bool>(false));
}

TEST_F(HostEnvironment, BadDosVersionKeepsTheDefaultAndSaysSo) {
  // No number at all, a point without digits, three digits after it, a major version too large for
  // a byte, and a trailing letter. The text is refused as a whole: "6.2x" gives 7.10 and not 6.20.
  for (const char* bad : {"six", "6.", "6.222", "300.1", "6.2x"}) {
    SCOPED_TRACE(bad);
    ::setenv("QLS_DOSVER", bad, 1);
    testing::internal::CaptureStderr();
    auto m = pc::machine_from_host();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(m->dos->version_major, 7);
    EXPECT_EQ(m->dos->version_minor, 10);
    EXPECT_NE(err.find("QLS_DOSVER"), std::string::npos);
  }
}

TEST_F(HostEnvironment, DrivesComeFromTheVariables) {
  TempDir dir;
  write_file(dir.file("hd.img"), numbered_sectors(16065 + 1));
  write_file(dir.file("fd.img"), numbered_sectors(2880));
  ::setenv("QLS_HD1", dir.file("hd.img").c_str(), 1);
  ::setenv("QLS_FD0", dir.file("fd.img").c_str(), 1);
  auto m = pc::machine_from_host();
  ClassicParams p;
  // The digit in the name decides the drive number. QLS_HD1 is 0x81 even when QLS_HD0 is not set,
  // so 0x80 stays absent and nothing moves up.
  EXPECT_NE(m->bios.get_params(0x80, p), pc::kOk);
  ASSERT_EQ(m->bios.get_params(0x81, p), pc::kOk);
  // 16066 sectors are one full cylinder and one sector of the next, which counts as two.
  EXPECT_EQ(classic_cylinders(p), 2u);
  ASSERT_EQ(m->bios.get_params(0x00, p), pc::kOk);
  EXPECT_EQ(p.cl & 0x3F, 18);
  EXPECT_NE(m->bios.get_params(0x01, p), pc::kOk);
  // A read run by default: the image is not written.
  uint8_t buf[kSector] = {};
  EXPECT_EQ(m->bios.write_lba(0x81, 0, 1, buf), pc::kWriteProtected);
  // Sector 16065 is the last of the image. Reading it after the refused write shows that the drive
  // is write protected but otherwise works.
  EXPECT_EQ(m->bios.read_lba(0x81, 16065, 1, buf), pc::kOk);
  EXPECT_EQ(number_of(buf), 16065u);
}

TEST_F(HostEnvironment, ProgramEnvironmentIsTheHosts) {
  ::setenv("QLS_TEST_VARIABLE", "a=b c", 1);
  auto m = pc::machine_from_host();
  ASSERT_NE(m->getenv("QLS_TEST_VARIABLE"), nullptr);
  // The value may contain an equals sign and a space: the name ends at the first equals sign, and
  // the rest arrives unchanged.
  EXPECT_STREQ(m->getenv("QLS_TEST_VARIABLE"), "a=b c");
  EXPECT_EQ(m->getenv("QLS_NO_SUCH_VARIABLE"), nullptr);
}

TEST_F(HostEnvironment, MachineIsTheOneSet) {
  // The machine lives on the stack and stays the test's own. It has to be taken out with
  // set_machine(nullptr) before it goes out of scope.
  pc::Machine mine;
  pc::set_machine(&mine);
  EXPECT_EQ(&pc::machine(), &mine);
  pc::set_machine(nullptr);
  ::setenv("QLS_DOSVER", "5.00", 1);
  // With none set, the call builds a machine from the environment. The variable has to be set
  // before this first call, because the machine is kept and the next call returns the same object.
  pc::Machine& built = pc::machine();
  EXPECT_NE(&built, &mine);
  EXPECT_EQ(built.dos->version_major, 5);
  EXPECT_EQ(&pc::machine(), &built);
}

}  // namespace
