// Partition tables written byte by byte into whole-disk images.
#include "support/partition_table.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

#include "support/files.h"
#include "support/run.h"

namespace testsupport {

namespace {

// Packs a 10-bit cylinder partly into the sector byte: its bits 8 and 9 go above the 6-bit sector.
// Cylinder 300, head 1, sector 5 becomes 01 45 2C in hex.
void put_chs(const Chs& c, uint8_t* out) {
  out[0] = c.head;
  out[1] = static_cast<uint8_t>((c.sector & 0x3F) | ((c.cylinder >> 2) & 0xC0));
  out[2] = static_cast<uint8_t>(c.cylinder & 0xFF);
}

void put_le32(uint32_t v, uint8_t* out) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

// absolute is the sector counted from the start of the disk and gives the CHS fields; stored_start
// is what the entry holds, counted from a base that differs between primary, logical and link
// entries.
PartitionEntry entry_at(uint8_t type, uint64_t absolute, uint32_t stored_start, uint32_t secs, bool bootable,
                        Geometry g) {
  PartitionEntry e;
  e.boot = bootable ? 0x80 : 0x00;
  e.type = type;
  e.start = stored_start;
  e.secs = secs;
  e.chs_start = chs_from_lba(absolute, g);
  e.chs_end = chs_from_lba(secs == 0 ? absolute : absolute + secs - 1, g);
  return e;
}

}  // namespace

Chs chs_from_lba(uint64_t lba, Geometry g) {
  if (g.heads == 0 || g.sectors == 0) throw std::invalid_argument("chs_from_lba: empty geometry");
  const uint64_t per_cylinder = uint64_t{g.heads} * g.sectors;
  Chs c;
  // Cylinders above 1023 do not fit the 10 bits, so the highest address of the geometry is used
  // instead. With 255 heads and 63 sectors that begins at sector 16450560.
  if (lba / per_cylinder > 1023) {
    c.cylinder = 1023;
    c.head = static_cast<uint8_t>(g.heads - 1);
    c.sector = static_cast<uint8_t>(g.sectors);
    return c;
  }
  c.cylinder = static_cast<uint16_t>(lba / per_cylinder);
  c.head = static_cast<uint8_t>((lba / g.sectors) % g.heads);
  // Sectors count from 1, unlike cylinders and heads. With 255 heads and 63 sectors, sector 2048
  // is cylinder 0, head 32, sector 33.
  c.sector = static_cast<uint8_t>(lba % g.sectors + 1);
  return c;
}

std::array<uint8_t, 16> PartitionEntry::encode() const {
  std::array<uint8_t, 16> b{};
  b[0] = boot;
  put_chs(chs_start, &b[1]);
  b[4] = type;
  put_chs(chs_end, &b[5]);
  put_le32(start, &b[8]);
  put_le32(secs, &b[12]);
  return b;
}

PartitionEntry primary_entry(uint8_t type, uint32_t start, uint32_t secs, bool bootable, Geometry g) {
  return entry_at(type, start, start, secs, bootable, g);
}

PartitionEntry logical_entry(uint8_t type, uint32_t table_sector, uint32_t start, uint32_t secs, bool bootable,
                             Geometry g) {
  // The start is counted from the partition's own table. Widening to 64 bits first keeps the sum
  // from wrapping.
  return entry_at(type, uint64_t{table_sector} + start, start, secs, bootable, g);
}

PartitionEntry link_entry(uint32_t extended_base, uint32_t start, uint32_t secs, uint8_t type, Geometry g) {
  // Links count from the start of the extended partition, not from the table that holds them.
  return entry_at(type, uint64_t{extended_base} + start, start, secs, false, g);
}

void write_partition_table(const std::string& image, uint64_t table_sector, const PartitionTable& table) {
  std::vector<uint8_t> tail(66);
  for (size_t k = 0; k < 4; ++k) {
    auto e = table.entries[k].encode();
    std::copy(e.begin(), e.end(), tail.begin() + static_cast<long>(16 * k));
  }
  tail[64] = table.signature[0];
  tail[65] = table.signature[1];
  // Four entries of 16 bytes and the 2-byte signature fill bytes 446 to 511 of the sector; the
  // bytes before them, where boot code lives, stay as they are.
  write_bytes(image, table_sector * kSectorSize + 446, tail);
}

// First lays out the whole chain, then writes it, so a chain that is too long throws with the
// image untouched. With base 10000 and two logicals of gap 63 and 1000 and 500 sectors, the tables
// are at 10000 and 11063, the partitions at 10063 and 11126, and secs is 1626; the link in the
// first table has start 1063 and length 563.
ExtendedLayout write_extended_chain(const std::string& image, uint32_t base,
                                    const std::vector<LogicalPartition>& logicals, uint8_t link_type,
                                    Geometry g) {
  ExtendedLayout layout;
  layout.base = base;
  uint64_t table = base;
  for (const auto& l : logicals) {
    layout.table_sectors.push_back(static_cast<uint32_t>(table));
    layout.starts.push_back(static_cast<uint32_t>(table + l.gap));
    table += uint64_t{l.gap} + l.secs;
    if (table > UINT32_MAX) throw std::invalid_argument("write_extended_chain: chain passes 2 TiB");
  }
  layout.secs = static_cast<uint32_t>(table - base);

  if (logicals.empty()) {
    write_partition_table(image, base, PartitionTable{});
    return layout;
  }
  for (size_t i = 0; i < logicals.size(); ++i) {
    const auto& l = logicals[i];
    PartitionTable t;
    t.entries[0] = logical_entry(l.type, layout.table_sectors[i], l.gap, l.secs, l.bootable, g);
    if (i + 1 < logicals.size()) {
      // The link covers the next table and everything up to the end of its
      // partition, as partitioning tools write it.
      const auto& next = logicals[i + 1];
      t.entries[1] = link_entry(base, layout.table_sectors[i + 1] - base, next.gap + next.secs, link_type, g);
    }
    write_partition_table(image, layout.table_sectors[i], t);
  }
  return layout;
}

std::string listing_line(int number, const std::string& type, uint64_t start, uint64_t secs, bool bootable) {
  // secs must be at least 1, or the end would lie before the start. Shifting by 11 below turns
  // sectors of 512 bytes into MB, rounding down.
  Chs a = chs_from_lba(start), b = chs_from_lba(start + secs - 1);
  char line[256];
  snprintf(line, sizeof line,
           "#%2d Type:%s   %4ldMB from CHS=%3d:%3d:%3d to CHS=%3d:%3d:%2d %s\n"
           "                                 secs=%lu     start=%lu\n",
           number, type.c_str(), long(secs >> 11), a.cylinder, a.head, a.sector, b.cylinder, b.head, b.sector,
           bootable ? "bootable" : "", static_cast<unsigned long>(secs), static_cast<unsigned long>(start));
  return line;
}

void make_gpt_disk(const std::string& image, uint64_t size_bytes, const std::string& script) {
  make_sparse_image(image, size_bytes);
  RunResult r = run_program("sfdisk", {"-q", "--no-reread", "--no-tell-kernel", image}, {},
                            "label: gpt\nunit: sectors\n" + script);
  if (r.status != 0) throw std::runtime_error("sfdisk on " + image + " failed:\n" + r.out + r.err);
}

uint64_t read_le(const std::string& image, uint64_t offset, int width) {
  std::vector<uint8_t> b = read_bytes(image, offset, static_cast<size_t>(width));
  if (b.size() != static_cast<size_t>(width)) throw std::runtime_error("read_le: " + image + " ends too soon");
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | b[static_cast<size_t>(i)];
  return v;
}

void write_le(const std::string& image, uint64_t offset, uint64_t value, int width) {
  std::vector<uint8_t> b(static_cast<size_t>(width));
  for (int i = 0; i < width; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
  write_bytes(image, offset, b);
}

GptHeaders gpt_headers(const std::string& image) {
  GptHeaders h;
  // Read from the primary header, so call this before a test damages that one.
  h.backup = read_le(image, h.primary * kSectorSize + kGptAlternateLba, 8);
  return h;
}

uint64_t gpt_entry_offset(const std::string& image, uint64_t header_lba, uint32_t index) {
  uint64_t header = header_lba * kSectorSize;
  // Location and entry size come from the given header, so this works for the primary and the
  // backup alike.
  return read_le(image, header + kGptEntriesLba, 8) * kSectorSize +
         uint64_t{index} * read_le(image, header + kGptEntrySize, 4);
}

uint32_t gpt_crc32(const std::vector<uint8_t>& bytes) {
  uint32_t crc = 0xFFFFFFFF;
  for (uint8_t byte : bytes) {
    crc ^= byte;
    // 0u - (crc & 1) is all ones when the low bit is set and 0 otherwise, so the constant is
    // applied only for a set bit.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320 & (0u - (crc & 1)));
  }
  return ~crc;
}

void reseal_gpt_header(const std::string& image, uint64_t header_lba) {
  uint64_t header = header_lba * kSectorSize;
  uint32_t size = static_cast<uint32_t>(read_le(image, header + kGptHeaderSize, 4));
  // A size the header cannot have is left for the test to see refused;
  // the checksum then covers what fits in the sector.
  size = std::min<uint32_t>(size, kSectorSize);
  if (size < kGptHeaderCrc + 4) throw std::invalid_argument("reseal_gpt_header: header size below its checksum");
  std::vector<uint8_t> bytes = read_bytes(image, header, size);
  // The checksum is defined over the header with its own field zero; without this the old value
  // would enter the new one.
  std::fill(bytes.begin() + kGptHeaderCrc, bytes.begin() + kGptHeaderCrc + 4, 0);
  write_le(image, header + kGptHeaderCrc, gpt_crc32(bytes), 4);
}

void reseal_gpt(const std::string& image, uint64_t header_lba) {
  uint64_t header = header_lba * kSectorSize;
  uint64_t count = read_le(image, header + kGptEntryCount, 4);
  uint64_t size = read_le(image, header + kGptEntrySize, 4);
  std::vector<uint8_t> array = read_bytes(image, gpt_entry_offset(image, header_lba, 0), count * size);
  write_le(image, header + kGptEntriesCrc, gpt_crc32(array), 4);
  // Must come last: the header checksum also covers the array checksum just written. The other
  // copy of the header needs its own call.
  reseal_gpt_header(image, header_lba);
}

}  // namespace testsupport
