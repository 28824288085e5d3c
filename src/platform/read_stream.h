// Telling a stream of reads (a file copied out: requests of 16 sectors or
// more, each beginning where the one before ended) from scattered ones, for
// the media and channels that read ahead of such a stream.
#pragma once

#include <cstdint>

namespace pc {

class ReadStream {
 public:
  // A request that goes to the layer below.
  void follow(uint64_t lba, uint32_t count) {
    bool continues = lba == next_ && count >= kRequestSectors;
    streak_ = continues ? streak_ + 1 : 0;
    next_ = lba + count;
  }
  // A request served from what was read ahead: the stream goes on.
  void served(uint64_t lba, uint32_t count) { next_ = lba + count; }
  // After the second such request, reading ahead pays.
  bool worth_reading_ahead() const { return streak_ >= kRequestsBeforeAhead; }

 private:
  static constexpr uint32_t kRequestSectors = 16;
  static constexpr uint32_t kRequestsBeforeAhead = 2;
  uint64_t next_ = 0;
  uint32_t streak_ = 0;
};

}  // namespace pc
