// The progress line: redrawn at most five times a second with a carriage
// return, and wiped with blanks when it goes.
#include "front/progress.h"

namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(200);
constexpr int kLineWidth = 79;

// Divides by 1024 until the value drops below it or TiB, the last unit, is reached: 1536 gives
// "1.5 KiB", while 1023 stays whole as "1023 B".
void size_text(uint64_t bytes, char* out, size_t size) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = double(bytes);
  int unit = 0;
  while (value >= 1024 && unit < 4) {
    value /= 1024;
    ++unit;
  }
  snprintf(out, size, unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
}

}  // namespace

void ProgressLine::set_totals(uint64_t files, uint64_t bytes) {
  total_files_ = files;
  total_bytes_ = bytes;
}

void ProgressLine::add_file() {
  ++files_;
  update();
}

void ProgressLine::add_bytes(uint64_t bytes) {
  bytes_ += bytes;
  update();
}

void ProgressLine::clear() {
  if (!shown_) return;
  fprintf(stream_, "\r%*s\r", kLineWidth, "");
  fflush(stream_);
  // With this false, the next update draws at once instead of waiting out the interval.
  shown_ = false;
}

void ProgressLine::update() {
  if (!on_) return;
  Clock::time_point now = Clock::now();
  // A skipped redraw loses nothing, since the callers have already added to the counters.
  if (shown_ && now - last_shown_ < kRedrawInterval) return;
  last_shown_ = now;
  double seconds = std::chrono::duration<double>(now - start_).count();
  double rate = seconds > 0 ? double(bytes_) / seconds : 0;
  char done[32], total[32], per_second[32], left[32] = "--:--";
  size_text(bytes_, done, sizeof done);
  size_text(total_bytes_, total, sizeof total);
  size_text(uint64_t(rate), per_second, sizeof per_second);
  // The subtraction is unsigned, so more bytes done than the total would wrap to a huge time;
  // "--:--" stays then, and also while the rate is zero. With 90 MiB left at 1 MiB/s, s is 90 and
  // the text "1:30".
  if (rate > 0 && total_bytes_ >= bytes_) {
    uint64_t s = uint64_t(double(total_bytes_ - bytes_) / rate);
    snprintf(left, sizeof left, "%llu:%02llu", (unsigned long long)(s / 60), (unsigned long long)(s % 60));
  }
  char line[128];
  snprintf(line, sizeof line, "%llu of %llu files, %s of %s, %s/s, %s left", (unsigned long long)files_,
           (unsigned long long)total_files_, done, total, per_second, left);
  // Padding to the full width covers the remains of a longer earlier line; the precision cuts at
  // the same width, so clear() can blank all of it.
  fprintf(stream_, "\r%-*.*s", kLineWidth, kLineWidth, line);
  fflush(stream_);
  shown_ = true;
}
