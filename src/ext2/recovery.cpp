// A file system that was not unmounted cleanly: its journal's committed
// changes are laid over the disk in memory, and the file system is mounted
// again through them, so that everything is read as Linux will see it
// after its replay. Nothing is written.
#include <memory>

#include "disk/disk.h"
#include "ext2/ext2.h"
#include "journal/journal.h"

namespace {

constexpr size_t kJournalInodeOffset = 0xE0;
constexpr uint32_t kCompatHasJournal = 0x0004;

std::unique_ptr<JournalOverlay> overlay;

bool needs_recovery() {
  return super_block.s_rev_level != 0 && (super_block.s_feature_incompat & EXT3_FEATURE_INCOMPAT_RECOVER) != 0;
}

void warn(const char* text, const std::string& detail = "") {
  if (opt.quiet_flag) return;
  fprintf(opt.message_stream, text, detail.c_str());
}

// The journal inode's blocks, in runs; empty after a message when its map
// is damaged.
std::vector<JournalRun> journal_runs(const ext2_inode& journal) {
  std::vector<JournalRun> runs;
  uint32_t logical = 0;
  for (block_nr b = block_list(&journal, &logical); b != 0; b = block_list(nullptr, &logical)) {
    if (!runs.empty() && runs.back().logical + runs.back().count == logical &&
        runs.back().physical + runs.back().count == b) {
      ++runs.back().count;
    } else {
      runs.push_back({logical, b, 1});
    }
  }
  return runs;
}

// Mounts again, every read now going through the overlay.
int16_t remount() {
  std::unique_ptr<JournalOverlay> kept = std::move(overlay);
  reset_ext2_state();
  overlay = std::move(kept);
  set_read_overlay(overlay.get());
  if (load_super() == -1 || load_groups() == -1) return -1;
  return 1;
}

}  // namespace

int16_t recover_journal_in_memory() {
  if (!needs_recovery() || overlay) return 1;
  uint32_t inum = load_le32(super_block.raw + kJournalInodeOffset);
  if ((super_block.s_feature_compat & kCompatHasJournal) == 0 || inum == 0) {
    warn("WARNING: the journal of this file system, on another device, needs recovery - the last changes Linux "
         "made may be missing%s\n");
    return 1;
  }
  ext2_inode journal;
  if (fetch_inode(inum, journal) != 0) {
    warn("WARNING: the journal of this file system needs recovery, but its inode cannot be read - the last changes "
         "Linux made may be missing%s\n");
    return 1;
  }
  std::vector<JournalRun> runs = journal_runs(journal);
  uint64_t journal_blocks = runs.empty() ? 0 : runs.back().logical + runs.back().count;
  auto reader = [&](uint64_t j, uint8_t* out) {
    uint64_t physical = journal_physical(runs, j);
    return physical != 0 && read_unpatched(out, block_sector(physical), 0, BUF_SIZE) == BUF_SIZE;
  };
  JournalScan scan = scan_journal(BUF_SIZE, journal_blocks, blocks_count(), reader);
  switch (scan.state) {
    case JournalState::Damaged:
      warn("WARNING: the journal of this file system needs recovery, but it is damaged (%s) - the disk is shown "
           "without its changes: run e2fsck\n",
           scan.problem);
      return 1;
    case JournalState::Unsupported:
      warn("WARNING: the journal of this file system needs recovery, but qls cannot read it (%s) - the last changes "
           "Linux made may be missing\n",
           scan.problem);
      return 1;
    case JournalState::Empty:
    case JournalState::Committed:
      break;
  }
  bool fast_commit = scan.fast_commit;
  bool failed_commit = scan.failed_commit;
  uint32_t transactions = scan.transactions;
  overlay = std::make_unique<JournalOverlay>(std::move(scan), std::move(runs), BUF_SIZE);
  if (remount() == -1) return -1;
  std::string detail = std::to_string(transactions) + (transactions == 1 ? " transaction" : " transactions");
  if (failed_commit) detail += "; a later one is damaged and, as Linux does, left out";
  if (fast_commit) detail += "; changes kept as fast commits are not shown";
  warn("WARNING: this file system was not unmounted cleanly - it is shown as Linux will see it, with its journal "
       "replayed in memory (%s); nothing is written\n",
       detail);
  return 1;
}

bool journal_replayed_in_memory() { return overlay != nullptr; }

void reset_recovery_state() {
  set_read_overlay(nullptr);
  overlay.reset();
}
