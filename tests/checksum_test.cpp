// The metadata checksums against their published check values and against
// a superblock written by the real mke2fs.
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

#include "disk/checksum.h"
#include "qls.h"
#include "support/e2fs.h"
#include "support/files.h"

namespace {

constexpr char kCheckInput[] = "123456789";

TEST(Checksum, Crc32cGivesTheCheckValue) {
  EXPECT_EQ(crc32c(~0u, kCheckInput, 9) ^ ~0u, 0xE3069283u);
}

TEST(Checksum, Crc32cContinuesAcrossPieces) {
  uint32_t whole = crc32c(~0u, kCheckInput, 9);
  uint32_t pieces = crc32c(crc32c(~0u, kCheckInput, 4), kCheckInput + 4, 5);
  EXPECT_EQ(whole, pieces);
}

// Bit by bit, as the polynomial defines it: the reference for the
// processor's instruction over whole words and the bytes behind them.
uint32_t crc32c_bitwise(uint32_t crc, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
  }
  return crc;
}

TEST(Checksum, Crc32cAgreesWithTheBitwiseDefinitionAtEveryLengthAndAlignment) {
  std::vector<uint8_t> bytes(12300);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 131 + (i >> 7));
  for (size_t start = 0; start < 8; ++start)
    for (size_t length : {0, 1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 1024, 4079, 4080, 4081, 4096, 8160, 12288})
      EXPECT_EQ(crc32c(0x12345678u, bytes.data() + start, length),
                crc32c_bitwise(0x12345678u, bytes.data() + start, length))
          << "from " << start << ", " << length << " bytes";
}

TEST(Checksum, Crc16GivesTheCheckValues) {
  EXPECT_EQ(crc16(0, kCheckInput, 9), 0xBB3D);       // CRC-16/ARC
  EXPECT_EQ(crc16(0xFFFF, kCheckInput, 9), 0x4B37);  // CRC-16/MODBUS
}

// The superblock of a file system with metadata checksums carries the
// CRC32C of its first 1020 bytes in its last four.
TEST(Checksum, Crc32cMatchesTheSuperblockMke2fsWrote) {
  testsupport::TempDir dir;
  std::string image = dir.path() + "/fs.img";
  testsupport::RunResult made = testsupport::run_program(
      "mke2fs", {"-q", "-F", "-t", "ext4", "-O", "metadata_csum", image, "8M"});
  ASSERT_EQ(made.status, 0) << made;
  std::ifstream in(image, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GE(bytes.size(), 2048u);
  const uint8_t* super = bytes.data() + 1024;
  EXPECT_EQ(crc32c(~0u, super, 1020), load_le32(super + 1020));
}

}  // namespace
