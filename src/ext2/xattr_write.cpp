// Extended attributes of a new inode, encoded as Linux keeps them: in the
// area after the inode's extra fields while they fit, the rest in one
// attribute block of the inode's own.
#include <algorithm>
#include <cstring>

#include "ext2/xattr.h"
#include "ext2/xattr_format.h"

namespace {

using namespace xattr_format;

constexpr uint32_t kBlockHashOffset = 12;
constexpr uint32_t kEndMark = 4;     // the 4 zero bytes after the last entry
constexpr uint32_t kInodeMagic = 4;  // before the in-inode entries
constexpr uint32_t kMaxNameLength = 255;

// ---------------------------------------------------------------- names
// The prefixes a new inode's attributes may have and the name index that
// replaces each on the disk; an ACL's name is its prefix alone.
struct Prefix {
  const char* text;
  uint8_t index;
  bool whole_name;
};
constexpr Prefix kPrefixes[] = {
    {"user.", 1, false},
    {"system.posix_acl_access", 2, true},
    {"system.posix_acl_default", 3, true},
    {"trusted.", 4, false},
    {"security.", 6, false},
};

const Prefix* prefix_of(const std::string& name) {
  for (const Prefix& p : kPrefixes) {
    const size_t n = std::strlen(p.text);
    if (name.compare(0, n, p.text) != 0) continue;
    if (p.whole_name ? name.size() == n : name.size() > n && name.size() - n <= kMaxNameLength) return &p;
  }
  return nullptr;
}

// ---------------------------------------------------------------- ACLs
// getxattr's form made ext4's compact one.
constexpr uint32_t kXattrAclEntry = 8;

// False when the value is no ACL Linux would take: another version, a size
// that is not whole entries, an unknown tag.
bool acl_to_disk(const std::string& xattr, std::string& out) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(xattr.data());
  const size_t size = xattr.size();
  if (size < 4 || (size - 4) % kXattrAclEntry != 0 || load_le32(bytes) != kXattrAclVersion) return false;
  out.clear();
  append_le32(out, kDiskAclVersion);
  for (size_t pos = 4; pos < size; pos += kXattrAclEntry) {
    const uint16_t tag = load_le16(bytes + pos);
    append_le16(out, tag);
    append_le16(out, load_le16(bytes + pos + 2));
    switch (tag) {
      case kUserObj:
      case kGroupObj:
      case kMask:
      case kOther:
        break;
      case kNamedUser:
      case kNamedGroup:
        append_le32(out, load_le32(bytes + pos + 4));
        break;
      default:
        return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------- layout
struct Item {
  uint8_t index = 0;
  std::string name;   // after the prefix
  std::string value;  // as stored
  uint32_t entry_bytes() const { return round_to_4(kEntryHeader + uint32_t(name.size())); }
  uint32_t value_bytes() const { return round_to_4(uint32_t(value.size())); }
};

bool sorted_before(const Item& a, const Item& b) {
  if (a.index != b.index) return a.index < b.index;
  if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
  return a.name < b.name;
}

// The hashes ext4 keeps: an entry's over its name and its value's 32-bit
// words (the padding counts as zeros), the block's over its entries'.
uint32_t entry_hash(const Item& item, const uint8_t* value) {
  uint32_t hash = 0;
  for (unsigned char c : item.name) hash = (hash << 5) ^ (hash >> 27) ^ c;
  for (uint32_t k = 0; k < item.value_bytes(); k += 4) hash = (hash << 16) ^ (hash >> 16) ^ load_le32(value + k);
  return hash;
}

uint32_t block_hash(const std::vector<uint32_t>& entry_hashes) {
  uint32_t hash = 0;
  for (uint32_t h : entry_hashes) {
    // An entry without a hash makes the block one that is never shared.
    if (h == 0) return 0;
    hash = (hash << 16) ^ (hash >> 16) ^ h;
  }
  return hash;
}

// The entries and values of items in an area of size bytes from base
// (zeros), entries from first on; value offsets count from base. The
// caller has checked that they fit. Hashes are kept only in a block: the
// kernel leaves those of the inode's entries 0.
std::vector<uint32_t> lay_out(uint8_t* base, uint32_t size, uint32_t first, const std::vector<const Item*>& items,
                              bool hashed) {
  std::vector<uint32_t> hashes;
  uint32_t entry = first;
  uint32_t values_end = size;
  for (const Item* item : items) {
    uint8_t* e = base + entry;
    e[0] = uint8_t(item->name.size());
    e[1] = item->index;
    store_le32(e + 8, uint32_t(item->value.size()));
    std::memcpy(e + kEntryHeader, item->name.data(), item->name.size());
    const uint8_t* value = e;  // unread when the value is empty
    if (!item->value.empty()) {
      values_end -= item->value_bytes();
      store_le16(e + 2, uint16_t(values_end));
      std::memcpy(base + values_end, item->value.data(), item->value.size());
      value = base + values_end;
    }
    const uint32_t hash = hashed ? entry_hash(*item, value) : 0;
    store_le32(e + 12, hash);
    hashes.push_back(hash);
    entry += item->entry_bytes();
  }
  return hashes;
}

// Bytes the items take in an area: entries, the end mark, values.
uint64_t bytes_of(const std::vector<const Item*>& items) {
  uint64_t n = kEndMark;
  for (const Item* item : items) n += item->entry_bytes() + item->value_bytes();
  return n;
}

std::string refusal(const std::string& name, const char* why) {
  return "its extended attribute " + name + " " + why;
}

// The attributes as stored, sorted; false with why.
bool take_items(const std::vector<ExtendedAttribute>& attributes, std::vector<Item>& items, std::string& why) {
  const uint32_t one_block = BUF_SIZE - kBlockHeader - kEndMark;
  for (const ExtendedAttribute& a : attributes) {
    const Prefix* prefix = prefix_of(a.name);
    if (prefix == nullptr) {
      why = refusal(a.name, "has a name the file system has no place for");
      return false;
    }
    Item item;
    item.index = prefix->index;
    if (!prefix->whole_name) item.name = a.name.substr(std::strlen(prefix->text));
    if (!prefix->whole_name) {
      item.value = a.value;
    } else if (!acl_to_disk(a.value, item.value)) {
      why = refusal(a.name, "is no valid ACL");
      return false;
    }
    if (a.value.size() > XATTR_VALUE_LIMIT || item.entry_bytes() + uint64_t(item.value_bytes()) > one_block) {
      why = refusal(a.name, "is larger than an attribute block holds");
      return false;
    }
    items.push_back(std::move(item));
  }
  std::sort(items.begin(), items.end(), sorted_before);
  return true;
}

// A name given twice would be two entries of which Linux shows one.
bool names_apart(const std::vector<ExtendedAttribute>& attributes, std::string& why) {
  std::vector<std::string> names;
  for (const ExtendedAttribute& a : attributes) names.push_back(a.name);
  std::sort(names.begin(), names.end());
  auto twice = std::adjacent_find(names.begin(), names.end());
  if (twice == names.end()) return true;
  why = refusal(*twice, "is given twice");
  return false;
}

}  // namespace

bool storable_attribute_name(const std::string& name) { return prefix_of(name) != nullptr; }

bool encode_new_attributes(const std::vector<ExtendedAttribute>& attributes, uint32_t room, NewInodeAttributes& out,
                           std::string& why) {
  out = {};
  std::vector<Item> items;
  if (!names_apart(attributes, why) || !take_items(attributes, items, why)) return false;
  if (items.empty()) return true;
  // In the inode while they fit (in their order), the rest in the block.
  const uint32_t inode_area = room > kInodeMagic ? room - kInodeMagic : 0;
  std::vector<const Item*> in_inode, in_block;
  for (const Item& item : items) {
    in_inode.push_back(&item);
    if (bytes_of(in_inode) <= inode_area) continue;
    in_inode.pop_back();
    in_block.push_back(&item);
  }
  if (bytes_of(in_block) > BUF_SIZE - kBlockHeader) {
    why = "its extended attributes take more room than its inode and one attribute block have";
    return false;
  }
  if (!in_inode.empty()) {
    out.in_inode.assign(kInodeMagic + inode_area, 0);
    store_le32(out.in_inode.data(), EXT2_XATTR_MAGIC);
    lay_out(out.in_inode.data() + kInodeMagic, inode_area, 0, in_inode, false);
  }
  if (!in_block.empty()) {
    out.block.assign(BUF_SIZE, 0);
    uint8_t* block = out.block.data();
    store_le32(block, EXT2_XATTR_MAGIC);
    store_le32(block + kBlockCountOffset, 1);
    const std::vector<uint32_t> hashes = lay_out(block, BUF_SIZE, kBlockHeader, in_block, true);
    store_le32(block + kBlockHashOffset, block_hash(hashes));
  }
  return true;
}

bool place_new_attributes(ext2_inode& record, const NewInodeAttributes& attributes, block_nr b) {
  const uint32_t start = uint32_t(record.i_extra_isize);
  const uint32_t tail = inode_size() > EXT2_INODE_SIZE ? inode_size() - EXT2_INODE_SIZE : 0;
  const size_t n = attributes.in_inode.size();
  if (n != 0 && (start > tail || n > tail - start)) return false;
  if (b >> 32 != 0 && !has_feature_64bit()) return false;
  if (n != 0) std::memcpy(record.tail + start, attributes.in_inode.data(), n);
  record.i_file_acl = uint32_t(b);
  if (has_feature_64bit()) store_le16(record.pad1, uint16_t(b >> 32));
  return true;
}

void seal_new_attribute_block(block_nr b, uint8_t* block) { set_attribute_block_users(b, block, 1); }
