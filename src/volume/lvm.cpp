// LVM2 physical volumes and the logical volumes mapped onto them. Every
// field read from a disk is checked before it sizes a read or a map: the
// label and headers by their checksums, the metadata text by its parser's
// limits, each segment against the extents of its physical volume.
#include "volume/lvm.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <set>

#include "volume/lvm_text.h"

namespace volume {

namespace {

// An array of exactly eight chars without a terminating zero, so that sizeof gives the length
// memcmp must compare. The other two magics are declared the same way.
constexpr char kLabelId[8] = {'L', 'A', 'B', 'E', 'L', 'O', 'N', 'E'};
constexpr char kLabelType[8] = {'L', 'V', 'M', '2', ' ', '0', '0', '1'};
constexpr uint32_t kLabelSectors = 4;
// The label's checksum starts here. The twenty bytes before it, which hold the id, the sector
// number and the checksum itself, are not covered by it.
constexpr uint32_t kLabelCrcFrom = 20;
// The label's own fields fill bytes 0 to 31 of the sector (id, sector number, checksum, offset,
// type), so a header offset below this would overlap them.
constexpr uint32_t kPvHeaderMin = 32;
// The UUID as the label stores it, without dashes. The metadata text may write it with dashes,
// which without_dashes removes before the two are compared.
constexpr size_t kUuidLength = 32;
constexpr char kMdaMagic[16] = {' ', 'L', 'V', 'M', '2', ' ', 'x', '[', '5', 'A', '%', 'r', '0', 'N', '*', '>'};
constexpr uint32_t kMdaHeaderSize = 512;
constexpr uint32_t kRawLocnIgnored = 1;
// Physical volumes never carry more than two metadata areas; a few more
// are read before the list counts as damaged.
constexpr size_t kMaxAreas = 8;
// A logical volume's map is searched on every request: more segments than
// this are not something LVM makes.
constexpr size_t kMaxSegments = 4096;
// Bounds the stripe count before it is doubled and compared with the length of the stripes array.
constexpr uint32_t kMaxStripes = 128;

// Table for the reflected CRC-32 polynomial taken four bits at a time, hence 16 entries and four
// shift steps each. Entry 1 goes 0xEDB88320, 0x76DC4190, 0x3B6E20C8 and ends as 0x1DB71064.
std::array<uint32_t, 16> nibble_table() {
  std::array<uint32_t, 16> t{};
  for (uint32_t i = 0; i < 16; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 4; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    t[i] = c;
  }
  return t;
}

// Both helpers return true when the exact result fits in 64 bits. Numbers from the metadata go
// through them before they are compared with a limit, because a wrapped result could pass the
// comparison.
bool mul_fits(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }
bool add_fits(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }

// Bytes [offset, offset + size) of a channel.
bool read_bytes(Channel& channel, uint64_t offset, size_t size, std::string& out) {
  // Channels read whole sectors, so the range is widened to sector borders and cut back at the
  // end. With 512-byte sectors, offset 1000 and size 100 cover bytes 1000 to 1099: sectors 1 and 2
  // are read and the result starts at byte 488 of the buffer.
  out.clear();
  // Needed by the arithmetic below, where end_byte - 1 must still lie in the range. It also lets
  // read_copy ask for the wrapped part of a text that does not wrap.
  if (size == 0) return true;
  uint64_t first = offset / kSectorSize;
  uint64_t end_byte;
  if (!add_fits(offset, size, end_byte)) return false;
  uint64_t last = (end_byte - 1) / kSectorSize;
  uint64_t sectors = last - first + 1;
  // Checked before the buffer is allocated, so a bad size from the disk cannot ask for more memory
  // than the channel has sectors to fill.
  if (!inside(first, sectors, channel.sector_count())) return false;
  std::string buffer(size_t(sectors) * kSectorSize, '\0');
  // In sectors: one request to the channel never asks for more than this, however long the range
  // is.
  constexpr uint32_t kChunk = 256;
  for (uint64_t done = 0; done < sectors;) {
    uint32_t n = uint32_t(std::min<uint64_t>(kChunk, sectors - done));
    if (!channel.read(first + done, n, reinterpret_cast<uint8_t*>(buffer.data()) + done * kSectorSize)) return false;
    done += n;
  }
  out = buffer.substr(size_t(offset % kSectorSize), size);
  return true;
}

std::string without_dashes(const std::string& id) {
  std::string s;
  for (char c : id)
    if (c != '-') s.push_back(c);
  return s;
}

// A metadata area as the physical volume header lists it, in bytes from the start of the region.
struct Area {
  uint64_t offset;
  uint64_t size;
};

// What one region's label says. Copies and physical volume entries refer to it by its index in
// State::labels, so entries there must keep their positions. With a fault set, the other fields
// may be unfilled and the label is not matched to any physical volume.
struct PvLabel {
  std::string uuid;
  uint64_t device_size = 0;  // bytes
  std::vector<Area> metadata_areas;
  std::shared_ptr<Channel> region;
  std::string where;
  std::string fault;  // the label or header is damaged
};

// The result of reading one metadata area, in one of three states: sound with group filled in;
// damaged with a fault; or neither, when the area holds no text. The third state gives no warning
// and takes no part in choosing the newest copy.
struct MetadataCopy {
  size_t label;     // index into the labels
  uint64_t offset;  // of its area, in bytes
  bool sound = false;
  std::string fault;
  uint32_t checksum = 0;
  int64_t seqno = 0;
  std::string group_name;
  std::string group_id;
  ConfigNode group;  // the volume group's section
};

// One stripe (or the one area of a linear segment) on a physical volume.
struct StripeArea {
  std::string pv;
  uint64_t start_extent;
};

// One run of a logical volume's extents. Areas are filled only for type "striped", which also
// covers linear segments as a stripe count of one; stripe_size stays 0 in that case.
struct Segment {
  uint64_t start_extent = 0;
  uint64_t extent_count = 0;
  std::string type;
  uint32_t stripe_size = 0;  // sectors
  std::vector<StripeArea> areas;
  std::string origin, cow_store;  // a snapshot's
};

// A physical volume as the group's metadata names it. The label index ties it to a region that was
// really scanned; assemble sets it by matching UUIDs.
struct PvEntry {
  std::string name;  // "pv0"
  std::string uuid;
  uint64_t pe_start = 0;  // sectors
  uint64_t pe_count = 0;
  size_t label = SIZE_MAX;  // SIZE_MAX: not found
};

// Any reason not to open the volume is kept in info.refusal, and open builds a map only when it is
// empty. The first reason found is kept, since later checks run only while it is still empty.
struct LvEntry {
  LogicalVolumeInfo info;
  bool visible = false;
  std::vector<Segment> segments;
};

// One volume group built from its newest metadata copy. A fault concerns the group as a whole and
// keeps all its volumes from being opened; trouble in a single volume goes into that volume's
// refusal instead.
struct Group {
  std::string name;
  std::string id;
  int64_t seqno = 0;
  uint64_t extent_size = 0;  // sectors
  std::vector<PvEntry> pvs;
  std::vector<LvEntry> lvs;
  std::string fault;  // the metadata names something impossible
  size_t pv_found = 0;
};

// The logical volume's map: one mapping function per segment type, as
// the kernel's linear and striped targets have.
class MappedVolume : public Channel {
 public:
  // The area's bounds are kept beside its base so that transfer can check each computed sector
  // against them.
  struct Stripe {
    std::shared_ptr<Channel> pv;
    uint64_t base;     // the area's first sector on the physical volume
    uint64_t sectors;  // the area's length
  };
  // A segment in sectors rather than extents. Pieces must be sorted by first, because transfer
  // finds them by binary search.
  struct Piece {
    uint64_t first;  // in the logical volume
    uint64_t sectors;
    uint64_t chunk;  // the stripe size; 0 for a linear piece
    std::vector<Stripe> stripes;
  };

  explicit MappedVolume(std::vector<Piece> pieces) : pieces_(std::move(pieces)) {
    // The size is the sum of the pieces, which equals the end of the last one because classify
    // accepts only segments that follow each other from extent 0.
    for (const Piece& p : pieces_) size_ += p.sectors;
  }
  uint64_t sector_count() const override { return size_; }
  bool read(uint64_t lba, uint32_t count, uint8_t* buffer) override {
    return transfer(lba, count, [&](Channel& c, uint64_t s, uint32_t n, uint64_t done) {
      return c.read(s, n, buffer + done * kSectorSize);
    });
  }
  bool write(uint64_t lba, uint32_t count, const uint8_t* buffer) override {
    return transfer(lba, count, [&](Channel& c, uint64_t s, uint32_t n, uint64_t done) {
      return c.write(s, n, buffer + done * kSectorSize);
    });
  }
  bool flush() override {
    bool ok = true;
    for (const Piece& p : pieces_)
      for (const Stripe& s : p.stripes) ok = s.pv->flush() && ok;
    return ok;
  }

 private:
  // Sectors [lba, lba + run) of a linear piece lie at base + (lba - first).
  static const Stripe* map_linear(const Piece& p, uint64_t lba, uint64_t& sector, uint64_t& run) {
    uint64_t offset = lba - p.first;
    sector = p.stripes[0].base + offset;
    run = p.sectors - offset;
    return &p.stripes[0];
  }
  // Chunks go round the stripes in turn: chunk k lies on stripe k % n, as
  // its (k / n)-th chunk.
  static const Stripe* map_striped(const Piece& p, uint64_t lba, uint64_t& sector, uint64_t& run) {
    // With 3 stripes and chunks of 128 sectors, offset 1000 is chunk 7, sector 104 within it. It
    // lies on stripe 7 % 3 = 1 at base + 2 * 128 + 104 = base + 360, and 24 sectors remain before
    // the next chunk moves to another stripe.
    uint64_t offset = lba - p.first;
    uint64_t chunk = offset / p.chunk;
    uint64_t within = offset % p.chunk;
    const Stripe& s = p.stripes[chunk % p.stripes.size()];
    sector = s.base + chunk / p.stripes.size() * p.chunk + within;
    run = p.chunk - within;
    return &s;
  }

  template <typename Move>
  bool transfer(uint64_t lba, uint32_t count, Move move) {
    // Splits a request into runs that are contiguous on one physical volume and hands each to
    // move, with done giving the place in the caller's buffer. A failure stops it at once, so runs
    // already moved stay moved: a failed write may be partly on disk.
    if (!inside(lba, count, size_)) return false;
    uint64_t done = 0;
    while (done < count) {
      uint64_t at = lba + done;
      // Finds the first piece that starts after this sector; the one before it is the only piece
      // that can hold the sector.
      auto it =
          std::upper_bound(pieces_.begin(), pieces_.end(), at, [](uint64_t v, const Piece& p) { return v < p.first; });
      if (it == pieces_.begin()) return false;
      const Piece& p = *std::prev(it);
      if (at - p.first >= p.sectors) return false;
      uint64_t sector = 0, run = 0;
      const Stripe* s = p.chunk == 0 ? map_linear(p, at, sector, run) : map_striped(p, at, sector, run);
      // Clipping to what is left of the request also keeps run within 32 bits, which the cast
      // below relies on.
      run = std::min<uint64_t>(run, count - done);
      // Never outside the area the metadata gives the segment.
      if (sector < s->base || !inside(sector - s->base, run, s->sectors)) return false;
      if (!move(*s->pv, sector, uint32_t(run), done)) return false;
      done += run;
    }
    return true;
  }

  std::vector<Piece> pieces_;
  uint64_t size_ = 0;
};

}  // namespace

// Copies hold label indexes and groups are derived from both lists, so assemble can rebuild groups
// from scratch after more regions have been added.
struct LvmScan::State {
  std::vector<PvLabel> labels;
  std::vector<MetadataCopy> copies;
  std::vector<Group> groups;
};

// Each byte is xored in and then consumed as two nibbles, low one first. The caller supplies the
// starting value and no final inversion is applied, so the result can be passed back in as crc to
// continue over more data.
uint32_t lvm_crc(uint32_t crc, const uint8_t* data, size_t size) {
  static const std::array<uint32_t, 16> table = nibble_table();
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    crc = (crc >> 4) ^ table[crc & 0xf];
    crc = (crc >> 4) ^ table[crc & 0xf];
  }
  return crc;
}

bool split_volume_path(const std::string& path, std::string& group, std::string& lv) {
  const std::string dev = "/dev/";
  const std::string mapper = "/dev/mapper/";
  group.clear();
  lv.clear();
  // Tested before the plain form because "/dev/mapper/" also begins with "/dev/"; otherwise
  // "/dev/mapper/vg-root" would be read as group "mapper" and volume "vg-root".
  if (path.compare(0, mapper.size(), mapper) == 0) {
    std::string name = path.substr(mapper.size());
    // The first '-' that is not doubled ends the group's name.
    bool in_group = true;
    // Device-mapper names double each '-' inside a name and join group and volume with a single
    // one. "vg--a-root" gives group "vg-a" and volume "root"; "a---b" gives "a-" and "b", because
    // pairs are taken from the left.
    for (size_t i = 0; i < name.size(); ++i) {
      char c = name[i];
      if (c == '/') return false;
      if (c == '-' && i + 1 < name.size() && name[i + 1] == '-') {
        (in_group ? group : lv).push_back('-');
        ++i;
      } else if (c == '-' && in_group) {
        in_group = false;
      } else {
        (in_group ? group : lv).push_back(c);
      }
    }
    return !in_group && !group.empty() && !lv.empty();
  }
  if (path.compare(0, dev.size(), dev) != 0) return false;
  std::string rest = path.substr(dev.size());
  size_t slash = rest.find('/');
  // Exactly one slash, with a name before it, is accepted after "/dev/"; "/dev/sda" and
  // "/dev/a/b/c" are refused. The outputs are meaningful only when the function returns true.
  if (slash == std::string::npos || slash == 0 || rest.find('/', slash + 1) != std::string::npos) return false;
  group = rest.substr(0, slash);
  lv = rest.substr(slash + 1);
  return !lv.empty();
}

LvmScan::LvmScan() : state_(std::make_unique<State>()) {}
// Defined here rather than inline because destroying the owned State needs its complete type.
LvmScan::~LvmScan() = default;

namespace {

// The label in sectors 0 to 3 and the physical volume header it points to.
// False when no sector holds a label; a damaged one sets label.fault.
bool read_label(Channel& region, PvLabel& label) {
  // The first sector whose label names its own number decides the result, even when that label is
  // damaged: later sectors are then not tried. A fault still returns true, so the caller can tell
  // a damaged physical volume from a region that is none.
  uint8_t sector[kSectorSize];
  for (uint32_t i = 0; i < kLabelSectors && i < region.sector_count(); ++i) {
    if (!region.read(i, 1, sector)) return false;
    if (std::memcmp(sector, kLabelId, sizeof kLabelId) != 0) continue;
    uint64_t sector_xl = load_le64(sector + 8);
    uint32_t crc_xl = load_le32(sector + 16);
    uint32_t offset_xl = load_le32(sector + 20);
    if (sector_xl != i) continue;  // a copied label, not this region's
    // Checked before any later field is used, and offset_xl at byte 20 is the first field the
    // checksum covers.
    if (lvm_crc(kLvmInitialCrc, sector + kLabelCrcFrom, kSectorSize - kLabelCrcFrom) != crc_xl) {
      label.fault = "label checksum";
      return true;
    }
    if (std::memcmp(sector + 24, kLabelType, sizeof kLabelType) != 0) {
      label.fault = "label type";
      return true;
    }
    // The header: the UUID, the device's size, then two lists of areas
    // (data, metadata), each ended by a zero offset, inside the sector.
    if (offset_xl < kPvHeaderMin || offset_xl > kSectorSize - kUuidLength - 8) {
      label.fault = "header offset " + std::to_string(offset_xl);
      return true;
    }
    const uint8_t* h = sector + offset_xl;
    label.uuid.assign(reinterpret_cast<const char*>(h), kUuidLength);
    label.device_size = load_le64(h + kUuidLength);
    size_t at = offset_xl + kUuidLength + 8;
    for (int list = 0; list < 2; ++list) {
      for (size_t n = 0;; ++n) {
        // Each entry takes 16 bytes, an offset and a size. The check comes before the load, so a
        // list without its zero entry ends in a fault instead of running past the sector buffer.
        // Up to eight areas followed by the ending entry pass.
        if (at + 16 > kSectorSize || n > kMaxAreas) {
          label.fault = "area list not ended";
          return true;
        }
        uint64_t offset = load_le64(sector + at);
        uint64_t size = load_le64(sector + at + 8);
        at += 16;
        if (offset == 0) break;
        // Only the metadata areas are kept. The data list still has to be walked, since the second
        // list starts where the first one ends.
        if (list == 1) label.metadata_areas.push_back({offset, size});
      }
    }
    return true;
  }
  return false;
}

// One metadata area: its header, then the text its first location names,
// which may wrap round from the area's end to just after the header.
void read_copy(Channel& region, const Area& area, MetadataCopy& copy) {
  copy.offset = area.offset;
  std::string header;
  uint64_t area_end;
  // The minimum size leaves at least as much room for text as the header takes, and keeps the
  // subtractions from area.size further down from wrapping below zero.
  if (area.offset % kSectorSize != 0 || area.size < 2 * kMdaHeaderSize || !add_fits(area.offset, area.size, area_end) ||
      area_end > region.sector_count() * kSectorSize) {
    copy.fault = "area outside the physical volume";
    return;
  }
  if (!read_bytes(region, area.offset, kMdaHeaderSize, header)) {
    copy.fault = "header unreadable";
    return;
  }
  const uint8_t* h = reinterpret_cast<const uint8_t*>(header.data());
  // The checksum is the header's first four bytes and covers everything after them.
  if (lvm_crc(kLvmInitialCrc, h + 4, kMdaHeaderSize - 4) != load_le32(h)) {
    copy.fault = "header checksum";
    return;
  }
  if (std::memcmp(h + 4, kMdaMagic, sizeof kMdaMagic) != 0 || load_le32(h + 20) != 1) {
    copy.fault = "header magic or version";
    return;
  }
  // The header records its own place and length, so one copied from elsewhere is refused even
  // though its checksum is right.
  if (load_le64(h + 24) != area.offset || load_le64(h + 32) != area.size) {
    copy.fault = "header names another area";
    return;
  }
  // The first location entry: where the text starts within the area, its length, its checksum and
  // its flags.
  uint64_t offset = load_le64(h + 40);
  uint64_t size = load_le64(h + 48);
  uint32_t checksum = load_le32(h + 56);
  uint32_t flags = load_le32(h + 60);
  if (offset == 0 || (flags & kRawLocnIgnored)) {
    copy.fault = "";
    copy.sound = false;
    copy.seqno = -1;  // no text: neither sound nor damaged
    return;
  }
  // The text may not start inside the header nor be longer than the space after it. The second
  // limit also keeps a wrapped text from running into its own beginning.
  if (offset < kMdaHeaderSize || offset >= area.size || size > area.size - kMdaHeaderSize || size > kMaxConfigText) {
    copy.fault = "text location outside the area";
    return;
  }
  std::string text;
  // In an area of 10000 bytes, a text of 1000 bytes at offset 9600 has its first 400 bytes there
  // and the other 600 at offset 512, just after the header. Without a wrap the second read has
  // size zero and yields an empty string.
  uint64_t first_part = std::min<uint64_t>(size, area.size - offset);
  std::string wrapped;
  if (!read_bytes(region, area.offset + offset, size_t(first_part), text) ||
      !read_bytes(region, area.offset + kMdaHeaderSize, size_t(size - first_part), wrapped)) {
    copy.fault = "text unreadable";
    return;
  }
  text += wrapped;
  // The checksum covers the joined text in reading order, so it can be computed only after the
  // wrapped part is appended. It is checked before parsing, and kept so that assemble can compare
  // copies of equal seqno.
  uint32_t crc = lvm_crc(kLvmInitialCrc, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  if (crc != checksum) {
    copy.fault = "text checksum";
    return;
  }
  copy.checksum = crc;
  ConfigNode root;
  std::string error;
  if (!parse_config(text, root, error)) {
    copy.fault = "text: " + error;
    return;
  }
  // The one section at the top is the volume group.
  const ConfigNode* group = nullptr;
  for (const ConfigNode& c : root.children)
    if (c.section) {
      if (group != nullptr) {
        copy.fault = "two volume groups in one text";
        return;
      }
      group = &c;
    }
  if (group == nullptr || !group->string("id", copy.group_id) || !group->number("seqno", copy.seqno)) {
    copy.fault = "no volume group in the text";
    return;
  }
  copy.group_name = group->name;
  // Copied because root, which group points into, is gone when this function returns.
  copy.group = *group;
  copy.sound = true;
}

bool read_segment(const ConfigNode& node, Segment& s, std::string& fault) {
  int64_t start = 0, count = 0;
  if (!node.number("start_extent", start) || !node.number("extent_count", count) || !node.string("type", s.type) ||
      start < 0 || count <= 0) {
    fault = "segment " + node.name + " is incomplete";
    return false;
  }
  s.start_extent = uint64_t(start);
  s.extent_count = uint64_t(count);
  if (s.type == "snapshot") {
    node.string("origin", s.origin);
    node.string("cow_store", s.cow_store);
  }
  // Other types succeed with no areas. Classify refuses volumes containing them before it divides
  // by the number of areas.
  if (s.type != "striped") return true;
  int64_t stripes = 0;
  if (!node.number("stripe_count", stripes) || stripes < 1 || stripes > kMaxStripes) {
    fault = "segment " + node.name + " has a stripe count out of range";
    return false;
  }
  // A single stripe has no chunks to alternate, so a stripe size is required only from two stripes
  // on. It must be positive there, because map_striped divides by it.
  if (stripes > 1) {
    int64_t size = 0;
    if (!node.number("stripe_size", size) || size <= 0 || size > (1 << 24)) {
      fault = "segment " + node.name + " has a stripe size out of range";
      return false;
    }
    s.stripe_size = uint32_t(size);
  }
  const ConfigNode* list = node.find("stripes");
  // The array alternates physical volume name and starting extent, so it must hold exactly two
  // items per stripe.
  if (list == nullptr || list->section || list->value.kind != ConfigValue::Array ||
      list->value.items.size() != size_t(stripes) * 2) {
    fault = "segment " + node.name + " lists its stripes wrongly";
    return false;
  }
  for (size_t i = 0; i < list->value.items.size(); i += 2) {
    const ConfigValue& pv = list->value.items[i];
    const ConfigValue& at = list->value.items[i + 1];
    if (pv.kind != ConfigValue::String || at.kind != ConfigValue::Number || at.number < 0) {
      fault = "segment " + node.name + " lists its stripes wrongly";
      return false;
    }
    s.areas.push_back({pv.text, uint64_t(at.number)});
  }
  // Every stripe must get the same whole number of extents: 100 extents fit on 2 stripes as 50
  // each, but not on 3. Later code divides by the stripe count without looking at a remainder.
  if (s.extent_count % s.areas.size() != 0) {
    fault = "segment " + node.name + " does not divide among its stripes";
    return false;
  }
  return true;
}

// The group's volumes and physical volumes from its section; what a
// volume's map gets wrong becomes that volume's refusal.
void read_group(const MetadataCopy& copy, Group& g) {
  const ConfigNode& vg = copy.group;
  g.name = copy.group_name;
  g.id = copy.group_id;
  g.seqno = copy.seqno;
  int64_t extent = 0;
  if (!vg.number("extent_size", extent) || extent <= 0 || extent > (int64_t(1) << 32)) {
    g.fault = "extent size out of range";
    return;
  }
  g.extent_size = uint64_t(extent);
  const ConfigNode* pvs = vg.section_named("physical_volumes");
  if (pvs == nullptr) {
    g.fault = "no physical volumes";
    return;
  }
  for (const ConfigNode& p : pvs->children) {
    if (!p.section) continue;
    PvEntry e;
    e.name = p.name;
    int64_t pe_start = 0, pe_count = 0;
    std::string id;
    if (!p.string("id", id) || !p.number("pe_start", pe_start) || !p.number("pe_count", pe_count) || pe_start < 0 ||
        pe_count < 0) {
      g.fault = "physical volume " + p.name + " is incomplete";
      return;
    }
    e.uuid = without_dashes(id);
    e.pe_start = uint64_t(pe_start);
    e.pe_count = uint64_t(pe_count);
    g.pvs.push_back(e);
  }
  const ConfigNode* lvs = vg.section_named("logical_volumes");
  // A group without this section is not a fault; it just has no volumes.
  if (lvs == nullptr) return;
  for (const ConfigNode& l : lvs->children) {
    if (!l.section) continue;
    LvEntry e;
    e.info.name = l.name;
    e.visible = l.has_word("status", "VISIBLE");
    // Writing needs the flag on both the volume and its group.
    e.info.read_only = !l.has_word("status", "WRITE") || !vg.has_word("status", "WRITE");
    // Stays -1 when the field is missing, which the check after the loop turns into a refusal.
    int64_t declared = -1;
    l.number("segment_count", declared);
    std::string fault;
    for (const ConfigNode& s : l.children) {
      if (!s.section || s.name.compare(0, 7, "segment") != 0) continue;
      if (e.segments.size() >= kMaxSegments) {
        fault = "too many segments";
        break;
      }
      Segment seg;
      // The volume is still added with its reason and the segments read so far, so that it can be
      // listed although it cannot be opened.
      if (!read_segment(s, seg, fault)) break;
      e.segments.push_back(seg);
    }
    if (fault.empty() && (declared < 0 || size_t(declared) != e.segments.size()))
      fault = "its segment count does not match its segments";
    e.info.refusal = fault;
    g.lvs.push_back(std::move(e));
  }
}

// The first segment that is not striped names the kind of the whole volume. Otherwise the widest
// segment decides: a volume with segments of 1 and 2 stripes is "striped" with 2.
std::string segment_kind(const LvEntry& lv, uint32_t& stripes) {
  stripes = 1;
  for (const Segment& s : lv.segments) {
    if (s.type != "striped") return s.type;
    stripes = std::max<uint32_t>(stripes, uint32_t(s.areas.size()));
  }
  return stripes > 1 ? "striped" : "linear";
}

// Names each volume's kind and checks the map of every linear and striped
// one: its segments follow each other from extent 0, and every area lies
// inside its physical volume's extents.
void classify(Group& g, const std::vector<PvLabel>& labels) {
  std::map<std::string, size_t> by_name;
  for (size_t i = 0; i < g.lvs.size(); ++i) by_name[g.lvs[i].info.name] = i;
  // Kinds come first from each volume's own segments; the snapshot pass below then overrides them.
  // In the opposite order, an origin made of striped segments would be called linear again and
  // could be opened.
  for (LvEntry& lv : g.lvs) lv.info.kind = segment_kind(lv, lv.info.stripes);
  // A snapshot's segment names the origin and the volume holding its
  // copied blocks: neither can be read or written without the other.
  for (const LvEntry& lv : g.lvs)
    for (const Segment& s : lv.segments) {
      if (s.type != "snapshot") continue;
      auto origin = by_name.find(s.origin);
      if (origin != by_name.end()) g.lvs[origin->second].info.kind = "snapshot origin";
      auto cow = by_name.find(s.cow_store);
      if (cow != by_name.end()) g.lvs[cow->second].info.kind = "snapshot";
    }
  std::map<std::string, size_t> pv_by_name;
  for (size_t i = 0; i < g.pvs.size(); ++i) pv_by_name[g.pvs[i].name] = i;
  for (LvEntry& lv : g.lvs) {
    uint64_t extents = 0;
    for (const Segment& s : lv.segments) extents += s.extent_count;
    uint64_t sectors = 0;
    // Zero marks a size that does not fit in 64 bits; the end of the loop turns it into a refusal
    // if nothing else has.
    lv.info.sectors = mul_fits(extents, g.extent_size, sectors) ? sectors : 0;
    if (!lv.info.refusal.empty()) continue;
    // Past this point every segment is striped and has at least one area, so the division by
    // areas.size() below is sound.
    if (lv.info.kind != "linear" && lv.info.kind != "striped") {
      lv.info.refusal = lv.info.kind + " volumes are not supported";
      continue;
    }
    // One missing physical volume refuses every volume of the group that got this far, even those
    // that have no extents on it.
    if (g.pv_found != g.pvs.size()) {
      lv.info.refusal = "the volume group misses a physical volume";
      continue;
    }
    std::vector<const Segment*> order;
    for (const Segment& s : lv.segments) order.push_back(&s);
    // The metadata may list segments in any order. Sorting pointers leaves the volume's own list
    // as it was read.
    std::sort(order.begin(), order.end(),
              [](const Segment* a, const Segment* b) { return a->start_extent < b->start_extent; });
    uint64_t next = 0;
    for (const Segment* s : order) {
      // Starting each segment exactly where the last one ended excludes gaps, overlaps and
      // duplicates at once. Segments at 0 (10 extents) and 10 pass; one at 9 or 11 in second place
      // is refused.
      if (s->start_extent != next) {
        lv.info.refusal = "its segments leave a gap or overlap at extent " + std::to_string(next);
        break;
      }
      // With 100 extents on 2 stripes, each area takes 50 extents of its physical volume; an area
      // starting at extent 10 ends at 60, which must not exceed pe_count.
      uint64_t per_stripe = s->extent_count / s->areas.size();
      for (const StripeArea& a : s->areas) {
        auto pv = pv_by_name.find(a.pv);
        uint64_t end = 0;
        if (pv == pv_by_name.end()) {
          lv.info.refusal = "it names an unknown physical volume " + a.pv;
        } else if (!add_fits(a.start_extent, per_stripe, end) || end > g.pvs[pv->second].pe_count) {
          lv.info.refusal = "its extents run past the end of physical volume " + a.pv;
        }
        if (!lv.info.refusal.empty()) break;
      }
      if (!lv.info.refusal.empty()) break;
      // This checked sum also catches volumes whose plain total of extents, computed above for the
      // size, has wrapped round.
      if (!add_fits(next, s->extent_count, next)) {
        lv.info.refusal = "its extents overflow";
        break;
      }
    }
    if (lv.info.refusal.empty() && lv.info.sectors == 0) lv.info.refusal = "its size overflows";
  }
  // Every physical volume's extents must lie inside the region it was
  // found in; otherwise no volume on it is reached.
  std::set<std::string> too_large;
  for (const PvEntry& pv : g.pvs) {
    if (pv.label == SIZE_MAX) continue;
    uint64_t sectors = 0, end = 0;
    // The data begins at pe_start, so pe_start + pe_count * extent_size must not pass the region's
    // last sector. Together with the extent checks above, this keeps the sector sums in open from
    // overflowing.
    bool fits = mul_fits(pv.pe_count, g.extent_size, sectors) && add_fits(sectors, pv.pe_start, end) &&
                end <= labels[pv.label].region->sector_count();
    if (!fits) too_large.insert(pv.name);
  }
  if (too_large.empty()) return;
  for (LvEntry& lv : g.lvs)
    for (const Segment& s : lv.segments)
      for (const StripeArea& a : s.areas)
        if (lv.info.refusal.empty() && too_large.count(a.pv) != 0)
          lv.info.refusal = "physical volume " + a.pv + " is larger than its partition";
}

}  // namespace

bool LvmScan::add(std::shared_ptr<Channel> region, const std::string& where) {
  PvLabel label;
  if (!read_label(*region, label)) return false;
  label.region = region;
  label.where = where;
  // Taken before the label is pushed, so it is the index the label will have; the copies store it
  // instead of a pointer because the vector may move its elements.
  size_t index = state_->labels.size();
  if (!label.fault.empty()) {
    warnings_.push_back("Warning: the LVM label on " + where + " is damaged (" + label.fault + ") - it is passed over");
  } else {
    for (const Area& a : label.metadata_areas) {
      MetadataCopy copy;
      copy.label = index;
      read_copy(*region, a, copy);
      state_->copies.push_back(std::move(copy));
    }
  }
  // A damaged label is recorded as well, which lets group_at report the damage instead of finding
  // nothing at this place.
  state_->labels.push_back(std::move(label));
  return true;
}

void LvmScan::assemble() {
  State& s = *state_;
  s.groups.clear();
  // Grouped by id rather than name, so two volume groups that share a name stay apart. The
  // pointers into s.copies hold because nothing is added to it during this function.
  std::map<std::string, std::vector<const MetadataCopy*>> by_group;
  for (const MetadataCopy& c : s.copies) {
    if (c.sound) {
      by_group[c.group_id].push_back(&c);
    } else if (!c.fault.empty()) {
      warnings_.push_back("Warning: the LVM metadata at byte " + std::to_string(c.offset) + " of " +
                          s.labels[c.label].where + " is damaged (" + c.fault + ")");
    }
  }
  for (auto& [id, copies] : by_group) {
    // The highest seqno wins, and the strict comparison keeps the first copy scanned among equals,
    // which the warning about differing copies relies on.
    const MetadataCopy* newest = copies.front();
    for (const MetadataCopy* c : copies)
      if (c->seqno > newest->seqno) newest = c;
    for (const MetadataCopy* c : copies) {
      if (c->seqno < newest->seqno)
        warnings_.push_back("Warning: the LVM metadata at byte " + std::to_string(c->offset) + " of " +
                            s.labels[c->label].where + " is older (seqno " + std::to_string(c->seqno) + ", " +
                            std::to_string(newest->seqno) + " is used)");
      else if (c->checksum != newest->checksum)
        warnings_.push_back("Warning: the LVM metadata at byte " + std::to_string(c->offset) + " of " +
                            s.labels[c->label].where +
                            " differs from another copy of the same seqno - the first is used");
    }
    Group g;
    read_group(*newest, g);
    std::map<std::string, size_t> label_of;
    // Labels with a fault are left out, so their physical volumes count as missing. Emplace keeps
    // the first label when two regions carry the same UUID.
    for (size_t i = 0; i < s.labels.size(); ++i)
      if (s.labels[i].fault.empty()) label_of.emplace(s.labels[i].uuid, i);
    for (PvEntry& pv : g.pvs) {
      auto found = label_of.find(pv.uuid);
      if (found == label_of.end()) continue;
      pv.label = found->second;
      ++g.pv_found;
    }
    // A group with a fault is kept without this step, so that it can still be listed and open can
    // give the reason.
    if (g.fault.empty()) classify(g, s.labels);
    s.groups.push_back(std::move(g));
  }
}

std::vector<VolumeGroupInfo> LvmScan::groups() const {
  std::vector<VolumeGroupInfo> out;
  for (const Group& g : state_->groups) {
    VolumeGroupInfo info;
    info.name = g.name;
    info.seqno = uint64_t(g.seqno);
    info.pv_count = g.pvs.size();
    info.pv_found = g.pv_found;
    // Hidden volumes are left out of the listing, and open does not find them by name either.
    for (const LvEntry& lv : g.lvs)
      if (lv.visible) info.volumes.push_back(lv.info);
    out.push_back(std::move(info));
  }
  return out;
}

bool LvmScan::group_at(const std::string& where, VolumeGroupInfo& group, std::string& problem) const {
  const State& s = *state_;
  size_t label = SIZE_MAX;
  for (size_t i = 0; i < s.labels.size(); ++i)
    if (s.labels[i].where == where) label = i;
  // The return value and problem together give three results: true with the group filled in; false
  // with an empty problem when nothing with a label was added under this name; and false with the
  // reason otherwise.
  problem.clear();
  if (label == SIZE_MAX) return false;
  if (!s.labels[label].fault.empty()) {
    problem = "its label is damaged";
    return false;
  }
  std::vector<VolumeGroupInfo> all = groups();
  for (size_t i = 0; i < s.groups.size(); ++i)
    for (const PvEntry& pv : s.groups[i].pvs)
      if (pv.label == label) {
        // Groups() yields one entry per group in the same order, so the index into s.groups fits
        // here too. The group is filled in even when its metadata has a fault and false is
        // returned.
        group = all[i];
        if (!s.groups[i].fault.empty()) problem = "its metadata " + s.groups[i].fault;
        return problem.empty();
      }
  problem = "no sound metadata names it";
  return false;
}

std::shared_ptr<Channel> LvmScan::open(const std::string& group, const std::string& lv, std::string& error) const {
  const State& s = *state_;
  for (const Group& g : s.groups) {
    if (g.name != group) continue;
    if (!g.fault.empty()) {
      error = "the metadata of volume group " + g.name + ": " + g.fault;
      return nullptr;
    }
    for (const LvEntry& e : g.lvs) {
      // A hidden volume is passed over like one of another name, so it ends in the "no logical
      // volume" error.
      if (e.info.name != lv || !e.visible) continue;
      if (!e.info.refusal.empty()) {
        error = "logical volume " + g.name + "/" + lv + " (" + e.info.kind + "): " + e.info.refusal;
        return nullptr;
      }
      std::map<std::string, const PvEntry*> pvs;
      for (const PvEntry& candidate : g.pvs) pvs.emplace(candidate.name, &candidate);
      std::vector<MappedVolume::Piece> pieces;
      for (const Segment& seg : e.segments) {
        MappedVolume::Piece p;
        // These products cannot overflow: classify has refused any volume whose total size does
        // not fit in 64 bits or whose areas leave their physical volume.
        p.first = seg.start_extent * g.extent_size;
        p.sectors = seg.extent_count * g.extent_size;
        // Zero makes transfer use the linear mapping, which looks only at the first stripe.
        p.chunk = seg.areas.size() > 1 ? seg.stripe_size : 0;
        uint64_t per_stripe = seg.extent_count / seg.areas.size() * g.extent_size;
        for (const StripeArea& a : seg.areas) {
          auto found = pvs.find(a.pv);
          const PvEntry* pv = found == pvs.end() ? nullptr : found->second;
          if (pv == nullptr || pv->label == SIZE_MAX) {
            error = "logical volume " + g.name + "/" + lv + ": physical volume " + a.pv + " is missing";
            return nullptr;
          }
          // With pe_start 2048, extents of 8192 sectors and an area starting at extent 10, the
          // base is 2048 + 81920 = sector 83968 of the region. The piece shares ownership of the
          // region, so the opened volume can outlive the scan.
          p.stripes.push_back({s.labels[pv->label].region, pv->pe_start + a.start_extent * g.extent_size, per_stripe});
        }
        pieces.push_back(std::move(p));
      }
      // Segments are still in the order of the text here, while the search in MappedVolume needs
      // them by starting sector.
      std::sort(pieces.begin(), pieces.end(),
                [](const MappedVolume::Piece& a, const MappedVolume::Piece& b) { return a.first < b.first; });
      return std::make_shared<MappedVolume>(std::move(pieces));
    }
    error = "volume group " + g.name + " has no logical volume " + lv;
    return nullptr;
  }
  error = "no volume group " + group + " was found";
  return nullptr;
}

}  // namespace volume
