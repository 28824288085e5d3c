// The scan of a jbd2 journal, as Linux's recovery makes it, and the
// overlay that serves its result. All journal records are big-endian.
#include "journal/journal.h"

#include <algorithm>
#include <cstring>

#include "disk/checksum.h"
#include "journal/format.h"

namespace jbd2 {

// The CRC32 of the journal's oldest checksum feature: big-endian
// (polynomial 0x04C11DB7, most significant bit first), neither start
// nor result inverted.
uint32_t crc32_be(uint32_t crc, const uint8_t* p, size_t n) {
  // The caller's crc is the starting state, so feeding blocks one after another gives the same
  // result as one pass over all of them. scan_log uses this to run one checksum across a
  // transaction.
  for (size_t i = 0; i < n; ++i) {
    crc ^= uint32_t(p[i]) << 24;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

uint32_t superblock_checksum(const uint8_t* sb) {
  uint8_t zero[4] = {};
  // The field lies at byte 252, so the three steps cover bytes 0 to 251, four zeros, and the 768
  // bytes from 256 to 1023. The superblock itself is not changed.
  uint32_t crc = crc32c(~0u, sb, kSbChecksum);
  crc = crc32c(crc, zero, sizeof zero);
  return crc32c(crc, sb + kSbChecksum + 4, kSuperSize - kSbChecksum - 4);
}

}  // namespace jbd2

using namespace jbd2;

namespace {

// Sequence numbers wrap: a is at or after b.
bool sequence_at_or_after(uint32_t a, uint32_t b) { return int32_t(a - b) >= 0; }

// A transaction while its records are gathered. Damage is just marked here, because it matters
// only if a commit block follows; a transaction cut off before its commit is dropped with its
// marks.
struct Tx {
  uint32_t sequence = 0;
  std::vector<std::pair<uint64_t, JournalCopy>> blocks;
  std::vector<uint64_t> revoked;
  bool data_damaged = false;
  bool revoke_damaged = false;
};

// Reads the log once from its start and works out which copy of each block is to be used.
// read_superblock sets the features, the checksum seed and the bounds of the log; scan_log gathers
// transactions up to the last good commit; replay_in_order applies the revokes and leaves one copy
// per block in result_.newest. The reader is held by reference and must outlive the scanner. run
// moves the result out, so it can be called once.
class Scanner {
 public:
  Scanner(uint32_t block_size, uint64_t journal_blocks, uint64_t fs_blocks, const JournalReader& read)
      : bs_(block_size), journal_blocks_(journal_blocks), fs_blocks_(fs_blocks), read_(read), block_(block_size) {}

  JournalScan run() {
    if (!read_superblock()) return std::move(result_);
    result_.end_sequence = sequence_;
    result_.log_in_use = start_ != 0;
    if (start_ == 0) return std::move(result_);  // the journal is empty: nothing to replay
    scan_log();
    // A bad commit checksum is no reason to stop here: it sets failed_commit, and the transactions
    // committed before it are still used.
    if (result_.state == JournalState::Damaged || result_.state == JournalState::Unsupported) return std::move(result_);
    replay_in_order();
    return std::move(result_);
  }

 private:
  void fail(JournalState state, const std::string& problem) {
    result_.state = state;
    result_.problem = problem;
  }

  bool csum_v2_or_v3() const { return (incompat_ & (kIncompatCsumV2 | kIncompatCsumV3)) != 0; }
  bool checksum_v1() const { return !csum_v2_or_v3() && (compat_ & kCompatChecksum) != 0; }

  uint32_t tag_bytes() const { return jbd2::tag_bytes(incompat_); }

  // The log runs from first_ to last_, then starts at first_ again.
  uint64_t following(uint64_t j) const { return j + 1 >= last_ ? first_ : j + 1; }

  bool read_superblock() {
    // The size check comes first, since the checksum below reads the first 1024 bytes of the
    // block.
    if (bs_ < kSuperSize || journal_blocks_ == 0 || !read_into_block(0)) {
      fail(JournalState::Damaged, "its superblock cannot be read");
      return false;
    }
    const uint8_t* b = block_.data();
    uint32_t type = load_be32(b + 4);
    if (load_be32(b) != kMagic || (type != kSuperV1 && type != kSuperV2)) {
      fail(JournalState::Damaged, "its superblock has no journal magic");
      return false;
    }
    // For a version 1 superblock both feature words stay 0, which means no checksums, 32-bit block
    // numbers and 4-byte revoke records.
    if (type == kSuperV2) {
      compat_ = load_be32(b + kSbCompat);
      incompat_ = load_be32(b + kSbIncompat);
    }
    if (incompat_ & ~kKnownIncompat) {
      fail(JournalState::Unsupported, "unknown incompatible journal features");
      return false;
    }
    std::memcpy(uuid_, b + kSbUuid, kUuidSize);
    // The checksums of the log's blocks start from this value, which ties them to this journal's
    // UUID. The superblock's own checksum starts from ~0 instead.
    seed_ = crc32c(~0u, uuid_, kUuidSize);
    if (csum_v2_or_v3() && !superblock_checksum_matches()) {
      fail(JournalState::Damaged, "the checksum of its superblock does not match");
      return false;
    }
    uint64_t max_len = load_be32(b + kSbMaxLen);
    first_ = load_be32(b + kSbFirst);
    last_ = max_len;
    if (incompat_ & kIncompatFastCommit) {
      uint32_t fast = load_be32(b + kSbFastCommitBlocks);
      // The fast commit area lies at the end and is kept out of the scan: with max_len 8192 and a
      // field of 0, last_ is 8192 - 256 = 7936. The min keeps the subtraction from wrapping; an
      // area as large as the journal gives 0, which the bounds check below rejects.
      last_ = max_len - std::min<uint64_t>(max_len, fast != 0 ? fast : kDefaultFastCommitBlocks);
      result_.fast_commit = true;
    }
    sequence_ = load_be32(b + kSbSequence);
    start_ = load_be32(b + kSbStart);
    // Block 0 holds the superblock, so the log cannot start there, while a start_ of 0 means an
    // empty log and is allowed. With first_ below last_ and start_ between them, following() stays
    // inside the log.
    if (load_be32(b + kSbBlockSize) != bs_ || max_len > journal_blocks_ || first_ == 0 || first_ >= last_ ||
        (start_ != 0 && (start_ < first_ || start_ >= last_))) {
      fail(JournalState::Damaged, "its superblock describes a log that does not fit the journal");
      return false;
    }
    return true;
  }

  bool superblock_checksum_matches() const {
    return superblock_checksum(block_.data()) == load_be32(block_.data() + kSbChecksum);
  }

  // The tail checksum of a descriptor or revoke block.
  bool tail_matches(std::vector<uint8_t>& block) {
    uint8_t* tail = block.data() + bs_ - kTailSize;
    uint32_t stored = load_be32(tail);
    // The checksum was made with its own field at zero. The stored value is put back afterwards,
    // so the block is left as it was read.
    store_be32(tail, 0);
    bool ok = crc32c(seed_, block.data(), bs_) == stored;
    store_be32(tail, stored);
    return ok;
  }

  bool commit_matches(std::vector<uint8_t>& block) {
    if (csum_v2_or_v3()) {
      uint32_t stored = load_be32(block.data() + kCommitChecksum);
      store_be32(block.data() + kCommitChecksum, 0);
      bool ok = crc32c(seed_, block.data(), bs_) == stored;
      store_be32(block.data() + kCommitChecksum, stored);
      return ok;
    }
    if (!checksum_v1()) return true;
    uint8_t type = block[kCommitChecksumType], size = block[kCommitChecksumSize];
    uint32_t stored = load_be32(block.data() + kCommitChecksum);
    // In the oldest scheme the commit block carries a CRC32 over the descriptors and data of its
    // transaction. Three zero fields mean that none was written, which is accepted.
    bool unused = type == 0 && size == 0 && stored == 0;
    return unused || (type == kCrc32ChecksumType && size == 4 && stored == crc32_v1_);
  }

  bool read_into_block(uint64_t j) {
    const uint8_t* bytes = read_(j);
    // Copied, because the reader may reuse its memory at the next call, as JournalBlockReader does
    // with its window.
    if (bytes != nullptr) std::memcpy(block_.data(), bytes, bs_);
    return bytes != nullptr;
  }

  bool data_matches(uint32_t sequence, const uint8_t* tag, const uint8_t* data) {
    uint8_t seq[4];
    store_be32(seq, sequence);
    // The sequence number goes in ahead of the data, so a block left over from an older
    // transaction does not match even where its tag names the same block.
    uint32_t crc = crc32c(crc32c(seed_, seq, 4), data, bs_);
    if (incompat_ & kIncompatCsumV3) return load_be32(tag + 12) == crc;
    return load_be32(tag + 4) >> 16 == (crc & 0xFFFF);  // v2 keeps the low half, in t_checksum
  }

  void scan_log() {
    uint64_t j = start_;
    uint32_t sequence = sequence_;
    Tx tx;
    tx.sequence = sequence;
    // Each block of the log is passed at most once.
    for (uint64_t seen = 0; seen < last_ - first_; ++seen) {
      if (!read_into_block(j)) return fail(JournalState::Damaged, "a block of its log cannot be read");
      // This is how the log normally ends: the next block is no journal record or carries an old
      // sequence number. What tx holds by then has no commit and is dropped.
      if (load_be32(block_.data()) != kMagic || load_be32(block_.data() + 8) != sequence) return;
      switch (load_be32(block_.data() + 4)) {
        case kDescriptor: {
          if (csum_v2_or_v3() && !tail_matches(block_)) return;  // never committed, or stale
          // The order matters: the descriptor goes in here, before read_tags adds the data blocks
          // that follow it.
          if (checksum_v1()) crc32_v1_ = crc32_be(crc32_v1_, block_.data(), bs_);
          uint64_t tags = 0;
          if (!read_tags(tx, j, tags)) return;
          seen += tags;
          // Steps over the descriptor and its data blocks. With first_ 1, last_ 8, the descriptor
          // at 6 and 3 tags, the data lies at 7, 1 and 2, and the next record is at 3.
          for (uint64_t k = 0; k <= tags; ++k) j = following(j);
          continue;
        }
        case kCommit:
          if (!commit_matches(block_)) {
            // With asynchronous commits the commit block can reach the disk before the data, so a
            // mismatch there is an ordinary unfinished transaction and not a failure.
            result_.failed_commit = (incompat_ & kIncompatAsyncCommit) == 0;
            return;
          }
          committed_.push_back(std::move(tx));
          tx = Tx{};
          tx.sequence = ++sequence;
          // The running checksum covers one transaction, so it starts again after each commit.
          crc32_v1_ = ~0u;
          j = following(j);
          continue;
        case kRevoke:
          read_revoke(tx);
          j = following(j);
          continue;
        default:
          return;
      }
    }
  }

  // The tags of the descriptor in block_, each naming the next block of
  // the log; tags receives how many there are.
  bool read_tags(Tx& tx, uint64_t descriptor, uint64_t& tags) {
    std::vector<uint8_t> descriptor_block = block_;
    const uint32_t end = bs_ - (csum_v2_or_v3() ? kTailSize : 0);
    const uint32_t size = tag_bytes();
    uint64_t j = descriptor;
    for (uint32_t at = kHeaderSize; at + size <= end;) {
      const uint8_t* tag = descriptor_block.data() + at;
      // Version 3 tags have 32 bits of flags here; in the others the upper 16 bits are the
      // checksum, so 0xBEEF0008 means checksum 0xBEEF and flags 8.
      uint32_t flags = (incompat_ & kIncompatCsumV3) ? load_be32(tag + 4) : load_be32(tag + 4) & 0xFFFF;
      uint64_t block = load_be32(tag);
      if (incompat_ & kIncompat64bit) block |= uint64_t(load_be32(tag + 8)) << 32;
      j = following(j);
      if (block >= fs_blocks_) {
        fail(JournalState::Damaged, "a transaction names block " + std::to_string(block) + ", beyond the file system");
        return false;
      }
      if (csum_v2_or_v3() || checksum_v1()) {
        const uint8_t* data = read_(j);
        if (data == nullptr) {
          fail(JournalState::Damaged, "a block of its log cannot be read");
          return false;
        }
        if (checksum_v1()) crc32_v1_ = crc32_be(crc32_v1_, data, bs_);
        if (csum_v2_or_v3() && !data_matches(tx.sequence, tag, data)) tx.data_damaged = true;
      }
      // The position in the journal is stored and not the data, so memory use grows with the
      // number of tags and not with the block size.
      tx.blocks.push_back({block, JournalCopy{j, (flags & kEscape) != 0}});
      ++tags;
      // A tag without kSameUuid is followed by a 16-byte UUID. With 8-byte tags the first is at
      // 12, the second at 12 + 8 + 16 = 36, and a third at 44 if the second has the flag.
      at += size + ((flags & kSameUuid) ? 0 : kUuidSize);
      if (flags & kLastTag) break;
    }
    return true;
  }

  void read_revoke(Tx& tx) {
    uint32_t end = bs_ - (csum_v2_or_v3() ? kTailSize : 0);
    // The count is in bytes and includes the 16-byte header: 32 means four 4-byte records or two
    // 8-byte ones. Holding it within end keeps the loop below inside the block.
    uint32_t count = load_be32(block_.data() + kHeaderSize);
    if ((csum_v2_or_v3() && !tail_matches(block_)) || count < kRevokeHeaderSize || count > end) {
      tx.revoke_damaged = true;
      return;
    }
    uint32_t record = (incompat_ & kIncompat64bit) ? 8 : 4;
    for (uint32_t at = kRevokeHeaderSize; at + record <= count; at += record)
      tx.revoked.push_back(record == 8 ? load_be64(block_.data() + at) : load_be32(block_.data() + at));
  }

  // Later transactions replace earlier copies; a block revoked by a
  // transaction is not replayed from that one or any before it.
  void replay_in_order() {
    std::map<uint64_t, uint32_t> revoked;  // block -> the latest transaction revoking it
    // The revokes of all transactions are gathered before any copy is chosen, because a later
    // revoke cancels copies from earlier transactions.
    for (const Tx& tx : committed_) {
      if (tx.data_damaged || tx.revoke_damaged) {
        fail(JournalState::Damaged, "the checksum of a block of transaction " + std::to_string(tx.sequence) +
                                        " does not match");
        return;
      }
      for (uint64_t b : tx.revoked) {
        auto [it, fresh] = revoked.emplace(b, tx.sequence);
        if (!fresh && sequence_at_or_after(tx.sequence, it->second)) it->second = tx.sequence;
      }
    }
    std::vector<std::pair<uint64_t, JournalCopy>>& newest = result_.newest;
    for (const Tx& tx : committed_) {
      for (const auto& [block, copy] : tx.blocks) {
        auto r = revoked.find(block);
        // If transaction 5 logs block 100, 6 revokes it and 7 logs it again, the copy of 5 is
        // dropped and that of 7 kept. The comparison allows for wrapping: 2 counts as after
        // 0xFFFFFFFE, since the difference is 4.
        if (r != revoked.end() && sequence_at_or_after(r->second, tx.sequence)) continue;
        newest.push_back({block, copy});
      }
    }
    // In log order, so that of the copies of a block the last is kept.
    std::stable_sort(newest.begin(), newest.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    auto last_of_each = [&](auto from) { return from + 1 == newest.end() || (from + 1)->first != from->first; };
    size_t kept = 0;
    // Packs the list in place: kept never passes the entry being read, so the look ahead still
    // sees unchanged entries. Blocks 7, 7, 9 become the second 7 and 9. The result is sorted
    // without duplicates, as the binary searches in newest_copy and patch need.
    for (auto it = newest.begin(); it != newest.end(); ++it)
      if (last_of_each(it)) newest[kept++] = *it;
    newest.resize(kept);
    result_.transactions = uint32_t(committed_.size());
    result_.end_sequence = sequence_ + uint32_t(committed_.size());
    result_.state = committed_.empty() ? JournalState::Empty : JournalState::Committed;
  }

  uint32_t bs_;
  uint64_t journal_blocks_;
  uint64_t fs_blocks_;
  const JournalReader& read_;
  std::vector<uint8_t> block_;
  uint32_t compat_ = 0, incompat_ = 0;
  uint8_t uuid_[kUuidSize] = {};
  uint32_t seed_ = 0;
  uint64_t first_ = 0, last_ = 0, start_ = 0;
  uint32_t sequence_ = 0;
  // The checksum of the oldest scheme, for the transaction being read.
  uint32_t crc32_v1_ = ~0u;
  std::vector<Tx> committed_;
  JournalScan result_;
};

// The overlay keeps the copies it has read up to this many bytes, then
// starts afresh: memory stays bounded whatever the journal holds.
constexpr uint64_t kOverlayCacheBytes = 64ull << 20;

}  // namespace

JournalScan scan_journal(uint32_t block_size, uint64_t journal_blocks, uint64_t fs_blocks, const JournalReader& read) {
  return Scanner(block_size, journal_blocks, fs_blocks, read).run();
}

// Null means that the journal has no newer copy of the block. The pointer leads into scan and
// holds as long as its list is unchanged.
const JournalCopy* newest_copy(const JournalScan& scan, uint64_t block) {
  auto it = std::lower_bound(scan.newest.begin(), scan.newest.end(), block,
                             [](const auto& entry, uint64_t value) { return entry.first < value; });
  return it != scan.newest.end() && it->first == block ? &it->second : nullptr;
}

// The runs must be sorted by logical block. If one run maps blocks 0 to 9 from 500 on and the next
// maps 10 to 14 from 900 on, block 12 is at 902 and block 15 gives 0, which callers take as not
// mapped.
uint64_t journal_physical(const std::vector<JournalRun>& runs, uint64_t j) {
  auto it = std::upper_bound(runs.begin(), runs.end(), j,
                             [](uint64_t value, const JournalRun& run) { return value < run.logical; });
  if (it == runs.begin()) return 0;
  --it;
  return j < it->logical + it->count ? it->physical + (j - it->logical) : 0;
}

JournalOverlay::JournalOverlay(JournalScan scan, std::vector<JournalRun> runs, uint32_t block_size)
    : scan_(std::move(scan)), runs_(std::move(runs)), block_size_(block_size) {}

bool read_journal_block(const std::vector<JournalRun>& runs, uint32_t block_size, uint64_t j, uint8_t* out) {
  uint64_t physical = journal_physical(runs, j);
  return physical != 0 &&
         read_unpatched(out, physical * (block_size / SECTOR_SIZE), 0, block_size) == int32_t(block_size);
}

namespace {

// What one disk request of the scan reads: it stays below the 127 sectors
// a request may span.
constexpr uint32_t kWindowBytes = 60 * 1024;

}  // namespace

// The window holds at least one block, even when a block is larger than kWindowBytes; with
// 4096-byte blocks it holds 15.
JournalBlockReader::JournalBlockReader(const std::vector<JournalRun>& runs, uint32_t block_size)
    : runs_(runs), block_size_(block_size), window_(std::max(kWindowBytes, block_size)) {}

const uint8_t* JournalBlockReader::read(uint64_t j) {
  if (j < first_ || j >= first_ + count_) {
    // The window is given up before it is overwritten, so after a failed read no stale or
    // half-read bytes are served from it.
    count_ = 0;
    auto it = std::upper_bound(runs_.begin(), runs_.end(), j,
                               [](uint64_t value, const JournalRun& run) { return value < run.logical; });
    if (it == runs_.begin()) return nullptr;
    --it;
    if (j >= it->logical + it->count) return nullptr;
    // A window ends with its run, because the next run may lie elsewhere on the disk.
    uint64_t blocks = std::min<uint64_t>(it->logical + it->count - j, window_.size() / block_size_);
    uint64_t physical = it->physical + (j - it->logical);
    uint32_t bytes = uint32_t(blocks * block_size_);
    // A window that reaches past what can be read shrinks to the block.
    if (read_unpatched(window_.data(), physical * (block_size_ / SECTOR_SIZE), 0, bytes) != int32_t(bytes)) {
      blocks = 1;
      bytes = block_size_;
      if (read_unpatched(window_.data(), physical * (block_size_ / SECTOR_SIZE), 0, bytes) != int32_t(bytes))
        return nullptr;
    }
    first_ = j;
    count_ = blocks;
  }
  // The pointer holds until a read outside this window refills it.
  return window_.data() + (j - first_) * block_size_;
}

const std::vector<uint8_t>* JournalOverlay::copy_of(uint64_t block, const JournalCopy& where) {
  auto cached = cache_.find(block);
  if (cached != cache_.end()) return &cached->second;
  if (cached_bytes_ + block_size_ > kOverlayCacheBytes) {
    // This ends the life of the vectors handed out before, so a caller must be done with one copy
    // before it asks for the next.
    cache_.clear();
    cached_bytes_ = 0;
  }
  std::vector<uint8_t> bytes(block_size_);
  if (!read_journal_block(runs_, block_size_, where.journal_block, bytes.data())) return nullptr;
  // A block whose data began with the journal's magic number was stored with those four bytes
  // changed, so that it could not be taken for a journal record. They are put back here.
  if (where.escaped) store_be32(bytes.data(), kMagic);
  cached_bytes_ += block_size_;
  return &(cache_[block] = std::move(bytes));
}

bool JournalOverlay::write_home() {
  uint64_t sectors_per_block = block_size_ / SECTOR_SIZE;
  // Must succeed before mark_empty is called: until then the journal still holds the copies, and a
  // replay that broke off can be done again.
  for (const auto& [block, where] : scan_.newest) {
    const std::vector<uint8_t>* copy = copy_of(block, where);
    if (copy == nullptr || writedisk(copy->data(), block * sectors_per_block, 0, block_size_) != int32_t(block_size_)) {
      fprintf(opt.message_stream, "Disk problem while the journal was replayed, at block %llu\n",
              (unsigned long long)block);
      return false;
    }
  }
  return true;
}

bool JournalOverlay::mark_empty() {
  std::vector<uint8_t> sb(block_size_);
  uint64_t physical = journal_physical(runs_, 0);
  if (!read_journal_block(runs_, block_size_, 0, sb.data())) return false;
  // Sequence numbers left in the log must not fit the new start. After transactions 40 to 42,
  // end_sequence is 43 and 44 is written, so the remains of an unfinished 43 are not taken up.
  store_be32(sb.data() + kSbSequence, scan_.end_sequence + 1);
  store_be32(sb.data() + kSbStart, 0);
  // Done last, as the checksum covers the two fields just changed.
  if (load_be32(sb.data() + 4) == kSuperV2 && (load_be32(sb.data() + kSbIncompat) & (kIncompatCsumV2 | kIncompatCsumV3)))
    store_be32(sb.data() + kSbChecksum, superblock_checksum(sb.data()));
  if (writedisk(sb.data(), physical * (block_size_ / SECTOR_SIZE), 0, block_size_) == int32_t(block_size_)) return true;
  fprintf(opt.message_stream, "Disk problem while the journal was marked empty\n");
  return false;
}

bool JournalOverlay::patch(uint8_t* destination, uint64_t byte, uint32_t size) {
  // Without this, byte + size - 1 would name the byte before the range, or wrap for byte 0.
  if (size == 0) return true;
  uint64_t first = byte / block_size_;
  uint64_t last = (byte + size - 1) / block_size_;
  auto from = std::lower_bound(scan_.newest.begin(), scan_.newest.end(), first,
                               [](const auto& entry, uint64_t value) { return entry.first < value; });
  for (auto it = from; it != scan_.newest.end() && it->first <= last; ++it) {
    const std::vector<uint8_t>* copy = copy_of(it->first, it->second);
    if (copy == nullptr) return false;
    uint64_t block_start = it->first * block_size_;
    // With 4096-byte blocks, byte 6000 and size 4000, block 1 gives 2192 bytes from its offset
    // 1904 to the start of destination, and block 2 gives its first 1808 bytes to destination +
    // 2192. Blocks without a copy in the journal keep what destination already held.
    uint64_t from = std::max(byte, block_start);
    uint64_t to = std::min(byte + size, block_start + block_size_);
    std::memcpy(destination + (from - byte), copy->data() + (from - block_start), to - from);
  }
  return true;
}
