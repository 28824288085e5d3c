// Everything the tests share, in one include:
//   files.h           TempDir, sparse images, byte and file helpers
//   partition_table.h MBR/EBR entries and chains written byte by byte; GUID
//                     partition tables made by sfdisk and changed field by field
//   e2fs.h            mke2fs / debugfs / e2fsck on a region of an image
//   run.h             running qls, qswap and host tools as child processes
//   big_directory.h   cached images with a directory of many entries
//   images.h          large images made once and kept in the build directory
//   kernel.h          loop mounts: the kernel's own ext2/3/4 as an oracle
//   lvm.h             LVM volume groups made by the real tools, their layouts
//   luks.h            LUKS containers made by cryptsetup, payloads encrypted here
#pragma once

#include "support/big_directory.h"
#include "support/e2fs.h"
#include "support/files.h"
#include "support/images.h"
#include "support/kernel.h"
#include "support/luks.h"
#include "support/lvm.h"
#include "support/partition_table.h"
#include "support/run.h"
