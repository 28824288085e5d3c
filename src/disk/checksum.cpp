// CRC32C and CRC16 by table, one byte at a time: metadata blocks are few
// per run, so a table of 256 entries is fast enough.
#include "disk/checksum.h"

#include <array>

namespace {

template <typename Word>
constexpr std::array<Word, 256> reflected_table(Word polynomial) {
  std::array<Word, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    Word value = Word(i);
    for (int bit = 0; bit < 8; ++bit) value = (value & 1) ? Word((value >> 1) ^ polynomial) : Word(value >> 1);
    table[i] = value;
  }
  return table;
}

constexpr auto kCrc32cTable = reflected_table<uint32_t>(0x82F63B78u);
constexpr auto kCrc16Table = reflected_table<uint16_t>(0xA001u);

}  // namespace

uint32_t crc32c(uint32_t crc, const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) crc = kCrc32cTable[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

uint16_t crc16(uint16_t crc, const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) crc = uint16_t(kCrc16Table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8));
  return crc;
}
