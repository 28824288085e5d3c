// The block and inode bitmaps, each through a cache of one bitmap block
// that is written back when another group's block is needed or on flush.
// A group that Linux has not initialised yet has no bitmap on disk: its
// bitmap is computed, and written out (with the group's flag cleared) the
// first time one of its bits changes. A bitmap is judged once per run,
// when first read, before any of its bits is believed by a write.
#include <cstring>
#include <set>

#include "disk/disk.h"
#include "disk/checksum.h"
#include "ext2/ext2.h"

namespace {

enum class Kind { Block, Inode };

// What the first read of a group's bitmap found; qls's own changes keep a
// trusted bitmap and its free count in step, so the verdict stands.
enum class Verdict : uint8_t { Unknown, Trusted, Distrusted };

struct BitmapCache {
  Kind kind;
  const char* routine;     // for the messages
  const char* wrong_text;  // "wrong ... number in ...: %ld\n"
  const char* name;        // "block bitmap" or "inode bitmap"
  uint16_t uninit_flag;
  MemoryBlock buffer;
  uint32_t cached_group = 0;
  bool dirty = false;
  bool computed = false;  // made from the layout, not read: the group is uninitialised
  bool trusted = true;    // the cached group's verdict is Trusted
  std::set<uint32_t> warned;
  std::vector<Verdict> verdicts;  // per group
};

BitmapCache block_cache{Kind::Block, "modifyBlockBitmap", "wrong block number in modifyBlockBitmap: %ld\n",
                        "block bitmap", EXT4_BG_BLOCK_UNINIT, nullptr, 0, false, false, true, {}, {}};
BitmapCache inode_cache{Kind::Inode, "modifyInodeBitmap", "wrong inode number in modifyInodeBitmap: %ld\n",
                        "inode bitmap", EXT4_BG_INODE_UNINIT, nullptr, 0, false, false, true, {}, {}};

block_nr bitmap_block(const BitmapCache& cache, uint32_t group) {
  const ext2_group_desc& g = group_table[group];
  return cache.kind == Kind::Block ? block_bitmap_of(g) : inode_bitmap_of(g);
}

// The bytes a bitmap checksum covers: one bit per block or inode of a
// full group.
uint32_t checksummed_bytes(const BitmapCache& cache) {
  return (cache.kind == Kind::Block ? mounted.blocks_per_group : mounted.inodes_per_group) / 8;
}

uint32_t stored_checksum(const BitmapCache& cache, const ext2_group_desc& d) {
  bool wide = descriptor_size() >= EXT4_MIN_DESC_SIZE_64BIT;
  if (cache.kind == Kind::Block) return d.bg_block_bitmap_csum_lo | (wide ? uint32_t(d.bg_block_bitmap_csum_hi) << 16 : 0);
  return d.bg_inode_bitmap_csum_lo | (wide ? uint32_t(d.bg_inode_bitmap_csum_hi) << 16 : 0);
}

// Descriptors of 32 bytes keep only the low half of the CRC.
uint32_t computed_checksum(const BitmapCache& cache, const uint8_t* bitmap) {
  uint32_t crc = crc32c(checksum_seed(), bitmap, checksummed_bytes(cache));
  return descriptor_size() >= EXT4_MIN_DESC_SIZE_64BIT ? crc : crc & 0xFFFF;
}

void store_checksum(const BitmapCache& cache, ext2_group_desc& d, uint32_t crc) {
  if (cache.kind == Kind::Block) {
    d.bg_block_bitmap_csum_lo = uint16_t(crc);
    if (descriptor_size() >= EXT4_MIN_DESC_SIZE_64BIT) d.bg_block_bitmap_csum_hi = uint16_t(crc >> 16);
  } else {
    d.bg_inode_bitmap_csum_lo = uint16_t(crc);
    if (descriptor_size() >= EXT4_MIN_DESC_SIZE_64BIT) d.bg_inode_bitmap_csum_hi = uint16_t(crc >> 16);
  }
}

void set_bits(uint8_t* bitmap, uint64_t from, uint64_t to) {
  for (uint64_t bit = from; bit < to; ++bit) bitmap[bit / 8] |= uint8_t(1u << (bit % 8));
}

// Marks the blocks [first, first + count) that lie in the group starting at
// start with n blocks.
void set_blocks_in_group(uint8_t* bitmap, uint64_t first, uint64_t count, uint64_t start, uint64_t n) {
  uint64_t from = first > start ? first : start;
  uint64_t to = first + count < start + n ? first + count : start + n;
  if (from < to) set_bits(bitmap, from - start, to - start);
}

// The groups whose bitmaps and inode tables may lie in group g: with
// flex_bg those of its flex group, which mke2fs packs into its first
// groups.
void flex_members(uint32_t g, uint32_t& first, uint32_t& end) {
  first = g;
  end = g + 1;
  if (!has_flex_bg()) return;
  uint32_t log = super_block.s_log_groups_per_flex < 31 ? super_block.s_log_groups_per_flex : 31;
  uint64_t size = uint64_t(1) << log;
  first = uint32_t(g & ~(size - 1));
  end = uint32_t(first + size < group_count ? first + size : group_count);
}

// What an uninitialised block bitmap stands for: every block free except
// the group's superblock copy and descriptor blocks, and the bitmaps and
// inode tables that lie in it. Bits past the group's end are set.
void compute_block_bitmap(uint32_t g, uint8_t* bitmap) {
  std::memset(bitmap, 0, BUF_SIZE);
  uint64_t start = group_first_block(g);
  uint64_t n = blocks_in_group(g);
  set_bits(bitmap, 0, group_base_metadata_blocks(g) < n ? group_base_metadata_blocks(g) : n);
  uint32_t first, end;
  flex_members(g, first, end);
  for (uint32_t h = first; h < end; ++h) {
    const ext2_group_desc& d = group_table[h];
    set_blocks_in_group(bitmap, block_bitmap_of(d), 1, start, n);
    set_blocks_in_group(bitmap, inode_bitmap_of(d), 1, start, n);
    set_blocks_in_group(bitmap, inode_table_of(d), inode_table_blocks(), start, n);
  }
  set_bits(bitmap, n, 8u * BUF_SIZE);
}

uint32_t clear_bits(const uint8_t* bitmap, uint32_t bits) {
  uint32_t count = 0;
  for (uint32_t bit = 0; bit < bits; ++bit) count += (bitmap[bit / 8] >> (bit % 8) & 1) ? 0 : 1;
  return count;
}

[[noreturn]] void disk_problem(const BitmapCache& cache) {
  fprintf(opt.message_stream, "Disk problem in %s\n", cache.routine);
  end_program(-1);
}

void warn_once(BitmapCache& cache, uint32_t group, const char* text) {
  if (!cache.warned.insert(group).second) return;
  fprintf(opt.message_stream, text, cache.name, (unsigned long)group);
}

uint32_t group_free_count(const BitmapCache& cache, uint32_t group) {
  const ext2_group_desc& d = group_table[group];
  return cache.kind == Kind::Block ? group_free_blocks(d) : group_free_inodes(d);
}

uint32_t bits_in_group(const BitmapCache& cache, uint32_t group) {
  return cache.kind == Kind::Block ? blocks_in_group(group) : mounted.inodes_per_group;
}

// Whether every block the group's layout gives to metadata (superblock
// copy, descriptors and their reserve, the bitmaps and inode tables that
// lie in the group) is marked in use: a bitmap that marks one free would
// hand it out, and the first file written there would overwrite it.
bool marks_own_metadata(const uint8_t* bitmap, uint32_t group) {
  MemoryBlock layout = take_memory(BUF_SIZE);
  if (!layout) return false;
  compute_block_bitmap(group, layout.get());
  uint32_t n = blocks_in_group(group);
  for (uint32_t bit = 0; bit < n; ++bit) {
    uint8_t mask = uint8_t(1u << (bit % 8));
    if ((layout[bit / 8] & mask) && !(bitmap[bit / 8] & mask)) return false;
  }
  return true;
}

// A bitmap whose checksum fails, that frees the group's own metadata, or
// whose free bits are not what the group's descriptor counts, is damaged
// or lies; nothing in the group is changed then. An uninitialised group's
// computed bitmap can only disagree with its count.
bool judge_group(BitmapCache& cache, uint32_t group) {
  const uint8_t* bitmap = cache.buffer.get();
  if (!cache.computed && has_metadata_csum() &&
      computed_checksum(cache, bitmap) != stored_checksum(cache, group_table[group])) {
    warn_once(cache, group, "WARNING: the checksum of the %s of group %lu does not match - the group is left alone\n");
    return false;
  }
  if (!cache.computed && cache.kind == Kind::Block && !marks_own_metadata(bitmap, group)) {
    warn_once(cache, group,
              "WARNING: the %s of group %lu marks the group's own metadata free - the group is left alone\n");
    return false;
  }
  if (clear_bits(bitmap, bits_in_group(cache, group)) == group_free_count(cache, group)) return true;
  warn_once(cache, group,
            cache.computed ? "WARNING: the uninitialised %s of group %lu does not agree with the group's free count "
                             "- the group is left alone\n"
                           : "WARNING: the %s of group %lu does not agree with the group's free count - the group "
                             "is left alone\n");
  return false;
}

Verdict& verdict_of(BitmapCache& cache, uint32_t group) {
  if (cache.verdicts.size() != group_table.size()) cache.verdicts.assign(group_table.size(), Verdict::Unknown);
  return cache.verdicts[group];
}

// An uninitialised group's bitmap is made here from its layout.
void compute_group(BitmapCache& cache, uint32_t group) {
  uint8_t* bitmap = cache.buffer.get();
  if (cache.kind == Kind::Inode) {
    std::memset(bitmap, 0, BUF_SIZE);
    set_bits(bitmap, mounted.inodes_per_group, 8u * BUF_SIZE);
    return;
  }
  compute_block_bitmap(group, bitmap);
}

void read_group(BitmapCache& cache, uint32_t group) {
  cache.cached_group = group;
  cache.dirty = false;
  cache.computed = group_flag(group, cache.uninit_flag);
  if (cache.computed) {
    compute_group(cache, group);
  } else if (readdisk(cache.buffer.get(), block_sector(bitmap_block(cache, group)), 0, BUF_SIZE) != BUF_SIZE) {
    disk_problem(cache);
  }
  Verdict& verdict = verdict_of(cache, group);
  if (verdict == Verdict::Unknown) verdict = judge_group(cache, group) ? Verdict::Trusted : Verdict::Distrusted;
  cache.trusted = verdict == Verdict::Trusted;
}

// The bitmap goes to disk whole; a group Linux had not initialised is
// initialised by it.
void write_back(BitmapCache& cache) {
  ext2_group_desc& d = group_table[cache.cached_group];
  if (has_metadata_csum()) store_checksum(cache, d, computed_checksum(cache, cache.buffer.get()));
  if (writedisk(cache.buffer.get(), block_sector(bitmap_block(cache, cache.cached_group)), 0, BUF_SIZE) != BUF_SIZE)
    disk_problem(cache);
  if (cache.computed) d.bg_flags &= uint16_t(~cache.uninit_flag);
  cache.computed = false;
  cache.dirty = false;
}

// A bitmap that was only looked at need not go back when it is the
// computed one of an uninitialised group (the disk has none to update) or
// one whose checksum failed (qls changes nothing in that group).
bool worth_writing(const BitmapCache& cache) { return cache.dirty || (!cache.computed && cache.trusted); }

void ensure_buffer(BitmapCache& cache) {
  if (cache.buffer) return;
  cache.buffer = take_memory(BUF_SIZE);
  if (!cache.buffer) {
    fprintf(opt.message_stream, "Memory problem in %s.\n", cache.routine);
    end_program(-1);
  }
}

void load_group(BitmapCache& cache, uint32_t group) {
  bool fresh = !cache.buffer;
  ensure_buffer(cache);
  if (fresh) {
    read_group(cache, group);
  } else if (group != cache.cached_group) {
    if (cache.dirty) write_back(cache);
    read_group(cache, group);
  }
}

int16_t modify_bitmap(BitmapCache& cache, block_nr number, uint32_t group, uint32_t bit, int16_t mode) {
  if (mode == BITMAP_FLUSH) {
    if (cache.buffer) {
      if (worth_writing(cache)) write_back(cache);
      cache.buffer.reset();
    }
    return 0;
  }
  if (mode != BITMAP_CLEAR && mode != BITMAP_SET && mode != BITMAP_TEST) return 0;
  // A number outside its bitmap block or outside the group table would
  // change some other block's bits.
  if (number == 0 || bit >= 8u * BUF_SIZE || group >= group_table.size()) {
    // long holds every block number on this host (64 bits).
    fprintf(opt.message_stream, cache.wrong_text, long(number));
    end_program(-1);
  }
  load_group(cache, group);
  uint8_t& byte = cache.buffer[bit / 8];
  uint8_t mask = uint8_t(1u << (bit % 8));
  if (mode != BITMAP_TEST && !cache.trusted) {
    fprintf(opt.message_stream, "Sorry, qls does not change the %s of group %lu: it cannot be trusted\n", cache.name,
            (unsigned long)group);
    end_program(-1);
  }
  switch (mode) {
    case BITMAP_CLEAR:
      byte &= uint8_t(~mask);
      cache.dirty = true;
      return 0;
    case BITMAP_SET:
      byte |= mask;
      cache.dirty = true;
      return 0;
    default:
      return (byte & mask) ? 1 : 0;
  }
}

bool bitmap_usable(BitmapCache& cache, uint32_t group) {
  if (group >= group_table.size()) return false;
  load_group(cache, group);
  return cache.trusted;
}

}  // namespace

int16_t modifyBlockBitmap(block_nr block, int16_t mode) {
  print_message(DEBUG_INODES, "----------Executing modifyBlockBitmap---Block:%ld--mode:%d------\n", long(block), mode);
  uint32_t per_group = mounted.blocks_per_group;
  // A block before the first group, or one whose group number would not
  // fit 32 bits, lies in no group: the check below refuses it.
  uint32_t group = UINT32_MAX;
  uint32_t bit = UINT32_MAX;
  if (per_group != 0 && block >= mounted.first_data_block) {
    block_nr relative = block - mounted.first_data_block;
    if (relative / per_group < UINT32_MAX) {
      group = uint32_t(relative / per_group);
      bit = uint32_t(relative % per_group);
    }
  }
  return modify_bitmap(block_cache, block, group, bit, mode);
}

int16_t modifyInodeBitmap(uint32_t inode, int16_t mode) {
  print_message(DEBUG_INODES, "----------Executing modifyInodeBitmap---Inode:%ld--mode:%d------\n", long(inode), mode);
  uint32_t per_group = mounted.inodes_per_group;
  return modify_bitmap(inode_cache, inode, per_group ? (inode - 1) / per_group : UINT32_MAX,
                       per_group ? (inode - 1) % per_group : UINT32_MAX, mode);
}

bool block_bitmap_usable(uint32_t group) { return bitmap_usable(block_cache, group); }
bool inode_bitmap_usable(uint32_t group) { return bitmap_usable(inode_cache, group); }

void uninitialised_block_bitmap(uint32_t group, uint8_t* bitmap) { compute_block_bitmap(group, bitmap); }

void distrust_inode_bitmap(uint32_t group, uint32_t in_use) {
  if (group >= group_table.size()) return;
  verdict_of(inode_cache, group) = Verdict::Distrusted;
  if (inode_cache.buffer && inode_cache.cached_group == group) inode_cache.trusted = false;
  if (!inode_cache.warned.insert(group).second) return;
  fprintf(opt.message_stream,
          "WARNING: the inode bitmap of group %lu marks inode %lu free, which is in use - the group is left alone\n",
          (unsigned long)group, (unsigned long)in_use);
}

void reset_bitmap_state() {
  for (BitmapCache* cache : {&block_cache, &inode_cache}) {
    cache->buffer.reset();
    cache->cached_group = 0;
    cache->dirty = false;
    cache->computed = false;
    cache->trusted = true;
    cache->warned.clear();
    cache->verdicts.clear();
  }
}
