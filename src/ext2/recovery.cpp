// A file system that was not unmounted cleanly: its journal's committed
// changes are laid over the disk in memory, and the file system is mounted
// again through them, so that everything is read as Linux will see it
// after its replay. A run that only reads writes nothing; a write run
// first replays the journal to the disk, as Linux's mount would.
#include <memory>

#include "disk/disk.h"
#include "ext2/ext2.h"
#include "ext2/journal_file.h"
#include "journal/journal.h"

namespace {

std::unique_ptr<JournalOverlay> overlay;

bool needs_recovery() {
  return super_block.s_rev_level != 0 && (super_block.s_feature_incompat & EXT3_FEATURE_INCOMPAT_RECOVER) != 0;
}

bool writing() { return opt.operation_mode == MODE_WRITE; }

// A warning, left out under -q.
void warn(const char* text, const std::string& detail = "") {
  if (opt.quiet_flag) return;
  fprintf(opt.message_stream, text, detail.c_str());
}

// A read goes on with the disk as it is; a write is refused, since the
// journal would undo it, or it the journal, when Linux replays it.
int16_t cannot_replay(const std::string& reason) {
  if (writing()) {
    fprintf(opt.message_stream,
            "Sorry, the journal of your file system needs recovery, but %s - qls does not write to it: let Linux "
            "mount it or run e2fsck on it first\n",
            reason.c_str());
    // The reason says all there is to say: no mount message follows it.
    end_program(-1);
  }
  warn("WARNING: the journal of this file system needs recovery, but %s - the last changes Linux made may be "
       "missing\n",
       reason);
  return 1;
}

// Linux keeps the superblock's free counts only at an unmount: after a
// replay they are what the groups count, as Linux's mount and e2fsck take
// them.
void take_free_counts_from_groups() {
  block_nr blocks = 0;
  uint64_t inodes = 0;
  for (uint32_t g = 0; g < group_count; ++g) {
    const ext2_group_desc& d = group_table[g];
    blocks += group_free_blocks(d);
    inodes += group_free_inodes(d);
  }
  if (blocks <= blocks_count()) set_free_blocks_count(blocks);
  if (inodes <= super_block.s_inodes_count) super_block.s_free_inodes_count = uint32_t(inodes);
}

// Mounts again, every read now going through the overlay.
int16_t remount() {
  std::unique_ptr<JournalOverlay> kept = std::move(overlay);
  reset_ext2_state();
  overlay = std::move(kept);
  set_read_overlay(overlay.get());
  if (load_super() == -1 || load_groups() == -1) return -1;
  take_free_counts_from_groups();
  return 1;
}

}  // namespace

bool has_journal() { return (super_block.s_feature_compat & EXT3_FEATURE_COMPAT_HAS_JOURNAL) != 0; }

uint32_t journal_inode_number() {
  constexpr size_t kJournalInodeOffset = 0xE0;
  return load_le32(super_block.raw + kJournalInodeOffset);
}

std::string journal_inode_problem() {
  if (journal_inode_number() != 0) return "";
  // An external journal is named by its UUID and its device number.
  constexpr size_t kJournalUuidOffset = 0xD0, kJournalDeviceOffset = 0xE4;
  const uint8_t* raw = super_block.raw;
  bool named = load_le32(raw + kJournalDeviceOffset) != 0;
  for (size_t i = 0; i < 16; ++i) named = named || raw[kJournalUuidOffset + i] != 0;
  return named ? "it lies on another device" : "the superblock names no journal";
}

std::vector<JournalRun> journal_inode_runs(const ext2_inode& journal) {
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

namespace {

// The journal's changes go to their places and the journal is emptied,
// each step flushed, then the needs-recovery flag goes: a stop anywhere
// leaves a journal that replays again to the same result. Then the file
// system is mounted from the disk, which now holds what the overlay showed.
int16_t replay_to_disk(bool journal_had_start) {
  if (!opt.quiet_flag)
    fprintf(opt.message_stream,
            "This file system was not unmounted cleanly: its journal is replayed first, as Linux would at its next "
            "start\n");
  if (!overlay->write_home() || flushdisk() != 0) return -1;
  if (journal_had_start && (!overlay->mark_empty() || flushdisk() != 0)) return -1;
  super_block.s_feature_incompat &= ~EXT3_FEATURE_INCOMPAT_RECOVER;
  if (write_super() != 1 || flushdisk() != 0) return -1;
  reset_ext2_state();
  if (load_super() == -1 || load_groups() == -1) return -1;
  return 1;
}

}  // namespace

int16_t recover_journal_in_memory() {
  if (!needs_recovery() || overlay) return 1;
  if (!has_journal()) return cannot_replay("the superblock names no journal");
  std::string problem = journal_inode_problem();
  if (!problem.empty()) return cannot_replay(problem);
  ext2_inode journal;
  if (fetch_inode(journal_inode_number(), journal) != 0) return cannot_replay("its inode cannot be read");
  std::vector<JournalRun> runs = journal_inode_runs(journal);
  uint64_t journal_blocks = runs.empty() ? 0 : runs.back().logical + runs.back().count;
  JournalBlockReader blocks(runs, BUF_SIZE);
  auto reader = [&](uint64_t j) { return blocks.read(j); };
  JournalScan scan = scan_journal(BUF_SIZE, journal_blocks, blocks_count(), reader);
  switch (scan.state) {
    case JournalState::Damaged:
      if (!writing()) {
        warn("WARNING: the journal of this file system needs recovery, but it is damaged (%s) - the disk is shown "
             "without its changes: run e2fsck\n",
             scan.problem);
        return 1;
      }
      return cannot_replay("it is damaged (" + scan.problem + ")");
    case JournalState::Unsupported:
      return cannot_replay("qls cannot read it (" + scan.problem + ")");
    case JournalState::Empty:
    case JournalState::Committed:
      break;
  }
  // A write must not build on a replay Linux would make differently.
  if (writing() && scan.failed_commit) return cannot_replay("one of its transactions is damaged");
  if (writing() && scan.fast_commit) return cannot_replay("it may hold fast commits, which qls cannot replay");
  bool fast_commit = scan.fast_commit;
  bool failed_commit = scan.failed_commit;
  bool had_start = scan.log_in_use;
  uint32_t transactions = scan.transactions;
  overlay = std::make_unique<JournalOverlay>(std::move(scan), std::move(runs), BUF_SIZE);
  if (remount() == -1) return -1;
  if (writing()) return replay_to_disk(had_start);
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
