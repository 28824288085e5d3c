// The three name hashes of hashed-index directories, each in a signed and
// an unsigned reading of the name's bytes.
#include "dir/hash.h"

namespace {

// Every hash starts from these four words unless the file system carries
// a seed of its own.
constexpr uint32_t kDefaultSeed[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};

// The largest major hash an index may hold; a name that hashes to the
// value above it takes the one below instead.
constexpr uint32_t kEndOfIndexHash = 0xFFFFFFFE;

uint32_t rotate_left(uint32_t x, unsigned s) { return (x << s) | (x >> (32 - s)); }

// A name byte as the hash adds it: sign-extended when the file system
// reads names as signed characters.
uint32_t name_byte(const char* name, size_t i, bool is_unsigned) {
  uint8_t byte = static_cast<uint8_t>(name[i]);
  if (is_unsigned) return byte;
  return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(byte)));
}

uint32_t legacy_hash(const char* name, size_t len, bool is_unsigned) {
  uint32_t previous = 0x37ABE8F9, current = 0x12A3FE2D;
  for (size_t i = 0; i < len; ++i) {
    uint32_t next = previous + (current ^ (name_byte(name, i, is_unsigned) * 7152373u));
    if (next & 0x80000000u) next -= 0x7FFFFFFFu;
    previous = current;
    current = next;
  }
  return current << 1;
}

// Packs up to 4 × words bytes of the name, four to a word with the first
// byte highest, into words; a word not filled by the name starts from (and
// an unused word is) the padding made of the remaining length.
void pack_name(const char* name, size_t remaining, bool is_unsigned, uint32_t* words, size_t count) {
  uint32_t pad = static_cast<uint32_t>(remaining) | (static_cast<uint32_t>(remaining) << 8);
  pad |= pad << 16;
  size_t take = remaining < 4 * count ? remaining : 4 * count;
  uint32_t value = pad;
  size_t filled = 0;
  for (size_t i = 0; i < take; ++i) {
    value = name_byte(name, i, is_unsigned) + (value << 8);
    if (i % 4 == 3) {
      words[filled++] = value;
      value = pad;
    }
  }
  if (filled < count) words[filled++] = value;
  while (filled < count) words[filled++] = pad;
}

void tea_transform(uint32_t state[4], const uint32_t in[4]) {
  constexpr uint32_t kDelta = 0x9E3779B9;
  uint32_t sum = 0, b0 = state[0], b1 = state[1];
  for (int round = 0; round < 16; ++round) {
    sum += kDelta;
    b0 += ((b1 << 4) + in[0]) ^ (b1 + sum) ^ ((b1 >> 5) + in[1]);
    b1 += ((b0 << 4) + in[2]) ^ (b0 + sum) ^ ((b0 >> 5) + in[3]);
  }
  state[0] += b0;
  state[1] += b1;
}

// Three rounds of eight steps over eight input words; each step updates
// one of the four working words in turn (a, d, c, b).
struct Md4Round {
  uint32_t constant;
  uint8_t input[8];
  uint8_t shift[4];
};
constexpr Md4Round kMd4Rounds[3] = {
    {0x00000000, {0, 1, 2, 3, 4, 5, 6, 7}, {3, 7, 11, 19}},
    {0x5A827999, {1, 3, 5, 7, 0, 2, 4, 6}, {3, 5, 9, 13}},
    {0x6ED9EBA1, {3, 7, 2, 6, 1, 5, 0, 4}, {3, 9, 11, 15}},
};

uint32_t md4_mix(int round, uint32_t x, uint32_t y, uint32_t z) {
  if (round == 0) return z ^ (x & (y ^ z));
  if (round == 1) return (x & y) + ((x ^ y) & z);
  return x ^ y ^ z;
}

void half_md4_transform(uint32_t state[4], const uint32_t in[8]) {
  uint32_t w[4] = {state[0], state[1], state[2], state[3]};  // a, b, c, d
  static constexpr int kTarget[4] = {0, 3, 2, 1};             // a, d, c, b
  for (int round = 0; round < 3; ++round) {
    const Md4Round& r = kMd4Rounds[round];
    for (int step = 0; step < 8; ++step) {
      int t = kTarget[step % 4];
      uint32_t x = w[(t + 1) % 4], y = w[(t + 2) % 4], z = w[(t + 3) % 4];
      uint32_t sum = w[t] + md4_mix(round, x, y, z) + in[r.input[step]] + r.constant;
      w[t] = rotate_left(sum, r.shift[step % 4]);
    }
  }
  for (int k = 0; k < 4; ++k) state[k] += w[k];
}

}  // namespace

bool dx_hash(const char* name, size_t len, uint8_t version, const uint32_t seed[4], DxHash& out) {
  if (version > DX_HASH_TEA_UNSIGNED) return false;
  bool is_unsigned = version >= DX_HASH_UNSIGNED_SHIFT;
  uint8_t base = uint8_t(version % DX_HASH_UNSIGNED_SHIFT);
  bool seeded = seed != nullptr && (seed[0] | seed[1] | seed[2] | seed[3]) != 0;
  uint32_t state[4];
  for (int k = 0; k < 4; ++k) state[k] = seeded ? seed[k] : kDefaultSeed[k];
  out = DxHash{};
  if (base == DX_HASH_LEGACY) {
    out.major = legacy_hash(name, len, is_unsigned);
  } else if (base == DX_HASH_HALF_MD4) {
    uint32_t in[8];
    for (size_t done = 0; done < len; done += 32) {
      pack_name(name + done, len - done, is_unsigned, in, 8);
      half_md4_transform(state, in);
    }
    out.major = state[1];
    out.minor = state[2];
  } else {
    uint32_t in[4];
    for (size_t done = 0; done < len; done += 16) {
      pack_name(name + done, len - done, is_unsigned, in, 4);
      tea_transform(state, in);
    }
    out.major = state[0];
    out.minor = state[1];
  }
  out.major &= ~1u;
  if (out.major == kEndOfIndexHash) out.major = kEndOfIndexHash - 2;
  return true;
}
