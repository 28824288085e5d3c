// What Linux shows of one inode, decoded from its record: owner and group
// with their high halves, times with nanoseconds, device numbers.
#pragma once

#include <cstdint>

#include "qls.h"

struct NodeTime {
  int64_t seconds = 0;
  uint32_t nanoseconds = 0;
  bool operator==(const NodeTime&) const = default;
};

struct NodeFacts {
  uint16_t mode = 0;  // type and rights, as i_mode holds them
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t size = 0;
  uint32_t links = 0;
  NodeTime atime, mtime, ctime;
  uint32_t dev_major = 0;  // character and block devices
  uint32_t dev_minor = 0;
};

NodeFacts node_facts(const ext2_inode& record);

// A time field with its extra word: the seconds are signed 32 bits, the
// extra word's low two bits extend them past 2038, its other bits are the
// nanoseconds. An inode without the extra word has whole seconds.
NodeTime decode_node_time(uint32_t seconds, uint32_t extra);
