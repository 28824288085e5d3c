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
uint64_t load64(const uint8_t* p) {
  uint64_t word;
  std::memcpy(&word, p, 8);
  return word;
}

__attribute__((target("sse4.2"))) uint32_t crc32c_serial(uint32_t crc, const uint8_t* p, size_t size) {
  uint64_t wide = crc;
  for (; size >= 8; p += 8, size -= 8) wide = _mm_crc32_u64(wide, load64(p));
  crc = uint32_t(wide);
  for (; size > 0; ++p, --size) crc = _mm_crc32_u8(crc, *p);
  return crc;
}

// One instruction waits for the one before it, but three independent
// lanes keep the processor busy: 3 * kLane bytes are checksummed as three
// lanes at once, and a lane's result is carried past the lane after it by
// running the register over kLane zero bytes, a linear map kept as four
// byte tables. Three lanes fill a 4 KiB block but for 16 bytes.
constexpr size_t kLane = 1360;

struct LaneShift {
  uint32_t table[4][256];
};

const LaneShift& lane_shift() {
  static const LaneShift shift = [] {
    static const uint8_t zeros[kLane] = {};
    uint32_t bit_image[32];
    for (int i = 0; i < 32; ++i) bit_image[i] = crc32c_serial(1u << i, zeros, kLane);
    LaneShift s{};
    for (int k = 0; k < 4; ++k)
      for (uint32_t b = 0; b < 256; ++b)
        for (int i = 0; i < 8; ++i)
          if (b & (1u << i)) s.table[k][b] ^= bit_image[8 * k + i];
    return s;
  }();
  return shift;
}

uint32_t past_lane(uint32_t x, const LaneShift& s) {
  return s.table[0][x & 0xFF] ^ s.table[1][(x >> 8) & 0xFF] ^ s.table[2][(x >> 16) & 0xFF] ^ s.table[3][x >> 24];
}

__attribute__((target("sse4.2"))) uint32_t crc32c_by_instruction(uint32_t crc, const uint8_t* p, size_t size) {
  if (size >= 3 * kLane) {
    const LaneShift& s = lane_shift();
    for (; size >= 3 * kLane; p += 3 * kLane, size -= 3 * kLane) {
      uint64_t a = crc, b = 0, c = 0;
      for (size_t i = 0; i < kLane; i += 8) {
        a = _mm_crc32_u64(a, load64(p + i));
        b = _mm_crc32_u64(b, load64(p + kLane + i));
        c = _mm_crc32_u64(c, load64(p + 2 * kLane + i));
      }
      crc = past_lane(past_lane(uint32_t(a), s) ^ uint32_t(b), s) ^ uint32_t(c);
    }
  }
  return crc32c_serial(crc, p, size);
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
