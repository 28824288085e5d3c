// The GUID partition table: a header at sector 1 and its copy at the
// disk's last sector, each naming an array of entries, all guarded by
// CRC-32s. Nothing in it is trusted before its checksum and its sizes are.
#include <cstring>
#include <map>
#include <vector>

#include "disk/crc32.h"
#include "disk/disk.h"
#include "disk/tables.h"

namespace {

constexpr uint64_t kPrimaryHeaderLba = 1;
constexpr uint8_t kSignature[8] = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};
constexpr uint32_t kRevisionMajor = 1;
// The header's fields end at byte 92; a later revision may add more, but
// the header never leaves its sector.
constexpr uint32_t kMinHeaderSize = 92;
constexpr uint32_t kMinEntrySize = 128;
// Partitioning tools make 128 entries of 128 bytes (16 KiB). A larger
// array is taken up to this size; beyond it the header is damaged, and
// believing it would only cost memory and time.
constexpr uint64_t kMaxArrayBytes = 1 << 20;
// Sectors per read of the entry array, well inside one BIOS request.
constexpr uint32_t kArrayChunkSectors = 64;
// Bit 2 of an entry's attributes: bootable by a legacy BIOS.
constexpr uint64_t kLegacyBootable = uint64_t(1) << 2;
constexpr size_t kMaxCandidates = 8;

// What a damaged table is reported with.
constexpr size_t kFaultSize = 128;
using FaultText = char[kFaultSize];

struct GptHeader {
  uint32_t revision;
  uint32_t header_size;
  uint32_t header_crc;
  uint64_t my_lba;
  uint64_t alternate_lba;
  uint64_t first_usable;
  uint64_t last_usable;
  uint64_t entries_lba;
  uint32_t entry_count;
  uint32_t entry_size;
  uint32_t entries_crc;

  uint64_t array_bytes() const { return uint64_t(entry_count) * entry_size; }
  uint64_t array_sectors() const { return (array_bytes() + SECTOR_SIZE - 1) / SECTOR_SIZE; }
};

GptHeader decode_header(const uint8_t* b) {
  GptHeader h;
  h.revision = load_le32(b + 8);
  h.header_size = load_le32(b + 12);
  h.header_crc = load_le32(b + 16);
  h.my_lba = load_le64(b + 24);
  h.alternate_lba = load_le64(b + 32);
  h.first_usable = load_le64(b + 40);
  h.last_usable = load_le64(b + 48);
  h.entries_lba = load_le64(b + 72);
  h.entry_count = load_le32(b + 80);
  h.entry_size = load_le32(b + 84);
  h.entries_crc = load_le32(b + 88);
  return h;
}

// One used entry that passed its checks.
struct GptEntry {
  int number;  // entry index + 1, as Linux numbers it
  uint8_t type[16];
  uint64_t first_lba;
  uint64_t last_lba;
  uint64_t attributes;

  uint64_t secs() const { return last_lba - first_lba + 1; }
};

// The text form of a GUID: the first three fields are stored little-endian,
// the last eight bytes in their written order.
void guid_text(const uint8_t* g, char (&text)[37]) {
  snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", unsigned(load_le32(g)),
           unsigned(load_le16(g + 4)), unsigned(load_le16(g + 6)), g[8], g[9], g[10], g[11], g[12], g[13], g[14],
           g[15]);
}

struct TypeName {
  const char* guid;
  const char* name;  // 11 characters, as in the classic listing
};

constexpr TypeName kTypeNames[] = {
    {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", "Linux data "},
    {"0657FD6D-A4AB-43C4-84E5-0933C84B4F4F", "Linux Swap "},
    {"E6D6D379-F507-44C2-A23C-238F2A3DF928", "Linux LVM  "},
    {"A19D880F-05FC-4D3B-A006-743F0F84911E", "Linux RAID "},
    {"4F68BCE3-E8CD-4DB1-96E7-FBCAF984B709", "Root x86-64"},
    {"44479540-F297-41B2-9AF7-D131D5F0458A", "Root x86   "},
    {"B921B045-1DF0-41C3-AF44-4C6F280D3FAE", "Root ARM64 "},
    {"69DAD710-2CE4-4E3C-B16C-21A1D49ABED3", "Root ARM   "},
    {"933AC7E1-2EB4-4F13-B844-0E14E2AEF915", "Linux home "},
    {"3B8F8425-20E0-4F3B-907F-1A25A76F98E8", "Linux srv  "},
    {"4D21B016-B534-45C2-A9FB-5C16E091FD2D", "Linux var  "},
    {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "EFI System "},
    {"21686148-6449-6E6F-744E-656564454649", "BIOS boot  "},
    {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "Basic data "},
    {"E3C9E316-0B5C-4DB8-817D-F92DF00215AE", "MS reserved"},
};

// The listing's name for a type GUID; an unknown one is shown as its text.
const char* type_name(const uint8_t* guid, char (&text)[37]) {
  guid_text(guid, text);
  for (const TypeName& t : kTypeNames)
    if (std::strcmp(t.guid, text) == 0) return t.name;
  return text;
}

bool is_unused(const uint8_t* type_guid) {
  for (int i = 0; i < 16; ++i)
    if (type_guid[i] != 0) return false;
  return true;
}

// The CHS figures a GUID entry does not carry, from the geometry of this
// run; beyond cylinder 1023 the figures CHS cannot express are shown as
// 1023 / heads-1 / sectors, as partitioning tools write them.
ChsTriple chs_of(uint64_t lba) {
  if (disk.heads == 0 || disk.sectors == 0) return {0, 0, 0};
  uint64_t per_cylinder = uint64_t(disk.heads) * disk.sectors;
  if (lba / per_cylinder > 1023) return {1023, uint8_t(disk.heads - 1), uint8_t(disk.sectors)};
  return {uint16_t(lba / per_cylinder), uint8_t(lba / disk.sectors % disk.heads), uint8_t(lba % disk.sectors + 1)};
}

ListedPartition listed(const GptEntry& e) {
  return {chs_of(e.first_lba), chs_of(e.last_lba), (e.attributes & kLegacyBootable) != 0, e.secs(), e.first_lba};
}

bool ranges_overlap(uint64_t first_a, uint64_t last_a, uint64_t first_b, uint64_t last_b) {
  return first_a <= last_b && first_b <= last_a;
}

// Every rule a header must keep before anything it names is read; false
// with the reason in fault. disk_sectors is 0 when the disk's size is not known.
bool header_sound(const uint8_t* sector, uint64_t lba, uint64_t disk_sectors, GptHeader& h, FaultText fault) {
  h = decode_header(sector);
  if (std::memcmp(sector, kSignature, sizeof kSignature) != 0) {
    snprintf(fault, kFaultSize, "no header at sector %lu", (unsigned long)lba);
    return false;
  }
  if (h.header_size < kMinHeaderSize || h.header_size > SECTOR_SIZE) {
    snprintf(fault, kFaultSize, "header size %lu", (unsigned long)h.header_size);
    return false;
  }
  // The checksum covers the header's own size with its checksum field zeroed.
  uint8_t copy[SECTOR_SIZE];
  std::memcpy(copy, sector, h.header_size);
  std::memset(copy + 16, 0, 4);
  if (crc32_ieee(copy, h.header_size) != h.header_crc) {
    snprintf(fault, kFaultSize, "header checksum");
    return false;
  }
  if (h.revision >> 16 != kRevisionMajor) {
    snprintf(fault, kFaultSize, "revision %lu.%lu", (unsigned long)(h.revision >> 16),
             (unsigned long)(h.revision & 0xFFFF));
    return false;
  }
  if (h.my_lba != lba) {
    snprintf(fault, kFaultSize, "header at sector %lu names sector %lu as its own", (unsigned long)lba,
             (unsigned long)h.my_lba);
    return false;
  }
  if (h.entry_size < kMinEntrySize || h.entry_size % 8 != 0) {
    snprintf(fault, kFaultSize, "entry size %lu", (unsigned long)h.entry_size);
    return false;
  }
  if (h.array_bytes() > kMaxArrayBytes) {
    snprintf(fault, kFaultSize, "%lu entries of %lu bytes, more than qls reads", (unsigned long)h.entry_count,
             (unsigned long)h.entry_size);
    return false;
  }
  if (h.first_usable > h.last_usable) {
    snprintf(fault, kFaultSize, "first usable sector %lu lies beyond the last, %lu", (unsigned long)h.first_usable,
             (unsigned long)h.last_usable);
    return false;
  }
  if (disk_sectors != 0 && h.last_usable >= disk_sectors) {
    snprintf(fault, kFaultSize, "usable sectors up to %lu on a disk of %lu", (unsigned long)h.last_usable,
             (unsigned long)disk_sectors);
    return false;
  }
  // The array and the header live outside the usable sectors, apart from
  // each other and from the classic table in sector 0.
  uint64_t array_sectors = h.array_sectors();
  if (array_sectors != 0) {
    uint64_t array_last = h.entries_lba + array_sectors - 1;
    if (h.entries_lba == 0 || array_last < h.entries_lba ||
        ranges_overlap(h.entries_lba, array_last, h.first_usable, h.last_usable) ||
        ranges_overlap(h.entries_lba, array_last, lba, lba) || (disk_sectors != 0 && array_last >= disk_sectors)) {
      snprintf(fault, kFaultSize, "entry array at sector %lu", (unsigned long)h.entries_lba);
      return false;
    }
  }
  if (ranges_overlap(lba, lba, h.first_usable, h.last_usable)) {
    snprintf(fault, kFaultSize, "header inside the usable sectors %lu to %lu", (unsigned long)h.first_usable,
             (unsigned long)h.last_usable);
    return false;
  }
  return true;
}

bool read_sectors(uint64_t lba, uint32_t count, uint8_t* buffer) {
  return ExtBiosdisk(2, disk.disk_number, lba, uint16_t(count), buffer) == 0;
}

bool read_header(uint64_t lba, uint64_t disk_sectors, GptHeader& h, FaultText fault) {
  uint8_t sector[SECTOR_SIZE];
  if (!read_sectors(lba, 1, sector)) {
    snprintf(fault, kFaultSize, "header at sector %lu unreadable", (unsigned long)lba);
    return false;
  }
  return header_sound(sector, lba, disk_sectors, h, fault);
}

// The whole entry array of a sound header, checked against its checksum.
MemoryBlock read_entry_array(const GptHeader& h, FaultText fault) {
  uint64_t sectors = h.array_sectors();
  MemoryBlock array = take_memory(size_t(sectors == 0 ? 1 : sectors) * SECTOR_SIZE);
  if (!array) {
    snprintf(fault, kFaultSize, "no memory for %lu entries", (unsigned long)h.entry_count);
    return nullptr;
  }
  for (uint64_t done = 0; done < sectors;) {
    uint32_t count = uint32_t(sectors - done < kArrayChunkSectors ? sectors - done : kArrayChunkSectors);
    if (!read_sectors(h.entries_lba + done, count, array.get() + done * SECTOR_SIZE)) {
      snprintf(fault, kFaultSize, "entry array at sector %lu unreadable", (unsigned long)(h.entries_lba + done));
      return nullptr;
    }
    done += count;
  }
  if (crc32_ieee(array.get(), size_t(h.array_bytes())) != h.entries_crc) {
    snprintf(fault, kFaultSize, "entry array checksum");
    return nullptr;
  }
  return array;
}

// The used entries of a sound array, in table order. An entry that
// contradicts its header or an entry before it is skipped with a message:
// a file system there could not be reached without touching its
// neighbour's sectors. The volume scan, which reads every disk once more,
// passes report false and stays silent.
std::vector<GptEntry> used_entries(const GptHeader& h, const uint8_t* array, bool report = true) {
  std::vector<GptEntry> used;
  std::map<uint64_t, GptEntry> taken;  // by first sector; never overlapping
  for (uint32_t i = 0; i < h.entry_count; ++i) {
    const uint8_t* e = array + size_t(i) * h.entry_size;
    if (is_unused(e)) continue;
    GptEntry entry;
    entry.number = int(i) + 1;
    std::memcpy(entry.type, e, sizeof entry.type);
    entry.first_lba = load_le64(e + 32);
    entry.last_lba = load_le64(e + 40);
    entry.attributes = load_le64(e + 48);
    if (entry.first_lba > entry.last_lba) {
      if (report) {
        fprintf(opt.message_stream, "Sorry, partition %d of disk %u ends at sector %lu before it starts at %lu - skipped\n",
                entry.number, disk.disk_number, (unsigned long)entry.last_lba, (unsigned long)entry.first_lba);
      }
      continue;
    }
    if (entry.first_lba < h.first_usable || entry.last_lba > h.last_usable) {
      if (report) {
        fprintf(opt.message_stream,
                "Sorry, partition %d of disk %u (sectors %lu to %lu) lies outside the usable sectors %lu to %lu - "
                "skipped\n",
                entry.number, disk.disk_number, (unsigned long)entry.first_lba, (unsigned long)entry.last_lba,
                (unsigned long)h.first_usable, (unsigned long)h.last_usable);
      }
      continue;
    }
    // The taken ranges never overlap, so only the last one starting at or
    // before this entry's end can reach into it.
    auto next = taken.upper_bound(entry.last_lba);
    if (next != taken.begin()) {
      const GptEntry& before = std::prev(next)->second;
      if (before.last_lba >= entry.first_lba) {
        if (report) {
          fprintf(opt.message_stream, "Sorry, partition %d of disk %u overlaps partition %d - skipped\n", entry.number,
                  disk.disk_number, before.number);
        }
        continue;
      }
    }
    taken.emplace(entry.first_lba, entry);
    used.push_back(entry);
  }
  return used;
}

// The header and array to believe: the primary ones, else the backup.
// False (with a message, unless report is false) when neither is sound.
bool load_guid_table(GptHeader& header, MemoryBlock& array, bool report = true) {
  uint64_t disk_sectors = disk_sector_count(disk.disk_number);
  FaultText primary_fault = "";
  bool primary_header = read_header(kPrimaryHeaderLba, disk_sectors, header, primary_fault);
  if (primary_header) {
    array = read_entry_array(header, primary_fault);
    if (array) return true;
  }
  // A sound primary header knows where its copy is; otherwise the copy is
  // where it belongs, at the disk's last sector.
  uint64_t backup_lba = primary_header ? header.alternate_lba : disk_sectors != 0 ? disk_sectors - 1 : 0;
  FaultText backup_fault = "";
  if (!primary_header && disk_sectors == 0) {
    snprintf(backup_fault, kFaultSize, "the disk's last sector is not known");
  } else if (backup_lba <= kPrimaryHeaderLba) {
    snprintf(backup_fault, kFaultSize, "no header at sector %lu", (unsigned long)backup_lba);
  } else if (read_header(backup_lba, disk_sectors, header, backup_fault)) {
    array = read_entry_array(header, backup_fault);
  }
  if (!array) {
    if (report) {
      fprintf(opt.message_stream,
              "Sorry, both GUID partition tables of disk %u are damaged (%s; backup: %s) - "
              "the disk is taken as having no partitions\n",
              disk.disk_number, primary_fault, backup_fault);
    }
    return false;
  }
  if (report) {
    fprintf(opt.message_stream, "Warning: the GUID partition table of disk %u is damaged (%s) - its backup at sector %lu is used\n",
            disk.disk_number, primary_fault, (unsigned long)backup_lba);
  }
  return true;
}

// The ext2 family keeps its magic number at byte 1080 of the partition,
// which is the choice among GUID partitions: their types say little about
// what a partition holds.
bool holds_ext2(const GptEntry& e, uint8_t* sector) {
  constexpr uint64_t kMagicSector = 1080 / SECTOR_SIZE;
  constexpr size_t kMagicOffset = 1080 % SECTOR_SIZE;
  if (e.last_lba - e.first_lba < kMagicSector) return false;
  if (!read_sectors(e.first_lba + kMagicSector, 1, sector)) return false;
  return load_le16(sector + kMagicOffset) == EXT2_SUPER_MAGIC;
}

void trace_table(const GptHeader& h, const std::vector<GptEntry>& entries) {
  if ((opt.debug_mask & DEBUG_DISK) == 0) return;
  print_message(DEBUG_DISK, "------------------------\nGUID Partition Table at lba=%lu  entries at lba=%lu  Partition:1-%lu \n",
                (unsigned long)h.my_lba, (unsigned long)h.entries_lba, (unsigned long)h.entry_count);
  for (const GptEntry& e : entries) {
    char text[37];
    print_partition_line(opt.trace_stream, e.number - 1, type_name(e.type, text), listed(e));
  }
  print_message(DEBUG_DISK, "----------------------------------------------------------------------------------\n");
}

// A number past 99 selects the entry of that number, as the listing numbers
// it, when the table has it in use; one that names no partition keeps the
// rule for numbers outside 1 to 99: the first Linux partition.
void take_number_past_99(const GptHeader& h, const uint8_t* array) {
  uint32_t n = disk.guid_entry_number;
  if (n == 0 || n > h.entry_count || is_unused(array + size_t(n - 1) * h.entry_size)) return;
  disk.partition_number = uint16_t(n);
}

}  // namespace

int16_t examine_guid_table(uint8_t* sector) {
  GptHeader header{};
  MemoryBlock array;
  std::vector<GptEntry> entries;
  if (load_guid_table(header, array)) {
    entries = used_entries(header, array.get());
    trace_table(header, entries);
    if (opt.operation_mode != MODE_PARTITIONS) take_number_past_99(header, array.get());
  }

  if (opt.operation_mode == MODE_PARTITIONS) {
    for (const GptEntry& e : entries) {
      char text[37];
      print_partition_line(opt.listing_stream, e.number, type_name(e.type, text), listed(e));
      list_volume_contents(e.number);
    }
    return 0;
  }

  const GptEntry* selected = nullptr;
  int candidates[kMaxCandidates];
  size_t candidate_count = 0;
  for (const GptEntry& e : entries) {
    // A LUKS container is chosen as a file system is: it holds one.
    if (!holds_ext2(e, sector) && !holds_luks(e.first_lba)) continue;
    print_message(DEBUG_DISK, "Linux Partition Found        at Entry#=%i Part#=%i  ", e.number - 1, e.number);
    if (disk.partition_number == 0 || disk.partition_number == e.number) {
      print_message(DEBUG_DISK, "->it's the right one\n");
      selected = &e;
      break;
    }
    if (candidate_count < kMaxCandidates) candidates[candidate_count++] = e.number;
    print_message(DEBUG_DISK, "->it's NOT the right one\n");
  }
  if (selected == nullptr) refuse_missing_linux(candidates, candidate_count);

  disk.partition_start = selected->first_lba;
  disk.partition_size = selected->secs();
  trace_drive_geometry();
  char text[37];
  guid_text(selected->type, text);
  print_message(DEBUG_DISK, "     boot indicator: %xH\n", (selected->attributes & kLegacyBootable) ? 0x80u : 0u);
  print_message(DEBUG_DISK, "     partition type: %s\n", text);
  print_message(DEBUG_DISK, "         start sect: %lu\n", (unsigned long)disk.partition_start);
  print_message(DEBUG_DISK, "  number of sectors: %lu\n", (unsigned long)disk.partition_size);
  return 0;
}

std::vector<PartitionRegion> guid_regions() {
  GptHeader header{};
  MemoryBlock array;
  std::vector<PartitionRegion> regions;
  if (!load_guid_table(header, array, false)) return regions;
  for (const GptEntry& e : used_entries(header, array.get(), false)) regions.push_back({e.number, e.first_lba, e.secs()});
  return regions;
}
