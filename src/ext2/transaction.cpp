// An operation on a file system with a journal is one transaction of it,
// as Linux's ordered mode makes it: file data goes to its place first, then
// the metadata blocks go to the journal and are committed, then to their
// places, and the journal is emptied again.
#include <algorithm>
#include <memory>

#include "disk/disk.h"
#include "ext2/ext2.h"
#include "ext2/journal_file.h"
#include "journal/transaction.h"

namespace {

// What one operation may hold in memory, whatever the journal allows.
constexpr uint64_t kPendingBytes = 64ull << 20;

std::unique_ptr<PendingBlocks> pending;
JournalWriter writer;

int16_t refuse_journal(const std::string& reason) {
  fprintf(opt.message_stream, "Sorry, qls cannot write through the journal of your file system: %s - nothing was "
                              "changed\n",
          reason.c_str());
  return -1;
}

void stop_capturing() {
  set_write_capture(nullptr);
  set_read_overlay(nullptr);
}

// From the commit block on, the change is Linux's to finish.
int16_t left_in_journal() {
  fprintf(opt.message_stream,
          "WARNING: the change is in the file system's journal but not all in its places - Linux completes it at its "
          "next mount, as e2fsck does\n");
  return -1;
}

}  // namespace

int16_t begin_operation() {
  if (!has_journal()) return 1;
  std::string where = journal_inode_problem();
  if (!where.empty()) return refuse_journal(where);
  ext2_inode journal;
  if (fetch_inode(journal_inode_number(), journal) != 0) return refuse_journal("its inode cannot be read");
  std::string problem = writer.open(journal_inode_runs(journal), BUF_SIZE, blocks_count());
  if (!problem.empty()) return refuse_journal(problem);
  uint64_t limit = std::min<uint64_t>(writer.capacity(), kPendingBytes / BUF_SIZE);
  pending = std::make_unique<PendingBlocks>(BUF_SIZE, limit);
  // Every copy of the superblock in the transaction says that the journal
  // needs replaying, until the journal is empty again.
  super_block.s_feature_incompat |= EXT3_FEATURE_INCOMPAT_RECOVER;
  set_write_capture(pending.get());
  set_read_overlay(pending.get());
  return 1;
}

int16_t commit_operation(int64_t now) {
  if (!pending) return 1;
  std::unique_ptr<PendingBlocks> held = std::move(pending);
  stop_capturing();
  if (held->refused()) return -1;
  if (held->blocks().empty()) {
    super_block.s_feature_incompat &= ~EXT3_FEATURE_INCOMPAT_RECOVER;
    return 1;
  }
  // Linux and e2fsck replay the log only while the needs-recovery flag is
  // set: it is on the disk before the log starts, and goes only after
  // the log is empty again.
  if (!writer.write_log(held->blocks(), now) || flag_recovery_on_disk() != 1 || flushdisk() != 0) return -1;
  if (!writer.write_commit() || flushdisk() != 0) return left_in_journal();
  if (!held->write_home() || flushdisk() != 0) return left_in_journal();
  if (!writer.mark_empty() || flushdisk() != 0) return left_in_journal();
  super_block.s_feature_incompat &= ~EXT3_FEATURE_INCOMPAT_RECOVER;
  if (write_super() != 1 || flushdisk() != 0) return left_in_journal();
  return 1;
}

void abandon_operation() {
  if (!pending) return;
  stop_capturing();
  pending.reset();
  super_block.s_feature_incompat &= ~EXT3_FEATURE_INCOMPAT_RECOVER;
}

bool operation_journaled() { return pending != nullptr; }

bool transaction_nearly_full(uint64_t margin) {
  return pending && pending->blocks().size() + margin >= pending->limit();
}

uint64_t operation_writes() { return pending ? pending->captures() : 0; }

int16_t commit_part_of_operation(int64_t now) {
  if (!pending) return 1;
  if (commit_operation(now) != 1) return -1;
  return begin_operation();
}

void reset_transaction_state() {
  stop_capturing();
  pending.reset();
  writer = JournalWriter{};
}
