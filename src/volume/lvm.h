// LVM2: physical volume labels, the metadata areas and their text, volume
// groups assembled across every region given, and the linear and striped
// logical volumes as channels.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "volume/volume.h"

namespace volume {

// A logical volume as a listing shows it.
struct LogicalVolumeInfo {
  std::string name;
  uint64_t sectors = 0;
  // "linear", "striped", "snapshot origin", "snapshot", or the segment
  // type LVM names ("thin", "raid1", "mirror", "cache", ...).
  std::string kind;
  uint32_t stripes = 1;
  // The metadata gives no write permission (the volume's or its group's).
  bool read_only = false;
  // Why qls does not reach it; empty when it does.
  std::string refusal;
};

struct VolumeGroupInfo {
  std::string name;
  uint64_t seqno = 0;
  size_t pv_count = 0;                     // named in the metadata
  size_t pv_found = 0;                     // of them, found on the drives
  std::vector<LogicalVolumeInfo> volumes;  // the visible ones, in metadata order
};

// The physical volumes among the regions given, and what they hold.
class LvmScan {
 public:
  LvmScan();
  ~LvmScan();
  LvmScan(const LvmScan&) = delete;
  LvmScan& operator=(const LvmScan&) = delete;

  // Looks for a physical volume's label in sectors 0 to 3 of the region
  // and reads its metadata copies; where names the region in messages
  // ("disk 128 partition 2"). True when the region holds a label.
  bool add(std::shared_ptr<Channel> region, const std::string& where);
  // Builds the volume groups from the newest sound copy of each, once
  // every region was added; a damaged or older copy gets a warning.
  void assemble();

  const std::vector<std::string>& warnings() const { return warnings_; }
  std::vector<VolumeGroupInfo> groups() const;
  // The group of the physical volume in the region where; false when the
  // region holds none or its group could not be read (problem says why).
  bool group_at(const std::string& where, VolumeGroupInfo& group, std::string& problem) const;
  // A channel over the logical volume, or null with the reason in error.
  std::shared_ptr<Channel> open(const std::string& group, const std::string& lv, std::string& error) const;

  struct State;

 private:
  std::unique_ptr<State> state_;
  std::vector<std::string> warnings_;
};

// LVM's CRC-32: the reflected polynomial without the final inversion,
// started at 0xf597a6cf for its labels and metadata.
constexpr uint32_t kLvmInitialCrc = 0xf597a6cf;
uint32_t lvm_crc(uint32_t crc, const uint8_t* data, size_t size);

// "VG/LV" from the names /dev/VG/LV and /dev/mapper/VG-LV (where a '-' in
// a name is doubled); false when the text is neither.
bool split_volume_path(const std::string& path, std::string& group, std::string& lv);

}  // namespace volume
