// Threads that do a caller's jobs in lanes, each lane in order (see lanes.h).
#include "front/lanes.h"

#include <sched.h>

#include <algorithm>
#include <system_error>

// Waking a thread costs the waker more than a small job costs the lane: a
// sleeping lane is woken once it has a few jobs, or when the caller would
// wait; the caller, once waiting for room, until half the bound is free.
Lanes::Lanes(unsigned count, size_t bound)
    : bound_(std::max<size_t>(bound, 2)), wake_at_(std::max<size_t>(bound_ / (2 * std::max(count, 1u)), 1)) {
  // A host that gives fewer threads gets fewer lanes; none: the caller does it all.
  for (unsigned i = 0; i < count; ++i) {
    auto lane = std::make_unique<Lane>();
    Lane& l = *lane;
    try {
      l.thread = std::thread([this, &l] { serve(l); });
    } catch (const std::system_error&) {
      break;
    }
    std::lock_guard<std::mutex> hold(mutex_);
    lanes_.push_back(std::move(lane));
  }
}

Lanes::~Lanes() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
    wake_all();
  }
  for (auto& lane : lanes_) lane->thread.join();
}

void Lanes::wake_all() {
  for (auto& lane : lanes_)
    if (lane->asleep && (stopping_ || !lane->jobs.empty())) lane->work.notify_one();
}

void Lanes::serve(Lane& lane) {
  std::unique_lock<std::mutex> hold(mutex_);
  for (;;) {
    while (!stopping_ && lane.jobs.empty()) {
      lane.asleep = true;
      lane.work.wait(hold);
      lane.asleep = false;
    }
    if (lane.jobs.empty()) return;
    std::function<void()> job = std::move(lane.jobs.front());
    lane.jobs.pop_front();
    hold.unlock();
    job();
    job = nullptr;
    hold.lock();
    --pending_;
    if (caller_waits_ && (pending_ <= bound_ / 2 || pending_ == 0)) room_.notify_one();
  }
}

void Lanes::run(unsigned lane, std::function<void()> job) {
  if (lanes_.empty()) {
    job();
    return;
  }
  std::unique_lock<std::mutex> hold(mutex_);
  if (pending_ >= bound_) {
    wake_all();
    caller_waits_ = true;
    room_.wait(hold, [&] { return pending_ <= bound_ / 2; });
    caller_waits_ = false;
  }
  Lane& l = *lanes_[lane % lanes_.size()];
  l.jobs.push_back(std::move(job));
  ++pending_;
  if (l.asleep && l.jobs.size() >= wake_at_) l.work.notify_one();
}

void Lanes::wait() {
  std::unique_lock<std::mutex> hold(mutex_);
  wake_all();
  caller_waits_ = true;
  room_.wait(hold, [&] { return pending_ == 0; });
  caller_waits_ = false;
}

unsigned Lanes::worth_having(unsigned max) {
  // The processors this run may use, which a cpuset or taskset narrows.
  cpu_set_t set;
  CPU_ZERO(&set);
  unsigned processors = sched_getaffinity(0, sizeof set, &set) == 0 ? unsigned(CPU_COUNT(&set))
                                                                   : std::thread::hardware_concurrency();
  return processors <= 1 ? 0 : std::min(max, processors - 1);
}
