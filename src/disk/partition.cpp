// Drive examination: extensions decision, geometry query and the walk
// through the primary and secondary partition tables.
#include <cstring>
#include <set>

#include "disk/disk.h"
#include "disk/tables.h"

namespace {

// Finds the partition to work on and records its start and size in the global disk state, or
// prints a listing when the mode is MODE_PARTITIONS. examine_drive settles the extensions flag
// first and then fetches the geometry, because sector reads and CHS arithmetic depend on them.
// Drives 0 and 1 are taken whole; for others an Examination reads sector 0, leaves a
// GUID-partitioned disk to examine_guid_table, and otherwise follows the chain of secondary tables
// before finish stores the result. The table reads share one sector buffer, so whatever must
// outlive the next read is copied out.
constexpr uint8_t kLinux = 0x83;
// The single entry of a classic table that stands for a GUID partition table.
constexpr uint8_t kProtective = 0xEE;
// Bounds candidates_; Linux partitions beyond this many are left out of the refusal message.
constexpr size_t kMaxCandidates = 8;
// A chain of secondary tables longer than this is damaged, whatever it says.
constexpr int kMaxSecondaryTables = 64;

// A decoded copy, never laid over the raw sector: padding and the packed cylinder bits make its
// layout differ from the 16 bytes on disk.
struct PartitionEntry {
  uint8_t boot_indicator;
  uint8_t start_head;
  uint8_t start_sector;
  uint16_t start_cylinder;
  uint8_t system_indicator;
  uint8_t end_head;
  uint8_t end_sector;
  uint16_t end_cylinder;
  uint32_t start;
  uint32_t secs;
};

// k must be 0 to 3. The top two bits of the sector byte are bits 8 and 9 of the cylinder: bytes C1
// FF give sector 1 and cylinder 0x300 | 0xFF = 1023.
PartitionEntry decode_entry(const uint8_t* table, int k) {
  const uint8_t* e = table + 446 + 16 * k;
  PartitionEntry p;
  p.boot_indicator = e[0];
  p.start_head = e[1];
  p.start_sector = e[2] & 0x3F;
  p.start_cylinder = uint16_t(((e[2] & 0xC0) << 2) | e[3]);
  p.system_indicator = e[4];
  p.end_head = e[5];
  p.end_sector = e[6] & 0x3F;
  p.end_cylinder = uint16_t(((e[6] & 0xC0) << 2) | e[7]);
  p.start = load_le32(e + 8);
  p.secs = load_le32(e + 12);
  return p;
}

bool is_extended(uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x55 || type == 0x85; }
// Lacks 0x55, so such an entry is followed as a link and still gets a line in the listing.
bool is_link_hidden_in_listing(uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

bool has_protective_entry(const uint8_t* table) {
  for (int k = 0; k < 4; ++k)
    if (decode_entry(table, k).system_indicator == kProtective) return true;
  return false;
}

// Unknown types are formatted into a static buffer, so the result must be used before the next
// call. The fixed names are padded to 11 characters to keep the columns aligned.
const char* type_name(uint8_t type) {
  static char hex[8];
  switch (type) {
    case 0x01: return "FAT12      ";
    case 0x04: return "FAT16      ";
    case 0x05: return "DOS ExPar  ";
    case 0x06: return "FAT16 >32M ";
    case 0x07: return "NTFS / HPFS";
    case 0x0A: return "OS/2       ";
    case 0x0B:
    case 0x0C: return "Win9x FAT32";
    case 0x0E: return "Win9x FAT16";
    case 0x0F: return "Win ExPar  ";
    case 0x80:
    case 0x81: return "Minix      ";
    case 0x82: return "Linux Swap ";
    case 0x83: return "Linux EXT2 ";
    case 0x85: return "Lin ExPar  ";
    default:
      snprintf(hex, sizeof hex, "%x", type);
      return hex;
  }
}

// The old-style address of a table or partition from its CHS fields.
uint32_t chs_address(uint16_t cylinder, uint8_t head, uint8_t sector) {
  // Sectors count from 1, hence the final subtraction. With 255 heads and 63 sectors, CHS 1:0:1
  // gives (1 * 255 + 0) * 63 + 1 - 1 = 16065.
  return (uint32_t(cylinder) * disk.heads + head) * disk.sectors + sector - 1;
}

// The caller supplies start because the entry's own field may be relative to a table further into
// the disk.
ListedPartition listed(const PartitionEntry& p, uint64_t start) {
  return {{p.start_cylinder, p.start_head, p.start_sector}, {p.end_cylinder, p.end_head, p.end_sector},
          p.boot_indicator != 0, p.secs, start};
}

void print_listing_line(int number, const PartitionEntry& p, uint64_t start) {
  print_partition_line(opt.listing_stream, number, type_name(p.system_indicator), listed(p, start));
  if (!is_extended(p.system_indicator)) list_volume_contents(number);
}

// Prints k as the index within the table, from 0, whereas listing lines carry partition numbers,
// from 1.
void debug_entry_line(const char* type_format, int k, const PartitionEntry& p, uint64_t start) {
  if ((opt.debug_mask & DEBUG_DISK) == 0) return;
  char type[8];
  snprintf(type, sizeof type, type_format, p.system_indicator);
  print_partition_line(opt.trace_stream, k, type, listed(p, start));
}

void print_help_lines() {
  fprintf(opt.message_stream, "Use command line switch -s/dev/hdx[y] , where x=a,b,... is the\n");
  fprintf(opt.message_stream, "Linux harddisk and y=1,2,... (may be omitted) is your partition number\n");
}

void print_avoid_lines() {
  fprintf(opt.message_stream, "To avoid this message, use command 'qdev' or edit qls and recompile \n(see README.TXT)\n");
  fprintf(opt.message_stream, "If you use a mix of IDE and SCSI disks, you definitely should read README.TXT\n");
}

// extended_found is what lets the secondary walk begin; linux_selected ends the search and lets
// finish accept selected_.
enum class WalkState { nothing_found, extended_found, linux_selected };

// One examination of one disk.
class Examination {
 public:
  // The buffer is borrowed: it must hold a whole sector and outlive this object.
  explicit Examination(uint8_t* sector) : buffer_(sector) {}

  void walk_primary_table();
  void walk_secondary_tables();
  int16_t finish();
  // Sector 0 holds a protective entry: the disk is partitioned by its GUID
  // partition table, and the classic entries mean nothing.
  bool guid_partitioned() const { return guid_partitioned_; }

 private:
  void note_linux(int k, int number, uint64_t table_sector);
  void follow_link(const PartitionEntry& p, uint64_t base);

  uint8_t* buffer_;
  // Table sectors are sums of 32-bit fields: kept in 64 bits so that a
  // chain reaching past 2 TiB never wraps onto the start of the disk.
  uint64_t table_sector_ = 0;
  // Only the old conversion updates these three; otherwise the trace lines keep showing 0:0:1.
  uint16_t cylinder_ = 0;
  uint8_t head_ = 0;
  uint8_t sector_ = 1;
  // Start of the extended partition in the primary table. Links in secondary tables count from
  // here, while the partitions they describe count from their own table.
  uint64_t extended_base_ = 0;
  // Number for the next logical partition.
  int j_ = 1;
  WalkState state_ = WalkState::nothing_found;
  bool stop_scan_ = false;
  bool guid_partitioned_ = false;
  // A copy, since the buffer may be overwritten by a later table.
  PartitionEntry selected_{};
  uint64_t selected_table_sector_ = 0;
  size_t candidate_count_ = 0;
  int candidates_[kMaxCandidates] = {};
};

// A requested number of 0 accepts the first Linux partition met; with 6 requested, number 5 only
// becomes a candidate. A listing never stops the scan, so there a later match replaces an earlier
// one.
void Examination::note_linux(int k, int number, uint64_t table_sector) {
  print_message(DEBUG_DISK, "Linux Partition Found        at Entry#=%i Part#=%i  ", k, number);
  bool listing = opt.operation_mode == MODE_PARTITIONS;
  bool chosen = disk.partition_number == 0 || disk.partition_number == number;
  if (chosen) {
    state_ = WalkState::linux_selected;
    selected_ = decode_entry(buffer_, k);
    selected_table_sector_ = table_sector;
    print_message(DEBUG_DISK, "->it's the right one\n");
    if (!listing) stop_scan_ = true;
  }
  if (!chosen || listing) {
    if (candidate_count_ < kMaxCandidates) candidates_[candidate_count_++] = number;
    if (!listing) print_message(DEBUG_DISK, "->it's NOT the right one\n");
  }
}

// The next table to read: from the entry's CHS fields with the old
// conversion, else its start relative to base.
void Examination::follow_link(const PartitionEntry& p, uint64_t base) {
  state_ = WalkState::extended_found;
  if (opt.old_conversion_flag) {
    cylinder_ = p.start_cylinder;
    head_ = p.start_head;
    sector_ = p.start_sector;
    table_sector_ = chs_address(cylinder_, head_, sector_);
  } else {
    table_sector_ = uint64_t(p.start) + base;
  }
}

void Examination::walk_primary_table() {
  // Both arms yield sector 0, as (0 * heads + 0) * sectors + 1 - 1 = 0.
  table_sector_ = opt.old_conversion_flag ? chs_address(0, 0, 1) : 0;
  if (ExtBiosdisk(2, disk.disk_number, table_sector_, 1, buffer_) != 0) {
    fprintf(opt.message_stream, "Error Reading Partition Table on %s\n", opt.drive_name);
    print_help_lines();
    fprintf(opt.message_stream, "Example: qls -s/dev/hdb6\n");
    print_avoid_lines();
    end_program(-1);
  }
  print_message(DEBUG_DISK, "------------------------\nPrimary Partition Table at lba=%u (CHS=%u:%u:%u) Partition:1-4 \n",
                unsigned(table_sector_), cylinder_, head_, sector_);
  for (int k = 0; k < 4; ++k) {
    PartitionEntry p = decode_entry(buffer_, k);
    debug_entry_line("%2X", k, p, p.start);
  }
  print_message(DEBUG_DISK, "----------------------------------------------------------------------------------\n");
  // Tested before the entries are scanned or listed, so a protective entry is never shown as a
  // partition.
  if (has_protective_entry(buffer_)) {
    guid_partitioned_ = true;
    return;
  }

  for (int k = 0; k < 4 && !stop_scan_; ++k) {
    if (decode_entry(buffer_, k).system_indicator == kLinux) note_linux(k, k + 1, 0);
  }
  if (opt.operation_mode == MODE_PARTITIONS) {
    for (int k = 0; k < 4; ++k) {
      PartitionEntry p = decode_entry(buffer_, k);
      if (p.system_indicator != 0) print_listing_line(k + 1, p, p.start);
    }
    // A Linux primary has set linux_selected by now; without this reset the method would return
    // below and the logical partitions would be missing from the listing.
    state_ = WalkState::nothing_found;
  }
  if (state_ == WalkState::linux_selected) return;
  bool seen_extended = false;
  for (int k = 0; k < 4; ++k) {
    PartitionEntry p = decode_entry(buffer_, k);
    if (!is_extended(p.system_indicator)) continue;
    if (seen_extended)
      fprintf(opt.listing_stream, "Warning: There is more than one extended partition - qls may not work correctly\n");
    seen_extended = true;
    // Numbers 1 to 4 belong to the primary slots, used or not, so logical partitions start at 5.
    j_ = 5;
    // Primary entries hold absolute sectors, hence base 0. With several extended entries, the last
    // one overwrites the link and is the one walked.
    follow_link(p, 0);
    extended_base_ = table_sector_;
  }
}

void Examination::walk_secondary_tables() {
  std::set<uint64_t> visited;
  bool next = state_ == WalkState::extended_found;
  // A chain that leads back to a table seen before, or runs absurdly long,
  // ends here: the disk has no further logical partitions.
  while (next && visited.insert(table_sector_).second && int(visited.size()) <= kMaxSecondaryTables) {
    // follow_link changes table_sector_ inside the loop, yet entries after the link still need the
    // sector this table came from.
    uint64_t scanned = table_sector_;
    if (ExtBiosdisk(2, disk.disk_number, scanned, 1, buffer_) != 0) {
      fprintf(opt.message_stream, "Error Reading Partition Table\n");
      end_program(-1);
    }
    print_message(DEBUG_DISK,
                  "------------------------\nSecondary Partition Table at lba=%lu  (CHS=%u:%u:%u) Partition:%i \n",
                  (unsigned long)scanned, cylinder_, head_, sector_, j_);
    for (int k = 0; k < 4; ++k) {
      PartitionEntry p = decode_entry(buffer_, k);
      debug_entry_line("%X", k, p, uint64_t(p.start) + extended_base_);
    }
    print_message(DEBUG_DISK, "----------------------------------------------------------------------------------\n");

    bool had_link = false;
    for (int k = 0; k < 4 && !stop_scan_; ++k) {
      PartitionEntry p = decode_entry(buffer_, k);
      if (opt.operation_mode == MODE_PARTITIONS && p.system_indicator != 0 &&
          !is_link_hidden_in_listing(p.system_indicator))
        print_listing_line(j_, p, uint64_t(p.start) + scanned);
      if (p.system_indicator == kLinux) {
        note_linux(k, j_, scanned);
        if (stop_scan_) break;
      }
      if (is_extended(p.system_indicator)) {
        had_link = true;
        // The number advances at the link, not at the partition: entry 0 of the first table is 5,
        // its link makes it 6 for the next table.
        ++j_;
        follow_link(p, extended_base_);
        print_message(DEBUG_DISK, "DOS Extended Partition Found at Entry#=%i Part#=%i   %lu\n", k, j_,
                      (unsigned long)(uint64_t(p.start) + table_sector_));
      }
    }
    // The entries have already been handled here; a missing signature only keeps the chain from
    // going on.
    bool signature = buffer_[510] == 0x55 && buffer_[511] == 0xAA;
    next = had_link && decode_entry(buffer_, 1).system_indicator != 0 && state_ != WalkState::linux_selected &&
           signature;
  }
}

// A listing returns 0 without touching the partition start and size in the disk state.
int16_t Examination::finish() {
  if (state_ != WalkState::linux_selected || opt.operation_mode == MODE_PARTITIONS) {
    if (opt.operation_mode == MODE_PARTITIONS) return 0;
    // Must not return: selected_ is still empty and would be stored as the partition.
    refuse_missing_linux(candidates_, candidate_count_);
  }
  // CHS fields are absolute, but the start field counts from its table: a table at sector 1500
  // with start 63 gives 1563.
  disk.partition_start = opt.old_conversion_flag
                             ? chs_address(selected_.start_cylinder, selected_.start_head, selected_.start_sector)
                             : uint64_t(selected_.start) + selected_table_sector_;
  disk.partition_size = selected_.secs;
  trace_drive_geometry();
  print_message(DEBUG_DISK, "     boot indicator: %xH\n", selected_.boot_indicator);
  print_message(DEBUG_DISK, "   system indicator: %xH\n", selected_.system_indicator);
  print_message(DEBUG_DISK, "         start sect: %lu\n", (unsigned long)disk.partition_start);
  print_message(DEBUG_DISK, "  number of sectors: %lu\n", (unsigned long)disk.partition_size);
  return 0;
}

}  // namespace

// The shift turns 512-byte sectors into megabytes, 2048 to each: 204800 sectors print as 100MB,
// and anything below 2048 prints as 0MB.
void print_partition_line(FILE* out, int number, const char* type, const ListedPartition& p) {
  fprintf(out, "#%2d Type:%s", number, type);
  fprintf(out, "   %4ldMB from CHS=%3d:%3d:%3d to CHS=%3d:%3d:%2d %s\n                                 secs=%lu     start=%lu\n",
          long(p.secs >> 11), p.first.cylinder, p.first.head, p.first.sector, p.last.cylinder, p.last.head,
          p.last.sector, p.bootable ? "bootable" : "", (unsigned long)p.secs, (unsigned long)p.start);
}

void refuse_missing_linux(const int* candidates, size_t count) {
  fprintf(opt.message_stream, "Could not find Linux partition on %s\n", opt.drive_name);
  for (size_t i = 0; i < count; ++i) fprintf(opt.message_stream, "Found Linux at partition number %i\n", candidates[i]);
  fprintf(opt.message_stream, "\n");
  print_help_lines();
  fprintf(opt.message_stream, "Example: qls -s/dev/hdb6\n\n");
  print_avoid_lines();
  end_program(-1);
}

// Ends with a heading for the partition's own values, so callers should trace those right
// afterwards, as finish does.
void trace_drive_geometry() {
  print_message(DEBUG_DISK, "\n      THE DRIVE HAS:\n");
  print_message(DEBUG_DISK, "    number of heads: %u\n", disk.heads);
  print_message(DEBUG_DISK, "  number of sectors: %u\n", disk.sectors);
  print_message(DEBUG_DISK, "number of cylinders: %u\n", disk.cylinders);
  print_message(DEBUG_DISK, "\n   LINUX ITSELF HAS:\n");
}

namespace {

// A disk without a partition table whose superblock lies 1024 bytes in, as
// on a floppy: the file system takes the whole disk, as in the virtual
// disks that some systems make for Linux. A disk with a table never
// matches: its first sector ends in the signature.
bool holds_file_system_itself(uint8_t* sector) {
  constexpr uint64_t kSuperblockSector = 2;
  constexpr size_t kMagicAt = 56;  // s_magic, 0xEF53 little-endian
  if (ExtBiosdisk(2, disk.disk_number, 0, 1, sector) != 0) return false;
  if (sector[510] == 0x55 && sector[511] == 0xAA) return false;
  if (ExtBiosdisk(2, disk.disk_number, kSuperblockSector, 1, sector) != 0) return false;
  return sector[kMagicAt] == 0x53 && sector[kMagicAt + 1] == 0xEF;
}

int16_t take_whole_disk() {
  disk.partition_start = 0;
  disk.partition_size = disk_sector_count(disk.disk_number);
  if (disk.partition_size == 0) disk.partition_size = uint64_t(disk.heads) * disk.sectors * disk.cylinders;
  if (opt.operation_mode == MODE_PARTITIONS) {
    fprintf(opt.listing_stream, "----- No partition table: the whole disk is a Linux file system of %luMB\n",
            (unsigned long)(disk.partition_size >> 11));
  }
  trace_drive_geometry();
  print_message(DEBUG_DISK, "  number of sectors: %lu\n", (unsigned long)disk.partition_size);
  return 0;
}

}  // namespace

std::vector<PartitionRegion> classic_regions(const uint8_t* sector) {
  std::vector<PartitionRegion> regions;
  uint64_t extended = 0;
  for (int k = 0; k < 4; ++k) {
    PartitionEntry p = decode_entry(sector, k);
    if (p.system_indicator == 0 || p.secs == 0) continue;
    if (is_extended(p.system_indicator)) {
      if (extended == 0) extended = p.start;
      continue;
    }
    regions.push_back({k + 1, p.start, p.secs});
  }
  if (extended == 0) return regions;
  // The chain of secondary tables, each naming one logical partition
  // relative to itself and the next table relative to the extended one.
  uint8_t table[SECTOR_SIZE];
  std::set<uint64_t> visited;
  uint64_t at = extended;
  int number = 5;
  while (visited.insert(at).second && int(visited.size()) <= kMaxSecondaryTables) {
    if (ExtBiosdisk(2, disk.disk_number, at, 1, table) != 0 || table[510] != 0x55 || table[511] != 0xAA) break;
    uint64_t next = 0;
    for (int k = 0; k < 4; ++k) {
      PartitionEntry p = decode_entry(table, k);
      if (p.system_indicator == 0) continue;
      if (is_extended(p.system_indicator)) {
        if (next == 0) next = uint64_t(p.start) + extended;
      } else if (p.secs != 0) {
        regions.push_back({number, uint64_t(p.start) + at, p.secs});
      }
    }
    ++number;
    if (next == 0) break;
    at = next;
  }
  return regions;
}

int16_t examine_drive() {
  print_message(DEBUG_DISK, "--------Executing 'examine drive'----------------\n");
  MemoryBlock block = take_memory(SECTOR_SIZE);
  uint8_t* sector = block.get();
  if (sector == nullptr) {
    fprintf(opt.message_stream, "Memory problem in examine drive\n");
    end_program(-1);
  }
  std::memset(sector, 0, SECTOR_SIZE);
  if (volume_selected() && opt.operation_mode != MODE_PARTITIONS) return examine_volume();
  if (opt.windows_flag && ExtBiosdisk(0x41, disk.disk_number, 0, 1, sector) == 0) disk.extensions_flag = 1;
  if (opt.force_extensions_flag)
    disk.extensions_flag = 1;
  else if (opt.no_extensions_flag)
    disk.extensions_flag = 0;
  print_message(DEBUG_DISK, "Bios Int 13h extensions %s\n", disk.extensions_flag ? "used" : "not used");

  if (ExtBiosdisk(8, disk.disk_number, 0, 1, sector) != 0) {
    if (opt.operation_mode != MODE_PARTITIONS)
      fprintf(opt.message_stream, "Could not get drive's geometry - exiting\n");
    return -1;
  }
  print_message(DEBUG_DISK, "Search for %s   disk=%i  part=%i  heads=%i   sectors=%i   cylinders=%i\n",
                opt.drive_name, disk.disk_number, disk.partition_number, disk.heads, disk.sectors,
                disk.cylinders);
  if (opt.operation_mode == MODE_PARTITIONS) {
    fprintf(opt.listing_stream, "##### Disk %3i : CHS=%4i:%4i:%4i\n", disk.disk_number, disk.cylinders, disk.heads,
            disk.sectors);
    fprintf(opt.listing_stream, "----- Bios Int 13h extensions %s --- %s mode\n",
            disk.extensions_flag ? "used" : "not used", opt.old_conversion_flag ? "CHS" : "LBA");
  }
  if (disk.disk_number == 0 || disk.disk_number == 1) {
    disk.partition_start = 0;
    disk.partition_size = uint64_t(disk.heads) * disk.sectors * disk.cylinders;
    print_message(DEBUG_DISK, "heads=%u  sectors=%u  cylinders=%u num_sect:%lu\n", disk.heads, disk.sectors,
                  disk.cylinders, (unsigned long)disk.partition_size);
    return 0;
  }
  if (holds_file_system_itself(sector)) return take_whole_disk();
  if (opt.operation_mode != MODE_PARTITIONS && holds_luks(0)) return open_if_encrypted(take_whole_disk());
  if (opt.operation_mode == MODE_PARTITIONS && list_whole_disk_volume()) return 0;
  Examination examination(sector);
  examination.walk_primary_table();
  if (examination.guid_partitioned()) return open_if_encrypted(examine_guid_table(sector));
  examination.walk_secondary_tables();
  return open_if_encrypted(examination.finish());
}
