// Writing through a jbd2 journal: the metadata blocks an operation changes
// are held in memory, then go to the journal as one transaction in the
// format Linux's recovery replays, and only then to their places.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "disk/disk.h"
#include "journal/journal.h"

// The blocks an operation has written so far, newest bytes of each; every
// read of the partition sees them. At most limit blocks are taken: one
// more is refused with a message, and the operation must be abandoned.
class PendingBlocks : public ReadOverlay, public WriteCapture {
 public:
  PendingBlocks(uint32_t block_size, uint64_t limit);
  bool capture(const uint8_t* source, uint64_t byte, uint32_t size) override;
  bool patch(uint8_t* destination, uint64_t byte, uint32_t size) override;
  const std::map<uint64_t, std::vector<uint8_t>>& blocks() const { return blocks_; }
  // Whether a block was refused: the operation is then not whole.
  bool refused() const { return refused_; }
  // How many writes were captured.
  uint64_t captures() const { return captures_; }
  uint64_t limit() const { return limit_; }
  // Writes every block to its place, past any capture; false after a message.
  bool write_home() const;

 private:
  std::vector<uint8_t>* block_to_change(uint64_t block);
  uint32_t block_size_;
  uint64_t limit_;
  bool refused_ = false;
  uint64_t captures_ = 0;
  std::map<uint64_t, std::vector<uint8_t>> blocks_;
};

// The journal of a file system, opened to write transactions to. Only an
// empty journal is written to: each transaction starts at the log's
// first block and the journal is marked empty again once its blocks are
// in their places.
class JournalWriter {
 public:
  // Reads the journal's superblock through runs; an empty string when the
  // journal can be written exactly, else why not.
  std::string open(std::vector<JournalRun> runs, uint32_t block_size, uint64_t fs_blocks);
  // The most file-system blocks one transaction may hold: Linux caps a
  // transaction, descriptors and commit included, at a quarter of the log.
  uint64_t capacity() const { return capacity_; }
  // The descriptor blocks and the copies of blocks. Nothing is flushed.
  // False after a message.
  bool write_log(const std::map<uint64_t, std::vector<uint8_t>>& blocks, int64_t now);
  // The commit block that makes the transaction count, and the journal's
  // superblock naming it as the start of the log: either alone replays
  // nothing, since the log is read only from its start to a commit.
  bool write_commit();
  // The log empty again, its sequence past the transaction: the writer
  // goes on with the next.
  bool mark_empty();

 private:
  bool csum_v2_or_v3() const;
  uint32_t tags_per_descriptor() const;
  uint64_t transaction_blocks(uint64_t copies) const;
  void start_descriptor(std::vector<uint8_t>& block) const;
  void seal_descriptor(std::vector<uint8_t>& block);
  bool write_journal_block(uint64_t j, const uint8_t* bytes);
  bool write_superblock(uint32_t sequence, uint32_t start);

  std::vector<JournalRun> runs_;
  uint32_t block_size_ = 0;
  std::vector<uint8_t> superblock_;
  uint32_t compat_ = 0, incompat_ = 0;
  uint32_t seed_ = 0;
  uint64_t first_ = 0, last_ = 0;
  uint32_t sequence_ = 0;
  uint64_t capacity_ = 0;
  uint64_t next_ = 0;            // the log block the commit block goes to
  uint32_t checksum_v1_ = ~0u;  // over the transaction's blocks, for the oldest checksum feature
  int64_t now_ = 0;
};
