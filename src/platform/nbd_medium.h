// The NBD opener: virtual-machine disk images and NBD exports as media.
// Only the programs linked with the NBD client (libnbd) have it.
#pragma once

#include <memory>
#include <string>

#include "platform/pc.h"

namespace pc {

struct ImageSource;

// Opens the disk an image source names (any format but raw): an image
// through a qemu-nbd started for the run, a URI through its server. In a
// write run it is writable when the file, the format and the server allow.
std::unique_ptr<Medium> open_nbd_medium(const ImageSource& source, bool write_run, std::string& error);

}  // namespace pc
