// The extended attributes of an inode, read as Linux's listxattr and
// getxattr give them, and the one walk over an area of attribute entries
// that every reader of them shares.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ext2/ext2.h"

// One extended attribute as Linux's getxattr/listxattr give it: the full
// name with its prefix ("user.comment", "security.selinux",
// "trusted.x", "system.posix_acl_access") and the value bytes. ACLs are
// given in the POSIX ACL xattr form (version 2, 8-byte entries), converted
// from ext4's compact on-disk form.
struct ExtendedAttribute {
  std::string name;
  std::string value;
};

// Every attribute of the inode record (its number in record.i_ino): first
// those kept in the inode after its extra fields, then those of its
// attribute block (attribute_block_of), each value kept in an inode of its
// own (the ea_inode feature) read from there. "system.data", which holds
// inline data, is not given. Entries whose name prefix index is unknown are
// left out and counted in unknown (may be null).
// False after one message naming the inode when the in-inode area or the
// block is damaged: a block without its magic (an inode area without it
// simply holds none), an entry or value crossing its area's end, a block
// outside the file system, a block checksum that does not match
// (metadata_csum), a value inode that is not one (no EA_INODE flag, wrong
// size), a value above 64 KiB, an ACL Linux would not read -- out is then
// what was read before the damage.
// A value inode's blocks are found with bmap, whose pointer and tree
// blocks are cached apart from block_list's and read_inode's: a copy of
// another file in the middle of its read_inode calls goes on undisturbed.
// Damage in the value inode's own block map ends the run, as for any file.
bool read_extended_attributes(const ext2_inode& record, std::vector<ExtendedAttribute>& out,
                              uint32_t* unknown = nullptr);

// Linux's getxattr gives no value above 64 KiB; a larger one is damage.
constexpr uint32_t XATTR_VALUE_LIMIT = 65536;
constexpr uint32_t EXT4_EA_INODE_FL = 0x200000;
// The file system holds extended attributes somewhere.
constexpr uint32_t EXT2_FEATURE_COMPAT_EXT_ATTR = 0x0008;

// ---------------------------------------------------------------- the walk over entries
// An area of attribute entries, each 16 bytes and its name, padded to 4
// bytes, the list ended by 4 zero bytes; the values lie after it, each
// padded to 4 bytes. In the inode the entries follow a 4-byte magic and
// value offsets count from the first entry; in a block they follow its
// 32-byte header and count from the block's start.
struct AttributeArea {
  const uint8_t* base = nullptr;  // value offsets count from here
  uint32_t size = 0;              // bytes from base to the area's end
  uint32_t first = 0;             // where the first entry lies, from base
};
// The area after the inode's extra fields; size 0 when the inode has none
// (no room, or no magic there).
AttributeArea inode_attribute_area(const ext2_inode& record);
// The entries of an attribute block of BUF_SIZE bytes, whose header the
// caller has checked.
AttributeArea block_attribute_area(const uint8_t* block);

struct AttributeEntry {
  uint8_t name_index = 0;  // which prefix the name has
  const uint8_t* name = nullptr;
  uint8_t name_len = 0;
  uint32_t value_inode = 0;   // ea_inode: the value is that inode's data
  uint32_t value_offset = 0;  // from the area's base, when the value lies in it
  uint32_t value_size = 0;
  const uint8_t* value = nullptr;  // checked, when value_inode and value_size are not 0
};

// The entries of area in order, every one checked before any is given:
// false with damage naming the fault when an entry or a value crosses the
// area's end, a value overlaps the entries, or a name holds a zero byte.
bool walk_attribute_entries(const AttributeArea& area, std::vector<AttributeEntry>& entries, const char*& damage);
// Whether the entry is "system.data", which holds the rest of inline data.
bool holds_inline_data(const AttributeEntry& e);

// ---------------------------------------------------------------- writing
// Whether a new inode can be given an attribute of that name: a prefix the
// file system has a name index for ("user.", "trusted.", "security.", the
// two ACL names; never "system.data", which holds inline data) and at most
// 255 bytes after it.
bool storable_attribute_name(const std::string& name);

// The attributes of a new inode encoded as Linux keeps them: entries sorted
// by name index, name length and name (the order the kernel's lookup in a
// block relies on), each area's values from its end down, ACLs in ext4's
// compact form. As many as fit go after the inode's extra fields, the
// rest into one attribute block of the inode's own (refcount 1).
struct NewInodeAttributes {
  std::vector<uint8_t> in_inode;  // magic, entries, values; empty for none
  std::vector<uint8_t> block;     // BUF_SIZE bytes, unsealed; empty for none
};
// room: the bytes after the new inode's extra fields
// (new_inode_attribute_room). False, with why completing "'FILE' cannot be
// written: ...", when one attribute cannot be stored (an unknown prefix,
// a name too long or given twice, an ACL that is not valid, a value larger
// than a block holds: values are never written to inodes of their own)
// or all of them take more room than the inode and one block have.
bool encode_new_attributes(const std::vector<ExtendedAttribute>& attributes, uint32_t room, NewInodeAttributes& out,
                           std::string& why);
// Bytes after the extra fields that a new inode of this file system keeps
// for attributes: 0 with 128-byte inodes.
uint32_t new_inode_attribute_room();
// Puts the in-inode part after record's extra fields (i_extra_isize is
// final) and names block b (0: none) in i_file_acl and its high half.
// i_blocks is the caller's. False, with record unchanged, when the part
// does not fit after the extra fields or b cannot be named.
bool place_new_attributes(ext2_inode& record, const NewInodeAttributes& attributes, block_nr b);
// The attribute block for its place b: the header's refcount and hash,
// and its checksum under metadata_csum.
void seal_new_attribute_block(block_nr b, uint8_t* block);
