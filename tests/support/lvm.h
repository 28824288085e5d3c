// LVM volume groups made by the real LVM tools on loop devices over image
// files (never activated: no device mapper is needed), the layout of each
// logical volume as lvs reports it, and the volume's bytes gathered from
// or scattered to its images by that layout.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

// A physical volume to make: the bytes [offset, offset + size) of image.
struct PvSpec {
  std::string image;
  uint64_t offset = 0;
  uint64_t size = 0;
  int metadata_copies = 1;  // 2 puts a second copy at the volume's end
};

// Where one segment of a logical volume lies.
struct LvSegment {
  uint64_t start = 0;  // bytes into the logical volume
  uint64_t bytes = 0;
  uint64_t stripe_bytes = 0;  // 0 for linear
  struct Area {
    std::string image;
    uint64_t offset;  // byte offset of the area's first extent in the image
  };
  std::vector<Area> areas;
};

struct LvLayout {
  uint64_t bytes = 0;
  std::vector<LvSegment> segments;
};

// Makes volume group vg (extents of 1 MiB) on the physical volumes, then
// runs each command (an lvm command and its arguments, "lvcreate", "-L",
// "4M", "-n", "root"; lvcreate gets the group's name at the end) without
// activation, and returns every logical volume's layout by name. Throws
// with the tools' output when one fails.
std::map<std::string, LvLayout> make_volume_group(const std::string& vg, const std::vector<PvSpec>& pvs,
                                                  const std::vector<std::vector<std::string>>& commands);

// The logical volume's bytes, gathered from its images; and the reverse.
std::string read_volume(const LvLayout& layout);
void write_volume(const LvLayout& layout, const std::string& bytes);
// The byte ranges of each image that the volume occupies.
std::map<std::string, std::vector<std::pair<uint64_t, uint64_t>>> volume_ranges(const LvLayout& layout);

// The first metadata area of the physical volume at byte pv_offset of
// image: its text, and the text replaced (the checksums LVM keeps made
// anew, seqno as written), for damaged and hostile metadata.
std::string read_metadata_text(const std::string& image, uint64_t pv_offset);
void write_metadata_text(const std::string& image, uint64_t pv_offset, const std::string& text);

}  // namespace testsupport
