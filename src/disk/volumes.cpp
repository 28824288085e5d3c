// The volumes under the partitions: every region of every drive is shown to
// the volume scan (LVM labels, LUKS headers), -part lists what it found, and
// a logical volume named by -s becomes the channel that the sector access
// reads and writes.
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "disk/disk.h"
#include "disk/tables.h"
#include "volume/lvm.h"

namespace {

constexpr uint16_t kFirstHardDisk = 0x80;
constexpr uint16_t kLastHardDisk = 0x87;

struct FoundRegion {
  uint16_t drive;
  int number;  // 0: the whole disk
  std::string where;
  std::shared_ptr<volume::Channel> channel;
};

struct VolumeScan {
  std::vector<FoundRegion> regions;
  volume::LvmScan lvm;
  std::set<std::string> groups_listed;
};

std::unique_ptr<VolumeScan> scan;
bool volume_named = false;
std::string named_group, named_volume;
std::shared_ptr<volume::Channel> selected;

std::string where_of(uint16_t drive, int number) {
  std::string where = "disk " + std::to_string(drive);
  if (number != 0) where += " partition " + std::to_string(number);
  return where;
}

// The regions of one drive: its partitions, or the whole disk when it has
// no partition table.
void add_drive_regions(uint16_t drive, VolumeScan& s) {
  uint64_t sectors = disk_sector_count(drive);
  if (sectors == 0) return;
  DiskState saved = disk;
  disk.disk_number = drive;
  // The scan reads by sector number whatever the run's choice of services.
  disk.extensions_flag = 1;
  uint8_t sector[SECTOR_SIZE];
  std::vector<PartitionRegion> parts;
  bool whole = false;
  if (ExtBiosdisk(2, drive, 0, 1, sector) == 0) {
    bool table = sector[510] == 0x55 && sector[511] == 0xAA;
    bool protective = false;
    for (int k = 0; k < 4 && table; ++k)
      if (sector[446 + 16 * k + 4] == 0xEE) protective = true;
    if (protective)
      parts = guid_regions();
    else if (table)
      parts = classic_regions(sector);
    else
      whole = true;
  }
  disk = saved;
  if (whole) {
    s.regions.push_back({drive, 0, where_of(drive, 0), std::make_shared<volume::DriveRegion>(uint8_t(drive), 0, sectors)});
    return;
  }
  for (const PartitionRegion& p : parts) {
    if (!volume::inside(p.start, p.secs, sectors)) continue;
    s.regions.push_back({drive, p.number, where_of(drive, p.number),
                         std::make_shared<volume::DriveRegion>(uint8_t(drive), p.start, p.secs)});
  }
}

VolumeScan& volume_scan() {
  if (scan) return *scan;
  scan = std::make_unique<VolumeScan>();
  for (uint16_t drive = kFirstHardDisk; drive <= kLastHardDisk; ++drive) add_drive_regions(drive, *scan);
  for (const FoundRegion& r : scan->regions) scan->lvm.add(r.channel, r.where);
  scan->lvm.assemble();
  for (const std::string& w : scan->lvm.warnings()) fprintf(opt.message_stream, "%s\n", w.c_str());
  return *scan;
}

void print_group_volumes(const volume::VolumeGroupInfo& g) {
  for (const volume::LogicalVolumeInfo& lv : g.volumes) {
    std::string name = "-s/dev/" + g.name + "/" + lv.name;
    std::string kind = lv.kind;
    if (lv.kind == "striped") kind += ", " + std::to_string(lv.stripes) + " stripes";
    fprintf(opt.listing_stream, "       LV %-30s %6luMB %s%s%s\n", name.c_str(), (unsigned long)(lv.sectors >> 11),
            kind.c_str(), lv.refusal.empty() ? "" : " - not reached: ", lv.refusal.c_str());
  }
}

}  // namespace

void list_volume_contents(int number) {
  if (opt.operation_mode != MODE_PARTITIONS) return;
  VolumeScan& s = volume_scan();
  std::string where = where_of(disk.disk_number, number);
  volume::VolumeGroupInfo group;
  std::string problem;
  bool found = s.lvm.group_at(where, group, problem);
  if (!found && problem.empty()) return;
  if (!found) {
    fprintf(opt.listing_stream, "     LVM physical volume - %s\n", problem.c_str());
    return;
  }
  fprintf(opt.listing_stream, "     LVM physical volume of volume group %s (%lu of %lu physical volumes found)\n",
          group.name.c_str(), (unsigned long)group.pv_found, (unsigned long)group.pv_count);
  if (s.groups_listed.insert(group.name).second)
    print_group_volumes(group);
  else
    fprintf(opt.listing_stream, "       its logical volumes are listed above\n");
}

bool list_whole_disk_volume() {
  VolumeScan& s = volume_scan();
  std::string where = where_of(disk.disk_number, 0);
  volume::VolumeGroupInfo group;
  std::string problem;
  if (!s.lvm.group_at(where, group, problem) && problem.empty()) return false;
  fprintf(opt.listing_stream, "----- No partition table: the whole disk is an LVM physical volume\n");
  list_volume_contents(0);
  return true;
}

bool select_volume_name(const char* name) {
  std::string group, lv;
  if (!volume::split_volume_path(name, group, lv)) return false;
  volume_named = true;
  named_group = group;
  named_volume = lv;
  return true;
}

bool volume_selected() { return volume_named; }

int16_t examine_volume() {
  VolumeScan& s = volume_scan();
  std::string error;
  selected = s.lvm.open(named_group, named_volume, error);
  if (!selected) {
    fprintf(opt.message_stream, "Sorry, %s cannot be opened: %s\n", opt.drive_name, error.c_str());
    end_program(-1);
  }
  disk.partition_start = 0;
  disk.partition_size = selected->sector_count();
  print_message(DEBUG_DISK, "Logical volume %s/%s of %lu sectors\n", named_group.c_str(), named_volume.c_str(),
                (unsigned long)disk.partition_size);
  return 0;
}

volume::Channel* volume_channel() { return selected.get(); }

void reset_volume_state() {
  scan.reset();
  volume_named = false;
  named_group.clear();
  named_volume.clear();
  selected.reset();
}
