// The BIOS disk services (INT 13h 02h, 03h, 08h, 41h, 42h, 43h, 48h) served
// from the media attached to or configured for each drive.
#include <cstdio>

#include "platform/pc.h"

namespace pc {

namespace {

// What a write that the medium refused for another reason than protection
// answers: "write fault".
constexpr Status kWriteFault = 0xCC;

// The geometry a hard disk gets here; also every image of a floppy drive
// whose size is not one of the standard ones.
constexpr uint32_t kHardHeads = 255;
constexpr uint32_t kHardSectors = 63;
constexpr uint32_t kHardPerCylinder = kHardHeads * kHardSectors;  // 16065
// Function 08h carries 10 cylinder bits.
constexpr uint32_t kClassicCylinders = 1024;

struct FloppyFormat {
  uint64_t sectors;
  uint32_t cylinders, heads, sectors_per_track;
};
constexpr FloppyFormat kFloppyFormats[] = {
    {720, 40, 2, 9},     // 360K
    {1440, 80, 2, 9},    // 720K
    {2400, 80, 2, 15},   // 1.2M
    {2880, 80, 2, 18},   // 1.44M
    {5760, 80, 2, 36},   // 2.88M
};

std::string variable_of(uint8_t drive) {
  if (drive >= 0x80) return "QLS_HD" + std::to_string(drive - 0x80);
  return "QLS_FD" + std::to_string(drive);
}

}  // namespace

void Bios::attach(uint8_t drive, std::unique_ptr<Medium> medium) {
  paths_.erase(drive);
  written_.erase(drive);
  drives_[drive] = std::move(medium);
}

void Bios::configure(uint8_t drive, const std::string& path) {
  drives_.erase(drive);
  written_.erase(drive);
  paths_[drive] = path;
}

Medium* Bios::medium(uint8_t drive) const {
  auto open = drives_.find(drive);
  if (open != drives_.end()) return open->second.get();
  auto configured = paths_.find(drive);
  if (configured == paths_.end()) return nullptr;

  // Opened once: after a failure the drive stays absent and the message is
  // not repeated at every request.
  std::string path = configured->second;
  paths_.erase(configured);
  std::string error;
  std::unique_ptr<Medium> m = open_image(path, write_run_, error);
  if (!m) {
    std::fprintf(stderr, "qls: %s: %s\n", variable_of(drive).c_str(), error.c_str());
    return nullptr;
  }
  if (faults_) m = std::make_unique<FaultyMedium>(std::move(m), fault_plan_);
  Medium* result = m.get();
  drives_[drive] = std::move(m);
  return result;
}

bool Bios::geometry(uint8_t drive, Geometry& out) const {
  Medium* m = medium(drive);
  if (!m) return false;
  uint64_t total = m->sector_count();
  if (drive < 0x80) {
    for (const FloppyFormat& f : kFloppyFormats) {
      if (f.sectors == total) {
        out = {f.cylinders, f.heads, f.sectors_per_track};
        return true;
      }
    }
  }
  uint64_t cylinders = (total + kHardPerCylinder - 1) / kHardPerCylinder;
  out = {static_cast<uint32_t>(cylinders), kHardHeads, kHardSectors};
  return true;
}

Status Bios::get_params(uint8_t drive, ClassicParams& out) const {
  Geometry g{};
  if (!geometry(drive, g)) return kNoDrive;
  uint32_t cylinders = g.cylinders < kClassicCylinders ? g.cylinders : kClassicCylinders;
  uint32_t max_cylinder = cylinders > 0 ? cylinders - 1 : 0;
  out.max_head = static_cast<uint8_t>(g.heads - 1);
  out.cl = static_cast<uint8_t>((g.sectors & 0x3F) | ((max_cylinder >> 2) & 0xC0));
  out.ch = static_cast<uint8_t>(max_cylinder & 0xFF);
  return kOk;
}

bool Bios::extensions_present(uint8_t drive) const { return medium(drive) != nullptr; }

Status Bios::get_ext_params(uint8_t drive, ExtParams& out) const {
  Geometry g{};
  if (!geometry(drive, g)) return kNoDrive;
  out.info_flags = 0x0002;  // geometry valid
  out.cylinders = g.cylinders;
  out.heads = g.heads;
  out.sectors = g.sectors;
  out.total_sectors = medium(drive)->sector_count();
  return kOk;
}

// The sector a classic request addresses, checked against the drive's
// geometry; kOk and lba set, or the status that refuses the request.
Status Bios::chs_to_lba(uint8_t drive, uint16_t cylinder, uint8_t head, uint8_t sector, uint8_t count,
                        uint64_t& lba) const {
  Geometry g{};
  if (!geometry(drive, g)) return kNoDrive;
  if (count == 0 || head >= g.heads) return kBadCommand;
  // The registers hold 10 cylinder bits; a larger cylinder cannot have come
  // from them and must not reach some other sector.
  if (sector == 0 || sector > g.sectors || cylinder >= kClassicCylinders) return kSectorNotFound;
  lba = (uint64_t{cylinder} * g.heads + head) * g.sectors + sector - 1;
  return kOk;
}

Status Bios::read_chs(uint8_t drive, uint16_t cylinder, uint8_t head, uint8_t sector, uint8_t count,
                      uint8_t* buf) {
  uint64_t lba = 0;
  Status status = chs_to_lba(drive, cylinder, head, sector, count, lba);
  return status == kOk ? transfer(drive, lba, count, buf, nullptr) : status;
}

Status Bios::write_chs(uint8_t drive, uint16_t cylinder, uint8_t head, uint8_t sector, uint8_t count,
                       const uint8_t* buf) {
  uint64_t lba = 0;
  Status status = chs_to_lba(drive, cylinder, head, sector, count, lba);
  return status == kOk ? transfer(drive, lba, count, nullptr, buf) : status;
}

Status Bios::read_lba(uint8_t drive, uint64_t lba, uint16_t count, uint8_t* buf) {
  return transfer(drive, lba, count, buf, nullptr);
}

Status Bios::write_lba(uint8_t drive, uint64_t lba, uint16_t count, const uint8_t* buf) {
  return transfer(drive, lba, count, nullptr, buf);
}

// A request moves all its sectors or none: one past the end is refused
// before anything is transferred, so the caller never sees short or stale
// data.
Status Bios::transfer(uint8_t drive, uint64_t lba, uint32_t count, uint8_t* in, const uint8_t* out) {
  Medium* m = medium(drive);
  if (!m) return kNoDrive;
  if (count == 0) return kBadCommand;
  uint64_t total = m->sector_count();
  if (lba >= total || count > total - lba) return kSectorNotFound;
  if (in) return m->read(lba, count, in) ? kOk : kReadFault;
  if (!m->writable()) return kWriteProtected;
  if (!m->write(lba, count, out)) return kWriteFault;
  written_[drive] = true;
  return kOk;
}

Status Bios::flush(uint8_t drive) {
  Medium* m = medium(drive);
  if (!m) return kNoDrive;
  if (!m->flush()) return kWriteFault;
  written_[drive] = false;
  return kOk;
}

bool Bios::flush_all() {
  bool ok = true;
  for (auto& [drive, written] : written_) {
    if (!written) continue;
    auto it = drives_.find(drive);
    if (it == drives_.end() || !it->second) continue;
    if (it->second->flush()) {
      written = false;
    } else {
      ok = false;
    }
  }
  return ok;
}

}  // namespace pc
