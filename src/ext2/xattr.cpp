// Extended attributes: the entries after an inode's extra fields and in its
// attribute block, named and valued as Linux's getxattr gives them.
#include "ext2/xattr.h"

#include <cstring>
#include <iterator>

#include "disk/disk.h"
#include "ext2/xattr_format.h"

namespace {

using namespace xattr_format;

// ---------------------------------------------------------------- names
constexpr uint8_t kAclAccess = 2;
constexpr uint8_t kAclDefault = 3;
constexpr uint8_t kSystem = 7;

// The prefix Linux puts before the stored name, by the entry's name index;
// null for an index it does not show (5 was Lustre's, 9 holds encryption
// contexts). The ACL names are whole in the prefix and store no name.
constexpr const char* kPrefixes[] = {
    nullptr,     "user.",   "system.posix_acl_access", "system.posix_acl_default", "trusted.", nullptr,
    "security.", "system.", "system.richacl",
};

const char* prefix_of(uint8_t index) { return index < std::size(kPrefixes) ? kPrefixes[index] : nullptr; }

bool is_acl(uint8_t index) { return index == kAclAccess || index == kAclDefault; }

// ---------------------------------------------------------------- ACLs
constexpr uint32_t kUndefinedId = 0xFFFFFFFF;

// False when the value is no ACL Linux would read: another version, an
// unknown tag, or an entry cut short.
bool acl_to_xattr(const std::string& disk, std::string& out) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(disk.data());
  const size_t size = disk.size();
  if (size < 4 || load_le32(bytes) != kDiskAclVersion) return false;
  out.clear();
  append_le32(out, kXattrAclVersion);
  for (size_t pos = 4; pos < size;) {
    if (size - pos < 4) return false;
    uint16_t tag = load_le16(bytes + pos);
    uint16_t perm = load_le16(bytes + pos + 2);
    uint32_t id = kUndefinedId;
    switch (tag) {
      case kUserObj:
      case kGroupObj:
      case kMask:
      case kOther:
        pos += 4;
        break;
      case kNamedUser:
      case kNamedGroup:
        if (size - pos < 8) return false;
        id = load_le32(bytes + pos + 4);
        pos += 8;
        break;
      default:
        return false;
    }
    append_le16(out, tag);
    append_le16(out, perm);
    append_le32(out, id);
  }
  return true;
}

// ---------------------------------------------------------------- reading
void damaged(const ext2_inode& record, const char* what) {
  fprintf(opt.message_stream, "Sorry, the extended attributes of inode %lu are damaged: %s\n",
          (unsigned long)record.i_ino, what);
}

bool has_ea_inode_feature() { return (super_block.s_feature_incompat & EXT4_FEATURE_INCOMPAT_EA_INODE) != 0; }

// The data of value inode n, which must be one (its flag) of exactly size
// bytes; null damage when it is read. Its blocks come through bmap, which
// leaves every walk in progress as it was.
const char* read_value_inode(uint32_t n, uint32_t size, std::string& value) {
  if (!has_ea_inode_feature()) return "a value lies in an inode without the ea_inode feature";
  ext2_inode holder;
  if (fetch_inode(n, holder) != 0) return "its value inode cannot be read";
  if ((holder.i_flags & EXT4_EA_INODE_FL) == 0) return "a value inode is not marked as one";
  if (file_size(holder) != size || has_inline_data(holder)) return "a value inode has the wrong size";
  MemoryBlock block = take_memory(BUF_SIZE);
  if (!block) return "there is no memory for a value";
  value.clear();
  for (uint32_t logical = 0; value.size() < size; ++logical) {
    const uint32_t n_bytes = std::min<uint32_t>(BUF_SIZE, size - uint32_t(value.size()));
    const block_nr b = bmap(holder, logical);
    if (b == 0) {
      value.append(n_bytes, '\0');
      continue;
    }
    if (readdisk(block.get(), block_sector(b), 0, BUF_SIZE) != BUF_SIZE) return "a value block cannot be read";
    value.append(reinterpret_cast<const char*>(block.get()), n_bytes);
  }
  return nullptr;
}

// The attributes of one area appended to out; null damage when all went.
const char* gather(const AttributeArea& area, std::vector<ExtendedAttribute>& out, uint32_t& unknown) {
  if (area.size == 0) return nullptr;
  std::vector<AttributeEntry> entries;
  const char* damage = nullptr;
  if (!walk_attribute_entries(area, entries, damage)) return damage;
  for (const AttributeEntry& e : entries) {
    const char* prefix = prefix_of(e.name_index);
    // Linux asks for an ACL by its prefix alone.
    if (prefix == nullptr || (is_acl(e.name_index) && e.name_len != 0)) {
      unknown++;
      continue;
    }
    if (holds_inline_data(e)) continue;
    if (e.value_size > XATTR_VALUE_LIMIT) return "a value is larger than 64 KiB";
    ExtendedAttribute a;
    a.name = prefix;
    a.name.append(reinterpret_cast<const char*>(e.name), e.name_len);
    if (e.value_inode != 0) {
      if (const char* fault = read_value_inode(e.value_inode, e.value_size, a.value)) return fault;
    } else if (e.value_size != 0) {
      a.value.assign(reinterpret_cast<const char*>(e.value), e.value_size);
    }
    if (is_acl(e.name_index)) {
      std::string converted;
      if (!acl_to_xattr(a.value, converted)) return "an ACL is not valid";
      a.value = std::move(converted);
    }
    out.push_back(std::move(a));
  }
  return nullptr;
}

// The attribute block of record, read and checked into block; null damage
// when it is good or there is none (block stays empty).
const char* load_attribute_block(const ext2_inode& record, MemoryBlock& block) {
  const uint64_t b = attribute_block_of(record);
  if (b == 0) return nullptr;
  if (!block_in_range(b)) return "its attribute block lies outside the file system";
  block = take_memory(BUF_SIZE);
  if (!block) return "there is no memory for its attribute block";
  if (readdisk(block.get(), block_sector(b), 0, BUF_SIZE) != BUF_SIZE) return "its attribute block cannot be read";
  if (!is_attribute_block(block.get())) return "its attribute block has no attribute magic";
  if (load_le32(block.get() + kBlockCountOffset) != 1) return "its attribute block claims more than one block";
  if (!attribute_block_checksum_matches(b, block.get())) return "its attribute block has a wrong checksum";
  return nullptr;
}

}  // namespace

AttributeArea inode_attribute_area(const ext2_inode& record) {
  const uint32_t inode_bytes = inode_size();
  const uint32_t start = EXT2_INODE_SIZE + uint32_t(record.i_extra_isize);
  if (inode_bytes <= EXT2_INODE_SIZE || start + 4 > inode_bytes) return {};
  const uint8_t* at = record.tail + (start - EXT2_INODE_SIZE);
  if (load_le32(at) != EXT2_XATTR_MAGIC) return {};
  return {at + 4, inode_bytes - start - 4, 0};
}

bool holds_inline_data(const AttributeEntry& e) {
  return e.name_index == kSystem && e.name_len == 4 && std::memcmp(e.name, "data", 4) == 0;
}

AttributeArea block_attribute_area(const uint8_t* block) { return {block, BUF_SIZE, kBlockHeader}; }

bool walk_attribute_entries(const AttributeArea& area, std::vector<AttributeEntry>& entries, const char*& damage) {
  entries.clear();
  uint32_t pos = area.first;
  for (;;) {
    if (pos > area.size || area.size - pos < 4) {
      damage = "its entries run past the end of their area";
      return false;
    }
    const uint8_t* e = area.base + pos;
    if (load_le32(e) == 0) break;
    if (area.size - pos < kEntryHeader || area.size - pos - kEntryHeader < e[0]) {
      damage = "an entry crosses the end of its area";
      return false;
    }
    AttributeEntry entry;
    entry.name_len = e[0];
    entry.name_index = e[1];
    entry.name = e + kEntryHeader;
    if (std::memchr(entry.name, 0, entry.name_len) != nullptr) {
      damage = "an attribute name holds a zero byte";
      return false;
    }
    entry.value_inode = load_le32(e + 4);
    entry.value_size = load_le32(e + 8);
    entry.value_offset = load_le16(e + 2);
    entries.push_back(entry);
    pos += round_to_4(kEntryHeader + entry.name_len);
  }
  // Values lie after the list's end mark, each with its padding inside the
  // area; a value kept in an inode of its own has no place here.
  const uint32_t values_start = pos + 4;
  for (AttributeEntry& entry : entries) {
    if (entry.value_inode != 0 || entry.value_size == 0) continue;
    if (entry.value_size > area.size || entry.value_offset > area.size ||
        round_to_4(entry.value_size) > area.size - entry.value_offset) {
      damage = "a value crosses the end of its area";
      return false;
    }
    if (entry.value_offset < values_start) {
      damage = "a value overlaps the entries";
      return false;
    }
    entry.value = area.base + entry.value_offset;
  }
  return true;
}

bool read_extended_attributes(const ext2_inode& record, std::vector<ExtendedAttribute>& out, uint32_t* unknown) {
  out.clear();
  uint32_t unknown_here = 0;
  const char* damage = gather(inode_attribute_area(record), out, unknown_here);
  MemoryBlock block;
  if (damage == nullptr) damage = load_attribute_block(record, block);
  if (damage == nullptr && block) damage = gather(block_attribute_area(block.get()), out, unknown_here);
  if (unknown != nullptr) *unknown = unknown_here;
  if (damage == nullptr) return true;
  damaged(record, damage);
  return false;
}
