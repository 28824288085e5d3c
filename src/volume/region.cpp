// A region of a BIOS drive as a channel: every request checked against the
// region and split into requests the BIOS takes.
#include "platform/pc.h"
#include "volume/volume.h"

namespace volume {

namespace {
// The extended read and write take at most 127 sectors per request.
constexpr uint32_t kMaxRequest = 127;
}  // namespace

bool DriveRegion::read(uint64_t lba, uint32_t count, uint8_t* buffer) {
  if (!inside(lba, count, count_)) return false;
  pc::Bios& bios = pc::machine().bios;
  for (uint32_t done = 0; done < count;) {
    uint32_t n = count - done < kMaxRequest ? count - done : kMaxRequest;
    if (bios.read_lba(drive_, start_ + lba + done, uint16_t(n), buffer + uint64_t(done) * kSectorSize) != pc::kOk)
      return false;
    done += n;
  }
  return true;
}

bool DriveRegion::write(uint64_t lba, uint32_t count, const uint8_t* buffer) {
  if (!inside(lba, count, count_)) return false;
  pc::Bios& bios = pc::machine().bios;
  for (uint32_t done = 0; done < count;) {
    uint32_t n = count - done < kMaxRequest ? count - done : kMaxRequest;
    if (bios.write_lba(drive_, start_ + lba + done, uint16_t(n), buffer + uint64_t(done) * kSectorSize) != pc::kOk)
      return false;
    done += n;
  }
  return true;
}

bool DriveRegion::flush() { return pc::machine().bios.flush(drive_) == pc::kOk; }

}  // namespace volume
