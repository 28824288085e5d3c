// Drive selection and mounting: the drive name becomes a BIOS
// disk number and a partition number; then the disk is examined and the
// file system loaded.
#include <cstring>

#include "disk/disk.h"
#include "ext2/ext2.h"
#include "front/front.h"

namespace {

struct DriveName {
  const char* device;
  uint16_t disk_number;
};

// IDE and SCSI names share the BIOS numbers: the n-th hard disk is 0x80 + n - 1.
constexpr DriveName kDriveTable[] = {
    {"/dev/hda", 128}, {"/dev/hdb", 129}, {"/dev/hdc", 130}, {"/dev/hdd", 131}, {"/dev/hde", 132},
    {"/dev/hdf", 133}, {"/dev/hdg", 134}, {"/dev/hdh", 135}, {"/dev/sda", 128}, {"/dev/sdb", 129},
    {"/dev/sdc", 130}, {"/dev/sdd", 131}, {"/dev/sde", 132}, {"/dev/sdf", 133}, {"/dev/sdg", 134},
    {"/dev/sdh", 135}, {"/dev/fd0", 0},   {"/dev/fd1", 1},
};

void select_drive() {
  const char* drive = opt.drive_name;
  if (select_volume_name(drive)) {
    disk.disk_number = 0x80;
    return;
  }
  bool named = false;
  for (const DriveName& entry : kDriveTable) {
    if (std::strstr(drive, entry.device) != nullptr) {
      disk.disk_number = entry.disk_number;
      named = true;
      break;
    }
  }
  if (!named) {
    if (std::strchr(drive, '=') == nullptr) {
      fprintf(opt.message_stream, "Unknown Drive Specification: %s   %i\n", drive, disk.disk_number);
      end_program(-1);
    }
    disk.disk_number = uint16_t(decimal_value(drive + 1));
    if (const char* colon = std::strchr(drive, ':')) disk.partition_number = uint16_t(decimal_value(colon + 1));
  }
  if (disk.disk_number >= 128 && disk.partition_number == 0) {
    long number = 0;
    if (const char* hd = std::strstr(drive, "dev/hd")) {
      number = hd[6] != '\0' ? decimal_value(hd + 7) : 0;
    } else {
      fprintf(opt.message_stream, "SCSI drive support is experimental, see the README file\n");
      if (const char* sd = std::strstr(drive, "dev/sd")) number = sd[6] != '\0' ? decimal_value(sd + 7) : 0;
    }
    disk.partition_number = (number >= 1 && number <= 99) ? uint16_t(number) : 0;
    // A GUID partition table holds 128 entries or more: the drive
    // examination decides whether a larger number names one of them.
    if (number > 99) disk.guid_entry_number = uint32_t(number);
  }
  if (disk.disk_number < 128 && disk.partition_number == 0) disk.partition_number = 1;
}

void list_all_partitions() {
  for (uint16_t number = 128; number <= 135; ++number) {
    disk.disk_number = number;
    disk.partition_number = 0;
    examine_drive();
  }
}

void mount() {
  if (examine_drive() != 0) end_program(-1);
  if (load_super() == -1) {
    fprintf(opt.message_stream, "Error Loading Superblock\n");
    end_program(-1);
  }
  if (load_groups() == -1 || recover_journal_in_memory() == -1) {
    fprintf(opt.message_stream, "Error Reading Groups\n");
    end_program(-1);
  }
  print_message(DEBUG_GROUPS, "Printing Group--------------------------\n");
  if (opt.debug_mask & DEBUG_GROUPS) print_groups();
}

}  // namespace

void select_drive_and_mount() {
  select_drive();
  if (opt.operation_mode == MODE_PARTITIONS) {
    list_all_partitions();
    end_program(0);
  }
  mount();
}
