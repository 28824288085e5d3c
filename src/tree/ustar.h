// The layout of a ustar header block, which the archive writer and reader
// share: each field's offset and width.
#pragma once

#include <cstddef>

namespace ustar {

constexpr size_t kBlock = 512;

struct Field {
  size_t at;
  size_t width;
};
constexpr Field kName{0, 100};
constexpr Field kMode{100, 8};
constexpr Field kUid{108, 8};
constexpr Field kGid{116, 8};
constexpr Field kSize{124, 12};
constexpr Field kMtime{136, 12};
constexpr Field kChecksum{148, 8};
constexpr size_t kTypeflag = 156;
constexpr Field kLinkname{157, 100};
constexpr Field kMagic{257, 8};  // "ustar\0" and version "00"; tar's own format: "ustar  \0"
constexpr Field kUname{265, 32};
constexpr Field kGname{297, 32};
constexpr Field kDevmajor{329, 8};
constexpr Field kDevminor{337, 8};
constexpr Field kPrefix{345, 155};

}  // namespace ustar
