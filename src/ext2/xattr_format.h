// The on-disk layout of extended attributes that their reader and their
// writer share: the attribute block's header and entries, and the two forms
// of an ACL.
#pragma once

#include <cstdint>
#include <string>

#include "qls.h"

namespace xattr_format {

constexpr uint32_t kBlockHeader = 32;
constexpr uint32_t kBlockCountOffset = 8;  // h_blocks: always 1
constexpr uint32_t kEntryHeader = 16;      // e_name_len .. e_hash, before the name

inline uint32_t round_to_4(uint32_t n) { return (n + 3) & ~3u; }

// ext4 keeps an ACL compact: version 1, then 4 bytes (tag, permissions)
// for the owner, owning group, mask and others, 8 (with the id) for a
// named user or group. getxattr gives version 2 with 8 bytes for every
// entry, the id -1 where there is none.
constexpr uint32_t kDiskAclVersion = 1;
constexpr uint32_t kXattrAclVersion = 2;
enum AclTag : uint16_t {
  kUserObj = 0x01,
  kNamedUser = 0x02,
  kGroupObj = 0x04,
  kNamedGroup = 0x08,
  kMask = 0x10,
  kOther = 0x20
};

inline void append_le16(std::string& out, uint16_t v) {
  uint8_t b[2];
  store_le16(b, v);
  out.append(reinterpret_cast<const char*>(b), 2);
}

inline void append_le32(std::string& out, uint32_t v) {
  uint8_t b[4];
  store_le32(b, v);
  out.append(reinterpret_cast<const char*>(b), 4);
}

}  // namespace xattr_format
