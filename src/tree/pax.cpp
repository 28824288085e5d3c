// The pax archive writer: ustar headers, the extended headers before them,
// the sparse map, and the buffer that gathers it all for the sink.
#include "tree/pax.h"

#include <algorithm>
#include <cstring>

#include "tree/ustar.h"

namespace {

using namespace ustar;

// tar's record: 20 blocks. An archive ends with two zero blocks and is
// padded with zeros to a whole record.
constexpr uint64_t kRecord = 20 * kBlock;

// The largest value an octal field holds: width - 1 digits and a NUL.
uint64_t octal_limit(Field f) { return (uint64_t(1) << (3 * (f.width - 1))) - 1; }

bool fits(Field f, uint64_t value) { return value <= octal_limit(f); }

// A value that does not fit is written as 0, as tar does: the
// extended header carries it.
void put_octal(uint8_t* block, Field f, uint64_t value) {
  if (!fits(f, value)) value = 0;
  for (size_t i = f.width - 1; i-- > 0; value >>= 3) block[f.at + i] = uint8_t('0' + (value & 7));
  block[f.at + f.width - 1] = '\0';
}

// Up to the field's width; a text that fills it has no NUL.
void put_text(uint8_t* block, Field f, const std::string& text) {
  std::memcpy(block + f.at, text.data(), std::min(text.size(), f.width));
}

// The checksum counts the header's bytes with its own field as spaces, and
// is written as six octal digits, a NUL and a space.
void seal_header(uint8_t* block) {
  std::memset(block + kChecksum.at, ' ', kChecksum.width);
  uint32_t sum = 0;
  for (size_t i = 0; i < kBlock; ++i) sum += block[i];
  for (size_t i = 6; i-- > 0; sum >>= 3) block[kChecksum.at + i] = uint8_t('0' + (sum & 7));
  block[kChecksum.at + 6] = '\0';
}

void put_magic(uint8_t* block) { std::memcpy(block + kMagic.at, "ustar\0" "00", kMagic.width); }

bool is_ascii(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return uint8_t(c) < 0x80; });
}

bool has_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

// A text goes into the extended header when the ustar field cannot hold it
// as it is (tar also sends every non-ASCII text there; readers take the
// bytes as they come). A name or link target may fill its field; an
// owner's name keeps room for its NUL.
bool needs_record(const std::string& text, Field f) { return text.size() > f.width || !is_ascii(text); }
bool needs_record_with_nul(const std::string& text, Field f) {
  return text.size() >= f.width || !is_ascii(text);
}

// "dir/base" -> {"dir", "base"}; a name without a '/' lies in ".".
std::pair<std::string, std::string> split_name(const std::string& name) {
  size_t slash = name.find_last_of('/');
  if (slash == std::string::npos) return {".", name};
  return {name.substr(0, slash), name.substr(slash + 1)};
}

// Seconds and nanoseconds as tar writes a time: a decimal with its
// trailing zeros dropped, a negative time as its true (negative) value.
std::string time_text(ArchiveMember::Time t) {
  if (t.nanoseconds == 0) return std::to_string(t.seconds);
  std::string text;
  uint64_t whole;
  uint32_t fraction;
  if (t.seconds >= 0) {
    whole = uint64_t(t.seconds);
    fraction = t.nanoseconds;
  } else {
    text = "-";
    whole = uint64_t(-(t.seconds + 1));
    fraction = 1000000000u - t.nanoseconds;
  }
  std::string digits = std::to_string(fraction);
  digits.insert(0, 9 - digits.size(), '0');
  digits.erase(digits.find_last_not_of('0') + 1);
  return text + std::to_string(whole) + "." + digits;
}

// A pax record: "LEN key=value\n", LEN counting its own digits too.
void add_record(std::string& records, const std::string& key, const std::string& value) {
  size_t rest = key.size() + value.size() + 3;
  size_t len = rest + 1;
  while (std::to_string(len).size() + rest != len) len = std::to_string(len).size() + rest;
  records += std::to_string(len);
  records += ' ';
  records += key;
  records += '=';
  records += value;
  records += '\n';
}

// An xattr's name within its key: '%' and '=' escaped as tar does, so
// that the first '=' of the record still ends the key.
std::string xattr_key(const std::string& name) {
  std::string key = "SCHILY.xattr.";
  for (char c : name) {
    if (c == '%')
      key += "%25";
    else if (c == '=')
      key += "%3D";
    else
      key += c;
  }
  return key;
}

// The runs a sparse member's map lists: the caller's, then tar's
// closing (size, 0) that lets a reader make the last hole by truncation.
std::vector<std::pair<uint64_t, uint64_t>> map_runs(const ArchiveMember& m) {
  std::vector<std::pair<uint64_t, uint64_t>> runs = m.data_runs;
  if (runs.back() != std::pair<uint64_t, uint64_t>(m.size, 0)) runs.emplace_back(m.size, 0);
  return runs;
}

// The map at the start of a sparse member's data: the count, then offset
// and length of each run, one decimal a line; padded to whole blocks.
std::string sparse_map(const ArchiveMember& m) {
  auto runs = map_runs(m);
  std::string map = std::to_string(runs.size()) + "\n";
  for (auto [offset, length] : runs) map += std::to_string(offset) + "\n" + std::to_string(length) + "\n";
  map.resize((map.size() + kBlock - 1) / kBlock * kBlock, '\0');
  return map;
}

bool runs_in_order(const ArchiveMember& m) {
  uint64_t end = 0;
  for (auto [offset, length] : m.data_runs) {
    if (offset < end || offset > m.size || length > m.size - offset) return false;
    end = offset + length;
  }
  return true;
}

bool is_sparse(const ArchiveMember& m) { return m.kind == ArchiveMember::File && !m.data_runs.empty(); }

bool has_link(const ArchiveMember& m) { return m.kind == ArchiveMember::Symlink || m.kind == ArchiveMember::HardLink; }

bool is_device(const ArchiveMember& m) {
  return m.kind == ArchiveMember::CharDevice || m.kind == ArchiveMember::BlockDevice;
}

bool known_kind(ArchiveMember::Kind kind) { return kind >= ArchiveMember::File && kind <= ArchiveMember::Fifo; }

bool acceptable(const ArchiveMember& m) {
  if (!known_kind(m.kind) || m.name.empty() || has_nul(m.name) || has_nul(m.uname) || has_nul(m.gname)) return false;
  if (has_link(m) && (m.link_target.empty() || has_nul(m.link_target))) return false;
  for (const auto& t : {m.mtime, m.atime, m.ctime})
    if (t.nanoseconds >= 1000000000u) return false;
  for (const auto& [name, value] : m.xattrs)
    if (name.empty() || has_nul(name)) return false;
  if (is_device(m) && (!fits(kDevmajor, m.dev_major) || !fits(kDevminor, m.dev_minor))) return false;
  return !is_sparse(m) || runs_in_order(m);
}

// The bytes that follow the header: the sparse map and the runs, or the
// whole file, or nothing.
uint64_t stored_size(const ArchiveMember& m, uint64_t map_bytes) {
  if (m.kind != ArchiveMember::File) return 0;
  if (!is_sparse(m)) return m.size;
  uint64_t total = map_bytes;
  for (auto run : m.data_runs) total += run.second;
  return total;
}

// The data bytes the caller gives: the runs' bytes, or the whole file.
uint64_t data_size(const ArchiveMember& m, uint64_t map_bytes) { return stored_size(m, map_bytes) - map_bytes; }

// The name the ustar header carries: a directory's with its '/'; a sparse
// file's a stand-in in a directory of its own (tar's
// "DIR/GNUSparseFile.PID/BASE", with 0 for the process so that the same
// tree makes the same archive), which a reader that does not know the
// layout extracts as a plain file holding the map and the runs.
std::string header_name(const ArchiveMember& m) {
  if (m.kind == ArchiveMember::Directory) return m.name + "/";
  if (is_sparse(m)) {
    auto [dir, base] = split_name(m.name);
    return dir + "/GNUSparseFile.0/" + base;
  }
  return m.name;
}

// tar names an extended header "DIR/PaxHeaders/BASE" after its member.
std::string extended_header_name(const ArchiveMember& m) {
  auto [dir, base] = split_name(m.name);
  return dir + "/PaxHeaders/" + base;
}

// Every member gets an extended header, since tar always writes the
// three times with their nanoseconds; the rest is there only when the
// ustar fields cannot hold it.
std::string extended_records(const ArchiveMember& m, const std::string& name, uint64_t size) {
  std::string records;
  if (is_sparse(m)) {
    add_record(records, "GNU.sparse.major", "1");
    add_record(records, "GNU.sparse.minor", "0");
    add_record(records, "GNU.sparse.name", m.name);
    add_record(records, "GNU.sparse.realsize", std::to_string(m.size));
  } else if (needs_record(name, kName)) {
    add_record(records, "path", name);
  }
  if (has_link(m) && needs_record(m.link_target, kLinkname)) add_record(records, "linkpath", m.link_target);
  if (!fits(kUid, m.uid)) add_record(records, "uid", std::to_string(m.uid));
  if (!fits(kGid, m.gid)) add_record(records, "gid", std::to_string(m.gid));
  if (!fits(kSize, size)) add_record(records, "size", std::to_string(size));
  if (needs_record_with_nul(m.uname, kUname)) add_record(records, "uname", m.uname);
  if (needs_record_with_nul(m.gname, kGname)) add_record(records, "gname", m.gname);
  add_record(records, "mtime", time_text(m.mtime));
  add_record(records, "atime", time_text(m.atime));
  add_record(records, "ctime", time_text(m.ctime));
  if (!m.acl_access.empty()) add_record(records, "SCHILY.acl.access", m.acl_access);
  if (!m.acl_default.empty()) add_record(records, "SCHILY.acl.default", m.acl_default);
  for (const auto& [xattr, value] : m.xattrs) add_record(records, xattr_key(xattr), value);
  return records;
}

// tar stamps an extended header with its member's time, held to what
// the field can show.
uint64_t header_time(const ArchiveMember& m) {
  if (m.mtime.seconds < 0) return 0;
  return std::min(uint64_t(m.mtime.seconds), octal_limit(kMtime));
}

void fill_extended_header(uint8_t* block, const ArchiveMember& m, uint64_t records_size) {
  std::memset(block, 0, kBlock);
  put_text(block, kName, extended_header_name(m));
  put_octal(block, kMode, 0644);
  put_octal(block, kUid, 0);
  put_octal(block, kGid, 0);
  put_octal(block, kSize, records_size);
  put_octal(block, kMtime, header_time(m));
  block[kTypeflag] = 'x';
  put_magic(block);
  seal_header(block);
}

void fill_header(uint8_t* block, const ArchiveMember& m, const std::string& name, uint64_t size) {
  std::memset(block, 0, kBlock);
  put_text(block, kName, name);
  put_octal(block, kMode, m.mode & 07777);
  put_octal(block, kUid, m.uid);
  put_octal(block, kGid, m.gid);
  put_octal(block, kSize, size);
  put_octal(block, kMtime, m.mtime.seconds < 0 ? 0 : uint64_t(m.mtime.seconds));
  block[kTypeflag] = uint8_t(m.kind);
  if (has_link(m)) put_text(block, kLinkname, m.link_target);
  put_magic(block);
  if (!needs_record_with_nul(m.uname, kUname)) put_text(block, kUname, m.uname);
  if (!needs_record_with_nul(m.gname, kGname)) put_text(block, kGname, m.gname);
  put_octal(block, kDevmajor, is_device(m) ? m.dev_major : 0);
  put_octal(block, kDevminor, is_device(m) ? m.dev_minor : 0);
  seal_header(block);
}

uint64_t padding(uint64_t size) { return (kBlock - size % kBlock) % kBlock; }

}  // namespace

std::string posix_acl_text(const std::string& xattr_value) {
  // The kernel's form: version 2, then (tag 16, permissions 16, id 32).
  constexpr size_t kHeader = 4, kEntry = 8;
  const auto* p = reinterpret_cast<const uint8_t*>(xattr_value.data());
  size_t size = xattr_value.size();
  if (size < kHeader || (size - kHeader) % kEntry != 0 || load_le32(p) != 2) return "";
  std::string text;
  for (size_t at = kHeader; at < size; at += kEntry) {
    uint16_t tag = load_le16(p + at);
    uint16_t perm = load_le16(p + at + 2);
    uint32_t id = load_le32(p + at + 4);
    switch (tag) {
      case 0x01: text += "user::"; break;
      case 0x02: text += "user:" + std::to_string(id) + ":"; break;
      case 0x04: text += "group::"; break;
      case 0x08: text += "group:" + std::to_string(id) + ":"; break;
      case 0x10: text += "mask::"; break;
      case 0x20: text += "other::"; break;
      default: return "";
    }
    text += (perm & 4) ? 'r' : '-';
    text += (perm & 2) ? 'w' : '-';
    text += (perm & 1) ? 'x' : '-';
    text += '\n';
  }
  return text;
}

PaxWriter::PaxWriter(Sink sink) : sink_(std::move(sink)), buffer_(take_memory(kBufferSize)) {
  if (!buffer_) failed_ = true;
}

bool PaxWriter::fail() {
  failed_ = true;
  return false;
}

bool PaxWriter::flush() {
  if (used_ == 0) return true;
  size_t n = used_;
  used_ = 0;
  return sink_(buffer_.get(), n) || fail();
}

// Gathers bytes into whole buffers; a run of whole buffers that comes while
// the buffer is empty goes to the sink as it is, without a copy.
bool PaxWriter::put(const uint8_t* bytes, size_t n) {
  if (n == 0) return true;
  written_ += n;
  if (used_ > 0) {
    size_t take = std::min(n, kBufferSize - used_);
    std::memcpy(buffer_.get() + used_, bytes, take);
    used_ += take;
    bytes += take;
    n -= take;
    if (used_ < kBufferSize) return true;
    if (!flush()) return false;
  }
  size_t whole = n - n % kBufferSize;
  if (whole > 0 && !sink_(bytes, whole)) return fail();
  std::memcpy(buffer_.get(), bytes + whole, n - whole);
  used_ = n - whole;
  return true;
}

bool PaxWriter::put_zeros(uint64_t n) {
  static const uint8_t kZeros[kBlock] = {};
  for (; n > 0; n -= std::min<uint64_t>(n, kBlock))
    if (!put(kZeros, size_t(std::min<uint64_t>(n, kBlock)))) return false;
  return true;
}

bool PaxWriter::begin_member(const ArchiveMember& m) {
  if (failed_ || in_member_ || !acceptable(m)) return false;
  std::string map = is_sparse(m) ? sparse_map(m) : std::string();
  std::string name = header_name(m);
  uint64_t size = stored_size(m, map.size());
  std::string records = extended_records(m, name, size);

  uint8_t block[kBlock];
  fill_extended_header(block, m, records.size());
  if (!put(block, kBlock) || !put(reinterpret_cast<const uint8_t*>(records.data()), records.size()) ||
      !put_zeros(padding(records.size())))
    return false;
  fill_header(block, m, name, size);
  if (!put(block, kBlock) || !put(reinterpret_cast<const uint8_t*>(map.data()), map.size())) return false;
  in_member_ = true;
  data_total_ = size;
  data_left_ = data_size(m, map.size());
  return true;
}

bool PaxWriter::member_data(const uint8_t* bytes, size_t n) {
  if (failed_ || !in_member_ || n > data_left_) return false;
  data_left_ -= n;
  return put(bytes, n);
}

bool PaxWriter::end_member() {
  if (failed_ || !in_member_) return false;
  bool complete = data_left_ == 0;
  in_member_ = false;
  if (!put_zeros(data_left_) || !put_zeros(padding(data_total_))) return false;
  data_left_ = 0;
  return complete;
}

bool PaxWriter::finish() {
  if (failed_ || in_member_) return false;
  uint64_t end = written_ + 2 * kBlock;
  return put_zeros(2 * kBlock + (kRecord - end % kRecord) % kRecord) && flush();
}
