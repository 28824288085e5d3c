// The pax archive writer against tar: the exact records and ustar
// fields it writes (read back by a small reader here), and what tar
// extracts from it, down to xattrs, ACLs, devices and holes; python3's
// tarfile as a second reader.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <map>
#include <sstream>

#include "support/support.h"
#include "tree/pax.h"

using namespace testsupport;

namespace {

using Run = std::pair<uint64_t, uint64_t>;
using Records = std::vector<std::pair<std::string, std::string>>;

// ---------------------------------------------------------------- a reader

// One member as read back: its ustar header, the records of the extended
// header before it, and the bytes after it.
struct ReadMember {
  // The raw 512 bytes, kept unparsed so that a test can check a field by its offset.
  std::string header;
  // In the order they stood in the archive. The tests compare them with ordered lists, so a
  // swapped pair counts as a difference.
  Records records;
  // As many bytes as the size says, without the padding to the next block. For a sparse member
  // this starts with the block that holds the map, and the runs' bytes follow.
  std::string data;
};

// Reads digits until the first character that is not octal, so the NUL or space that ends a field
// also ends the number: "00000000005" and a NUL give 5. A field with no digit gives 0.
uint64_t octal(const std::string& field) {
  uint64_t v = 0;
  for (char c : field) {
    if (c < '0' || c > '7') break;
    v = v * 8 + uint64_t(c - '0');
  }
  return v;
}

// The text of a header field up to its first NUL.
std::string field(const std::string& header, size_t at, size_t width) {
  std::string f = header.substr(at, width);
  // With no NUL in the field, find returns npos and the whole width comes back. That is how a name
  // of exactly 100 bytes is read.
  return f.substr(0, f.find('\0'));
}
std::string name_field(const std::string& h) { return field(h, 0, 100); }

// Splits "LENGTH KEY=VALUE" lines in which the length counts the whole record: its own digits, the
// space and the closing newline. "20 atime=1577934246" is 3 + 6 + 10 bytes and a newline, so 20.
Records parse_records(const std::string& body) {
  Records records;
  size_t at = 0;
  while (at < body.size()) {
    size_t space = body.find(' ', at);
    size_t len = size_t(std::stoull(body.substr(at, space - at)));
    EXPECT_EQ(body[at + len - 1], '\n') << "a record's length is wrong";
    // The end comes from the length and not from a search for a newline, because ACL texts and
    // binary xattr values hold newlines themselves.
    std::string record = body.substr(space + 1, at + len - 1 - (space + 1));
    // The first '=' ends the key, so a value may hold more of them but a key may not. An xattr
    // called "user.a=b%c" therefore has to arrive with its '=' escaped.
    size_t eq = record.find('=');
    records.emplace_back(record.substr(0, eq), record.substr(eq + 1));
    at += len;
  }
  return records;
}

bool checksum_ok(const std::string& h) {
  uint32_t sum = 0;
  // The checksum is taken with its own eight bytes counted as spaces. The cast to unsigned matters
  // for names outside ASCII: a byte 0xff must add 255 and not -1.
  for (size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? uint8_t(' ') : uint8_t(h[i]);
  // The stored form is six octal digits, a NUL and a space. The second test pins those last two
  // bytes, which octal() would not look at.
  return octal(h.substr(148, 8)) == sum && h.substr(154, 2) == std::string("\0 ", 2);
}

// Reads every member; fails the test on a bad checksum, a bad record or an
// archive that does not end as tar ends one.
std::vector<ReadMember> read_archive(const std::string& archive) {
  std::vector<ReadMember> members;
  // The end is padded to 20 blocks of 512 bytes, the record size tar uses by default.
  EXPECT_EQ(archive.size() % 10240, 0u);
  Records pending;
  size_t at = 0;
  while (at + 512 <= archive.size()) {
    std::string h = archive.substr(at, 512);
    // A block of zeros starts the end of the archive. Leaving here keeps the position on that
    // block, so the checks after the loop cover it too.
    if (h == std::string(512, '\0')) break;
    EXPECT_TRUE(checksum_ok(h)) << "at " << at;
    EXPECT_EQ(h.substr(257, 8), std::string("ustar\0" "00", 8));
    // Taken from the field first, then replaced by a "size" record if the extended header had one.
    // A size that does not fit leaves 0 in the field, and trusting it would make the reader take
    // file data for a header.
    uint64_t size = octal(h.substr(124, 12));
    for (auto& [key, value] : pending)
      if (key == "size") size = std::stoull(value);
    std::string body = archive.substr(at + 512, size);
    // Moves past the header and the data rounded up to whole blocks: 0 bytes of data add nothing,
    // 5 add 512 and 513 add 1024.
    at += 512 + (size + 511) / 512 * 512;
    // An extended header is no member of its own. Its records wait in pending for the next header,
    // which they describe.
    if (h[156] == 'x') {
      pending = parse_records(body);
      continue;
    }
    members.push_back({h, pending, body});
    // Records hold for one member. Kept longer, they would turn up again on a following member
    // that has no extended header.
    pending.clear();
  }
  EXPECT_EQ(archive.substr(at), std::string(archive.size() - at, '\0')) << "past the last member";
  // Two blocks of zeros are the least that ends an archive; the padding may add more.
  EXPECT_GE(archive.size() - at, 1024u);
  return members;
}

// ---------------------------------------------------------------- writing

// A member and its data bytes (a sparse file's: the runs' bytes only).
struct Entry {
  // For a sparse file, m.size is the full length with the holes, so it is larger than the data
  // held beside it.
  ArchiveMember m;
  std::string data;
};

// Runs the writer through its whole order of calls: begin, data in pieces of at most chunk bytes,
// end, then one finish after the last member. With 4196 bytes and the default chunk, member_data
// gets 4096 and then 100. A member without data gets no member_data call at all.
std::string write_archive(const std::vector<Entry>& entries, size_t chunk = 4096) {
  std::string archive;
  // The bytes are copied into the archive during the call, so nothing depends on how long the
  // writer's pointer stays valid.
  PaxWriter w([&](const uint8_t* b, size_t n) {
    archive.append(reinterpret_cast<const char*>(b), n);
    return true;
  });
  for (const Entry& e : entries) {
    EXPECT_TRUE(w.begin_member(e.m)) << e.m.name;
    const auto* p = reinterpret_cast<const uint8_t*>(e.data.data());
    for (size_t at = 0; at < e.data.size(); at += chunk)
      EXPECT_TRUE(w.member_data(p + at, std::min(chunk, e.data.size() - at))) << e.m.name;
    EXPECT_TRUE(w.end_member()) << e.m.name;
  }
  EXPECT_TRUE(w.finish());
  // The writer's count takes in headers, padding and the closing zeros, not just file data.
  EXPECT_EQ(w.bytes_written(), archive.size());
  return archive;
}

// The starting point that the tests alter. Its three times cover the forms of a fraction: all nine
// digits, none at all, and 500000000 nanoseconds, which has to come out as ".5" with the trailing
// zeros gone.
ArchiveMember file_member(const std::string& name, uint64_t size) {
  ArchiveMember m;
  m.name = name;
  m.mode = 0644;
  m.size = size;
  m.mtime = {1577934245, 123456789};
  m.atime = {1577934246, 0};
  m.ctime = {1577934247, 500000000};
  return m;
}

// What file_member's times look like as records, in the order they are written. The two must be
// changed together.
const Records kTimes = {{"mtime", "1577934245.123456789"}, {"atime", "1577934246"}, {"ctime", "1577934247.5"}};

// Puts the expected records around the three times: path, link, owner, size and sparse records
// come before them, ACLs and xattrs after.
Records with_times(Records before, const Records& after = {}) {
  before.insert(before.end(), kTimes.begin(), kTimes.end());
  before.insert(before.end(), after.begin(), after.end());
  return before;
}

// ---------------------------------------------------------------- headers

struct HeaderCase {
  const char* what;
  // Edits a plain 5-byte file called "f", so a case states just what differs from that.
  std::function<void(ArchiveMember&)> change;
  // The complete list: a record too many fails the case just as a missing one does.
  Records records;
  // Raw ustar fields as (offset, width, text up to the NUL).
  std::vector<std::tuple<size_t, size_t, std::string>> fields;
};

// 222 bytes with a slash near the start, so both the name field and the extended header's own
// name, which puts "PaxHeaders/" after the directory, are cut at 100.
const std::string kLongName = "d/" + std::string(220, 'n');
const std::string kLongTarget = std::string(3000, 't');

std::vector<HeaderCase> header_cases() {
  return {
      {"plain file", [](ArchiveMember&) {}, with_times({}),
       {{0, 100, "f"}, {100, 8, "0000644"}, {124, 12, "00000000005"}, {136, 12, "13603256645"}, {156, 1, "0"},
        {329, 8, "0000000"}}},
      {"directory gets its slash",
       [](ArchiveMember& m) {
         m.kind = ArchiveMember::Directory;
         m.mode = 01777;
         // The test drops the data of every kind but File, so the announced size has to go to 0
         // with it. The other kinds below do the same.
         m.size = 0;
       },
       with_times({}), {{0, 100, "f/"}, {100, 8, "0001777"}, {124, 12, "00000000000"}, {156, 1, "5"}}},
      {"long name in a path record, the field its first 100 bytes",
       [](ArchiveMember& m) { m.name = kLongName; }, with_times({{"path", kLongName}}),
       {{0, 100, kLongName.substr(0, 100)}}},
      {"a name of exactly 100 bytes fills the field",
       [](ArchiveMember& m) { m.name = std::string(100, 'e'); }, with_times({}), {{0, 100, std::string(100, 'e')}}},
      {"non-ASCII name in a path record", [](ArchiveMember& m) { m.name = "caf\xc3\xa9\xff"; },
       with_times({{"path", "caf\xc3\xa9\xff"}}), {{0, 100, "caf\xc3\xa9\xff"}}},
      {"long symlink target in a linkpath record",
       [](ArchiveMember& m) {
         m.kind = ArchiveMember::Symlink;
         m.mode = 0777;
         m.size = 0;
         m.link_target = kLongTarget;
       },
       with_times({{"linkpath", kLongTarget}}),
       {{156, 1, "2"}, {157, 100, kLongTarget.substr(0, 100)}, {124, 12, "00000000000"}}},
      {"hard link names the earlier member",
       [](ArchiveMember& m) {
         // A hard link carries no data and no sparse map, just the name of a member that came
         // before it.
         m.kind = ArchiveMember::HardLink;
         m.link_target = "d/first";
         m.size = 0;
       },
       with_times({}), {{156, 1, "1"}, {157, 100, "d/first"}, {124, 12, "00000000000"}}},
      {"ids past the octal fields",
       [](ArchiveMember& m) {
         // Seven octal digits hold up to 2097151. A larger id goes into a record in decimal, and
         // the field is set to 0 instead of a cut-off number. 070000000 is 14680064, the value
         // expected in the gid record.
         m.uid = 3000000;
         m.gid = 070000000;
       },
       with_times({{"uid", "3000000"}, {"gid", "14680064"}}), {{108, 8, "0000000"}, {116, 8, "0000000"}}},
      {"ids that fit", [](ArchiveMember& m) { m.uid = 70000, m.gid = 07777777; }, with_times({}),
       {{108, 8, "0210560"}, {116, 8, "7777777"}}},
      {"names of owners that fit, and too long",
       [](ArchiveMember& m) {
         m.uname = "user";
         // Exactly the width of the field, which leaves no room for a closing NUL. Unlike a
         // member's name, which may fill its 100 bytes, an owner's name then moves to a record and
         // its field stays empty.
         m.gname = std::string(32, 'g');
       },
       with_times({{"gname", std::string(32, 'g')}}), {{265, 32, "user"}, {297, 32, ""}}},
      {"times before 1970 and past the field",
       [](ArchiveMember& m) {
         // Nanoseconds count forward from the second, even before 1970, while a record is a signed
         // decimal. So -304707111 s and half a second is -304707110.5, and -1 s with 999999999 ns
         // is -0.000000001, where the sign has to survive a whole part of 0.
         m.mtime = {-304707111, 500000000};
         m.atime = {10413792000, 0};
         m.ctime = {-1, 999999999};
       },
       {{"mtime", "-304707110.5"}, {"atime", "10413792000"}, {"ctime", "-0.000000001"}}, {{136, 12, "00000000000"}}},
      {"a time past the field writes 0 there", [](ArchiveMember& m) { m.mtime = {077777777777 + 1, 0}; },
       {{"mtime", "8589934592"}, kTimes[1], kTimes[2]}, {{136, 12, "00000000000"}}},
      {"devices",
       [](ArchiveMember& m) {
         m.kind = ArchiveMember::BlockDevice;
         m.size = 0;
         m.dev_major = 7;
         // 1048575 is 3777777 in octal, which uses all seven digits of the field.
         m.dev_minor = 1048575;
       },
       with_times({}), {{156, 1, "4"}, {329, 8, "0000007"}, {337, 8, "3777777"}}},
      {"xattrs with binary values and '=' or '%' in names, after the ACLs",
       [](ArchiveMember& m) {
         // The names are given unsorted, as the records must keep the order of the list. In a key
         // '=' becomes %3D and '%' becomes %25; the value, with its NUL, newline and '=', is
         // written byte for byte.
         m.xattrs = {{"user.bin", std::string("\0\xff\n=", 4)}, {"user.a=b%c", "1"}, {"security.capability", "x"}};
         m.acl_access = "user::rw-\nuser:1234:rw-\ngroup::r--\nmask::rw-\nother::r--\n";
         m.acl_default = "user::rwx\ngroup::r-x\nother::r-x\n";
       },
       with_times({}, {{"SCHILY.acl.access", "user::rw-\nuser:1234:rw-\ngroup::r--\nmask::rw-\nother::r--\n"},
                       {"SCHILY.acl.default", "user::rwx\ngroup::r-x\nother::r-x\n"},
                       {"SCHILY.xattr.user.bin", std::string("\0\xff\n=", 4)},
                       {"SCHILY.xattr.user.a%3Db%25c", "1"},
                       {"SCHILY.xattr.security.capability", "x"}}),
       {}},
      {"record lengths on both sides of 100 count their own third digit",
       [](ArchiveMember& m) {
         // Apart from its length digits such a record takes 22 bytes and the value. Values of 74
         // and 75 bytes give 98 and 99 with two digits. With 76 it would be 100, which needs a
         // third digit, so the length written is 101; no record of this shape can say 100.
         m.xattrs = {{"user.x", std::string(74, 'v')}, {"user.y", std::string(75, 'v')}, {"user.z", std::string(76, 'v')}};
       },
       with_times({}, {{"SCHILY.xattr.user.x", std::string(74, 'v')},
                       {"SCHILY.xattr.user.y", std::string(75, 'v')},
                       {"SCHILY.xattr.user.z", std::string(76, 'v')}}),
       {}},
      {"sparse: GNU's 1.0 records and a stand-in name",
       [](ArchiveMember& m) {
         m.name = "d/holes";
         m.size = 1 << 20;
         // The size field counts what is stored, not the file's length: one 512-byte block for the
         // map and 5 bytes of data make 517, octal 1005. The full length stands in the realsize
         // record.
         m.data_runs = {{4096, 5}};
       },
       with_times({{"GNU.sparse.major", "1"},
                   {"GNU.sparse.minor", "0"},
                   {"GNU.sparse.name", "d/holes"},
                   {"GNU.sparse.realsize", "1048576"}}),
       {{0, 100, "d/GNUSparseFile.0/holes"}, {124, 12, "00000001005"}}},
  };
}

TEST(PaxHeaders, RecordsAndFieldsAreThoseGnuTarWrites) {
  for (const HeaderCase& c : header_cases()) {
    SCOPED_TRACE(c.what);
    Entry e{file_member("f", 5), "hello"};
    c.change(e.m);
    if (e.m.kind != ArchiveMember::File) e.data.clear();
    std::string archive = write_archive({e});
    std::vector<ReadMember> read = read_archive(archive);
    // Stops the whole test if the count is off, since the checks below index the first member.
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].records, c.records);
    for (auto& [at, width, text] : c.fields) EXPECT_EQ(field(read[0].header, at, width), text) << "field at " << at;
    // The extended header: "DIR/PaxHeaders/BASE", stamped like its member.
    std::string x = archive.substr(0, 512);
    // The archive starts with an extended header in each case, even for the plain file, because
    // the times go into records.
    EXPECT_EQ(x[156], 'x');
    // Without a slash, rfind gives npos and adding 1 wraps to 0, so the base is the whole name.
    // "f" is then expected as "./PaxHeaders/f".
    std::string base = e.m.name.substr(e.m.name.rfind('/') + 1);
    std::string dir = e.m.name.find('/') == std::string::npos ? "." : e.m.name.substr(0, e.m.name.rfind('/'));
    EXPECT_EQ(name_field(x), (dir + "/PaxHeaders/" + base).substr(0, 100));
    // The extended header keeps this mode whatever the member's is, for example under the
    // directory with 01777.
    EXPECT_EQ(field(x, 100, 8), "0000644");
  }
}

// A size past the ustar field (8 GiB) goes into a record; the headers are
// in the sink's first write, long before the data ends.
TEST(PaxHeaders, SizePastTheFieldGoesIntoARecord) {
  std::string first;
  PaxWriter w([&](const uint8_t* b, size_t n) {
    // Later writes are dropped; the claim is about the first one alone.
    if (first.empty()) first.assign(reinterpret_cast<const char*>(b), n);
    return true;
  });
  // The 9 GiB are just announced. One buffer of data is enough to make the writer call the sink,
  // and the test leaves the member open.
  ASSERT_TRUE(w.begin_member(file_member("huge", 9ull << 30)));
  std::string data(PaxWriter::kBufferSize, 'h');
  ASSERT_TRUE(w.member_data(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  // Three blocks come before the data: the extended header, its records, and the member's own
  // header. That is why the data is looked for at 1536 below.
  ASSERT_GE(first.size(), 1536u);
  size_t records = size_t(octal(first.substr(124, 12)));
  // Parses the records' exact length without the padding. 9 << 30 is 9663676416, which is past the
  // 8589934591 that eleven octal digits can hold.
  EXPECT_EQ(parse_records(first.substr(512, records)), with_times({{"size", "9663676416"}}));
  EXPECT_EQ(field(first, 1024 + 124, 12), "00000000000");
  EXPECT_EQ(first.substr(1536, 100), data.substr(0, 100));
}

TEST(PaxHeaders, SparseMapListsTheRunsAndTheEndAtTheStartOfTheData) {
  // The file is 10 MiB long, yet the data given is 4196 bytes: the two runs joined, with nothing
  // for the holes.
  Entry e{file_member("holes", 10 << 20), std::string(4096, 'a') + std::string(100, 'b')};
  e.m.data_runs = {{0, 4096}, {5 << 20, 100}};
  std::vector<ReadMember> read = read_archive(write_archive({e}));
  ASSERT_EQ(read.size(), 1u);
  // The count comes first, then an offset and a length for each run, one number to a line. The
  // count is 3 for two runs because the writer adds a run of length 0 at the end of the file,
  // which tells a reader how long the last hole is.
  std::string map = "3\n0\n4096\n5242880\n100\n10485760\n0\n";
  EXPECT_EQ(read[0].data.substr(0, 512), map + std::string(512 - map.size(), '\0'));
  EXPECT_EQ(read[0].data.substr(512), e.data);

  // A file that is all hole: its one run is the closing one.
  Entry hole{file_member("hole", 1 << 20), ""};
  // The caller already passes the run of length 0 at the end here, so the map must list it once
  // and not get a second one.
  hole.m.data_runs = {{1 << 20, 0}};
  read = read_archive(write_archive({hole}));
  map = "1\n1048576\n0\n";
  EXPECT_EQ(read[0].data, map + std::string(512 - map.size(), '\0'));
}

TEST(PaxAcl, KernelFormTurnsIntoGnuTarsText) {
  // One entry of the kernel's form: tag, permissions and id, little-endian, 8 bytes in all. Tags
  // that name no particular user or group carry an id of all ones.
  auto entry = [](uint16_t tag, uint16_t perm, uint32_t id) {
    std::string e(8, '\0');
    store_le16(reinterpret_cast<uint8_t*>(e.data()), tag);
    store_le16(reinterpret_cast<uint8_t*>(e.data()) + 2, perm);
    store_le32(reinterpret_cast<uint8_t*>(e.data()) + 4, id);
    return e;
  };
  const std::string v2("\x02\0\0\0", 4), any = entry(1, 7, ~0u);
  struct Case {
    std::string value;
    std::string text;
  } cases[] = {
      {v2 + entry(1, 6, ~0u) + entry(2, 6, 1234) + entry(4, 4, ~0u) + entry(8, 5, 70000) + entry(0x10, 7, ~0u) +
           entry(0x20, 0, ~0u),
       "user::rw-\nuser:1234:rw-\ngroup::r--\ngroup:70000:r-x\nmask::rwx\nother::---\n"},
      {v2, ""},
      {std::string("\x01\0\0\0", 4) + any, ""},  // the on-disk version, not the kernel's
      {v2 + any.substr(0, 7), ""},
      {v2 + entry(0x40, 7, 0), ""},
      {"", ""},
  };
  // Input that cannot be read gives an empty text and not a partial one: another version, an entry
  // cut to 7 bytes, or a tag that is not known.
  for (const Case& c : cases) EXPECT_EQ(posix_acl_text(c.value), c.text);
}

// ---------------------------------------------------------------- the writer itself

TEST(PaxWriter, SinkGetsWholeBuffersAndLargeDataUncopied) {
  // The addresses are kept for comparison and are not read through after the call.
  std::vector<std::pair<const uint8_t*, size_t>> writes;
  PaxWriter w([&](const uint8_t* b, size_t n) {
    writes.emplace_back(b, n);
    return true;
  });
  const size_t big = 3 * PaxWriter::kBufferSize;
  // The extra 700 bytes keep the data from being a whole number of buffers, so a rest has to go
  // through the writer's own buffer.
  std::string data(big + 700, 'z');
  ASSERT_TRUE(w.begin_member(file_member("small", 100)));
  // The small member leaves the buffer partly full when the big one starts, so the big data begins
  // at an uneven place in it.
  ASSERT_TRUE(w.member_data(reinterpret_cast<const uint8_t*>(data.data()), 100));
  ASSERT_TRUE(w.end_member());
  ASSERT_TRUE(w.begin_member(file_member("big", data.size())));
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  ASSERT_TRUE(w.member_data(p, data.size()));
  ASSERT_TRUE(w.end_member());
  ASSERT_TRUE(w.finish());
  ASSERT_GE(writes.size(), 3u);
  uint64_t total = 0;
  // The last write is left out because it holds whatever remained at finish. Subtracting 1 from
  // the size instead would wrap for an empty list; adding to i does not.
  for (size_t i = 0; i + 1 < writes.size(); ++i) {
    EXPECT_EQ(writes[i].second % PaxWriter::kBufferSize, 0u) << "write " << i;
    total += writes[i].second;
  }
  total += writes.back().second;
  EXPECT_EQ(total, w.bytes_written());
  // Whole buffers in the middle must not cost the archive its padding to 10240 at the end.
  EXPECT_EQ(total % 10240, 0u);
  // Once the buffer is topped up, the whole buffers of data pass straight.
  EXPECT_TRUE(std::any_of(writes.begin(), writes.end(), [&](auto& wr) { return wr.first >= p && wr.first < p + big; }));
}

TEST(PaxWriter, RefusesWhatTheArchiveCannotHoldAndWritesNothingForIt) {
  struct Case {
    const char* what;
    std::function<void(ArchiveMember&)> change;
  } cases[] = {
      {"empty name", [](ArchiveMember& m) { m.name.clear(); }},
      {"NUL in the name", [](ArchiveMember& m) { m.name = std::string("a\0b", 3); }},
      {"NUL in the owner's name", [](ArchiveMember& m) { m.uname = std::string("a\0b", 3); }},
      {"symlink without a target", [](ArchiveMember& m) { m.kind = ArchiveMember::Symlink; }},
      {"unknown kind", [](ArchiveMember& m) { m.kind = ArchiveMember::Kind('7'); }},
      {"nanoseconds past a second", [](ArchiveMember& m) { m.ctime.nanoseconds = 1000000000; }},
      {"xattr without a name", [](ArchiveMember& m) { m.xattrs = {{"", "v"}}; }},
      {"runs out of order", [](ArchiveMember& m) { m.data_runs = {{100, 10}, {50, 10}}; }},
      {"runs overlapping", [](ArchiveMember& m) { m.data_runs = {{0, 10}, {5, 10}}; }},
      {"a run past the size", [](ArchiveMember& m) { m.data_runs = {{4000, 200}}; }},
      {"a run whose end wraps", [](ArchiveMember& m) { m.data_runs = {{10, ~uint64_t(0)}}; }},
      {"a device number past its field",
       [](ArchiveMember& m) {
         m.kind = ArchiveMember::CharDevice;
         // 2097152, one more than seven octal digits can hold. There is no record for device
         // numbers to move to, so the member is refused.
         m.dev_minor = 1u << 21;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string archive;
    PaxWriter w([&](const uint8_t* b, size_t n) {
      archive.append(reinterpret_cast<const char*>(b), n);
      return true;
    });
    // The size of 4096 is what the run cases are measured against: a run of 200 at 4000 ends at
    // 4200. The wrapping run, 10 plus the largest 64-bit number, comes to 9, which would look like
    // a good end if the sum were simply compared with the size.
    ArchiveMember m = file_member("f", 4096);
    c.change(m);
    EXPECT_FALSE(w.begin_member(m));
    EXPECT_EQ(w.bytes_written(), 0u);
    // A refused member does not spoil the writer. Finishing still works and gives an archive with
    // no members, which is 10240 zeros.
    EXPECT_TRUE(w.finish());
    EXPECT_EQ(archive, std::string(10240, '\0'));
  }
}

TEST(PaxWriter, DataShortOrLongIsRefusedAndTheArchiveStaysReadable) {
  std::string archive;
  PaxWriter w([&](const uint8_t* b, size_t n) {
    archive.append(reinterpret_cast<const char*>(b), n);
    return true;
  });
  const uint8_t bytes[10] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'};
  ASSERT_TRUE(w.begin_member(file_member("short", 10)));
  EXPECT_TRUE(w.member_data(bytes, 4));
  // 4 + 7 is 11 and 10 were announced. The call is refused as a whole: none of the 7 bytes reaches
  // the archive, as the data read back at the end shows.
  EXPECT_FALSE(w.member_data(bytes, 7)) << "past what was announced";
  // The header already promised 10 bytes, so the writer fills the gap with zeros while it reports
  // the failure. Without them the next header would stand where a reader expects data.
  EXPECT_FALSE(w.end_member()) << "six bytes never came";
  EXPECT_FALSE(w.member_data(bytes, 1)) << "no member open";
  ASSERT_TRUE(w.begin_member(file_member("next", 3)));
  // The refusal leaves the open member as it was; its three bytes are still accepted below. The
  // same holds for the early finish.
  EXPECT_FALSE(w.begin_member(file_member("nested", 0))) << "one member at a time";
  EXPECT_FALSE(w.finish()) << "a member still open";
  EXPECT_TRUE(w.member_data(bytes, 3));
  EXPECT_TRUE(w.end_member());
  EXPECT_TRUE(w.finish());
  std::vector<ReadMember> read = read_archive(archive);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].data, std::string("abcd") + std::string(6, '\0'));
  EXPECT_EQ(read[1].data, "abc");
}

TEST(PaxWriter, AFailedSinkEndsTheArchive) {
  int calls = 0;
  // Fails the first call and would accept later ones. So the count of 1 at the end shows that the
  // writer remembers the failure and does not try the sink again.
  PaxWriter w([&](const uint8_t*, size_t) { return ++calls > 1 ? true : false; });
  std::string data(PaxWriter::kBufferSize, 'q');
  // Succeeds even with this sink, as the headers are just buffered here. The failure shows once
  // the data fills the buffer.
  ASSERT_TRUE(w.begin_member(file_member("f", data.size())));
  EXPECT_FALSE(w.member_data(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  EXPECT_FALSE(w.end_member());
  EXPECT_FALSE(w.begin_member(file_member("g", 0)));
  EXPECT_FALSE(w.finish());
  EXPECT_EQ(calls, 1);
}

// Members by their true name, for comparing archives that list them in
// different orders: records sorted, and the parts of a sparse member's
// header that hold a process number (its stand-in name, the checksum)
// blanked.
std::map<std::string, ReadMember> comparable(std::vector<ReadMember> members) {
  std::map<std::string, ReadMember> by_name;
  for (ReadMember& m : members) {
    std::string name = name_field(m.header);
    for (auto& [key, value] : m.records)
      if (key == "path" || key == "GNU.sparse.name") name = value;
    // A directory's name ends in a slash in the archive, but the trees are listed without it.
    if (name.back() == '/') name.pop_back();
    if (name_field(m.header).find("/GNUSparseFile.") != std::string::npos) {
      m.header.replace(0, 100, 100, '\0');
      m.header.replace(148, 8, 8, ' ');
    }
    std::sort(m.records.begin(), m.records.end());
    // A second member of the same name would replace the first, which the size checks on the
    // resulting maps bring to light.
    by_name[name] = m;
  }
  return by_name;
}

// ---------------------------------------------------------------- tar as the reader

// What a tree holds of a member, as the host shows it (the test's own
// walk: lstat, readlink, getxattr, SEEK_DATA): every field tar
// restores. Access and change times are left out: tar sets neither.
struct Seen {
  ArchiveMember m;
  // Holes are included as zeros here, unlike in an Entry, which holds the runs' bytes alone.
  // entries_of turns one into the other.
  std::string data;  // a file's whole contents
  bool operator==(const Seen& o) const {
    // The tuple holds references into s, so s is taken by reference; a copy would be gone before
    // the two tuples are compared.
    auto key = [](const Seen& s) {
      const ArchiveMember& m = s.m;
      return std::tie(m.name, m.kind, m.mode, m.uid, m.gid, m.mtime.seconds, m.mtime.nanoseconds, m.size,
                      m.link_target, m.dev_major, m.dev_minor, m.xattrs, m.acl_access, m.acl_default, m.data_runs,
                      s.data);
    };
    return key(*this) == key(o);
  }
};
// Used by gtest when a comparison fails. Long names are cut and values appear as sizes, so that
// binary data and whole files stay out of the message.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  os << s.m.name.substr(0, 60) << " kind " << char(s.m.kind) << " mode " << std::oct << s.m.mode << std::dec << " "
     << s.m.uid << ":" << s.m.gid << " mtime " << s.m.mtime.seconds << "." << s.m.mtime.nanoseconds << " size "
     << s.m.size << " link " << s.m.link_target.substr(0, 40) << " dev " << s.m.dev_major << "," << s.m.dev_minor
     << " runs";
  for (auto [o, l] : s.m.data_runs) os << " " << o << "+" << l;
  for (auto& [k, v] : s.m.xattrs) os << " [" << k << " " << v.size() << " bytes]";
  return os << " data " << s.data.size() << " bytes";
}

std::string read_whole(const std::string& path) {
  try {
    return read_file(path);
  } catch (const std::exception&) {
    // A file that cannot be read counts as empty, so the walk goes on and the comparison of
    // contents shows the difference.
    return "";
  }
}

// The data runs of a file with holes (fewer blocks than its size), the
// way tar finds them.
std::vector<Run> data_runs(const std::string& path, const struct stat& st) {
  std::vector<Run> runs;
  // st_blocks counts units of 512 bytes. A file with no holes returns an empty list, which means
  // "store it plainly". An empty file also ends here, as 0 >= 0.
  if (uint64_t(st.st_blocks) * 512 >= uint64_t(st.st_size)) return runs;
  int fd = open(path.c_str(), O_RDONLY);
  for (off_t at = 0;;) {
    off_t data = lseek(fd, at, SEEK_DATA);
    // SEEK_DATA fails once no data follows, which is how the loop ends, also after a hole at the
    // end of the file.
    if (data < 0) break;
    // The end of the file counts as a hole, so a run that reaches it still gets its length.
    off_t hole = lseek(fd, data, SEEK_HOLE);
    runs.emplace_back(data, hole - data);
    at = hole;
  }
  close(fd);
  // All hole: one run of length 0 at the end keeps the file apart from one without holes, whose
  // list is empty.
  if (runs.empty()) runs.emplace_back(st.st_size, 0);
  return runs;
}

void add_xattrs(const std::string& path, ArchiveMember& m) {
  char names[4096];
  // The calls that start with l look at a symlink itself and not at its target. The names come
  // back in one buffer, each ended by a NUL, hence the step of strlen + 1. A failed call gives -1
  // and the loop does not run.
  ssize_t len = llistxattr(path.c_str(), names, sizeof names);
  for (ssize_t at = 0; at < len; at += ssize_t(strlen(names + at)) + 1) {
    char value[4096];
    ssize_t n = lgetxattr(path.c_str(), names + at, value, sizeof value);
    std::string name = names + at;
    m.xattrs.emplace_back(name, std::string(value, size_t(std::max<ssize_t>(n, 0))));
    // An ACL ends up in two places: in its raw form among the xattrs, and as the text that the
    // writer takes.
    if (name == "system.posix_acl_access") m.acl_access = posix_acl_text(m.xattrs.back().second);
    if (name == "system.posix_acl_default") m.acl_default = posix_acl_text(m.xattrs.back().second);
  }
  // The kernel's order may differ between two file systems that hold the same attributes; sorting
  // makes the lists comparable.
  std::sort(m.xattrs.begin(), m.xattrs.end());
}

ArchiveMember::Kind kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return ArchiveMember::Directory;
  if (S_ISLNK(mode)) return ArchiveMember::Symlink;
  if (S_ISCHR(mode)) return ArchiveMember::CharDevice;
  if (S_ISBLK(mode)) return ArchiveMember::BlockDevice;
  if (S_ISFIFO(mode)) return ArchiveMember::Fifo;
  // Whatever was not matched above counts as a file.
  return ArchiveMember::File;
}

// Every entry below root but lost+found, a directory before what it
// holds, names sorted; the second name of an inode becomes a hard link.
void walk(const std::string& root, const std::string& rel, std::map<ino_t, std::string>& first_names,
          std::vector<Seen>& out) {
  std::string path = root + "/" + rel;
  struct stat st;
  // In a helper like this, ASSERT leaves the current call and not the test, so the callers also
  // check the number of entries.
  ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
  Seen s;
  ArchiveMember& m = s.m;
  m.name = rel;
  m.kind = kind_of(st.st_mode);
  m.mode = st.st_mode & 07777;
  m.uid = st.st_uid;
  m.gid = st.st_gid;
  m.mtime = {st.st_mtim.tv_sec, uint32_t(st.st_mtim.tv_nsec)};
  m.atime = {st.st_atim.tv_sec, uint32_t(st.st_atim.tv_nsec)};
  m.ctime = {st.st_ctim.tv_sec, uint32_t(st.st_ctim.tv_nsec)};
  if (m.kind == ArchiveMember::CharDevice || m.kind == ArchiveMember::BlockDevice) {
    m.dev_major = major(st.st_rdev);
    m.dev_minor = minor(st.st_rdev);
  }
  if (m.kind == ArchiveMember::Symlink) {
    char target[8192];
    ssize_t n = readlink(path.c_str(), target, sizeof target);
    // readlink does not end the target with a NUL, so its length has to come from the return
    // value.
    m.link_target.assign(target, size_t(std::max<ssize_t>(n, 0)));
  }
  add_xattrs(path, m);
  // Directories are left out because their link count is above 1 through "." and their
  // subdirectories, not through a second name.
  if (m.kind != ArchiveMember::Directory && st.st_nlink > 1) {
    // emplace leaves an existing entry alone and returns it, so the first name met stays the
    // target of every later one. The key is the inode number alone, which is unique within one
    // file system.
    auto [it, first] = first_names.emplace(st.st_ino, rel);
    if (!first) {
      m.kind = ArchiveMember::HardLink;
      m.link_target = it->second;
    }
  }
  // A file just turned into a hard link no longer matches, so its size, runs and contents are
  // recorded under its first name alone.
  if (m.kind == ArchiveMember::File) {
    m.size = uint64_t(st.st_size);
    m.data_runs = data_runs(path, st);
    s.data = read_whole(path);
  }
  // Added before the entries below it, so that the archive creates a directory before anything is
  // extracted into it.
  out.push_back(s);
  if (m.kind != ArchiveMember::Directory) return;
  std::vector<std::string> names;
  DIR* d = opendir(path.c_str());
  ASSERT_NE(d, nullptr) << path;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != ".." && n != "lost+found") names.push_back(n);
  }
  closedir(d);
  // readdir gives no fixed order. Sorted names let two trees be compared entry by entry, and they
  // decide which name of an inode comes first.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) walk(root, rel + "/" + n, first_names, out);
}

std::vector<Seen> tree(const std::string& root, const std::string& top) {
  std::vector<Seen> out;
  // Fresh for each tree, since inode numbers from another file system would pair up unrelated
  // files.
  std::map<ino_t, std::string> first_names;
  walk(root, top, first_names, out);
  return out;
}

// The members of a tree with the bytes the writer takes: the runs' bytes
// of a sparse file.
std::vector<Entry> entries_of(const std::vector<Seen>& seen) {
  std::vector<Entry> entries;
  for (const Seen& s : seen) {
    Entry e{s.m, s.data};
    if (!s.m.data_runs.empty()) {
      e.data.clear();
      // The closing run of a file that is all hole starts at the very end, where substr still
      // accepts the offset and returns nothing.
      for (auto [offset, length] : s.m.data_runs) e.data += s.data.substr(offset, length);
    }
    entries.push_back(e);
  }
  return entries;
}

// tar as users run it, in dir; throws when it fails (a warning, such
// as one about a time before 1970, is no failure).
void tar(const std::vector<std::string>& args, const std::string& dir) {
  RunResult r = run_program("tar", args, {}, "", dir);
  if (r.status != 0) throw std::runtime_error("tar failed: " + r.err);
}

// A scratch ext4 mounted for the test: xattrs of every namespace, ACLs,
// holes and 3000-byte link targets as the kernel keeps them.
struct Ext4 {
  // The order of these members matters. Each is built from the ones before it, and they are
  // destroyed in reverse, so the mount goes before the directory that holds its image. Archives
  // are placed in dir too, outside the mounted tree.
  TempDir dir{memory_backed_directory()};
  std::string image = dir.file("fs.img");
  uint64_t offset = make_default_disk(image, 16ull << 20, "ext4", {"-b", "4096"});
  KernelMount mount{image, offset};
  std::string path(const std::string& rel = "") const { return mount.path() + (rel.empty() ? "" : "/" + rel); }
};

// The f has to come last in the group, since tar takes the next argument as the archive; command()
// puts it there.
constexpr const char* kUserCommand[] = {"--xattrs", "--acls", "-xpf"};
constexpr const char* kFullCommand[] = {"--xattrs", "--xattrs-include=*", "--acls", "-xpf"};

// The number of options is part of the array's type, so there is one overload for each of the two
// lists.
std::vector<std::string> command(const char* const (&options)[3], const std::string& archive) {
  return {options[0], options[1], options[2], archive};
}
std::vector<std::string> command(const char* const (&options)[4], const std::string& archive) {
  return {options[0], options[1], options[2], options[3], archive};
}

// What tar restores from an archive written from the table's members:
// everything the members hold, read back from the extracted tree.
TEST(PaxTarOracle, ExtractsEachKindOfMemberAsWritten) {
  ArchiveMember dir = file_member("t", 0);
  dir.kind = ArchiveMember::Directory;
  dir.mode = 0750;
  // New files may inherit an ACL from this default. The members below, apart from "attrs", have
  // none of their own, so the check on acl_access would show one left over by inheritance.
  dir.acl_default = "user::rwx\nuser:1234:r-x\ngroup::r-x\nmask::r-x\nother::---\n";
  std::vector<Entry> entries = {{dir, ""}};
  // The size is set from the data before change runs, so that the sparse members can raise it to
  // their full length.
  auto add = [&](const std::string& name, std::function<void(ArchiveMember&)> change, std::string data = "") {
    ArchiveMember m = file_member("t/" + name, data.size());
    change(m);
    entries.push_back({m, data});
  };
  add("plain", [](ArchiveMember& m) { m.mode = 04755; }, "hello\n");
  add("owned", [](ArchiveMember& m) { m.uid = 3000000, m.gid = 80000; }, "x");
  add("old", [](ArchiveMember& m) { m.mtime = {-304707111, 500000000}; }, "");
  add(std::string(230, 'n'), [](ArchiveMember&) {}, "long name");
  add("caf\xc3\xa9\xff", [](ArchiveMember&) {}, "bytes in the name");
  add("link", [](ArchiveMember& m) {
    m.kind = ArchiveMember::Symlink, m.mode = 0777, m.link_target = kLongTarget;
  });
  // The second name of plain's inode: the walk meets it after plain.
  Entry hard = entries[1];
  // Mode, owner and times stay those of plain, because the walk reads them from the shared inode.
  // The name sorts after "plain", which makes plain the first name the walk sees.
  hard.m.name = "t/zhard";
  hard.m.kind = ArchiveMember::HardLink;
  hard.m.link_target = "t/plain";
  hard.m.size = 0;
  hard.data.clear();
  entries.push_back(hard);
  add("fifo", [](ArchiveMember& m) { m.kind = ArchiveMember::Fifo; });
  add("chr", [](ArchiveMember& m) { m.kind = ArchiveMember::CharDevice, m.dev_major = 1, m.dev_minor = 3; });
  // The minor number is above 255, so it does not fit into a single byte.
  add("blk", [](ArchiveMember& m) { m.kind = ArchiveMember::BlockDevice, m.dev_major = 7, m.dev_minor = 300; });
  add("attrs",
      [](ArchiveMember& m) {
        m.xattrs = {{"user.bin", std::string("\0\xff\n=", 4)}, {"user.a=b%c", "1"}, {"trusted.t", "tv"}};
        m.acl_access = "user::rw-\nuser:1234:rw-\ngroup::r--\nmask::rw-\nother::r--\n";
        m.mode = 0664;  // the group bits are the mask's
      },
      "a");
  // Both runs start and end on 4096-byte blocks, matching the block size of the file system. The
  // kernel then reports exactly these runs after extraction; a shorter run would come back rounded
  // to its block.
  add("sparse", [](ArchiveMember& m) { m.size = 8 << 20, m.data_runs = {{1 << 20, 4096}, {(8 << 20) - 4096, 4096}}; },
      std::string(4096, 'a') + std::string(4096, 'z'));
  add("hole", [](ArchiveMember& m) { m.size = 4 << 20, m.data_runs = {{4 << 20, 0}}; });

  Ext4 fs;
  write_file(fs.dir.file("t.tar"), write_archive(entries));
  tar(command(kFullCommand, fs.dir.file("t.tar")), fs.path());
  std::vector<Seen> seen = tree(fs.path(), "t");
  ASSERT_EQ(seen.size(), entries.size());
  // Brings the table into the walk's order so that both can be indexed together. The directory
  // stays in front, as the walk lists it first.
  std::sort(entries.begin() + 1, entries.end(), [](const Entry& a, const Entry& b) { return a.m.name < b.m.name; });
  for (size_t i = 0; i < seen.size(); ++i) {
    const ArchiveMember& want = entries[i].m;
    const ArchiveMember& got = seen[i].m;
    SCOPED_TRACE(want.name.substr(0, 40));
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(got.kind, want.kind);
    EXPECT_EQ(got.mode, want.mode);
    EXPECT_EQ(got.uid, want.uid);
    EXPECT_EQ(got.gid, want.gid);
    EXPECT_EQ(got.mtime.seconds, want.mtime.seconds);
    EXPECT_EQ(got.mtime.nanoseconds, want.mtime.nanoseconds);
    EXPECT_EQ(got.size, want.size);
    EXPECT_EQ(got.link_target, want.link_target);
    EXPECT_EQ(got.dev_major, want.dev_major);
    EXPECT_EQ(got.dev_minor, want.dev_minor);
    EXPECT_EQ(got.acl_access, want.acl_access);
    EXPECT_EQ(got.acl_default, want.acl_default);
    std::vector<std::pair<std::string, std::string>> xattrs;
    // ACLs were compared as text above. The table holds no raw form of them, so it is taken out of
    // what was found.
    for (auto& x : got.xattrs)
      if (x.first.rfind("system.posix_acl", 0) != 0) xattrs.push_back(x);
    auto want_xattrs = want.xattrs;
    std::sort(want_xattrs.begin(), want_xattrs.end());
    EXPECT_EQ(xattrs, want_xattrs);
    EXPECT_EQ(got.data_runs, want.data_runs) << "holes stay holes";
    // The entry of a sparse member holds just its runs, not the full contents, so it cannot be
    // compared here. The sparse file gets its own check after the loop.
    if (want.kind == ArchiveMember::File && want.data_runs.empty()) {
      EXPECT_EQ(seen[i].data, entries[i].data);
    }
  }
  auto sparse = std::find_if(seen.begin(), seen.end(), [](const Seen& s) { return s.m.name == "t/sparse"; });
  ASSERT_NE(sparse, seen.end());
  // The gap between the runs goes from 1 MiB + 4096 to 8 MiB - 4096, which is 7 MiB - 8192 bytes
  // of zeros.
  EXPECT_EQ(sparse->data, std::string(1 << 20, '\0') + std::string(4096, 'a') +
                              std::string((7 << 20) - 8192, '\0') + std::string(4096, 'z'));
}

// A tree the kernel made, archived by the writer from what the host shows
// of it, comes back from tar as it was; tar's --compare and
// python3's tarfile agree.
TEST(PaxTarOracle, KernelTreeComesBackWhole) {
  Ext4 original;
  // No access time moves while the tree is read twice (by the walk here
  // and by tar below).
  original.mount.run(R"sh(mount -o remount,noatime "$M"; cd "$M"; mkdir -p r/sub
    echo hello > r/small; head -c 70000 /dev/urandom > r/big; : > r/empty
    truncate -s 4M r/sparse; printf DATA | dd of=r/sparse bs=1 seek=1000000 conv=notrunc status=none
    printf END | dd of=r/sparse bs=1 seek=4194301 conv=notrunc status=none
    ln r/small r/hardlink
    ln -s "$(printf '%03000d' 0 | tr 0 t)" r/longlink; ln -s small r/shortlink
    echo x > "r/$(printf '%0220d' 0 | tr 0 n)"
    p=r; for i in 1 2 3 4 5 6 7 8 9; do p="$p/$(printf '%0240d' $i)"; done; mkdir -p "$p"; echo deep > "$p/f"
    mkfifo r/fifo; mknod r/chr c 1 3; mknod r/blk b 7 200
    chown 70000:80000 r/small; touch -d '2020-01-02 03:04:05.123456789' r/small
    setfattr -n user.comment -v "hello world" r/big; setfattr -n user.bin -v 0x00ff0a3d r/big
    setfattr -n trusted.t -v tval r/big; setfattr -n security.s -v sval r/big
    setfacl -m u:51234:rw r/big; setfacl -d -m u:51234:rx r/sub; setfacl -m g:54321:r r/sub
    printf '\177ELF' > r/capfile; chmod 4755 r/capfile
    setfattr -n security.capability -v 0x0100000200200000000000000000000000000000 r/capfile
    touch -d '2019-05-06 07:08:09.5' r/sub r)sh");
  std::vector<Seen> before = tree(original.path(), "r");
  // r and sub, 7 entries from small to shortlink, the long name, 9 nested directories with their
  // file, the fifo, two devices and capfile. A changed script needs a new number.
  ASSERT_EQ(before.size(), 24u);
  const std::string archive = original.dir.file("r.tar");
  // With pieces of 65536 bytes, the 70000 bytes of r/big arrive in two calls.
  write_file(archive, write_archive(entries_of(before), 65536));

  Ext4 copy;
  // Two directories, so that both extractions start from nothing and neither finds files of the
  // other.
  copy.mount.run(R"(mkdir "$M/full" "$M/plain")");
  tar(command(kFullCommand, archive), copy.path("full"));
  std::vector<Seen> after = tree(copy.path("full"), "r");
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(after[i], before[i]);
  // A difference makes tar exit with a status other than 0, and the helper then throws, which
  // fails the test.
  tar({"--xattrs", "--xattrs-include=*", "--acls", "--compare", "-f", archive}, original.path());

  // The documented command: tar restores ACLs and user.* xattrs with
  // it, security.* and trusted.* only when asked for all of them.
  tar(command(kUserCommand, archive), copy.path("plain"));
  after = tree(copy.path("plain"), "r");
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < before.size(); ++i) {
    Seen want = before[i];
    // Keeps user.* and the ACLs, which are listed under system.*, and takes away the rest, such as
    // trusted.t and security.capability. The ACL texts are separate fields and stay expected.
    std::erase_if(want.m.xattrs, [](auto& x) { return x.first.rfind("user.", 0) != 0 && x.first.rfind("system.", 0) != 0; });
    EXPECT_EQ(after[i], want);
  }

  // tar's own archive of the tree holds the same bytes, but for the
  // order of members and of xattrs (the directory's and the kernel's) and
  // the process number in a sparse member's stand-in name. (tar names
  // the users of an ACL where the host knows them: the ids above have no
  // names.)
  const std::string gnu_archive = original.dir.file("gnu.tar");
  // Sparse version 1.0 is the form the writer produces. Numeric owners keep user and group names
  // out of tar's headers; the walk sets none either, so the raw headers can be equal.
  tar({"--format=pax", "--sparse", "--sparse-version=1.0", "--xattrs", "--xattrs-include=*", "--acls",
       "--numeric-owner", "-cf", gnu_archive, "r"},
      original.path());
  std::map<std::string, ReadMember> ours = comparable(read_archive(read_file(archive)));
  std::map<std::string, ReadMember> theirs = comparable(read_archive(read_file(gnu_archive)));
  // The maps hold one entry per name, so a full count also shows that no two members were merged
  // under one name.
  ASSERT_EQ(ours.size(), before.size());
  ASSERT_EQ(theirs.size(), before.size());
  for (auto& [name, member] : ours) {
    SCOPED_TRACE(name.substr(0, 40));
    ASSERT_EQ(theirs.count(name), 1u);
    const ReadMember& gnu = theirs[name];
    // Whichever name comes first is stored as the file and the other as a link to it. The type,
    // link, size and data may therefore be swapped between the two archives, while the records,
    // which come from the shared inode, are the same.
    if (name == "r/small" || name == "r/hardlink") {
      EXPECT_EQ(member.records, gnu.records) << "which name of the pair comes first is the directory's order";
      continue;
    }
    EXPECT_EQ(member.header, gnu.header);
    EXPECT_EQ(member.records, gnu.records);
    EXPECT_EQ(member.data, gnu.data);
  }

  // Prints one line per member, with name and link cut to their last characters. The searches
  // below rely on this layout: for r/big, the empty link and sparse columns leave three spaces
  // before the comment.
  RunResult py = run_program("python3", {"-c", R"py(import sys, tarfile
for m in tarfile.open(sys.argv[1]):
    print(m.name[-12:], m.type.decode(), m.size, m.uid, m.linkname[-8:], m.sparse or '', m.pax_headers.get('SCHILY.xattr.user.comment', ''))
)py", archive});
  ASSERT_EQ(py.status, 0) << py;
  EXPECT_NE(py.out.find("r/sparse 0 4194304 0  [(999424, 4096), (4190208, 4096), (4194304, 0)]"), std::string::npos)
      << py.out;
  // "hardlink" sorts before "small", so it is the one stored as a file, with the 6 bytes of
  // "hello" and a newline. r/small becomes the link, type 1 and size 0.
  EXPECT_NE(py.out.find("r/hardlink 0 6 70000"), std::string::npos) << py.out;
  EXPECT_NE(py.out.find("r/small 1 0 70000 hardlink"), std::string::npos) << py.out;
  EXPECT_NE(py.out.find("r/big 0 70000 0   hello world"), std::string::npos) << py.out;
  // The last eight bytes of the 3000-byte link target, which python has to take from the linkpath
  // record.
  EXPECT_NE(py.out.find("tttttttt"), std::string::npos) << py.out;
}

}  // namespace
