// The one updating line a long run shows on the console: files and bytes
// done of how many, the rate and the time left. Off the console it shows
// nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>

class ProgressLine {
 public:
  // Shown on stream only when on is true (the stream is the console).
  ProgressLine(FILE* stream, bool on) : stream_(stream), on_(on), start_(Clock::now()) {}
  ~ProgressLine() { clear(); }
  bool on() const { return on_; }
  void set_totals(uint64_t files, uint64_t bytes);
  // A file begun, and bytes of file data done.
  void add_file();
  void add_bytes(uint64_t bytes);
  // Takes the line away, so that a message can be printed in its place; the
  // next update shows it again.
  void clear();

 private:
  using Clock = std::chrono::steady_clock;
  void update();
  FILE* stream_;
  bool on_;
  Clock::time_point start_;
  Clock::time_point last_shown_{};
  bool shown_ = false;
  uint64_t files_ = 0, bytes_ = 0, total_files_ = 0, total_bytes_ = 0;
};
