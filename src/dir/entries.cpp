// The checked walk over the entries of a directory block, and the changes
// to the entries of one block.
#include "dir/entries.h"

#include <cstring>
#include <set>
#include <string>

#include "ext2/ext2.h"

namespace {

// Damaged entries already warned about: a write run walks a block more than
// once (looking for room, then placing the entry).
std::set<std::string> warned_entries;

void warn_damaged_entry(uint64_t offset, uint32_t inode, const uint8_t* name, uint8_t name_len) {
  // The key joins place, inode number and raw name bytes, so a different damaged entry that later
  // turns up at the same offset still gets its own warning.
  std::string key = std::to_string(offset) + ":" + std::to_string(inode) + ":" +
                    std::string(reinterpret_cast<const char*>(name), name_len);
  if (!warned_entries.insert(key).second) return;
  fprintf(opt.message_stream,
          "Damaged directory: the entry at byte %llu names inode %lu, beyond the file system's %lu - it is "
          "skipped\n",
          (unsigned long long)offset, (unsigned long)inode, (unsigned long)super_block.s_inodes_count);
}

[[noreturn]] void damaged_entry(uint64_t offset, uint16_t rec_len, uint8_t name_len) {
  fprintf(opt.message_stream,
          "Damaged directory: the entry at byte %llu has rec_len %u and name_len %u, which do not fit.\n",
          (unsigned long long)offset, unsigned(rec_len), unsigned(name_len));
  end_program(-1);
}

// Without the filetype feature this byte is the high half of a 16-bit name length, so it must be
// written as 0.
uint16_t file_type_field(const entry_record& entry) { return has_filetype() ? entry.file_type : 0; }

}  // namespace

bool EntryWalk::next(DirEntryView& entry) {
  // The sum is taken in 64 bits so that it cannot wrap. Fewer than 8 bytes left cannot hold a
  // header, and the walk ends there without a message.
  if (uint64_t(position_) + DIR_ENTRY_HEADER > valid_) return false;
  const uint8_t* p = data_ + position_;
  uint32_t inode = load_le32(p);
  uint16_t rec_len = load_le16(p + 4);
  uint8_t name_len = p[6];
  // Tracing comes before the checks, so a malformed entry still shows up in the trace before the
  // program ends.
  if (tracing_) {
    print_message(DEBUG_DIR, "\nDir Entry: size=%lu count=%i inode_num=%lu rec_len=%i name_len=%i\n",
                  (unsigned long)traced_size_, int(base_ + position_), (unsigned long)inode, rec_len, name_len);
  }
  // An entry never spans two blocks, and its name lies inside its record.
  if (rec_len < DIR_ENTRY_HEADER || rec_len % 4 != 0 || rec_len < DIR_ENTRY_HEADER + name_len ||
      uint64_t(position_) + rec_len > valid_) {
    damaged_entry(base_ + position_, rec_len, name_len);
  }
  entry.damaged = inode > super_block.s_inodes_count;
  if (entry.damaged) {
    warn_damaged_entry(base_ + position_, inode, p + DIR_ENTRY_HEADER, name_len);
    ++damaged_;
  }
  entry.offset = position_;
  entry.inode = inode;
  entry.rec_len = rec_len;
  entry.name_len = name_len;
  entry.file_type = p[7];
  // The copy stops at a NUL inside the name, while entry.name_len keeps the on-disk length that
  // record arithmetic needs.
  size_t n = strnlen(reinterpret_cast<const char*>(p + DIR_ENTRY_HEADER), name_len);
  std::memcpy(entry.name, p + DIR_ENTRY_HEADER, n);
  entry.name[n] = '\0';
  // The checks above guarantee a rec_len of at least 8, so each step moves forward and the walk
  // must end.
  position_ += rec_len;
  return true;
}

void unlink_entry(uint8_t* block, const DirEntryView& found, int64_t previous) {
  uint8_t* p = block + found.offset;
  if (previous >= 0) {
    uint8_t* before = block + previous;
    // For example, a 12-byte record before a found one of 16 bytes grows to 28, and the chain then
    // steps over the removed entry.
    store_le16(before + 4, uint16_t(load_le16(before + 4) + found.rec_len));
    std::memset(p, 0, DIR_ENTRY_HEADER + found.name_len);
  } else {
    // Bytes 4 and 5, the rec_len, are left alone because the walk needs them to reach the entries
    // behind this slot.
    store_le32(p, 0);
    p[6] = 0;
    p[7] = 0;
    std::memset(p + DIR_ENTRY_HEADER, 0, found.name_len);
  }
}

uint32_t entries_end() { return has_metadata_csum() ? BUF_SIZE - DIR_TAIL_SIZE : BUF_SIZE; }

// The caller must pass a rec_len that covers the header and the name. Bytes behind the name are
// not cleared.
void write_entry(uint8_t* p, const entry_record& entry, uint16_t rec_len) {
  uint8_t name_len = uint8_t(strnlen(entry.name, EXT2_NAME_LEN));
  store_le32(p, entry.inode);
  store_le16(p + 4, rec_len);
  p[6] = name_len;
  p[7] = uint8_t(file_type_field(entry));
  std::memcpy(p + DIR_ENTRY_HEADER, entry.name, name_len);
}

namespace {

// The first place in the block for a record of new_length bytes: the
// entry whose free slot or slack takes it, or false.
bool find_place(const uint8_t* block, uint32_t valid, uint64_t base, uint16_t new_length, DirEntryView& slot) {
  uint32_t end = valid < entries_end() ? valid : entries_end();
  EntryWalk walk(block, valid, 0, base);
  while (walk.next(slot)) {
    // The checksum tail, and anything behind the usable part, is no room.
    if (slot.offset + slot.rec_len > end) break;
    if (slot.damaged) continue;
    // A free slot may fit exactly, but slack must be left over: a 5-byte name needs 16 bytes and a
    // new 3-byte name 12, so a rec_len of 28 is refused and 32 is taken.
    if (slot.inode == 0 ? new_length <= slot.rec_len : entry_length(slot.name_len) + new_length < slot.rec_len)
      return true;
  }
  return false;
}

}  // namespace

bool block_has_room(const uint8_t* block, uint32_t valid, uint64_t base, uint8_t name_len) {
  DirEntryView slot;
  return name_len != 0 && find_place(block, valid, base, entry_length(name_len), slot);
}

bool place_entry(uint8_t* block, uint32_t valid, uint64_t base, const entry_record& entry) {
  uint8_t name_len = uint8_t(strnlen(entry.name, EXT2_NAME_LEN));
  DirEntryView slot;
  if (name_len == 0 || !find_place(block, valid, base, entry_length(name_len), slot)) return false;
  uint8_t* p = block + slot.offset;
  if (slot.inode == 0) {
    // The new entry inherits the slot's whole rec_len, so the records behind it stay reachable.
    write_entry(p, entry, slot.rec_len);
    return true;
  }
  uint16_t own_length = entry_length(slot.name_len);
  // The two lengths must add up to the old rec_len: 40 bytes behind a 5-byte name become 16 and
  // 24. The slot holds a copy of the old value, so overwriting it here loses nothing.
  store_le16(p + 4, own_length);
  write_entry(p + own_length, entry, uint16_t(slot.rec_len - own_length));
  return true;
}

void start_empty_block(uint8_t* block) {
  std::memset(block, 0, BUF_SIZE);
  uint32_t end = entries_end();
  store_le16(block + 4, uint16_t(end));
  if (end < BUF_SIZE) {
    // Inode and name length of the tail stay 0 from the memset, and so does its checksum field at
    // this point.
    store_le16(block + end + 4, uint16_t(DIR_TAIL_SIZE));
    block[end + 7] = DIR_TAIL_TYPE;
  }
}

void start_first_block(uint8_t* block, uint32_t self, uint32_t parent) {
  constexpr uint16_t kDotLength = 12;
  constexpr uint8_t kTypeDirectory = 2;
  // This has to come first, as it clears the block and writes the tail; the two entries below then
  // replace its single free slot.
  start_empty_block(block);
  uint8_t type = has_filetype() ? kTypeDirectory : 0;
  store_le32(block, self);
  store_le16(block + 4, kDotLength);
  block[6] = 1;
  block[7] = type;
  block[8] = '.';
  uint8_t* dotdot = block + kDotLength;
  store_le32(dotdot, parent);
  // With 4096-byte blocks this gives 4084, or 4072 when a checksum tail follows.
  store_le16(dotdot + 4, uint16_t(entries_end() - kDotLength));
  dotdot[6] = 2;
  dotdot[7] = type;
  dotdot[8] = '.';
  dotdot[9] = '.';
}

namespace {

// The smallest record that holds a name: header and name, rounded up to 4.
uint16_t smallest_record(uint8_t name_len) { return uint16_t((DIR_ENTRY_HEADER + name_len + 3) & ~3u); }

}  // namespace

bool pack_block(uint8_t* block) {
  const uint32_t end = entries_end();
  MemoryBlock packed = take_memory(BUF_SIZE);
  if (!packed) return false;
  // The checksum tail stays where it is.
  std::memcpy(packed.get(), block, BUF_SIZE);
  std::memset(packed.get(), 0, end);
  EntryWalk walk(block, end);
  DirEntryView entry;
  uint32_t at = 0;
  int64_t last = -1;
  // Damaged entries are kept as they are: only e2fsck decides about them.
  while (walk.next(entry)) {
    if (entry.inode == 0) continue;
    // This never exceeds the entry's checked rec_len, so the packed records cannot outgrow the
    // entries' part.
    uint16_t length = smallest_record(entry.name_len);
    std::memcpy(packed.get() + at, block + entry.offset, DIR_ENTRY_HEADER + entry.name_len);
    store_le16(packed.get() + at + 4, length);
    last = at;
    at += length;
  }
  // The walk also stops when fewer than 8 bytes remain, so only an exact match proves that the
  // chain covered everything.
  if (walk.position() != end) return false;
  if (last < 0) {
    store_le16(packed.get() + 4, uint16_t(end));
  } else {
    // The last record takes all the free space: after records of 12 and 16 bytes with an end of
    // 4096, last is 12 and its rec_len becomes 4084.
    store_le16(packed.get() + last + 4, uint16_t(end - last));
  }
  std::memcpy(block, packed.get(), BUF_SIZE);
  return true;
}

void reset_entry_state() { warned_entries.clear(); }
