// The tar archive reader: headers and their checksums, the extended records
// that override them, long names, and the map of a sparse member.
#include "tree/tar_read.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "tree/ustar.h"

namespace {

using namespace ustar;

// No size, offset or time beyond this is believed: it keeps every sum of
// two of them inside 64 bits.
constexpr uint64_t kNumberLimit = uint64_t(1) << 62;

// A field filled to its full width carries no NUL, as a 100-byte name in kName does. strnlen stops
// at the width there, so the text never runs on into the next field.
std::string field_text(const uint8_t* block, Field f) {
  const char* p = reinterpret_cast<const char*>(block + f.at);
  return std::string(p, strnlen(p, f.width));
}

bool all_zero(const uint8_t* block) {
  return std::all_of(block, block + kBlock, [](uint8_t b) { return b == 0; });
}

// An octal number (leading blanks, ended by a blank or NUL), or tar's
// base-256 form: the first byte 0x80 (positive) or 0xFF (negative), the
// value big-endian in the rest.
bool parse_number(const uint8_t* block, Field f, int64_t& out) {
  // In the octal form a field of only blanks or NULs gives 0 and not a failure, so a header that
  // leaves a number out still parses.
  const uint8_t* p = block + f.at;
  if (p[0] == 0x80 || p[0] == 0xFF) {
    bool negative = p[0] == 0xFF;
    // Only the last 8 bytes may carry the value; the rest repeat the sign.
    for (size_t i = 1; i + 8 < f.width; ++i)
      if (p[i] != (negative ? 0xFF : 0x00)) return false;
    // A 12-byte field has bytes 1 to 3 checked as sign fill and bytes 4 to 11 read as the value.
    // An 8-byte field has no fill to check, and its value is bytes 1 to 7.
    uint64_t value = 0;
    for (size_t i = f.width > 8 ? f.width - 8 : 1; i < f.width; ++i) value = value << 8 | p[i];
    // The value of an 8-byte field has just 56 bits, so a negative one needs its top byte set:
    // seven bytes of 0xFF give 0x00FFFFFFFFFFFFFF, which becomes -1 after the OR with 0xFF << 56.
    if (negative && f.width <= 8) value |= ~uint64_t(0) << (8 * (f.width - 1));
    out = int64_t(value);
    // The unsigned bits may land on the wrong side of zero once cast. A sign that disagrees with
    // the first byte is refused, as is a magnitude beyond the limit.
    if (!negative && (out < 0 || uint64_t(out) > kNumberLimit)) return false;
    if (negative && (out >= 0 || out < -int64_t(kNumberLimit))) return false;
    return true;
  }
  size_t i = 0;
  while (i < f.width && p[i] == ' ') ++i;
  uint64_t value = 0;
  for (; i < f.width && p[i] >= '0' && p[i] <= '7'; ++i) value = value * 8 + uint64_t(p[i] - '0');
  // Only blanks and NULs may follow the digits, so "0000644\0" is taken and "0000648\0" is refused
  // at its '8'.
  for (; i < f.width; ++i)
    if (p[i] != ' ' && p[i] != '\0') return false;
  // The widest number field has 12 bytes, so at most 36 bits are gathered and the sum above cannot
  // wrap before this check.
  if (value > kNumberLimit) return false;
  out = int64_t(value);
  return true;
}

// Sizes, ids and modes come through here, where a negative base-256 value is a failure. The mtime
// field goes to parse_number directly, as a time before 1970 is valid.
bool parse_unsigned(const uint8_t* block, Field f, uint64_t& out) {
  int64_t value = 0;
  if (!parse_number(block, f, value) || value < 0) return false;
  out = uint64_t(value);
  return true;
}

// The sum of the header's bytes with the checksum field as blanks; some old
// writers summed them as signed bytes.
bool checksum_matches(const uint8_t* block) {
  int64_t stored = 0;
  if (!parse_number(block, kChecksum, stored)) return false;
  int64_t sum = 0, signed_sum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    // The stored sum was taken before it could be written into its own field, so those eight bytes
    // count as blanks (8 * 32 = 256), whatever they hold now.
    bool in_field = i >= kChecksum.at && i < kChecksum.at + kChecksum.width;
    uint8_t b = in_field ? uint8_t(' ') : block[i];
    sum += b;
    // The two sums differ only when a byte is 0x80 or more, as in a name outside ASCII: 0xC3 adds
    // 195 to one and -61 to the other.
    signed_sum += int8_t(b);
  }
  return stored == sum || stored == signed_sum;
}

// A decimal of a pax record: digits only, within the limit.
bool parse_decimal(const std::string& text, uint64_t limit, uint64_t& out) {
  // Nineteen digits reach at most 9999999999999999999, which still fits 64 unsigned bits, so the
  // loop cannot overflow and the limit can be checked once after it. On failure out keeps its old
  // value.
  if (text.empty() || text.size() > 19) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + uint64_t(c - '0');
  }
  if (value > limit) return false;
  out = value;
  return true;
}

// A pax time: "[-]seconds[.fraction]"; digits of the fraction past the
// ninth are dropped.
bool parse_time(const std::string& text, ArchiveMember::Time& out) {
  size_t at = 0;
  bool negative = !text.empty() && text[0] == '-';
  if (negative) ++at;
  // The whole seconds must have a digit, since parse_decimal refuses empty text: ".5" and "-"
  // fail. A dot with nothing after it fails too.
  size_t dot = text.find('.', at);
  std::string whole_text = text.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
  uint64_t whole = 0;
  if (!parse_decimal(whole_text, kNumberLimit, whole)) return false;
  uint32_t fraction = 0;
  if (dot != std::string::npos) {
    std::string digits = text.substr(dot + 1);
    if (digits.empty()) return false;
    for (size_t i = 0; i < digits.size(); ++i) {
      char c = digits[i];
      if (c < '0' || c > '9') return false;
      if (i < 9) fraction = fraction * 10 + uint32_t(c - '0');
    }
    // Short fractions are scaled up to nanoseconds: "25" is 25 after the first loop, and seven
    // more tens make it 250000000.
    for (size_t i = digits.size(); i < 9; ++i) fraction *= 10;
  }
  if (!negative) {
    out = {int64_t(whole), fraction};
  } else if (fraction == 0) {
    out = {-int64_t(whole), 0};
  } else {
    // The nanoseconds always count forward from the seconds, so a negative time is rounded down to
    // a whole second: "-1.25" becomes -2 seconds and 750000000 nanoseconds.
    out = {-int64_t(whole) - 1, 1000000000u - fraction};
  }
  return true;
}

// An xattr's name as tar escapes it in the key: "%25" for '%', "%3D" for '='.
std::string xattr_name(const std::string& key) {
  std::string name;
  for (size_t i = 0; i < key.size(); ++i) {
    // Each escape is decoded once, from left to right, and its result is not looked at again:
    // "%253D" gives "%3D", not "=".
    if (key.compare(i, 3, "%25") == 0) {
      name += '%';
      i += 2;
    } else if (key.compare(i, 3, "%3D") == 0) {
      name += '=';
      i += 2;
    } else {
      name += key[i];
    }
  }
  return name;
}

// Keeps names unique: a later record for the same name replaces the value in place, and the order
// of first appearance stays.
void put_xattr(std::vector<std::pair<std::string, std::string>>& xattrs, const std::string& name,
               const std::string& value) {
  for (auto& [have, old] : xattrs) {
    if (have == name) {
      old = value;
      return;
    }
  }
  xattrs.emplace_back(name, value);
}

bool has_xattr(const ArchiveMember& m, const char* name) {
  return std::any_of(m.xattrs.begin(), m.xattrs.end(), [name](const auto& x) { return x.first == name; });
}

// Directories are commonly stored as "dir/", which becomes "dir". The size check keeps the root
// name "/" from becoming empty.
std::string without_trailing_slashes(std::string name) {
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  return name;
}

// Gives the wording for known types that are skipped. nullptr means the type is not known here,
// and finish_member then words the problem with the type character itself.
const char* kind_text(char type) {
  switch (type) {
    case 'S': return "an old sparse file form";
    case 'V': return "a volume label";
    case 'M': return "the continuation of a file from another volume";
    case 'N': return "an old long-name record";
    default: return nullptr;
  }
}

}  // namespace

// Parses each entry to a tag, rights and id, sorts them, then writes them in little-endian. One
// entry that cannot be held makes the whole result empty, because a partial ACL would grant or
// deny something else than the archive says.
std::string posix_acl_value(const std::string& text) {
  struct Entry {
    uint16_t tag, perm;
    uint32_t id;
  };
  constexpr uint32_t kUndefinedId = 0xFFFFFFFF;
  std::vector<Entry> entries;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find_first_of(",\n", at);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(at, end - at);
    at = end + 1;
    if (item.empty()) continue;
    // The prefix is dropped, as the xattr's name and not its value tells a default ACL from an
    // access ACL.
    if (item.rfind("default:", 0) == 0) item.erase(0, 8);
    // tag:qualifier:rights, and tar's optional :id after a name.
    std::vector<std::string> parts;
    // Empty parts are kept, so "user::rw-" splits into "user", "" and "rw-". The empty second part
    // is what marks the owner's entry below.
    for (size_t from = 0;;) {
      size_t colon = item.find(':', from);
      parts.push_back(item.substr(from, colon == std::string::npos ? std::string::npos : colon - from));
      if (colon == std::string::npos) break;
      from = colon + 1;
    }
    if (parts.size() < 3 || parts.size() > 4) return "";
    const std::string& tag = parts[0];
    bool user = tag == "user" || tag == "u", group = tag == "group" || tag == "g";
    bool mask = tag == "mask" || tag == "m", other = tag == "other" || tag == "o";
    if (!user && !group && !mask && !other) return "";
    const std::string& rights = parts[2];
    if (rights.size() != 3) return "";
    uint16_t perm = 0;
    // The rights must stand in the fixed order r, w, x, each worth 4 >> i: "r-x" gives 4 | 1 = 5,
    // while "xr-" is refused.
    for (size_t i = 0; i < 3; ++i) {
      if (rights[i] == "rwx"[i])
        perm = uint16_t(perm | (4 >> i));
      else if (rights[i] != '-')
        return "";
    }
    Entry e{0, perm, kUndefinedId};
    // An entry without a qualifier is for the owner, owning group, mask or others, and keeps the
    // undefined id. One with a qualifier is for a named user or group and needs a number.
    if (parts[1].empty()) {
      e.tag = user ? 0x01 : group ? 0x04 : mask ? 0x10 : 0x20;
    } else {
      if (mask || other) return "";
      // With four parts the number is last: "user:anna:r--:1000" takes 1000 and ignores the name.
      // With three the qualifier must be the number itself, so "user:anna:r--" makes the ACL
      // empty.
      const std::string& number = parts.size() == 4 ? parts[3] : parts[1];
      uint64_t id = 0;
      // The limit stops one short of kUndefinedId, so a real id cannot be mistaken for an entry
      // without one.
      if (!parse_decimal(number, 0xFFFFFFFE, id)) return "";
      e.tag = user ? 0x02 : 0x08;
      e.id = uint32_t(id);
    }
    entries.push_back(e);
    if (entries.size() > 1024) return "";
  }
  if (entries.empty()) return "";
  // The kernel wants the entries by tag, then by id.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.tag != b.tag ? a.tag < b.tag : a.id < b.id; });
  // Four leading bytes, then eight for each entry: tag at 0, rights at 2, id at 4. Three entries
  // make 28 bytes.
  std::string value(4 + 8 * entries.size(), '\0');
  auto* p = reinterpret_cast<uint8_t*>(value.data());
  store_le32(p, 2);
  for (size_t i = 0; i < entries.size(); ++i) {
    store_le16(p + 4 + 8 * i, entries[i].tag);
    store_le16(p + 6 + 8 * i, entries[i].perm);
    store_le32(p + 8 + 8 * i, entries[i].id);
  }
  return value;
}

// What the headers before a member say of it, gathered until the member's
// own header comes.
struct TarReader::Header {
  // The has_ flags tell a record that was given from a default, so that a uid record of 0 still
  // overrides the header's own field.
  bool has_path = false, has_linkpath = false, has_size = false, has_uid = false, has_gid = false;
  bool has_mtime = false, has_uname = false, has_gname = false;
  bool has_devmajor = false, has_devminor = false;
  std::string path, linkpath, uname, gname;
  uint64_t size = 0, uid = 0, gid = 0, devmajor = 0, devminor = 0;
  ArchiveMember::Time mtime, atime, ctime;
  std::string long_name, long_link;
  bool has_long_name = false, has_long_link = false;
  std::vector<std::pair<std::string, std::string>> xattrs;
  std::string acl_access, acl_default;
  // GNU.sparse.*: the 1.0 layout is read; any other one is not.
  std::string sparse_major, sparse_minor, sparse_name;
  bool has_sparse_name = false, has_realsize = false, old_sparse = false;
  uint64_t realsize = 0;
  bool pending = false;  // an extended header or long name waits for its member
};

TarReader::TarReader(Source source) : source_(std::move(source)) {}

// Failure is final: next and read_data check failed_ before they touch the source again. It
// returns Next::Failed so that a caller can return it directly; the bool helpers call it and then
// return false.
TarReader::Next TarReader::fail(const std::string& why) {
  failed_ = true;
  problem_ = why;
  return Next::Failed;
}

// The source may give fewer bytes than asked, as a pipe does, so this reads on until the whole
// size is there. False means that fail() has already set the problem.
bool TarReader::read_exact(uint8_t* into, size_t size) {
  size_t done = 0;
  while (done < size) {
    int64_t n = source_(into + done, size - done);
    if (n < 0) {
      fail("the archive could not be read");
      return false;
    }
    if (n == 0) {
      fail("the archive ends early, at byte " + std::to_string(offset_ + done));
      return false;
    }
    done += size_t(n);
  }
  // Moves only after a full read, which is why the message above adds done to name the byte where
  // the archive stopped.
  offset_ += size;
  return true;
}

// A whole block; at_end when the archive ends cleanly before it.
bool TarReader::read_block(uint8_t* block, bool& at_end) {
  at_end = false;
  // This read is apart from read_exact because an end is allowed here, but only before the first
  // byte. After a short read, say 200 bytes, the other 312 must follow or the archive has failed.
  int64_t n = source_(block, kBlock);
  if (n < 0) {
    fail("the archive could not be read");
    return false;
  }
  if (n == 0) {
    at_end = true;
    return true;
  }
  offset_ += uint64_t(n);
  return size_t(n) == kBlock || read_exact(block + n, kBlock - size_t(n));
}

// Skipping is done by reading, since the source cannot seek. A large member therefore costs its
// full length in reads, but only the scratch buffer in memory.
bool TarReader::skip_bytes(uint64_t size) {
  uint8_t scratch[4096];
  while (size > 0) {
    size_t n = size_t(std::min<uint64_t>(size, sizeof scratch));
    if (!read_exact(scratch, n)) return false;
    size -= n;
  }
  return true;
}

bool TarReader::skip_rest() {
  uint64_t rest = data_left_ + padding_left_;
  // Both counts are cleared because the bytes now belong to skip_bytes; the next header must start
  // right where this ends.
  data_left_ = padding_left_ = 0;
  return skip_bytes(rest);
}

// The data of an extended header or long name, with its padding.
bool TarReader::read_text_data(uint64_t size, uint64_t limit, const char* what, std::string& out) {
  // The size comes from the archive, so it is held against the limit before any memory is taken
  // for it.
  if (size > limit) {
    fail(std::string("the archive holds ") + what + " of " + std::to_string(size) + " bytes, more than the " +
         std::to_string(limit) + " a member's may have");
    return false;
  }
  out.assign(size_t(size), '\0');
  if (size > 0 && !read_exact(reinterpret_cast<uint8_t*>(out.data()), size_t(size))) return false;
  // Data is padded to whole blocks: 700 bytes need 512 - 188 = 324 more. The outer remainder turns
  // 512 into 0 when the size is already a multiple.
  return skip_bytes((kBlock - size % kBlock) % kBlock);
}

// Each record is "length key=value\n", where the length counts the whole record, its own digits
// and newline included: "12 path=abc\n" is 12 bytes.
bool TarReader::apply_records(const std::string& records, Header& h) {
  size_t at = 0;
  while (at < records.size()) {
    // Some writers pad the records with zeros.
    if (records[at] == '\0') break;
    size_t space = at;
    uint64_t length = 0;
    while (space < records.size() && space - at < 8 && records[space] >= '0' && records[space] <= '9')
      length = length * 10 + uint64_t(records[space++] - '0');
    // The tests run in order, each guarding the next: the length is held against what is left
    // before the byte at its end is looked at. The lower bound leaves room for at least '=' and
    // the newline.
    bool sound = space > at && space < records.size() && records[space] == ' ' && length > space - at + 2 &&
                 length <= records.size() - at && records[at + length - 1] == '\n';
    // The first '=' ends the key, so a value may hold more of them. The search can run into later
    // records, hence the check that it lies before this record's newline.
    size_t equals = sound ? records.find('=', space + 1) : std::string::npos;
    if (!sound || equals == std::string::npos || equals >= at + length - 1) {
      fail("a damaged extended header before byte " + std::to_string(offset_));
      return false;
    }
    std::string key = records.substr(space + 1, equals - space - 1);
    // The value is cut by length and not by searching for its end, so xattr values with newlines
    // or zero bytes come through whole.
    std::string value = records.substr(equals + 1, at + length - 1 - equals - 1);
    if (!apply_record(key, value, h)) {
      fail("a damaged extended header record '" + key + "' before byte " + std::to_string(offset_));
      return false;
    }
    at += size_t(length);
  }
  return true;
}

// False means a value that does not parse, which fails the archive. Keys not listed here are
// ignored and return true.
bool TarReader::apply_record(const std::string& key, const std::string& value, Header& h) {
  static const std::string kXattr = "SCHILY.xattr.";
  if (key.rfind(kXattr, 0) == 0) {
    put_xattr(h.xattrs, xattr_name(key.substr(kXattr.size())), value);
    return true;
  }
  // An empty value takes back what an earlier record said.
  if (key == "path") {
    h.has_path = !value.empty();
    h.path = value;
  } else if (key == "linkpath") {
    h.has_linkpath = !value.empty();
    h.linkpath = value;
  } else if (key == "uname") {
    h.has_uname = true;
    h.uname = value;
  } else if (key == "gname") {
    h.has_gname = true;
    h.gname = value;
  } else if (key == "size") {
    h.has_size = !value.empty();
    return value.empty() || parse_decimal(value, kNumberLimit, h.size);
  } else if (key == "uid") {
    h.has_uid = !value.empty();
    return value.empty() || parse_decimal(value, kNumberLimit, h.uid);
  } else if (key == "gid") {
    h.has_gid = !value.empty();
    return value.empty() || parse_decimal(value, kNumberLimit, h.gid);
  } else if (key == "mtime") {
    h.has_mtime = !value.empty();
    return value.empty() || parse_time(value, h.mtime);
  } else if (key == "atime") {
    return value.empty() || parse_time(value, h.atime);
  } else if (key == "ctime") {
    return value.empty() || parse_time(value, h.ctime);
  } else if (key == "SCHILY.devmajor") {
    h.has_devmajor = true;
    return parse_decimal(value, 0xFFFFFFFF, h.devmajor);
  } else if (key == "SCHILY.devminor") {
    h.has_devminor = true;
    return parse_decimal(value, 0xFFFFFFFF, h.devminor);
  } else if (key == "SCHILY.acl.access") {
    h.acl_access = value;
  } else if (key == "SCHILY.acl.default") {
    h.acl_default = value;
  } else if (key == "GNU.sparse.major") {
    h.sparse_major = value;
  } else if (key == "GNU.sparse.minor") {
    h.sparse_minor = value;
  } else if (key == "GNU.sparse.name") {
    h.has_sparse_name = !value.empty();
    h.sparse_name = value;
  } else if (key == "GNU.sparse.realsize" || key == "GNU.sparse.size") {
    h.has_realsize = true;
    // GNU.sparse.size belongs to the 0.x layouts, so it also sets old_sparse, which makes
    // finish_member skip the file unless a sparse major version was given.
    if (key == "GNU.sparse.size") h.old_sparse = true;
    return parse_decimal(value, kNumberLimit, h.realsize);
  } else if (key.rfind("GNU.sparse.", 0) == 0) {
    // numblocks, offset, numbytes, map: the 0.x layouts.
    h.old_sparse = true;
  }
  return true;
}

// One decimal of the map, ended by a newline; the map's blocks are part of
// the member's data.
bool TarReader::take_sparse_number(uint64_t& value, uint64_t& consumed) {
  std::string digits;
  for (;;) {
    // Both are 0 at the start of a map, so the first call reads a block here. A number may run
    // across two blocks, as digits outlives the refill.
    if (map_used_ == map_block_.size()) {
      if (data_left_ < kBlock) return false;
      map_block_.assign(kBlock, 0);
      if (!read_exact(map_block_.data(), kBlock)) return false;
      // The map is paid for out of the member's data, so data_left_ ends up as the bytes of the
      // runs alone.
      data_left_ -= kBlock;
      consumed += kBlock;
      map_used_ = 0;
    }
    char c = char(map_block_[map_used_++]);
    if (c == '\n') break;
    if (digits.size() >= 20) return false;
    digits += c;
  }
  return parse_decimal(digits, kNumberLimit, value);
}

bool TarReader::read_sparse_map(ArchiveMember& m, Header& h) {
  map_block_.clear();
  map_used_ = 0;
  uint64_t consumed = 0, count = 0;
  bool sound = take_sparse_number(count, consumed) && count <= kTarMaxSparseRuns;
  std::vector<std::pair<uint64_t, uint64_t>> runs;
  uint64_t end = 0, stored = 0;
  for (uint64_t i = 0; sound && i < count; ++i) {
    uint64_t offset = 0, length = 0;
    // Runs must be in order, must not overlap and must end within the real size. Comparing length
    // with realsize - offset avoids a sum, and is valid only after offset <= realsize.
    sound = take_sparse_number(offset, consumed) && take_sparse_number(length, consumed) && offset >= end &&
            offset <= h.realsize && length <= h.realsize - offset;
    if (!sound) break;
    end = offset + length;
    stored += length;
    // tar's closing run is dropped here: with a real size of 10000, the map 2, 0, 512, 10000, 0
    // leaves the one run (0, 512).
    if (length == 0) continue;
    // Runs that touch are one range of data.
    if (!runs.empty() && runs.back().first + runs.back().second == offset)
      runs.back().second += length;
    else
      runs.emplace_back(offset, length);
  }
  // take_sparse_number returns false both for a failed read and for a bad number. Leaving here
  // keeps the read's own message from being replaced by the one about the map.
  if (failed_) return false;
  // The lengths, 512 in the example above, must add up to exactly the data left after the map's
  // blocks; otherwise the run bytes would not line up with read_data.
  if (!sound || stored != data_left_) {
    fail("the sparse map of '" + m.name + "' is damaged");
    return false;
  }
  // A file that is all hole still gets one entry, an empty run at its end, so data_runs is never
  // empty for a sparse member.
  if (runs.empty()) runs.emplace_back(h.realsize, 0);
  m.data_runs = std::move(runs);
  m.size = h.realsize;
  return true;
}

TarReader::Next TarReader::finish_member(ArchiveMember& m, Header& h, const uint8_t* block) {
  char type = char(block[kTypeflag]);
  // tar's own format ("ustar  ") has the device fields but no prefix.
  bool posix = std::memcmp(block + kMagic.at, "ustar", 6) == 0;
  bool ustar_fields = std::memcmp(block + kMagic.at, "ustar", 5) == 0;
  std::string name = field_text(block, kName);
  std::string prefix = posix ? field_text(block, kPrefix) : std::string();
  if (!prefix.empty()) name = prefix + "/" + name;
  if (h.has_long_name) name = h.long_name;
  if (h.has_path) name = h.path;
  if (h.has_sparse_name) name = h.sparse_name;
  m.name = without_trailing_slashes(name);

  uint64_t header_size = 0, uid = 0, gid = 0, mode = 0;
  int64_t mtime = 0;
  if (!parse_unsigned(block, kMode, mode) || !parse_unsigned(block, kUid, uid) ||
      !parse_unsigned(block, kGid, gid) || !parse_unsigned(block, kSize, header_size) ||
      !parse_number(block, kMtime, mtime))
    return fail("a damaged header at byte " + std::to_string(offset_ - kBlock) + " (a number field)");
  uint64_t size = h.has_size ? h.size : header_size;
  // Set before the type is looked at, so the data of a skipped member is still passed over by the
  // following call of next.
  stored_size_ = data_left_ = size;
  // Stays right after a sparse map is read, since the map takes whole blocks and leaves the
  // remainder of the size unchanged.
  padding_left_ = (kBlock - size % kBlock) % kBlock;

  m.mode = uint32_t(mode & 07777);
  m.uid = h.has_uid ? h.uid : uid;
  m.gid = h.has_gid ? h.gid : gid;
  m.uname = h.has_uname ? h.uname : field_text(block, kUname);
  m.gname = h.has_gname ? h.gname : field_text(block, kGname);
  m.mtime = h.has_mtime ? h.mtime : ArchiveMember::Time{mtime, 0};
  m.atime = h.atime;
  m.ctime = h.ctime;
  m.link_target = h.has_linkpath ? h.linkpath : h.has_long_link ? h.long_link : field_text(block, kLinkname);
  uint64_t major = 0, minor = 0;
  if (ustar_fields && (!parse_unsigned(block, kDevmajor, major) || !parse_unsigned(block, kDevminor, minor)))
    major = minor = 0;
  m.dev_major = uint32_t(h.has_devmajor ? h.devmajor : std::min<uint64_t>(major, 0xFFFFFFFF));
  m.dev_minor = uint32_t(h.has_devminor ? h.devminor : std::min<uint64_t>(minor, 0xFFFFFFFF));
  m.xattrs = std::move(h.xattrs);
  m.acl_access = h.acl_access;
  m.acl_default = h.acl_default;
  // The ACL's own xattr, when the archive carries it, says the same.
  struct AclText {
    const std::string& text;
    const char* xattr;
  };
  for (const AclText& acl : {AclText{m.acl_access, "system.posix_acl_access"},
                             AclText{m.acl_default, "system.posix_acl_default"}}) {
    // An ACL xattr already in the archive is kept, and the text is converted only when there is
    // none. This needs m.xattrs to be filled first.
    if (acl.text.empty() || has_xattr(m, acl.xattr)) continue;
    std::string value = posix_acl_value(acl.text);
    if (value.empty())
      notes_.push_back(std::string("its ACL (") + acl.xattr + ") names no number this program can keep: left out");
    else
      m.xattrs.emplace_back(acl.xattr, value);
  }

  switch (type) {
    case '0': case '\0': case '7': m.kind = ArchiveMember::File; break;
    case '1': m.kind = ArchiveMember::HardLink; break;
    case '2': m.kind = ArchiveMember::Symlink; break;
    case '3': m.kind = ArchiveMember::CharDevice; break;
    case '4': m.kind = ArchiveMember::BlockDevice; break;
    case '5': case 'D': m.kind = ArchiveMember::Directory; break;
    case '6': m.kind = ArchiveMember::Fifo; break;
    default: {
      const char* text = kind_text(type);
      problem_ = text != nullptr ? std::string("it is ") + text + ", which this program does not read"
                                 : std::string("it is of the type '") + (type >= 32 && type < 127 ? type : '?') +
                                       "', which this program does not know";
      return Next::Skipped;
    }
  }
  if (m.kind == ArchiveMember::File && !h.sparse_major.empty()) {
    if (h.sparse_major != "1" || h.sparse_minor != "0" || !h.has_realsize) {
      problem_ = "it is a sparse file in a form other than pax 1.0, which this program does not read";
      return Next::Skipped;
    }
    if (!read_sparse_map(m, h)) return Next::Failed;
    // Now without the map's blocks, so stored_size() agrees with what read_data will give, while
    // m.size is the full size with the holes.
    stored_size_ = data_left_;
  } else if (m.kind == ArchiveMember::File && h.old_sparse) {
    problem_ = "it is a sparse file in the pax 0.x form, which this program does not read";
    return Next::Skipped;
  } else {
    m.size = m.kind == ArchiveMember::File ? size : 0;
  }
  return Next::Member;
}

TarReader::Next TarReader::next(ArchiveMember& m) {
  m = ArchiveMember{};
  notes_.clear();
  problem_.clear();
  if (failed_) return Next::Failed;
  if (ended_) return Next::End;
  if (!skip_rest()) return Next::Failed;
  // Lives for one call, so records gathered for one member cannot reach the next.
  Header h;
  uint8_t block[kBlock];
  for (;;) {
    bool at_end = false;
    if (!read_block(block, at_end)) return Next::Failed;
    // tar ends with two zero blocks; an archive cut after its last member
    // is taken as whole, as tar takes it.
    if (at_end || all_zero(block)) {
      // Extended headers and long names describe a member that must follow, so an end here means
      // that something was cut off.
      if (h.pending) return fail("the archive ends after an extended header, without its member");
      ended_ = true;
      return Next::End;
    }
    if (!checksum_matches(block))
      return fail("a damaged header at byte " + std::to_string(offset_ - kBlock) + " (its checksum does not match)");
    uint64_t size = 0;
    if (!parse_unsigned(block, kSize, size))
      return fail("a damaged header at byte " + std::to_string(offset_ - kBlock) + " (its size)");
    char type = char(block[kTypeflag]);
    std::string text;
    switch (type) {
      case 'x':
        if (!read_text_data(size, kTarMaxExtendedHeader, "an extended header", text) || !apply_records(text, h))
          return Next::Failed;
        break;
      case 'g':
        // Records for every member after it: tar itself leaves them aside.
        if (!skip_bytes(size + (kBlock - size % kBlock) % kBlock)) return Next::Failed;
        // Goes on with the loop and so passes by the pending mark: a global header may be the last
        // thing before the end.
        continue;
      case 'L':
      case 'K':
        if (!read_text_data(size, kTarMaxLongName, "a long name", text)) return Next::Failed;
        // The stored name usually ends with a NUL that its size counts; the text is cut at the
        // first one.
        text.resize(strnlen(text.c_str(), text.size()));
        (type == 'L' ? h.long_name : h.long_link) = text;
        (type == 'L' ? h.has_long_name : h.has_long_link) = true;
        break;
      default:
        return finish_member(m, h, block);
    }
    h.pending = true;
  }
}

int64_t TarReader::read_data(uint8_t* into, size_t size) {
  if (failed_) return -1;
  // Held to data_left_, so the padding and the next header are never given out as data.
  size_t n = size_t(std::min<uint64_t>(size, data_left_));
  if (n == 0) return 0;
  // Gives all n bytes or fails, so a count below size means the member's data is at its end and
  // not that the source was slow.
  if (!read_exact(into, n)) return -1;
  data_left_ -= n;
  return int64_t(n);
}
