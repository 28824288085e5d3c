// Decoding of an inode's owner, times and device numbers.
#include "tree/node.h"

#include "ext2/ext2.h"

namespace {

constexpr uint32_t kEpochMask = 3;
constexpr uint32_t kLargestNanoseconds = 999999999;

// A device inode names its device in i_block: the old 16-bit form in the
// first word (8-bit major and minor), else the 32-bit form in the second
// (12-bit major, 20-bit minor split around it).
void decode_device(const ext2_inode& record, NodeFacts& facts) {
  uint32_t old_form = record.i_block[0];
  if (old_form != 0) {
    facts.dev_major = (old_form >> 8) & 0xFF;
    facts.dev_minor = old_form & 0xFF;
    return;
  }
  uint32_t dev = record.i_block[1];
  facts.dev_major = (dev & 0xFFF00) >> 8;
  facts.dev_minor = (dev & 0xFF) | ((dev >> 12) & 0xFFF00);
}

}  // namespace

NodeTime decode_node_time(uint32_t seconds, uint32_t extra) {
  NodeTime t;
  t.seconds = int64_t(int32_t(seconds)) + (int64_t(extra & kEpochMask) << 32);
  // Linux never stores more than a second's worth; a larger value is damage.
  t.nanoseconds = std::min(extra >> 2, kLargestNanoseconds);
  return t;
}

NodeFacts node_facts(const ext2_inode& record) {
  NodeFacts facts;
  facts.mode = record.i_mode;
  facts.uid = record.i_uid | uint32_t(record.l_i_uid_high) << 16;
  facts.gid = record.i_gid | uint32_t(record.l_i_gid_high) << 16;
  facts.size = file_type(record) == S_IFREG_ ? file_size(record) : record.i_size;
  facts.links = record.i_links_count;
  facts.atime = decode_node_time(record.i_atime, record.i_atime_extra);
  facts.mtime = decode_node_time(record.i_mtime, record.i_mtime_extra);
  facts.ctime = decode_node_time(record.i_ctime, record.i_ctime_extra);
  uint16_t type = file_type(record);
  if (type == S_IFCHR_ || type == S_IFBLK_) decode_device(record, facts);
  return facts;
}
