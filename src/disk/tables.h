// What the walks through the classic partition tables and through the GUID
// partition table share: the listing line, the refusal when no Linux
// partition matches, and the report of the chosen one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

// A cylinder/head/sector triple as the listing shows it.
struct ChsTriple {
  uint16_t cylinder;
  uint8_t head;
  uint8_t sector;  // 1-based
};

// One partition as a listing line shows it.
struct ListedPartition {
  ChsTriple first;
  ChsTriple last;
  bool bootable;
  uint64_t secs;
  uint64_t start;  // absolute sector
};

// The two-line listing entry, headed by head_format (number, type text).
void print_partition_line(FILE* out, int number, const char* type, const ListedPartition& p);

// "Could not find Linux partition on ...", the Linux partitions passed
// over, the help lines; ends the program.
[[noreturn]] void refuse_missing_linux(const int* candidates, size_t count);

// The debug report of the drive's geometry that opens the report of the
// chosen partition.
void trace_drive_geometry();

// The examination of a disk whose classic table holds a protective entry:
// the GUID partition table is listed, or the partition chosen from it.
// sector is a 512-byte scratch buffer. 0 when the disk is ready or listed;
// the program ends when no matching Linux partition exists.
int16_t examine_guid_table(uint8_t* sector);

// A partition as the volume scan sees it: its number as the listing gives
// it, its first sector and its size.
struct PartitionRegion {
  int number;
  uint64_t start;
  uint64_t secs;
};
// The partitions of the selected disk by its classic tables (sector 0 in
// sector) or by its GUID partition table, found without a message.
std::vector<PartitionRegion> classic_regions(const uint8_t* sector);
std::vector<PartitionRegion> guid_regions();

// What the volume scan found in the partition number of the selected disk
// (0: the whole disk), listed under its line by -part.
void list_volume_contents(int number);
// -part on a disk without a partition table: true when the whole disk is
// a volume, which is then listed.
bool list_whole_disk_volume();
// The selected partition (or whole disk) holds a LUKS container: its
// payload becomes the partition, once the passphrase opened it. status
// passes through when it is not 0.
int16_t open_if_encrypted(int16_t status);
// "LUKS\xba\xbe" at the sector start of the selected disk.
bool holds_luks(uint64_t start);
