// Partition tables written byte by byte into whole-disk images, so tests
// control every field the drive examination reads: types, boot flags, CHS
// triples, relative starts in extended chains, signatures and broken chains.
// GUID partition tables are made by the real sfdisk, and then changed field
// by field, with or without new checksums.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

constexpr uint32_t kSectorSize = 512;

// The translated geometry partitioning tools assume when they fill in CHS.
struct Geometry {
  uint32_t heads = 255;
  uint32_t sectors = 63;
};

struct Chs {
  uint16_t cylinder = 0;  // 10 bits on disk
  uint8_t head = 0;
  uint8_t sector = 0;  // 1-based, 6 bits on disk
};

// CHS of an absolute sector. Sectors beyond cylinder 1023 get 1023 /
// heads-1 / sectors, the marker real tools write when CHS cannot reach.
Chs chs_from_lba(uint64_t lba, Geometry g = {});

// One 16-byte entry, field for field as stored. A default entry is an empty
// slot (all zero).
struct PartitionEntry {
  uint8_t boot = 0;  // 0x80 bootable, anything non-zero counts
  uint8_t type = 0;
  Chs chs_start;
  Chs chs_end;
  uint32_t start = 0;  // as stored: absolute or relative, see the builders
  uint32_t secs = 0;

  std::array<uint8_t, 16> encode() const;
};

// Builders that fill the CHS fields from the absolute sectors the entry
// covers; adjust the returned entry's fields to make odd ones.
//
// Entry of the primary table (sector 0): start is absolute.
PartitionEntry primary_entry(uint8_t type, uint32_t start, uint32_t secs, bool bootable = false,
                             Geometry g = {});
// Ordinary entry of a secondary table: start is relative to that table's own
// sector (table_sector).
PartitionEntry logical_entry(uint8_t type, uint32_t table_sector, uint32_t start, uint32_t secs,
                             bool bootable = false, Geometry g = {});
// Link entry of a secondary table, naming the next table: start is relative
// to the extended base (the first secondary table, as named in sector 0).
PartitionEntry link_entry(uint32_t extended_base, uint32_t start, uint32_t secs, uint8_t type = 0x05,
                          Geometry g = {});

struct PartitionTable {
  std::array<PartitionEntry, 4> entries{};
  // Anything but 55 AA makes the table "unsigned".
  std::array<uint8_t, 2> signature{0x55, 0xAA};
};

// Writes bytes 446..511 of the given absolute sector of an existing image
// (the four entries and the signature); bytes 0..445 stay as they were.
void write_partition_table(const std::string& image, uint64_t table_sector, const PartitionTable& table);

// One logical partition of an extended chain.
struct LogicalPartition {
  uint8_t type = 0x83;
  uint32_t secs = 0;
  uint32_t gap = 2048;  // sectors from its table sector to its first sector
  bool bootable = false;
};

// Where write_extended_chain put things, all absolute sectors.
struct ExtendedLayout {
  uint32_t base = 0;                   // first secondary table
  uint32_t secs = 0;                   // extent from base to the end of the last logical
  std::vector<uint32_t> table_sectors; // table of logical i
  std::vector<uint32_t> starts;        // first sector of logical i
};

// Writes the usual chain from base on: logical i in slot 1 of table i, the
// link to table i+1 in slot 2 (typed link_type), each table followed by its
// gap and its partition, and the next table right after that partition.
// With no logicals, one empty signed table is written at base. The primary
// entry that names the chain is the caller's: primary_entry(0x05, layout.base,
// layout.secs).
ExtendedLayout write_extended_chain(const std::string& image, uint32_t base,
                                    const std::vector<LogicalPartition>& logicals, uint8_t link_type = 0x05,
                                    Geometry g = {});

// The two lines qls -part prints for a partition, with the CHS figures
// chs_from_lba gives its first and last sectors (as the builders write them,
// and as qls computes them for a GUID partition).
std::string listing_line(int number, const std::string& type, uint64_t start, uint64_t secs, bool bootable = false);

// ---------------------------------------------------------------- GUID partition tables

// Creates a sparse image of size_bytes and partitions it with the real
// sfdisk, fed "label: gpt" and "unit: sectors" and then script, e.g.
// "start=2048, size=4096, type=L\n" or "disk.img5 : start=..." to give a
// partition its number. Throws with sfdisk's output when it fails.
void make_gpt_disk(const std::string& image, uint64_t size_bytes, const std::string& script);

// Byte offsets of the header fields tests change.
enum GptHeaderField : uint32_t {
  kGptSignature = 0,     // 8 bytes "EFI PART"
  kGptRevision = 8,      // 4
  kGptHeaderSize = 12,   // 4
  kGptHeaderCrc = 16,    // 4
  kGptMyLba = 24,        // 8
  kGptAlternateLba = 32, // 8
  kGptFirstUsable = 40,  // 8
  kGptLastUsable = 48,   // 8
  kGptEntriesLba = 72,   // 8
  kGptEntryCount = 80,   // 4
  kGptEntrySize = 84,    // 4
  kGptEntriesCrc = 88,   // 4
};
// Byte offsets inside an entry.
constexpr uint32_t kGptEntryFirstLba = 32;  // 8
constexpr uint32_t kGptEntryLastLba = 40;   // 8

// A little-endian number of width bytes at a byte offset of an image.
uint64_t read_le(const std::string& image, uint64_t offset, int width);
void write_le(const std::string& image, uint64_t offset, uint64_t value, int width);

// The sectors of the primary header (1) and of its backup (as the primary
// names it).
struct GptHeaders {
  uint64_t primary = 1;
  uint64_t backup = 0;
};
GptHeaders gpt_headers(const std::string& image);

// The byte offset of entry index (from 0) of the array the header at
// header_lba names.
uint64_t gpt_entry_offset(const std::string& image, uint64_t header_lba, uint32_t index);

// CRC-32 (IEEE) of bytes, computed here bit by bit, apart from qls's own.
uint32_t gpt_crc32(const std::vector<uint8_t>& bytes);

// New checksums for the header at header_lba after its fields were
// changed: reseal_gpt_header only the header's own, reseal_gpt first the
// entry array's (as the header names it) and then the header's.
void reseal_gpt_header(const std::string& image, uint64_t header_lba);
void reseal_gpt(const std::string& image, uint64_t header_lba);

}  // namespace testsupport
