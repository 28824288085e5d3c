// Transactions written as Linux's jbd2 writes them: descriptor blocks
// whose tags name the blocks that follow them in the log, then a commit
// block, each with the checksums the journal's features ask for.
#include "journal/transaction.h"

#include <algorithm>
#include <cstring>

#include "disk/checksum.h"
#include "journal/format.h"

using namespace jbd2;

namespace {

void store_be16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

void store_be64(uint8_t* p, uint64_t v) {
  store_be32(p, uint32_t(v >> 32));
  store_be32(p + 4, uint32_t(v));
}

// Descriptor and commit blocks open with the same twelve bytes. The sequence in them ties both to
// one transaction, so a leftover block from an earlier one does not match.
void store_header(uint8_t* block, uint32_t type, uint32_t sequence) {
  store_be32(block, kMagic);
  store_be32(block + 4, type);
  store_be32(block + 8, sequence);
}

}  // namespace

// ---------------------------------------------------------------- pending blocks

PendingBlocks::PendingBlocks(uint32_t block_size, uint64_t limit) : block_size_(block_size), limit_(limit) {}

// Loads the whole block on its first change, since a capture may touch only part of it while the
// journal holds whole blocks. The lookup comes before the limit test, so a block already held can
// still be changed when the set is full. The returned pointer survives later insertions, as map
// nodes do not move.
std::vector<uint8_t>* PendingBlocks::block_to_change(uint64_t block) {
  auto found = blocks_.find(block);
  if (found != blocks_.end()) return &found->second;
  if (blocks_.size() >= limit_) {
    if (!refused_)
      fprintf(opt.message_stream,
              "Sorry, this change needs more than the %llu blocks that one transaction of the file system's journal "
              "may hold - nothing was changed\n",
              (unsigned long long)limit_);
    refused_ = true;
    return nullptr;
  }
  std::vector<uint8_t> bytes(block_size_);
  uint64_t sectors = block_size_ / SECTOR_SIZE;
  if (read_unpatched(bytes.data(), block * sectors, 0, block_size_) != int32_t(block_size_)) {
    refused_ = true;
    return nullptr;
  }
  // Stored only after a complete read, so the map never holds a partly filled block that patch or
  // write_home would pass on.
  return &(blocks_[block] = std::move(bytes));
}

// Splits the write at block boundaries. With 4096-byte blocks, 200 bytes at 4000 put 96 bytes at
// the end of block 0 and 104 at the start of block 1. A refusal on the second piece leaves the
// first one held. After that every capture fails, so an incomplete set cannot grow further.
bool PendingBlocks::capture(const uint8_t* source, uint64_t byte, uint32_t size) {
  if (refused_) return false;
  ++captures_;
  for (uint64_t at = byte; at < byte + size;) {
    uint64_t block = at / block_size_;
    uint64_t block_start = block * block_size_;
    uint64_t to = std::min<uint64_t>(byte + size, block_start + block_size_);
    std::vector<uint8_t>* bytes = block_to_change(block);
    if (bytes == nullptr) return false;
    std::memcpy(bytes->data() + (at - block_start), source + (at - byte), to - at);
    at = to;
  }
  return true;
}

bool PendingBlocks::patch(uint8_t* destination, uint64_t byte, uint32_t size) {
  // With a size of zero the last-block calculation below would step back one byte, and wrap at
  // byte 0.
  if (size == 0) return true;
  uint64_t first = byte / block_size_;
  uint64_t last = (byte + size - 1) / block_size_;
  // Only held blocks that overlap the range are laid over it; the other bytes of destination stay
  // as the caller filled them.
  for (auto it = blocks_.lower_bound(first); it != blocks_.end() && it->first <= last; ++it) {
    uint64_t block_start = it->first * block_size_;
    uint64_t from = std::max(byte, block_start);
    uint64_t to = std::min<uint64_t>(byte + size, block_start + block_size_);
    std::memcpy(destination + (from - byte), it->second.data() + (from - block_start), to - from);
  }
  return true;
}

// Blocks go out in ascending order and the first failure stops the loop, with the earlier ones
// already overwritten. The transaction must therefore be committed in the journal before this
// runs.
bool PendingBlocks::write_home() const {
  uint64_t sectors = block_size_ / SECTOR_SIZE;
  for (const auto& [block, bytes] : blocks_) {
    if (write_in_place(bytes.data(), block * sectors, 0, block_size_) != int32_t(block_size_)) {
      fprintf(opt.message_stream, "Disk problem: block %llu could not be written in its place\n",
              (unsigned long long)block);
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------- the writer

std::string JournalWriter::open(std::vector<JournalRun> runs, uint32_t block_size, uint64_t fs_blocks) {
  runs_ = std::move(runs);
  block_size_ = block_size;
  // Takes the last run as the end of the journal, so the runs must be sorted by logical block.
  uint64_t journal_blocks = runs_.empty() ? 0 : runs_.back().logical + runs_.back().count;
  superblock_.assign(block_size, 0);
  if (block_size < kSuperSize || journal_blocks == 0 || !read_journal_block(runs_, block_size, 0, superblock_.data()))
    return "its superblock cannot be read";
  const uint8_t* sb = superblock_.data();
  uint32_t type = load_be32(sb + 4);
  if (load_be32(sb) != kMagic || (type != kSuperV1 && type != kSuperV2)) return "its superblock has no journal magic";
  if (type == kSuperV2) {
    compat_ = load_be32(sb + kSbCompat);
    incompat_ = load_be32(sb + kSbIncompat);
  }
  if (incompat_ & ~kKnownIncompat) return "it has journal features qls does not know";
  // The UUID seeds the checksums of descriptors, tags and commit, so blocks of another journal
  // fail them.
  seed_ = crc32c(~0u, sb + kSbUuid, kUuidSize);
  if (csum_v2_or_v3() && superblock_checksum(sb) != load_be32(sb + kSbChecksum))
    return "the checksum of its superblock does not match";
  uint64_t max_len = load_be32(sb + kSbMaxLen);
  first_ = load_be32(sb + kSbFirst);
  last_ = max_len;
  // The fast-commit area lies at the end of the journal and is kept out of the log; a count of
  // zero stands for the default of 256 blocks.
  if (incompat_ & kIncompatFastCommit) {
    uint32_t fast = load_be32(sb + kSbFastCommitBlocks);
    last_ = max_len - std::min<uint64_t>(max_len, fast != 0 ? fast : kDefaultFastCommitBlocks);
  }
  sequence_ = load_be32(sb + kSbSequence);
  if (load_be32(sb + kSbBlockSize) != block_size || max_len > journal_blocks || first_ == 0 || first_ >= last_)
    return "its superblock describes a log that does not fit the journal";
  if (load_be32(sb + kSbErrno) != 0) return "it records an error of Linux's journalling";
  // write_log starts at the log's first block and would overwrite transactions still waiting for
  // replay.
  if (load_be32(sb + kSbStart) != 0) return "its log is not empty, although the file system says it needs no recovery";
  if (fs_blocks > (uint64_t(1) << 32) && (incompat_ & kIncompat64bit) == 0)
    return "its block tags cannot name every block of the file system";
  // Descriptors and the commit count against the quarter too, so the capacity is lowered until the
  // total fits. With 4096-byte blocks, 16-byte tags and a log of 32767 blocks, the quarter is 8191
  // and a descriptor holds 254 tags: 8157 copies need 33 descriptors and one commit, exactly 8191.
  uint64_t quarter = (last_ - first_) / 4;
  capacity_ = quarter;
  while (capacity_ > 0 && transaction_blocks(capacity_) > quarter) --capacity_;
  if (capacity_ == 0) return "it is too small for a transaction";
  return "";
}

bool JournalWriter::csum_v2_or_v3() const { return (incompat_ & (kIncompatCsumV2 | kIncompatCsumV3)) != 0; }

// The first tag of a descriptor carries the journal's UUID; the others
// say that it is the same.
uint32_t JournalWriter::tags_per_descriptor() const {
  uint32_t room = block_size_ - kHeaderSize - kUuidSize - (csum_v2_or_v3() ? kTailSize : 0);
  return room / tag_bytes(incompat_);
}

// Copies, the descriptors they need rounded up, and one commit block.
uint64_t JournalWriter::transaction_blocks(uint64_t copies) const {
  uint32_t per = tags_per_descriptor();
  return copies + (copies + per - 1) / per + 1;
}

void JournalWriter::start_descriptor(std::vector<uint8_t>& block) const {
  std::fill(block.begin(), block.end(), 0);
  store_header(block.data(), kDescriptor, sequence_);
}

// The block's checksum is taken while its own tail is still zero from start_descriptor, so this
// runs once, after the last tag. The older running checksum then covers the sealed bytes, as they
// go to disk.
void JournalWriter::seal_descriptor(std::vector<uint8_t>& block) {
  if (csum_v2_or_v3()) store_be32(block.data() + block_size_ - kTailSize, crc32c(seed_, block.data(), block_size_));
  if (compat_ & kCompatChecksum) checksum_v1_ = crc32_be(checksum_v1_, block.data(), block_size_);
}

bool JournalWriter::write_journal_block(uint64_t j, const uint8_t* bytes) {
  uint64_t physical = journal_physical(runs_, j);
  // Physical block 0 means that the runs do not map j; writing there would hit the start of the
  // file system.
  if (physical != 0 &&
      write_in_place(bytes, physical * (block_size_ / SECTOR_SIZE), 0, block_size_) == int32_t(block_size_))
    return true;
  fprintf(opt.message_stream, "Disk problem: block %llu of the journal could not be written\n", (unsigned long long)j);
  return false;
}

// Each round fills one descriptor in memory, writes it, then writes its copies in tag order. At
// the end next_ is the block after the last copy, where write_commit continues; write_commit also
// needs now_ and checksum_v1_ from here.
bool JournalWriter::write_log(const std::map<uint64_t, std::vector<uint8_t>>& blocks, int64_t now) {
  now_ = now;
  next_ = first_;
  checksum_v1_ = ~0u;
  const uint32_t size = tag_bytes(incompat_);
  const uint32_t per = tags_per_descriptor();
  std::vector<uint8_t> descriptor(block_size_);
  std::vector<std::vector<uint8_t>> copies;
  uint8_t sequence[4];
  store_be32(sequence, sequence_);
  for (auto it = blocks.begin(); it != blocks.end();) {
    start_descriptor(descriptor);
    copies.clear();
    uint32_t at = kHeaderSize;
    for (uint32_t k = 0; k < per && it != blocks.end(); ++k, ++it) {
      const auto& [block, bytes] = *it;
      // A copy that starts like a journal block would be taken for one:
      // its magic is kept in the tag instead.
      copies.push_back(bytes);
      bool escaped = load_be32(bytes.data()) == kMagic;
      if (escaped) store_be32(copies.back().data(), 0);
      bool last = k + 1 == per || std::next(it) == blocks.end();
      uint32_t flags = (escaped ? uint32_t(kEscape) : 0u) | (k > 0 ? uint32_t(kSameUuid) : 0u) |
                       (last ? uint32_t(kLastTag) : 0u);
      // Taken over the escaped copy, as it lies in the log. The sequence is mixed in so that
      // identical bytes left by an older transaction do not pass.
      uint32_t checksum = crc32c(crc32c(seed_, sequence, 4), copies.back().data(), block_size_);
      uint8_t* tag = descriptor.data() + at;
      store_be32(tag, uint32_t(block));
      if (incompat_ & kIncompatCsumV3) {
        store_be32(tag + 4, flags);
        store_be32(tag + 8, uint32_t(block >> 32));
        store_be32(tag + 12, checksum);
      } else {
        // This tag format has room for only the low 16 bits of the checksum.
        store_be16(tag + 4, (incompat_ & kIncompatCsumV2) ? uint16_t(checksum) : 0);
        store_be16(tag + 6, uint16_t(flags));
        if (incompat_ & kIncompat64bit) store_be32(tag + 8, uint32_t(block >> 32));
      }
      at += size;
      // The UUID follows the first tag only. With 16-byte tags the first lies at 12, the UUID at
      // 28 and the second tag at 44.
      if (k == 0) {
        std::memcpy(descriptor.data() + at, superblock_.data() + kSbUuid, kUuidSize);
        at += kUuidSize;
      }
    }
    seal_descriptor(descriptor);
    if (!write_journal_block(next_++, descriptor.data())) return false;
    for (const std::vector<uint8_t>& copy : copies) {
      // The running checksum depends on order: each descriptor, then its copies, just as they are
      // written.
      if (compat_ & kCompatChecksum) checksum_v1_ = crc32_be(checksum_v1_, copy.data(), block_size_);
      if (!write_journal_block(next_++, copy.data())) return false;
    }
  }
  return true;
}

bool JournalWriter::write_commit() {
  std::vector<uint8_t> commit(block_size_, 0);
  store_header(commit.data(), kCommit, sequence_);
  store_be64(commit.data() + kCommitSeconds, uint64_t(now_));
  if (csum_v2_or_v3()) {
    // The checksum field is still zero while the block is summed.
    store_be32(commit.data() + kCommitChecksum, crc32c(seed_, commit.data(), block_size_));
  } else if (compat_ & kCompatChecksum) {
    commit[kCommitChecksumType] = kCrc32ChecksumType;
    commit[kCommitChecksumSize] = 4;
    store_be32(commit.data() + kCommitChecksum, checksum_v1_);
  }
  // The superblock is written only if the commit block was, so the log is not given a start
  // without its commit.
  return write_journal_block(next_, commit.data()) && write_superblock(sequence_, uint32_t(first_));
}

// Call this only once the blocks are in their places, since a start of 0 gives up the replay. The
// sequence advances even if the write fails.
bool JournalWriter::mark_empty() { return write_superblock(++sequence_, 0); }

bool JournalWriter::write_superblock(uint32_t sequence, uint32_t start) {
  // Works on a copy, leaving superblock_ as open read it; the checksum comes last because it
  // covers both changed fields.
  std::vector<uint8_t> sb = superblock_;
  store_be32(sb.data() + kSbSequence, sequence);
  store_be32(sb.data() + kSbStart, start);
  if (csum_v2_or_v3()) store_be32(sb.data() + kSbChecksum, superblock_checksum(sb.data()));
  return write_journal_block(0, sb.data());
}
