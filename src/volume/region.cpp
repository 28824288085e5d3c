// A region of a BIOS drive as a channel: every request checked against the
// region and split into requests the BIOS takes.
#include "platform/pc.h"
#include "volume/volume.h"

namespace volume {

namespace {
// The extended read and write take at most 127 sectors per request.
constexpr uint32_t kMaxRequest = 127;


// [lba, lba + count) of the region in requests the BIOS takes; move does
// one of them (drive sector, sectors, offset into the caller's buffer).
template <typename Move>
bool in_requests(uint64_t start, uint64_t lba, uint32_t count, Move move) {
  for (uint32_t done = 0; done < count;) {
    uint32_t n = count - done < kMaxRequest ? count - done : kMaxRequest;
    if (move(start + lba + done, uint16_t(n), uint64_t(done) * kSectorSize) != pc::kOk) return false;
    done += n;
  }
  return true;
}

}  // namespace

bool DriveRegion::read(uint64_t lba, uint32_t count, uint8_t* buffer) {
  if (!inside(lba, count, count_)) return false;
  return in_requests(start_, lba, count, [&](uint64_t sector, uint16_t n, uint64_t at) {
    return pc::machine().bios.read_lba(drive_, sector, n, buffer + at);
  });
}

bool DriveRegion::write(uint64_t lba, uint32_t count, const uint8_t* buffer) {
  if (!inside(lba, count, count_)) return false;
  return in_requests(start_, lba, count, [&](uint64_t sector, uint16_t n, uint64_t at) {
    return pc::machine().bios.write_lba(drive_, sector, n, buffer + at);
  });
}

bool DriveRegion::flush() { return pc::machine().bios.flush(drive_) == pc::kOk; }

}  // namespace volume
