// Work handed to threads of its own, in lanes: the jobs of one lane are
// done one after the other, in the order given; lanes run side by side.
// Copying a tree out spends most of its time in the host's file system
// taking the data in, which scales with the processors that do it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class Lanes {
 public:
  // No lanes: every job is done at once, by the caller. At most bound jobs
  // wait or run at a time, so that what they hold stays bounded.
  Lanes(unsigned count, size_t bound);
  // Finishes every job given, then ends the threads.
  ~Lanes();
  Lanes(const Lanes&) = delete;
  Lanes& operator=(const Lanes&) = delete;

  unsigned count() const { return unsigned(lanes_.size()); }
  // Waits while bound jobs are pending. A job must not throw.
  void run(unsigned lane, std::function<void()> job);
  // Until every job given is done.
  void wait();

  // The lanes worth having on this host: one processor stays with the
  // caller, at most max of the others.
  static unsigned worth_having(unsigned max);

 private:
  struct Lane {
    std::deque<std::function<void()>> jobs;
    std::condition_variable work;
    bool asleep = false;
    std::thread thread;
  };
  void serve(Lane& lane);
  void wake_all();  // with mutex_ held

  std::mutex mutex_;
  std::condition_variable room_;  // the caller waits on it
  bool caller_waits_ = false;
  size_t bound_;
  size_t wake_at_;  // jobs a sleeping lane collects before it is woken
  size_t pending_ = 0;  // given and not yet done
  bool stopping_ = false;
  std::vector<std::unique_ptr<Lane>> lanes_;
};
