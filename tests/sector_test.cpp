// Sector access in-process, on a machine whose disk is memory: request
// sizing, retries, the partition bounds, and the CHS conversion.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "disk/disk.h"
#include "platform/pc.h"
#include "support/support.h"

namespace {

// Every sector holds its own number in its first four bytes.
std::vector<uint8_t> numbered_sectors(size_t count) {
  std::vector<uint8_t> bytes(count * 512);
  for (size_t s = 0; s < count; ++s) store_le32(&bytes[s * 512], uint32_t(s));
  return bytes;
}

class SectorAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_program_state();
    auto faulty = std::make_unique<pc::FaultyMedium>(std::make_unique<pc::MemoryMedium>(numbered_sectors(20000)));
    medium = faulty.get();
    machine.bios.attach(0x80, std::move(faulty));
    pc::set_machine(&machine);
    disk.disk_number = 0x80;
    disk.heads = 255;
    disk.sectors = 63;
    disk.partition_start = 1000;
    disk.partition_size = 5000;
  }
  void TearDown() override { pc::set_machine(nullptr); }
  pc::Machine machine;
  pc::FaultyMedium* medium = nullptr;
};

TEST_F(SectorAccess, ReadsRelativeToThePartitionInWholeSectors) {
  uint8_t bytes[1024];
  EXPECT_EQ(readdisk(bytes, 2, 0, 1024), 1024);
  EXPECT_EQ(load_le32(bytes), 1002u);
  EXPECT_EQ(load_le32(bytes + 512), 1003u);
  uint8_t inode[128];
  store_le32(inode, 0xdeadbeef);
  EXPECT_EQ(readdisk(inode, 7, 384, 128), 128);
  std::vector<uint8_t> sector(512);
  store_le32(sector.data(), 1007);
  EXPECT_EQ(0, std::memcmp(inode, sector.data() + 384, 128));
  // Zero bytes still read two sectors on a hard disk and count as success.
  EXPECT_EQ(readdisk(bytes, 0, 0, 0), 0);
}

TEST_F(SectorAccess, RequestsOfMoreThan127SectorsFailAsAllocation) {
  std::vector<uint8_t> big(65536);
  EXPECT_EQ(readdisk(big.data(), 0, 0, 65024), 65024);
  EXPECT_EQ(readdisk(big.data(), 0, 0, 65536), -1);
  EXPECT_EQ(writedisk(big.data(), 0, 0, 65536), -1);
}

TEST_F(SectorAccess, ARequestOutsideThePartitionFailsWithoutTouchingTheDisk) {
  uint8_t bytes[1024] = {};
  uint64_t before = medium->requests;
  EXPECT_EQ(readdisk(bytes, 4999, 0, 1024), 0);
  EXPECT_EQ(writedisk(bytes, 4999, 0, 1024), 0);
  EXPECT_EQ(medium->requests, before);
  EXPECT_EQ(readdisk(bytes, 4998, 0, 1024), 1024);
}

// A sector number near the top of the 64-bit range must not wrap the
// bounds check round to an address inside the partition.
TEST_F(SectorAccess, TheBoundsCheckHoldsAtTheTopOfTheSectorRange) {
  uint8_t bytes[1024] = {};
  uint64_t before = medium->requests;
  EXPECT_EQ(readdisk(bytes, UINT64_MAX - 1, 0, 1024), 0);
  EXPECT_EQ(writedisk(bytes, UINT64_MAX - 1, 0, 1024), 0);
  EXPECT_EQ(readdisk(bytes, 5001, 0, 0), 0);
  EXPECT_EQ(medium->requests, before);
}

TEST_F(SectorAccess, ReadsAreTriedThreeTimes) {
  uint8_t bytes[1024];
  medium->fail_sector = 1010;
  medium->requests = 0;
  EXPECT_EQ(readdisk(bytes, 10, 0, 1024), 0);
  EXPECT_EQ(medium->requests, 3u);
  medium->fail_sector = -1;
  medium->requests = 0;
  medium->fail_request = 1;
  EXPECT_EQ(readdisk(bytes, 10, 0, 1024), 1024);
  EXPECT_EQ(medium->requests, 2u);
}

TEST_F(SectorAccess, WriteIsReadModifyWriteAndNeverWritesAfterAFailedPreRead) {
  uint8_t data[128];
  std::memset(data, 0xAB, sizeof data);
  ASSERT_EQ(writedisk(data, 20, 128, 128), 128);
  uint8_t back[1024];
  ASSERT_EQ(readdisk(back, 20, 0, 1024), 1024);
  EXPECT_EQ(load_le32(back), 1020u);
  EXPECT_EQ(back[128], 0xAB);
  EXPECT_EQ(back[256], 0);
  EXPECT_EQ(load_le32(back + 512), 1021u);

  medium->fail_sector = 1030;
  medium->fail_writes = false;
  EXPECT_EQ(writedisk(data, 30, 0, 128), 0);
  medium->fail_sector = -1;
  ASSERT_EQ(readdisk(back, 30, 0, 512), 512);
  EXPECT_EQ(load_le32(back), 1030u);
}

TEST_F(SectorAccess, AWriteProtectedDiskEndsTheProgram) {
  pc::Machine readonly;
  readonly.bios.attach(0x80, std::make_unique<pc::MemoryMedium>(numbered_sectors(100), false));
  pc::set_machine(&readonly);
  disk.partition_start = 0;
  uint8_t data[512] = {};
  try {
    writedisk(data, 0, 0, 512);
    FAIL() << "the write-protected disk did not end the program";
  } catch (const ProgramEnd& end) {
    EXPECT_EQ(end.status, -1);
  }
  // With the extensions the BIOS only says 1: the write just fails.
  disk.extensions_flag = 1;
  EXPECT_EQ(writedisk(data, 0, 0, 512), 0);
}

struct ChsCase {
  uint8_t drive;
  size_t medium_sectors;
  uint16_t heads, sectors;  // the geometry the BIOS gives a medium of that size
  uint32_t sector;
};

// The classic services address a sector by cylinder, head and sector in
// the drive's own geometry: the conversion must use the geometry the BIOS
// reported and reach exactly the sector asked for.
class ChsConversion : public ::testing::TestWithParam<ChsCase> {};

TEST_P(ChsConversion, UsesTheReportedGeometryAndReachesTheSectorAskedFor) {
  const ChsCase& c = GetParam();
  reset_program_state();
  pc::Machine machine;
  machine.bios.attach(c.drive, std::make_unique<pc::MemoryMedium>(numbered_sectors(c.medium_sectors)));
  pc::set_machine(&machine);
  disk.disk_number = c.drive;
  ASSERT_EQ(ExtBiosdisk(8, c.drive, 0, 1, nullptr), 0);
  EXPECT_EQ(disk.heads, c.heads);
  EXPECT_EQ(disk.sectors, c.sectors);
  uint8_t sector[512] = {};
  ASSERT_EQ(ExtBiosdisk(2, c.drive, c.sector, 1, sector), 0);
  EXPECT_EQ(load_le32(sector), c.sector);
  pc::set_machine(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Geometries, ChsConversion,
                         ::testing::Values(ChsCase{0x80, 20000, 255, 63, 0}, ChsCase{0x80, 20000, 255, 63, 62},
                                           ChsCase{0x80, 20000, 255, 63, 63}, ChsCase{0x80, 20000, 255, 63, 16065},
                                           ChsCase{0x80, 20000, 255, 63, 19999}, ChsCase{0x00, 2880, 2, 18, 17},
                                           ChsCase{0x00, 2880, 2, 18, 18}, ChsCase{0x00, 2880, 2, 18, 36},
                                           ChsCase{0x00, 2880, 2, 18, 2879}, ChsCase{0x01, 720, 2, 9, 9},
                                           ChsCase{0x01, 720, 2, 9, 719}, ChsCase{0x00, 5760, 2, 36, 71},
                                           ChsCase{0x00, 5760, 2, 36, 5759}));

TEST(CylinderLimit, ClassicServicesRefuseCylindersAbove1023AndTheExtensionsReachThem) {
  testsupport::TempDir dir;
  std::string image = dir.file("big.img");
  const uint32_t target = 1024u * 16065u + 5;
  testsupport::make_sparse_image(image, (uint64_t(target) + 100) * 512);
  std::vector<uint8_t> mark(512, 0x5A);
  testsupport::write_bytes(image, uint64_t(target) * 512, mark);
  reset_program_state();
  pc::Machine machine;
  std::string error;
  machine.bios.attach(0x80, pc::open_image(image, false, error));
  pc::set_machine(&machine);
  disk.disk_number = 0x80;
  ASSERT_EQ(ExtBiosdisk(8, 0x80, 0, 1, nullptr), 0);
  EXPECT_EQ(disk.cylinders, 1024);
  uint8_t sector[512] = {};
  testing::internal::CaptureStdout();
  EXPECT_NE(ExtBiosdisk(2, 0x80, target, 1, sector), 0);
  std::string said = testing::internal::GetCapturedStdout();
  EXPECT_NE(said.find("try -ext"), std::string::npos) << said;
  EXPECT_EQ(sector[0], 0);
  disk.extensions_flag = 1;
  ASSERT_EQ(ExtBiosdisk(8, 0x80, 0, 1, nullptr), 0);
  EXPECT_EQ(disk.cylinders, 1025);
  EXPECT_EQ(ExtBiosdisk(2, 0x80, target, 1, sector), 0);
  EXPECT_EQ(sector[0], 0x5A);
  pc::set_machine(nullptr);
}

// A disk of any size whose sectors each hold their own 64-bit number,
// except those written, which keep what was written.
class VastMedium : public pc::Medium {
 public:
  explicit VastMedium(uint64_t sectors) : sectors_(sectors) {}
  uint64_t sector_count() const override { return sectors_; }
  bool read(uint64_t lba, uint32_t count, uint8_t* buf) override {
    ++reads;
    for (uint32_t i = 0; i < count; ++i) {
      uint8_t* sector = buf + size_t(i) * 512;
      auto kept = written.find(lba + i);
      if (kept != written.end()) {
        std::memcpy(sector, kept->second.data(), 512);
      } else {
        std::memset(sector, 0, 512);
        store_le32(sector, uint32_t(lba + i));
        store_le32(sector + 4, uint32_t((lba + i) >> 32));
      }
    }
    return true;
  }
  bool write(uint64_t lba, uint32_t count, const uint8_t* buf) override {
    for (uint32_t i = 0; i < count; ++i) written[lba + i].assign(buf + size_t(i) * 512, buf + size_t(i + 1) * 512);
    return true;
  }
  bool writable() const override { return true; }

  std::map<uint64_t, std::vector<uint8_t>> written;
  uint64_t reads = 0;

 private:
  uint64_t sectors_;
};

class VastDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_program_state();
    auto vast = std::make_unique<VastMedium>(uint64_t(6) << 30);  // 3 TiB
    medium = vast.get();
    machine.bios.attach(0x80, std::move(vast));
    pc::set_machine(&machine);
    disk.disk_number = 0x80;
    ASSERT_EQ(ExtBiosdisk(8, 0x80, 0, 1, nullptr), 0);
  }
  void TearDown() override { pc::set_machine(nullptr); }
  pc::Machine machine;
  VastMedium* medium = nullptr;
};

// A partition that straddles sector 2^32: its sectors on both sides are
// reached, none wraps round to the start of the disk.
TEST_F(VastDisk, TheExtensionsReachSectorsOnBothSidesOf2To32) {
  constexpr uint64_t k2To32 = uint64_t(1) << 32;
  disk.extensions_flag = 1;
  disk.partition_start = k2To32 - 1;
  disk.partition_size = 10000;
  uint8_t bytes[1024];
  ASSERT_EQ(readdisk(bytes, 0, 0, 1024), 1024);
  EXPECT_EQ(load_le64(bytes), k2To32 - 1);
  EXPECT_EQ(load_le64(bytes + 512), k2To32);
  std::vector<uint8_t> data(512, 0xC3);
  ASSERT_EQ(writedisk(data.data(), 5, 0, 512), 512);
  ASSERT_EQ(medium->written.count(k2To32 + 4), 1u);
  EXPECT_EQ(medium->written[k2To32 + 4], data);
  EXPECT_EQ(medium->written.count(4), 0u);
}

// Cylinder 65,536 is cylinder 0 in 16 bits: the classic services must
// refuse it rather than read the first cylinder instead.
TEST_F(VastDisk, AClassicCylinderThatWouldWrapIsRefused) {
  uint8_t sector[512] = {};
  testing::internal::CaptureStdout();
  EXPECT_NE(ExtBiosdisk(2, 0x80, 65536ull * 16065 + 5, 1, sector), 0);
  std::string said = testing::internal::GetCapturedStdout();
  EXPECT_NE(said.find("Sector 1052835845 lies beyond cylinder 1023"), std::string::npos) << said;
  EXPECT_EQ(medium->reads, 0u);
}

}  // namespace
