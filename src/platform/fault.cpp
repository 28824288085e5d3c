// The fault disk: a medium that fails chosen requests, ends a run before a
// chosen write as if the program were killed, or cuts the power with only
// some of the unflushed writes on the medium; and the text form of its plan.
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>

#include "platform/pc.h"

namespace pc {

namespace {

// Sizes the before and after images that a planned cut keeps of each write, count times this many
// bytes.
constexpr uint64_t kSectorSize = 512;

// splitmix64: a seeded, portable source of the cut's choices.
uint64_t next_random(uint64_t& state) {
  // Each call moves the state on by a fixed step and mixes a copy of it, so the same seed yields
  // the same sequence on every host.
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Base 0 lets a position, mask or seed be decimal, 0x hexadecimal or 0 octal: "0x10" gives 16 and
// "010" gives 8. The whole text must be consumed, and out stays untouched on failure.
bool parse_number(const std::string& text, uint64_t& out) {
  if (text.empty()) return false;
  // strtoull reports an overflow through errno and does not reset it on success, so a stale value
  // would refuse a good number.
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || text[0] == '-') return false;
  out = v;
  return true;
}

// "MASK" or "random=SEED" after a cut's position.
bool parse_cut_choice(const std::string& text, FaultPlan& plan) {
  const std::string random = "random=";
  if (text.compare(0, random.size(), random) == 0) {
    plan.cut_random = true;
    return parse_number(text.substr(random.size()), plan.cut_seed);
  }
  uint64_t mask = 0;
  if (!parse_number(text, mask)) return false;
  plan.cut_reaching.clear();
  // Bit i stands for the unflushed write at index i, oldest first: mask 5 is binary 101, so the
  // first and third writes reach the disk and the second is lost.
  for (int i = 0; i < 64; ++i) plan.cut_reaching.push_back(((mask >> i) & 1) != 0);
  return true;
}

bool parse_item(const std::string& item, FaultPlan& plan) {
  if (item == "log") {
    plan.log = stderr;
    return true;
  }
  size_t colon = item.find(':');
  if (colon == std::string::npos) return false;
  std::string kind = item.substr(0, colon);
  std::string rest = item.substr(colon + 1);
  // For "cut:5:0x3" rest is "5:0x3", the position "5" and the choice "0x3". Without a second colon
  // substr takes all of rest as the position.
  size_t second = rest.find(':');
  std::string position = rest.substr(0, second);
  uint64_t n = 0;
  // Writes and flushes are numbered from 1; a zero in the plan means that no such fault is set, so
  // it cannot be a position.
  if (!parse_number(position, n) || n == 0) return false;
  bool is_cut = kind == "cut" || kind == "cut-flush";
  if (second != std::string::npos && (!is_cut || !parse_cut_choice(rest.substr(second + 1), plan))) return false;
  if (kind == "stop") {
    plan.stop_before_write = n;
  } else if (kind == "fail" || kind == "fail-from") {
    plan.fail_write = n;
    plan.fail_onward = kind == "fail-from";
  } else if (kind == "cut") {
    plan.cut_at_write = n;
  } else if (kind == "cut-flush") {
    plan.cut_at_flush = n;
  } else {
    return false;
  }
  return true;
}

}  // namespace

// Items are collected in a local plan and handed over only when all of them parse, so a refused
// text leaves the caller's plan as it was.
bool parse_fault_plan(const std::string& text, FaultPlan& plan, std::string& error) {
  FaultPlan parsed;
  size_t start = 0;
  // With <= an empty text or a trailing comma still yields one empty item, which parse_item
  // refuses; "log" ends the loop because start becomes 4 with a size of 3.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string item = text.substr(start, comma - start);
    if (!parse_item(item, parsed)) {
      error = "'" + item + "' is none of stop:N, fail:N, fail-from:N, cut:N[:MASK|:random=SEED], "
              "cut-flush:N[:MASK|:random=SEED], log";
      return false;
    }
    start = comma + 1;
  }
  plan = parsed;
  return true;
}

void FaultyMedium::note(const char* format, ...) {
  if (plan_.log == nullptr) return;
  std::fprintf(plan_.log, "qls fault disk: ");
  va_list args;
  va_start(args, format);
  std::vfprintf(plan_.log, format, args);
  va_end(args);
  std::fprintf(plan_.log, "\n");
}

// Reads and writes share this request counter, whereas writes_ numbers the writes alone. A
// fail_request of 0 and a negative fail_sector mean none.
bool FaultyMedium::should_fail(uint64_t lba, uint32_t count) {
  ++requests;
  if (fail_request != 0 && requests == fail_request) return true;
  if (fail_sector >= 0) {
    uint64_t s = static_cast<uint64_t>(fail_sector);
    // Comparing the distance avoids the overflow that lba + count could have. For lba 8 and count
    // 4, sector 11 is hit (3 < 4) and sector 12 is not.
    if (s >= lba && s - lba < count) return true;
  }
  return false;
}

bool FaultyMedium::read(uint64_t lba, uint32_t count, uint8_t* buf) {
  if (halted_ || should_fail(lba, count)) return false;
  return inner_->read(lba, count, buf);
}

bool FaultyMedium::write(uint64_t lba, uint32_t count, const uint8_t* buf) {
  if (halted_) return false;
  // The number is taken before any fault is considered, so a write that fails uses up its number
  // too.
  uint64_t n = ++writes_;
  if (plan_.stop_before_write == n) {
    // The event has to be recorded first, because halt throws and nothing after it in this call
    // runs.
    events_.push_back({DiskEvent::Write, lba, count, true});
    halt("the run stopped before write " + std::to_string(n));
  }
  if (plan_.cut_at_write == n) {
    events_.push_back({DiskEvent::Write, lba, count, true});
    // Write n has not been added to pending_ and never reaches the medium, so the last write
    // before the cut is n - 1.
    power_cut("at write " + std::to_string(n), n - 1);
  }
  bool planned_failure = plan_.fail_write != 0 && (n == plan_.fail_write || (plan_.fail_onward && n > plan_.fail_write));
  // should_fail stands first so that its request counter advances even when the plan already fails
  // this write.
  if (should_fail(lba, count) || fail_writes || planned_failure) {
    events_.push_back({DiskEvent::Write, lba, count, true});
    note("write %" PRIu64 ": sectors %" PRIu64 "+%u fails", n, lba, count);
    return false;
  }
  // The old sectors must be read before the inner write replaces them, since power_cut needs them
  // to go back. Reading through inner_ keeps this out of the request count.
  if (cut_planned()) {
    Pending p{lba, count, std::vector<uint8_t>(count * kSectorSize), std::vector<uint8_t>(buf, buf + count * kSectorSize)};
    if (!inner_->read(lba, count, p.before.data())) return false;
    pending_.push_back(std::move(p));
  }
  bool ok = inner_->write(lba, count, buf);
  events_.push_back({DiskEvent::Write, lba, count, !ok});
  note("write %" PRIu64 ": sectors %" PRIu64 "+%u%s", n, lba, count, ok ? "" : " fails");
  return ok;
}

bool FaultyMedium::flush() {
  // After the end of the run only the host's own flush remains to do.
  if (halted_) return inner_->flush();
  uint64_t n = ++flushes_;
  if (plan_.cut_at_flush == n) {
    events_.push_back({DiskEvent::Flush, 0, 0, true});
    // The inner flush is not reached, as power_cut ends in a throw; all writes counted so far came
    // before this flush.
    power_cut("at flush " + std::to_string(n), writes_);
  }
  bool ok = inner_->flush();
  events_.push_back({DiskEvent::Flush, 0, 0, !ok});
  note("flush %" PRIu64 "%s (after write %" PRIu64 ")", n, ok ? "" : " fails", writes_);
  pending_.clear();
  return ok;
}

// Called once per pending write in ascending order, because the random choice advances the state
// each time. Without random, a write beyond the end of the list is lost, and an empty list loses
// them all.
bool FaultyMedium::reaches(size_t index, uint64_t& random_state) const {
  if (plan_.cut_random) return (next_random(random_state) & 1) != 0;
  return index < plan_.cut_reaching.size() && plan_.cut_reaching[index];
}

// Undoing runs from newest to oldest because writes may overlap: if two hit one sector, the
// second's before image holds the first's data, and only the first's holds the flushed contents.
void FaultyMedium::power_cut(const std::string& when, uint64_t last_write) {
  // Back to the medium as the last flush left it, then forward again with
  // the writes that made it.
  for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) inner_->write(it->lba, it->count, it->before.data());
  uint64_t random_state = plan_.cut_seed;
  uint64_t first = last_write + 1 - pending_.size();
  std::string reached;
  // Replayed oldest first, so where two surviving writes overlap the later one wins, as it did on
  // the medium.
  for (size_t i = 0; i < pending_.size(); ++i) {
    if (!reaches(i, random_state)) continue;
    inner_->write(pending_[i].lba, pending_[i].count, pending_[i].after.data());
    reached += (reached.empty() ? "" : ", ") + std::to_string(first + i);
  }
  std::string reason = "power cut " + when + ": of the " + std::to_string(pending_.size()) +
                       " writes since the last flush" +
                       (pending_.empty() ? "" : " (from write " + std::to_string(first) + ")") + ", " +
                       (reached.empty() ? "none" : reached) + " reached the disk";
  pending_.clear();
  halt(reason);
}

// halted_ is set before the throw, so reads and writes made while the exception unwinds are
// refused and flush only passes through to the inner medium.
void FaultyMedium::halt(const std::string& reason) {
  halted_ = true;
  note("%s", reason.c_str());
  throw Halt{reason};
}

}  // namespace pc
