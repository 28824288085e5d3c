// The journal scan on journals written byte by byte as jbd2 lays them out
// (checksums v3, 64-bit tags, revoke records): which copy of a block is
// the newest committed one, and where the log ends or is damaged. Real
// journals, written by the kernel, are the oracle of the crashed-disk tests.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "disk/checksum.h"
#include "journal/journal.h"

namespace {

constexpr uint32_t kBs = 1024;
constexpr uint64_t kJournalBlocks = 64;
constexpr uint64_t kFsBlocks = 4096;
constexpr uint32_t kMagic = 0xC03B3998;

class JournalBuilder {
 public:
  explicit JournalBuilder(uint32_t incompat = 0x1 | 0x2 | 0x10) : blocks_(kJournalBlocks, std::vector<uint8_t>(kBs)) {
    uint8_t* sb = blocks_[0].data();
    header(sb, 4, 0);
    store_be32(sb + 12, kBs);
    store_be32(sb + 16, kJournalBlocks);
    store_be32(sb + 20, 1);   // first log block
    store_be32(sb + 24, 7);   // first sequence
    store_be32(sb + 28, 1);   // start
    store_be32(sb + 40, incompat);
    for (int i = 0; i < 16; ++i) sb[48 + i] = uint8_t(i * 7 + 1);
    seed_ = crc32c(~0u, sb + 48, 16);
    seal_superblock();
  }
  void set_start(uint32_t start) {
    store_be32(blocks_[0].data() + 28, start);
    seal_superblock();
  }
  // One transaction: a descriptor naming blocks (each filled with its
  // 32-bit pattern), a revoke block when revoked is not empty, then its
  // commit. Returns the log block of each data block.
  std::vector<uint64_t> transaction(const std::vector<std::pair<uint64_t, uint32_t>>& blocks,
                                    const std::vector<uint64_t>& revoked = {}, bool commit = true) {
    std::vector<uint64_t> places;
    if (!blocks.empty()) {
      uint8_t* d = next_block();
      header(d, 1, sequence_);
      uint32_t at = 12;
      for (size_t i = 0; i < blocks.size(); ++i) {
        uint8_t* tag = d + at;
        store_be32(tag, uint32_t(blocks[i].first));
        store_be32(tag + 8, uint32_t(blocks[i].first >> 32));
        uint32_t flags = (i > 0 ? 2 : 0) | (i + 1 == blocks.size() ? 8 : 0);
        uint8_t* data = next_block();
        for (uint32_t k = 0; k < kBs; k += 4) store_be32(data + k, blocks[i].second);
        if (load_be32(data) == kMagic) {  // as jbd2 escapes it
          store_be32(data, 0);
          flags |= 1;
        }
        store_be32(tag + 4, flags);
        store_be32(tag + 12, data_checksum(data));
        places.push_back(position_ - 1);
        at += 16 + (i == 0 ? 16 : 0);
      }
      seal_tail(d);
    }
    if (!revoked.empty()) {
      uint8_t* r = next_block();
      header(r, 5, sequence_);
      store_be32(r + 12, uint32_t(16 + 8 * revoked.size()));
      for (size_t i = 0; i < revoked.size(); ++i) {
        store_be32(r + 16 + 8 * i, uint32_t(revoked[i] >> 32));
        store_be32(r + 20 + 8 * i, uint32_t(revoked[i]));
      }
      seal_tail(r);
    }
    if (commit) {
      uint8_t* c = next_block();
      header(c, 2, sequence_);
      store_be32(c + 16, crc32c(seed_, c, kBs));
      last_commit_ = position_ - 1;
    }
    ++sequence_;
    return places;
  }
  std::vector<uint8_t>& block(uint64_t j) { return blocks_[j]; }
  // After a change to a descriptor or revoke block: its checksum again.
  void reseal(uint64_t j) { seal_tail(blocks_[j].data()); }
  uint64_t last_commit() const { return last_commit_; }
  JournalScan scan(uint64_t fs_blocks = kFsBlocks) {
    return scan_journal(kBs, kJournalBlocks, fs_blocks, [this](uint64_t j) -> const uint8_t* {
      return j < blocks_.size() ? blocks_[j].data() : nullptr;
    });
  }

 private:
  void header(uint8_t* b, uint32_t type, uint32_t sequence) {
    store_be32(b, kMagic);
    store_be32(b + 4, type);
    store_be32(b + 8, sequence);
  }
  uint8_t* next_block() { return blocks_[position_++].data(); }
  // Over the block as the journal keeps it, escaped or not.
  uint32_t data_checksum(const uint8_t* data) {
    uint8_t seq[4];
    store_be32(seq, sequence_);
    return crc32c(crc32c(seed_, seq, 4), data, kBs);
  }
  void seal_tail(uint8_t* b) {
    store_be32(b + kBs - 4, 0);
    store_be32(b + kBs - 4, crc32c(seed_, b, kBs));
  }
  void seal_superblock() {
    uint8_t* sb = blocks_[0].data();
    store_be32(sb + 0xFC, 0);
    store_be32(sb + 0xFC, crc32c(~0u, sb, 1024));
  }

  std::vector<std::vector<uint8_t>> blocks_;
  uint32_t seed_ = 0;
  uint32_t sequence_ = 7;
  uint64_t position_ = 1;
  uint64_t last_commit_ = 0;
};

TEST(JournalScan, TheNewestCommittedCopyWinsAndARevokeHidesEarlierOnes) {
  JournalBuilder j;
  std::vector<uint64_t> first = j.transaction({{100, 0xA1}, {200, 0xA2}, {300, 0xA3}});
  std::vector<uint64_t> second = j.transaction({{200, 0xB2}}, {100, 300});
  std::vector<uint64_t> third = j.transaction({{300, 0xC3}});
  JournalScan scan = j.scan();
  ASSERT_EQ(scan.state, JournalState::Committed) << scan.problem;
  EXPECT_EQ(scan.transactions, 3u);
  EXPECT_EQ(newest_copy(scan, 100), nullptr);  // revoked after its only copy
  EXPECT_EQ(newest_copy(scan, 200)->journal_block, second[0]);
  EXPECT_EQ(newest_copy(scan, 300)->journal_block, third[0]);  // written again after the revoke
  EXPECT_EQ(scan.newest.size(), 2u);
  // The next transaction follows the last committed one.
  EXPECT_EQ(scan.end_sequence, 10u);
  (void)first;
}

// With 64-bit tags a revoke record is 8 bytes: it names one block past
// 2^32, not two blocks made of its halves.
TEST(JournalScan, ARevokeRecordNamesABlockPast2To32Whole) {
  constexpr uint64_t kHigh = (uint64_t(1) << 32) + 5;
  JournalBuilder j;
  j.transaction({{kHigh, 0xA1}, {5, 0xA2}, {1, 0xA3}});
  j.transaction({}, {kHigh});
  JournalScan scan = j.scan(kHigh + 1);
  ASSERT_EQ(scan.state, JournalState::Committed) << scan.problem;
  EXPECT_EQ(newest_copy(scan, kHigh), nullptr);
  EXPECT_NE(newest_copy(scan, 5), nullptr);
  EXPECT_NE(newest_copy(scan, 1), nullptr);
}

TEST(JournalScan, AnUncommittedTransactionIsNotReplayed) {
  JournalBuilder j;
  std::vector<uint64_t> committed = j.transaction({{100, 0x11}});
  j.transaction({{100, 0x22}, {101, 0x33}}, {}, false);
  JournalScan scan = j.scan();
  ASSERT_EQ(scan.state, JournalState::Committed);
  EXPECT_EQ(scan.transactions, 1u);
  EXPECT_EQ(newest_copy(scan, 100)->journal_block, committed[0]);
  EXPECT_EQ(newest_copy(scan, 101), nullptr);
}

// A block that begins with the journal's magic is kept with it zeroed.
TEST(JournalScan, AnEscapedBlockIsMarkedForItsMagicToBeRestored) {
  JournalBuilder j;
  j.transaction({{100, kMagic}, {101, 0x12345678}});
  JournalScan scan = j.scan();
  ASSERT_EQ(scan.state, JournalState::Committed) << scan.problem;
  EXPECT_TRUE(newest_copy(scan, 100)->escaped);
  EXPECT_FALSE(newest_copy(scan, 101)->escaped);
}

// What ends the log, and what makes the journal unusable.
struct Damage {
  const char* name;
  std::function<void(JournalBuilder&, const std::vector<uint64_t>&)> apply;
  JournalState state;
  uint32_t transactions;
  bool failed_commit;
};

std::ostream& operator<<(std::ostream& os, const Damage& d) { return os << d.name; }

class JournalDamage : public ::testing::TestWithParam<Damage> {};

TEST_P(JournalDamage, EndsTheLogOrRefusesTheJournal) {
  const Damage& d = GetParam();
  JournalBuilder j;
  j.transaction({{100, 0x11}});
  std::vector<uint64_t> second = j.transaction({{101, 0x22}});
  d.apply(j, second);
  JournalScan scan = j.scan();
  EXPECT_EQ(scan.state, d.state) << scan.problem;
  if (d.state == JournalState::Committed) {
    EXPECT_EQ(scan.transactions, d.transactions);
  }
  EXPECT_EQ(scan.failed_commit, d.failed_commit);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JournalDamage,
    ::testing::Values(
        Damage{"data_block_checksum", [](JournalBuilder& j, auto& places) { j.block(places[0])[5] ^= 1; },
               JournalState::Damaged, 0, false},
        Damage{"commit_checksum", [](JournalBuilder& j, auto&) { j.block(j.last_commit())[40] ^= 1; },
               JournalState::Committed, 1, true},
        Damage{"descriptor_checksum", [](JournalBuilder& j, auto& places) { j.block(places[0] - 1)[100] ^= 1; },
               JournalState::Committed, 1, false},
        Damage{"stale_sequence", [](JournalBuilder& j, auto& places) { store_be32(j.block(places[0] - 1).data() + 8, 3); },
               JournalState::Committed, 1, false},
        Damage{"superblock_checksum", [](JournalBuilder& j, auto&) { j.block(0)[30] ^= 1; }, JournalState::Damaged,
               0, false},
        Damage{"unknown_feature",
               [](JournalBuilder& j, auto&) {
                 store_be32(j.block(0).data() + 40, 0x1 | 0x2 | 0x10 | 0x80);
                 j.set_start(1);
               },
               JournalState::Unsupported, 0, false},
        Damage{"block_beyond_the_file_system",
               [](JournalBuilder& j, auto& places) {
                 store_be32(j.block(places[0] - 1).data() + 12, uint32_t(kFsBlocks));
                 j.reseal(places[0] - 1);
               },
               JournalState::Damaged, 0, false},
        Damage{"empty", [](JournalBuilder& j, auto&) { j.set_start(0); }, JournalState::Empty, 0, false}),
    [](const ::testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

}  // namespace
