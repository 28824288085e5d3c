// The journal of an ext3/ext4 file system (jbd2), read as Linux's recovery
// reads it: the committed transactions from the journal's start, revoke
// records honoured, every checksum the journal's features ask for checked.
// Its result, the newest committed copy of each block, is laid over every
// read of the partition; nothing is written.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "disk/disk.h"

// Journal block `logical` .. + count lies at file-system block physical ..:
// the journal's own map, from its inode.
struct JournalRun {
  uint64_t logical;
  uint64_t physical;
  uint64_t count;
};

// Where the newest committed copy of a block lies in the journal.
struct JournalCopy {
  uint64_t journal_block;  // logical, in the journal
  bool escaped;            // its first four bytes held the journal's magic
};

enum class JournalState {
  Empty,        // nothing to replay
  Committed,    // transactions to replay
  Damaged,      // a checksum or record that recovery cannot pass
  Unsupported,  // a journal feature or format qls does not know
};

struct JournalScan {
  JournalState state = JournalState::Empty;
  std::string problem;  // Damaged, Unsupported: what, for the message
  uint32_t transactions = 0;
  bool fast_commit = false;  // the journal may hold fast commits, which are not applied
  // A commit block whose checksum failed ended the log early: Linux
  // replays what came before and reports the transaction as corrupt.
  bool failed_commit = false;
  bool log_in_use = false;     // the superblock names a start: the log must be emptied after a replay
  uint32_t end_sequence = 0;  // the sequence after the last committed transaction
  // File-system block and its newest copy, sorted by block, each block once.
  std::vector<std::pair<uint64_t, JournalCopy>> newest;
};

// The newest copy of block in scan, or null.
const JournalCopy* newest_copy(const JournalScan& scan, uint64_t block);

// Journal block j (logical), a block of the journal's size that stays valid
// until the next call; null when it cannot be read.
using JournalReader = std::function<const uint8_t*(uint64_t j)>;

// Scans a journal of journal_blocks blocks of block_size bytes, on a file
// system of fs_blocks blocks (no tag may name a block beyond).
JournalScan scan_journal(uint32_t block_size, uint64_t journal_blocks, uint64_t fs_blocks, const JournalReader& read);

// Serves reads through a scan: the newest copies are read from the journal
// when first needed, through the runs, and kept.
class JournalOverlay : public ReadOverlay {
 public:
  JournalOverlay(JournalScan scan, std::vector<JournalRun> runs, uint32_t block_size);
  bool patch(uint8_t* destination, uint64_t byte, uint32_t size) override;
  const JournalScan& scan() const { return scan_; }
  // The replay to the disk, as Linux's mount or e2fsck makes it: every
  // newest copy written to its place; then, once that is flushed, the
  // journal marked empty (its start 0, its sequence past every one in the
  // log, so that no old block can be taken for a new transaction). False
  // after a message when a write fails.
  bool write_home();
  bool mark_empty();

 private:
  const std::vector<uint8_t>* copy_of(uint64_t block, const JournalCopy& where);
  JournalScan scan_;
  std::vector<JournalRun> runs_;
  uint32_t block_size_;
  std::map<uint64_t, std::vector<uint8_t>> cache_;
  uint64_t cached_bytes_ = 0;
};

// The journal block j of runs, or 0 when the runs do not map it.
uint64_t journal_physical(const std::vector<JournalRun>& runs, uint64_t j);
// Reads journal block j (logical) through runs from the disk, as it lies
// there, into out; false when the runs do not map it or it cannot be read.
bool read_journal_block(const std::vector<JournalRun>& runs, uint32_t block_size, uint64_t j, uint8_t* out);

// The same, for a scan that reads the log in order: the blocks that follow
// j in its run come in the same disk request, and are kept for the next
// reads.
class JournalBlockReader {
 public:
  JournalBlockReader(const std::vector<JournalRun>& runs, uint32_t block_size);
  // Block j, valid until the next call; null when it cannot be read.
  const uint8_t* read(uint64_t j);

 private:
  const std::vector<JournalRun>& runs_;
  uint32_t block_size_;
  std::vector<uint8_t> window_;
  uint64_t first_ = 0;  // the journal block at the window's start
  uint64_t count_ = 0;  // blocks in the window
};
