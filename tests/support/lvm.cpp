// LVM volume groups made by the real tools, for the volume tests.
#include "support/lvm.h"

#include <sstream>
#include <stdexcept>

#include "support/files.h"
#include "support/run.h"
#include "volume/lvm.h"

namespace testsupport {

namespace {

// Loop devices over the physical volumes' bytes, detached at the end.
class Loops {
 public:
  // The destructor also runs when a later LVM command throws, so a failed setup leaves no device
  // attached. Nothing after make_volume_group may rely on the devices: the returned layouts name
  // image files.
  ~Loops() {
    for (const std::string& d : devices_) run_program("losetup", {"-d", d});
  }
  std::string attach(const PvSpec& pv) {
    // The offset and size limit make the device exactly the volume's bytes, so several physical
    // volumes can share one image.
    RunResult r = run_program(
        "losetup", {"-f", "--show", "-o", std::to_string(pv.offset), "--sizelimit", std::to_string(pv.size), pv.image});
    if (r.status != 0) throw std::runtime_error("losetup failed: " + r.err);
    std::string device = r.out.substr(0, r.out.find('\n'));
    // Recorded only after losetup succeeded, so the destructor detaches nothing that was not
    // attached. The order is that of the attach calls.
    devices_.push_back(device);
    return device;
  }
  const std::vector<std::string>& devices() const { return devices_; }

 private:
  std::vector<std::string> devices_;
};

// Empty items between separators are kept, but a trailing separator adds none: "a,,b" gives three
// items, "a," gives one. A row whose last column is empty therefore comes out short and fails the
// callers' field counts.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> out;
  std::string item;
  std::istringstream in(text);
  while (std::getline(in, item, separator)) out.push_back(item);
  return out;
}

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\n");
  size_t b = s.find_last_not_of(" \t\n");
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

}  // namespace

std::map<std::string, LvLayout> make_volume_group(const std::string& vg, const std::vector<PvSpec>& pvs,
                                                  const std::vector<std::vector<std::string>>& commands) {
  Loops loops;
  std::map<std::string, const PvSpec*> by_device;
  // The map points into pvs, which outlives it. It iterates by device name, whereas
  // loops.devices() keeps the caller's order, which vgcreate is given.
  for (const PvSpec& pv : pvs) by_device[loops.attach(pv)] = &pv;
  // Only these devices are looked at, so that concurrent tests never see
  // one another's volume groups; nothing is backed up on the host.
  std::string filter = "devices{obtain_device_list_from_udev=0 filter=[";
  // LVM takes the first pattern that matches, so the accepting ones precede the catch-all reject.
  // The anchors keep /dev/loop1 from also admitting /dev/loop10.
  for (const std::string& d : loops.devices()) filter += "\"a|^" + d + "$|\",";
  filter += "\"r|.*|\"]} backup{backup=0 archive=0}";
  Env env = {{"LVM_SUPPRESS_FD_WARNINGS", "1"}};
  // The first item is the program; the configuration goes ahead of its other arguments, so every
  // LVM call here uses the same filter.
  auto lvm = [&](std::vector<std::string> args) {
    std::string command = args.front();
    args.erase(args.begin());
    args.insert(args.begin(), {"--config", filter});
    RunResult r = run_program(command, args, env);
    if (r.status != 0) throw std::runtime_error(command + " failed:\n" + r.out + r.err);
    return r;
  };
  for (const auto& [device, pv] : by_device)
    lvm({"pvcreate", "-qq", "-y", "--pvmetadatacopies", std::to_string(pv->metadata_copies), device});
  std::vector<std::string> create = {"vgcreate", "-qq", "-s", "1M", vg};
  for (const std::string& d : loops.devices()) create.push_back(d);
  lvm(create);
  for (std::vector<std::string> c : commands) {
    // Both insertions go right behind the command's name, which must therefore be present.
    // {"lvcreate", "-L", "4M"} becomes lvcreate --activate n --zero n -qq --driverloaded n -L 4M
    // vg. Zeroing is off because it would need an active volume.
    c.insert(c.begin() + 1, {"-qq", "--driverloaded", "n"});
    if (c.front() == "lvcreate") {
      c.insert(c.begin() + 1, {"--activate", "n", "--zero", "n"});
      c.push_back(vg);
    }
    lvm(c);
  }
  std::map<std::string, uint64_t> pe_start;
  for (const std::string& line : split(
           lvm({"pvs", "--noheadings", "--units", "b", "--nosuffix", "--separator", ",", "-o", "pv_name,pe_start"}).out,
           '\n')) {
    std::vector<std::string> f = split(trim(line), ',');
    if (f.size() == 2) pe_start[f[0]] = std::stoull(f[1]);
  }
  // Must agree with the "-s 1M" given to vgcreate, since extent numbers are turned into bytes with
  // it.
  constexpr uint64_t kExtent = 1 << 20;
  std::map<std::string, LvLayout> layouts;
  RunResult segments = lvm({"lvs", "--driverloaded", "n", "--noheadings", "--units", "b", "--nosuffix", "--separator",
                            ",", "-o", "lv_name,seg_start,seg_size,stripes,stripe_size,seg_pe_ranges", vg});
  // One row is one segment; rows with the same volume name add up to one layout.
  for (const std::string& line : split(segments.out, '\n')) {
    std::vector<std::string> f = split(trim(line), ',');
    if (f.size() != 6) continue;
    LvSegment s;
    s.start = std::stoull(f[1]);
    s.bytes = std::stoull(f[2]);
    s.stripe_bytes = std::stoull(f[3]) > 1 ? std::stoull(f[4]) : 0;
    // Ranges look like "/dev/loop0:0-3 /dev/loop1:0-3", in stripe order, which the areas keep. The
    // number parse stops at the dash, so only the first extent is used.
    for (const std::string& range : split(f[5], ' ')) {
      size_t colon = range.rfind(':');
      if (colon == std::string::npos) continue;
      std::string device = range.substr(0, colon);
      uint64_t first = std::stoull(range.substr(colon + 1));
      const PvSpec* pv = by_device.at(device);
      // With the volume at 1 MiB in its image, pe_start 1 MiB and first extent 3, the area begins
      // at 1 + 1 + 3 = 5 MiB. A device that pvs did not report makes at() throw.
      s.areas.push_back({pv->image, pv->offset + pe_start.at(device) + first * kExtent});
    }
    LvLayout& layout = layouts[f[0]];
    layout.segments.push_back(s);
    layout.bytes += s.bytes;
  }
  return layouts;
}

namespace {

// Each run of the volume's bytes as (volume offset, image, image offset, length).
template <typename Visit>
void for_each_run(const LvLayout& layout, Visit visit) {
  for (const LvSegment& s : layout.segments) {
    if (s.stripe_bytes == 0) {
      visit(s.start, s.areas[0].image, s.areas[0].offset, s.bytes);
      continue;
    }
    uint64_t n = s.areas.size();
    // Chunks go round the areas in turn. With 64 KiB stripes on two areas, chunk 5 is volume
    // offset 320 KiB, in area 1 (5 % 2) at 128 KiB (5 / 2 = 2 stripes in). Each run is a full
    // stripe, so the segment's size must be a multiple of it.
    for (uint64_t chunk = 0; chunk * s.stripe_bytes < s.bytes; ++chunk) {
      const LvSegment::Area& a = s.areas[chunk % n];
      visit(s.start + chunk * s.stripe_bytes, a.image, a.offset + chunk / n * s.stripe_bytes, s.stripe_bytes);
    }
  }
}

}  // namespace

std::string read_volume(const LvLayout& layout) {
  std::string bytes(layout.bytes, '\0');
  for_each_run(layout, [&](uint64_t at, const std::string& image, uint64_t offset, uint64_t length) {
    std::vector<uint8_t> part = read_bytes(image, offset, length);
    std::copy(part.begin(), part.end(), bytes.begin() + long(at));
  });
  return bytes;
}

// bytes must hold at least layout.bytes; anything beyond that is ignored.
void write_volume(const LvLayout& layout, const std::string& bytes) {
  for_each_run(layout, [&](uint64_t at, const std::string& image, uint64_t offset, uint64_t length) {
    write_bytes(image, offset, std::vector<uint8_t>(bytes.begin() + long(at), bytes.begin() + long(at + length)));
  });
}

// Ranges are half-open, in volume order and not merged, so a striped segment gives one per stripe.
std::map<std::string, std::vector<std::pair<uint64_t, uint64_t>>> volume_ranges(const LvLayout& layout) {
  std::map<std::string, std::vector<std::pair<uint64_t, uint64_t>>> ranges;
  for_each_run(layout, [&](uint64_t, const std::string& image, uint64_t offset, uint64_t length) {
    ranges[image].push_back({offset, offset + length});
  });
  return ranges;
}

namespace {
constexpr uint64_t kAreaAt = 4096;  // the first metadata area, as pvcreate puts it
}

std::string read_metadata_text(const std::string& image, uint64_t pv_offset) {
  std::vector<uint8_t> h = read_bytes(image, pv_offset + kAreaAt, 512);
  // The text's offset counts from the start of the metadata area, not of the physical volume or
  // image.
  uint64_t offset = volume::load_le64(h.data() + 40);
  uint64_t size = volume::load_le64(h.data() + 48);
  std::vector<uint8_t> text = read_bytes(image, pv_offset + kAreaAt + offset, size_t(size));
  return std::string(text.begin(), text.end());
}

// The new text goes where the current one starts, and its length may differ because the size field
// is rewritten. A second metadata copy at the volume's end is left as it was.
void write_metadata_text(const std::string& image, uint64_t pv_offset, const std::string& text) {
  std::vector<uint8_t> h = read_bytes(image, pv_offset + kAreaAt, 512);
  uint64_t offset = volume::load_le64(h.data() + 40);
  write_bytes(image, pv_offset + kAreaAt + offset, std::vector<uint8_t>(text.begin(), text.end()));
  volume::store_le64(h.data() + 48, text.size());
  volume::store_le32(h.data() + 56, volume::lvm_crc(volume::kLvmInitialCrc,
                                                    reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  // This checksum covers bytes 4 to 511, including the text's size and checksum, so it has to be
  // computed after both are stored.
  volume::store_le32(h.data(), volume::lvm_crc(volume::kLvmInitialCrc, h.data() + 4, 508));
  write_bytes(image, pv_offset + kAreaAt, h);
}

}  // namespace testsupport
