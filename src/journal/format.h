// The on-disk records of a jbd2 journal that its scan and its writer
// share. Every field is big-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace jbd2 {

constexpr uint32_t kMagic = 0xC03B3998;
enum BlockType : uint32_t { kDescriptor = 1, kCommit = 2, kSuperV1 = 3, kSuperV2 = 4, kRevoke = 5 };

constexpr uint32_t kCompatChecksum = 0x1;
constexpr uint32_t kIncompatRevoke = 0x1;
constexpr uint32_t kIncompat64bit = 0x2;
constexpr uint32_t kIncompatAsyncCommit = 0x4;
constexpr uint32_t kIncompatCsumV2 = 0x8;
constexpr uint32_t kIncompatCsumV3 = 0x10;
constexpr uint32_t kIncompatFastCommit = 0x20;
constexpr uint32_t kKnownIncompat = kIncompatRevoke | kIncompat64bit | kIncompatAsyncCommit | kIncompatCsumV2 |
                                    kIncompatCsumV3 | kIncompatFastCommit;
constexpr uint32_t kDefaultFastCommitBlocks = 256;

enum TagFlag : uint32_t { kEscape = 1, kSameUuid = 2, kLastTag = 8 };

constexpr uint32_t kHeaderSize = 12;
constexpr uint32_t kTailSize = 4;  // the checksum behind descriptor and revoke blocks
constexpr uint32_t kUuidSize = 16;
constexpr uint32_t kRevokeHeaderSize = 16;
constexpr uint8_t kCrc32ChecksumType = 1;

// Superblock fields.
constexpr size_t kSbBlockSize = 12, kSbMaxLen = 16, kSbFirst = 20, kSbSequence = 24, kSbStart = 28,
                 kSbErrno = 32,
                 kSbCompat = 36, kSbIncompat = 40, kSbUuid = 48, kSbFastCommitBlocks = 84, kSbChecksum = 0xFC;
constexpr size_t kSuperSize = 1024;
// Commit block fields.
constexpr size_t kCommitChecksumType = 12, kCommitChecksumSize = 13, kCommitChecksum = 16, kCommitSeconds = 48,
                 kCommitNanoseconds = 56;

uint32_t crc32_be(uint32_t crc, const uint8_t* p, size_t n);

// The CRC32C of a journal superblock (its first kSuperSize bytes), its own
// checksum field taken as zero.
uint32_t superblock_checksum(const uint8_t* sb);

// The bytes of one block tag, for the journal's features.
inline uint32_t tag_bytes(uint32_t incompat) {
  if (incompat & kIncompatCsumV3) return 16;
  uint32_t size = 12;
  if (incompat & kIncompatCsumV2) size += 2;
  return (incompat & kIncompat64bit) ? size : size - 4;
}

}  // namespace jbd2
