// CRC32C with the processor's CRC instruction where it has one (a
// journal's replay checksums every block of its log), else by table, one
// byte at a time; CRC16 by table, since group descriptors are small and
// few.
#include "disk/checksum.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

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

uint32_t crc32c_by_table(uint32_t crc, const uint8_t* p, size_t size) {
  for (size_t i = 0; i < size; ++i) crc = kCrc32cTable[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t crc32c_by_instruction(uint32_t crc, const uint8_t* p, size_t size) {
  uint64_t wide = crc;
  for (; size >= 8; p += 8, size -= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    wide = _mm_crc32_u64(wide, word);
  }
  crc = uint32_t(wide);
  for (; size > 0; ++p, --size) crc = _mm_crc32_u8(crc, *p);
  return crc;
}

const bool kHasCrcInstruction = __builtin_cpu_supports("sse4.2");
#endif

}  // namespace

uint32_t crc32c(uint32_t crc, const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
#if defined(__x86_64__)
  if (kHasCrcInstruction) return crc32c_by_instruction(crc, p, size);
#endif
  return crc32c_by_table(crc, p, size);
}

uint16_t crc16(uint16_t crc, const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) crc = uint16_t(kCrc16Table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8));
  return crc;
}
