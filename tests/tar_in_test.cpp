// Unpacking tar archives into the file system (-WRITE -tar): the reader on
// archives tar makes and on hostile bytes; whole runs whose result the
// kernel shows as the tree tar packed; members that would land outside the
// directory refused.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <sstream>

#include "support/e2fs.h"
#include "support/files.h"
#include "support/kernel.h"
#include "support/run.h"
#include "support/trees.h"
#include "tree/tar_read.h"

using namespace testsupport;

namespace {

// ---------------------------------------------------------------- archives in memory

// A reader over bytes in memory, handing them out in pieces of at most
// piece bytes, as a pipe may.
struct MemoryArchive {
  std::string bytes;
  size_t at = 0;
  size_t piece = 700;
  TarReader::Source source() {
    return [this](uint8_t* into, size_t size) -> int64_t {
      size_t n = std::min({size, piece, bytes.size() - at});
      std::memcpy(into, bytes.data() + at, n);
      at += n;
      return int64_t(n);
    };
  }
};

struct ReadBack {
  std::vector<ArchiveMember> members;
  std::vector<std::string> data;
  std::vector<std::string> skipped;
  TarReader::Next last = TarReader::Next::End;
  std::string problem;
};

ReadBack read_all(const std::string& bytes) {
  MemoryArchive archive{bytes};
  TarReader reader(archive.source());
  ReadBack back;
  for (int guard = 0; guard < 10000; ++guard) {
    ArchiveMember m;
    back.last = reader.next(m);
    back.problem = reader.problem();
    if (back.last == TarReader::Next::Skipped) {
      back.skipped.push_back(m.name + ": " + reader.problem());
      continue;
    }
    if (back.last != TarReader::Next::Member) break;
    std::string data;
    uint8_t buffer[1000];
    int64_t n;
    while ((n = reader.read_data(buffer, sizeof buffer)) > 0) data.append(reinterpret_cast<char*>(buffer), size_t(n));
    if (n < 0) {
      back.last = TarReader::Next::Failed;
      back.problem = reader.problem();
      break;
    }
    back.members.push_back(m);
    back.data.push_back(data);
  }
  return back;
}

// A ustar header: name, type, size (octal), checksum sealed.
std::string header(const std::string& name, char type, uint64_t size) {
  std::string h(512, '\0');
  std::memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 100));
  std::snprintf(h.data() + 100, 8, "%07o", 0644u);
  std::snprintf(h.data() + 108, 8, "%07o", 0u);
  std::snprintf(h.data() + 116, 8, "%07o", 0u);
  std::snprintf(h.data() + 124, 12, "%011llo", (unsigned long long)size);
  std::snprintf(h.data() + 136, 12, "%011o", 1000000000u);
  h[156] = type;
  std::memcpy(h.data() + 257, "ustar\0" "00", 8);
  return h;
}

std::string sealed(std::string h) {
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h.data() + 148, 8, "%06o", sum);
  return h;
}

std::string padded(std::string data) {
  data.resize((data.size() + 511) / 512 * 512, '\0');
  return data;
}

std::string member(const std::string& name, char type, const std::string& data) {
  return sealed(header(name, type, data.size())) + padded(data);
}

std::string record(const std::string& key, const std::string& value) {
  std::string rest = " " + key + "=" + value + "\n";
  size_t len = rest.size() + 1;
  while (std::to_string(len).size() + rest.size() != len) len = std::to_string(len).size() + rest.size();
  return std::to_string(len) + rest;
}

const std::string kEnd(1024, '\0');

// ---------------------------------------------------------------- host trees

// Every kind of member tar writes: files (one of several blocks), a
// sparse file, a directory with its own time, hard links, short and long
// links, a fifo, devices, setuid and sticky rights, owners above 65535,
// times to the nanosecond, attributes and ACLs.
const char* kHostTree = R"SH(set -e
T=$1
mkdir -p $T/sub/deep $T/empty
: > $T/zero
printf 'hello\n' > $T/a.txt
seq 1 3000 > $T/sub/numbers.txt
truncate -s 300K $T/sparse
printf 'x' | dd of=$T/sparse bs=1 seek=100000 conv=notrunc status=none
ln $T/a.txt $T/sub/hard_a
ln -s a.txt $T/link
ln -s "$(for i in $(seq 1 3); do printf '%039d/' $i; done)" $T/sub/long_link
mkfifo $T/fifo
mknod $T/cdev c 4 5
mknod $T/bdev b 259 70000
install -m 4755 /dev/null $T/setuid
chmod 1777 $T/empty
chmod 750 $T/sub/deep
chown 70000:80000 $T/sub $T/sub/numbers.txt
setfattr -n user.note -v hello $T/a.txt
setfacl -m u:1234:r,g:55:rw $T/sub/numbers.txt
setfacl -d -m u:1234:rx $T/sub/deep
touch -d '2020-01-02 03:04:05.123456789' $T/a.txt $T/sparse
touch -h -d '1999-12-31 23:59:59.5' $T/link
touch -d '2021-05-06 07:08:09.25' $T/sub/deep $T/sub $T/empty $T
)SH";

// The host tree, its listing, and tar's archives of it in the pax format
// (sparse files as maps, attributes, ACLs) and in tar's own (long names
// and links as members of their own; sparse files whole, as its sparse
// form is not read; no attributes, which would make tar write pax): made
// once for every test.
struct HostTree {
  TempDir dir{memory_backed_directory()};
  std::string root = dir.file("host");
  std::string listing;
  std::string archive(const std::string& format) const { return dir.file(format + ".tar"); }
  HostTree() {
    RunResult r = run_program("sh", {"-c", kHostTree, "sh", root});
    if (r.status != 0) throw std::runtime_error("host tree: " + r.err);
    listing = tree_listing(root, false);
    for (std::string format : {"pax", "gnu"}) {
      std::vector<std::string> args{"--format=" + format};
      if (format == "pax")
        for (const char* arg : {"--sparse", "--xattrs", "--xattrs-include=*", "--acls"}) args.push_back(arg);
      for (const std::string& arg : {std::string("-C"), root, std::string("-cf"), archive(format), std::string(".")})
        args.push_back(arg);
      r = run_program("tar", args);
      if (r.status != 0) throw std::runtime_error("tar: " + r.err);
    }
  }
};

const HostTree& host_tree() {
  static const HostTree tree;
  return tree;
}

// The listing without extended attributes and ACLs.
std::string without_attributes(const std::string& listing) {
  std::istringstream lines(listing);
  std::string out;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string kept;
    for (std::string word; words >> word;) {
      bool attribute = word.rfind("user.", 0) == 0 || word.rfind("system.", 0) == 0 ||
                       word.rfind("security.", 0) == 0 || word.rfind("trusted.", 0) == 0;
      if (!attribute) kept += (kept.empty() ? "" : " ") + word;
    }
    out += kept + "\n";
  }
  return out;
}

// The listing with whole seconds: what tar's own format keeps of a time.
std::string whole_seconds(const std::string& listing) {
  static const std::regex kTime("(mtime=-?[0-9]+)[0-9]{9}");
  return std::regex_replace(listing, kTime, "$1000000000");
}

struct Disk {
  TempDir dir{memory_backed_directory()};
  std::string image = dir.file("disk.img");
  uint64_t offset = 0;
  explicit Disk(const std::string& type) {
    offset = type == "ext4" ? make_default_disk(image, 16u << 20, "ext4")
                            : make_ext2_disk(image, 16u << 20, {"-b", "1024", "-I", "256"});
  }
  // The mode (-READ, -WRITE) first, then the drive.
  RunResult qls(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin() + 1, "-s/dev/hda1");
    return run_qls(args, {{"QLS_HD0", image}}, input, dir.path());
  }
  RunResult unpack(const std::string& archive, const std::string& into) {
    return qls({"-WRITE", "-q", "-tar", archive, into});
  }
  RunResult mkdir(const std::string& path) { return qls({"-WRITE", "-q", "-mkdir", "x", path}); }
};

// ---------------------------------------------------------------- the reader

class TarReadFormat : public ::testing::TestWithParam<const char*> {};

// What tar writes, read back: names, kinds, owners, times, targets, data,
// attributes and ACLs, and a sparse file's map.
TEST_P(TarReadFormat, ReadsWhatTarWrites) {
  std::string format = GetParam();
  std::string bytes = read_file(host_tree().archive(format));
  // tar writes pax when asked for its own format with attributes.
  EXPECT_EQ(bytes.substr(257, 8), format == "pax" ? std::string("ustar\0" "00", 8) : std::string("ustar  \0", 8));
  ReadBack back = read_all(bytes);
  ASSERT_EQ(back.last, TarReader::Next::End) << back.problem;
  std::map<std::string, size_t> index;
  for (size_t i = 0; i < back.members.size(); ++i) index[back.members[i].name] = i;
  ASSERT_EQ(index.count("./a.txt"), 1u);
  const ArchiveMember& a = back.members[index["./a.txt"]];
  EXPECT_EQ(a.kind, ArchiveMember::File);
  EXPECT_EQ(back.data[index["./a.txt"]], "hello\n");
  EXPECT_EQ(a.mtime.seconds, 1577934245);
  EXPECT_EQ(a.mode, 0644u);
  const ArchiveMember& numbers = back.members[index["./sub/numbers.txt"]];
  EXPECT_EQ(numbers.uid, 70000u);
  EXPECT_EQ(numbers.gid, 80000u);
  EXPECT_EQ(back.data[index["./sub/numbers.txt"]].size(), 13893u);
  EXPECT_EQ(back.members[index["./sub/hard_a"]].kind, ArchiveMember::HardLink);
  EXPECT_EQ(back.members[index["./sub/hard_a"]].link_target, "./a.txt");
  EXPECT_EQ(back.members[index["./sub/long_link"]].link_target.size(), 120u);
  EXPECT_EQ(back.members[index["./bdev"]].kind, ArchiveMember::BlockDevice);
  EXPECT_EQ(back.members[index["./bdev"]].dev_major, 259u);
  EXPECT_EQ(back.members[index["./bdev"]].dev_minor, 70000u);
  EXPECT_EQ(back.members[index["./setuid"]].mode, 04755u);
  EXPECT_EQ(back.members[index["./sub"]].kind, ArchiveMember::Directory);
  if (format == "pax") {
    EXPECT_EQ(a.mtime.nanoseconds, 123456789u);
    ASSERT_FALSE(a.xattrs.empty());
    EXPECT_EQ(a.xattrs[0], std::make_pair(std::string("user.note"), std::string("hello")));
    // The ACL's xattr, built from its text where tar leaves the xattr out.
    auto has = [](const ArchiveMember& m, const std::string& name) {
      for (const auto& x : m.xattrs)
        if (x.first == name) return x.second.size() == 4 + 8 * 6 || x.second.size() == 4 + 8 * 5;
      return false;
    };
    EXPECT_TRUE(has(numbers, "system.posix_acl_access"));
    EXPECT_TRUE(has(back.members[index["./sub/deep"]], "system.posix_acl_default"));
    const ArchiveMember& sparse = back.members[index["./sparse"]];
    EXPECT_EQ(sparse.size, 300u * 1024);
    ASSERT_FALSE(sparse.data_runs.empty());
    uint64_t stored = 0;
    for (auto [offset, length] : sparse.data_runs) stored += length;
    EXPECT_EQ(back.data[index["./sparse"]].size(), stored);
    EXPECT_LT(stored, sparse.size);
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, TarReadFormat, ::testing::Values("pax", "gnu"));

// The ACL text tar writes, in the kernel's xattr form; a name in place of
// a number cannot be kept.
TEST(TarReadAcl, TextBecomesTheXattrForm) {
  std::string value = posix_acl_value("user::rw-\nuser:1234:r--\ngroup::r--\nmask::r--\nother::---\n");
  std::string expected("\x02\0\0\0"
                       "\x01\0\x06\0\xff\xff\xff\xff"
                       "\x02\0\x04\0\xd2\x04\0\0"
                       "\x04\0\x04\0\xff\xff\xff\xff"
                       "\x10\0\x04\0\xff\xff\xff\xff"
                       "\x20\0\0\0\xff\xff\xff\xff",
                       44);
  EXPECT_EQ(value, expected);
  EXPECT_EQ(posix_acl_value("user::rw-,user:alice:r--,group::r--,mask::r--,other::---"), "");
  EXPECT_EQ(posix_acl_value("user::rw-,user:alice:r--:1234,group::r--,mask::r--,other::---"),
            posix_acl_value("u::rw-,u:1234:r--,g::r--,m::r--,o::---"));
}

struct HostileCase {
  const char* name;
  std::function<std::string()> bytes;
  TarReader::Next last;
  const char* problem;  // part of the reason given
};

std::string with_checksum_off() {
  std::string h = sealed(header("f", '0', 0));
  h[0] = 'g';
  return h + kEnd;
}

std::string sparse_member(const std::string& map, const std::string& data, const char* realsize) {
  std::string records = record("GNU.sparse.major", "1") + record("GNU.sparse.minor", "0") +
                        record("GNU.sparse.name", "s") + record("GNU.sparse.realsize", realsize);
  return member("x", 'x', records) + member("GNUSparseFile.0/s", '0', padded(map) + data) + kEnd;
}

std::string huge_base256_size() {
  std::string h = header("f", '0', 0);
  std::memset(h.data() + 124, 0xFF, 12);
  h[124] = char(0x80);
  return sealed(h) + kEnd;
}

const HostileCase kHostile[] = {
    {"Checksum", with_checksum_off, TarReader::Next::Failed, "checksum"},
    {"CutHeader", [] { return member("f", '0', "abc").substr(0, 300); }, TarReader::Next::Failed, "ends early"},
    {"CutData", [] { return sealed(header("f", '0', 5000)) + std::string(600, 'a'); }, TarReader::Next::Failed,
     "ends early"},
    {"HugeSize", huge_base256_size, TarReader::Next::Failed, "its size"},
    {"RecordTooLong", [] { return member("x", 'x', "99 path=a\n") + member("f", '0', "") + kEnd; },
     TarReader::Next::Failed, "damaged extended header"},
    {"RecordWithoutEquals", [] { return member("x", 'x', "9 pathaa\n") + member("f", '0', "") + kEnd; },
     TarReader::Next::Failed, "damaged extended header"},
    {"RecordBadNumber", [] { return member("x", 'x', record("size", "12x")) + member("f", '0', "") + kEnd; },
     TarReader::Next::Failed, "'size'"},
    {"HugeExtendedHeader", [] { return sealed(header("x", 'x', uint64_t(1) << 32)) + kEnd; },
     TarReader::Next::Failed, "extended header of 4294967296 bytes"},
    {"HugeLongName", [] { return sealed(header("L", 'L', 1u << 20)) + kEnd; }, TarReader::Next::Failed,
     "long name of 1048576 bytes"},
    {"HeaderWithoutMember", [] { return member("x", 'x', record("path", "a")) + kEnd; }, TarReader::Next::Failed,
     "without its member"},
    {"SparseMapTooLarge", [] { return sparse_member("99999999\n", "", "10"); }, TarReader::Next::Failed,
     "sparse map"},
    {"SparseRunsOutOfOrder", [] { return sparse_member("2\n5\n1\n0\n1\n", "ab", "10"); }, TarReader::Next::Failed,
     "sparse map"},
    {"SparseRunPastTheEnd", [] { return sparse_member("1\n5\n9\n", std::string(9, 'a'), "10"); },
     TarReader::Next::Failed, "sparse map"},
    {"SparseDataMissing", [] { return sparse_member("1\n0\n4\n", "ab", "10"); }, TarReader::Next::Failed,
     "sparse map"},
    {"SparseNumberEndless", [] { return sparse_member(std::string(600, '7'), "", "10"); }, TarReader::Next::Failed,
     "sparse map"},
};

class TarReadHostile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(TarReadHostile, EndsWithItsReason) {
  ReadBack back = read_all(GetParam().bytes());
  EXPECT_EQ(back.last, GetParam().last);
  EXPECT_NE(back.problem.find(GetParam().problem), std::string::npos) << back.problem;
}

INSTANTIATE_TEST_SUITE_P(Cases, TarReadHostile, ::testing::ValuesIn(kHostile),
                         [](const auto& info) { return std::string(info.param.name); });

// Archives tar wrote, with bytes changed at random (headers sealed again,
// so that the changes reach their fields): every read ends, with a member
// count no larger than the archive's blocks allow.
TEST(TarReadChanged, ChangedArchivesEndCleanly) {
  std::string original = read_file(host_tree().archive("pax"));
  std::vector<size_t> headers;
  for (size_t at = 0; at + 512 <= original.size(); at += 512) {
    std::string block = original.substr(at, 512);
    if (block != std::string(512, '\0') && sealed(block) == block) headers.push_back(at);
  }
  ASSERT_GT(headers.size(), 10u);
  std::mt19937 random(7);
  for (int round = 0; round < 300; ++round) {
    std::string bytes = original;
    size_t header = headers[random() % headers.size()];
    for (int k = 0; k < 4; ++k) {
      size_t at = random() % 2 ? header + random() % 1024 : random() % bytes.size();
      if (at < bytes.size()) bytes[at] = char(random() % 4 ? random() : "0123456789 \n=x\0"[random() % 15]);
    }
    for (size_t at : headers) bytes.replace(at, 512, sealed(bytes.substr(at, 512)));
    ReadBack back = read_all(bytes);
    EXPECT_NE(back.last, TarReader::Next::Member);
    EXPECT_LE(back.members.size() + back.skipped.size(), bytes.size() / 512);
  }
}

// Long names, unknown types and old sparse forms: what cannot be read is
// passed over with its reason, the rest is read.
TEST(TarReadCases, LongNamesUnknownTypesAndSparseMaps) {
  std::string long_name(300, 'n');
  std::string bytes = member("././@LongLink", 'L', long_name + '\0') + member("short", '0', "data") +
                      member("odd", 'Z', "zz") + member("old", 'S', "") +
                      member("x", 'x', record("GNU.sparse.size", "5") + record("GNU.sparse.numblocks", "1")) +
                      member("sparse0", '0', "") + kEnd;
  ReadBack back = read_all(bytes);
  ASSERT_EQ(back.last, TarReader::Next::End) << back.problem;
  ASSERT_EQ(back.members.size(), 1u);
  EXPECT_EQ(back.members[0].name, long_name);
  EXPECT_EQ(back.data[0], "data");
  ASSERT_EQ(back.skipped.size(), 3u);
  EXPECT_NE(back.skipped[0].find("odd: it is of the type 'Z'"), std::string::npos) << back.skipped[0];
  EXPECT_NE(back.skipped[1].find("old sparse file form"), std::string::npos) << back.skipped[1];
  EXPECT_NE(back.skipped[2].find("pax 0.x"), std::string::npos) << back.skipped[2];

  // tar's base-256 numbers: an owner past the octal field, a time before 1970.
  std::string h = header("big", '0', 0);
  std::memset(h.data() + 108, 0, 8);
  h[108] = char(0x80);
  h[113] = char(0x2D), h[114] = char(0xC6), h[115] = char(0xC0);  // 3000000
  std::memset(h.data() + 136, 0xFF, 12);
  h[147] = char(0xFE);  // -2
  ReadBack big = read_all(sealed(h) + kEnd);
  ASSERT_EQ(big.members.size(), 1u) << big.problem;
  EXPECT_EQ(big.members[0].uid, 3000000u);
  EXPECT_EQ(big.members[0].mtime.seconds, -2);

  ReadBack sparse = read_all(sparse_member("3\n2\n2\n4\n1\n10\n0\n", "abc", "10"));
  ASSERT_EQ(sparse.last, TarReader::Next::End) << sparse.problem;
  ASSERT_EQ(sparse.members.size(), 1u);
  EXPECT_EQ(sparse.members[0].name, "s");
  EXPECT_EQ(sparse.members[0].size, 10u);
  // Runs that touch are one.
  std::vector<std::pair<uint64_t, uint64_t>> runs{{2, 3}};
  EXPECT_EQ(sparse.members[0].data_runs, runs);
  EXPECT_EQ(sparse.data[0], "abc");
}

// ---------------------------------------------------------------- whole runs

struct UnpackCase {
  const char* type;
  const char* format;
};

class TarIn : public ::testing::TestWithParam<UnpackCase> {};

// tar's archive of a host tree, unpacked: the kernel shows the host tree
// (directory times included); our own archive of it, unpacked again,
// gives the same tree once more.
TEST_P(TarIn, UnpackedTreeMatchesTheHostTree) {
  Disk d(GetParam().type);
  std::string format = GetParam().format;
  ASSERT_EQ(d.mkdir("/t").status, 0) << d.mkdir("/t");
  RunResult r = d.unpack(host_tree().archive(format), "/t");
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(e2fsck_ok(d.image, d.offset));

  r = d.qls({"-READ", "-tar", "/t", "own.tar"});
  ASSERT_EQ(r.status, 0) << r;
  ASSERT_EQ(d.mkdir("/u").status, 0);
  r = d.unpack("own.tar", "/u");
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_TRUE(e2fsck_ok(d.image, d.offset));

  KernelMount mount(d.image, d.offset, true);
  // An access ACL of the owner, group and other entries alone says what the
  // rights say: tar keeps none, and the kernel keeps none when one is set.
  auto without_minimal_acl = [](const std::string& listing) {
    static const std::regex minimal(" system\\.posix_acl_access=02000000"
                                     "01000[0-7]00ffffffff04000[0-7]00ffffffff20000[0-7]00ffffffff");
    return std::regex_replace(listing, minimal, "");
  };
  auto comparable = [&format, &without_minimal_acl](const std::string& raw) {
    std::string listing = without_minimal_acl(raw);
    // tar's own format keeps neither attributes nor nanoseconds.
    return format == "pax" ? listing : whole_seconds(without_attributes(listing));
  };
  std::string expected = comparable(host_tree().listing);
  EXPECT_EQ(comparable(tree_listing(mount.path() + "/t", false)), expected);
  EXPECT_EQ(comparable(tree_listing(mount.path() + "/u/t", false)), expected);
  // A sparse member's holes stay holes: one block of data, and what maps it.
  if (format == "pax") {
    struct stat st {};
    ASSERT_EQ(::lstat((mount.path() + "/t/sparse").c_str(), &st), 0);
    EXPECT_LE(st.st_blocks, 16);
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, TarIn,
                         ::testing::Values(UnpackCase{"ext4", "pax"}, UnpackCase{"ext4", "gnu"},
                                           UnpackCase{"ext2", "pax"}),
                         [](const auto& info) { return std::string(info.param.type) + "_" + info.param.format; });

// Members that would land outside the directory, or through a link on the
// disk, or on an existing file, are refused; the rest is unpacked, and the
// run ends with 255.
TEST(TarInCases, HostileMembersAreRefused) {
  Disk d("ext4");
  std::string bytes = member("/abs", '0', "a") + member("../up", '0', "b") + member("ok/../../x", '0', "c") +
                      sealed(header("lnk", '2', 0).replace(157, 1, "/")) + member("lnk/evil", '0', "d") +
                      member("dir/good.txt", '0', "good") + member("dir/good.txt", '0', "again") +
                      sealed(header("hard", '1', 0).replace(157, 7, "nothere")) +
                      member("", '0', "e") + kEnd;
  write_file(d.dir.file("h.tar"), bytes);
  ASSERT_EQ(d.mkdir("/t").status, 0) << d.mkdir("/t");
  RunResult r = d.unpack("h.tar", "/t");
  EXPECT_EQ(r.status, 255) << r;
  for (const char* message :
       {"Skip /abs --- it names an absolute path", "Skip ../up --- its path goes up with '..'",
        "Skip ok/../../x --- its path goes up with '..'",
        "Skip lnk/evil --- its path goes through the symbolic link 'lnk'",
        "Skip  --- its name is empty",
        "Skip hard --- the file it is a hard link to ('nothere') is not there"})
    EXPECT_NE(r.out.find(message), std::string::npos) << message << "\n" << r;
  EXPECT_TRUE(e2fsck_ok(d.image, d.offset));
  KernelMount mount(d.image, d.offset, true);
  // -q answers the overwrite question.
  EXPECT_EQ(read_file(mount.path() + "/t/dir/good.txt"), "again");
  // Nothing but /t was made, and /t holds only what it should.
  RunResult ls = run_program("sh", {"-c", "cd $1 && find . | sort", "sh", mount.path()});
  EXPECT_EQ(ls.out, ".\n./lost+found\n./t\n./t/dir\n./t/dir/good.txt\n./t/lnk\n") << ls;
}

// An existing file is replaced after the overwrite question (a link
// stays a link: the member replaces it, never what it leads to); an
// existing directory takes the member's rights and times; a file where a
// directory member goes stays.
TEST(TarInCases, ExistingEntriesAndTheOverwriteQuestion) {
  Disk d("ext4");
  std::string first = member("a", '0', "old") + member("b", '0', "old") +
                      sealed(header("l", '2', 0).replace(157, 1, "a")) + member("f", '0', "file") + kEnd;
  std::string second = member("a", '0', "new") + member("b", '0', "new") + member("l", '0', "not a link") +
                       member("f", '5', "") + member("d", '5', "") + kEnd;
  write_file(d.dir.file("first.tar"), first);
  write_file(d.dir.file("second.tar"), second);
  ASSERT_EQ(d.mkdir("/t").status, 0) << d.mkdir("/t");
  RunResult r = d.unpack("first.tar", "/t");
  ASSERT_EQ(r.status, 0) << r;
  // The warning's answer, then one a question: a yes, a no, a yes.
  r = d.qls({"-WRITE", "-tar", "second.tar", "/t"}, "y\ny\nn\nyes\n");
  EXPECT_EQ(r.status, 255) << r;
  EXPECT_NE(r.out.find("Linux-file 'a' exists, overwrite? [Y/N]"), std::string::npos) << r;
  EXPECT_NE(r.out.find("Skip b --- it exists - not overwritten"), std::string::npos) << r;
  EXPECT_NE(r.out.find("Skip f --- a file of its name is there"), std::string::npos) << r;
  EXPECT_TRUE(e2fsck_ok(d.image, d.offset));
  EXPECT_EQ(fs_read_file(d.image, d.offset, "/t/a"), "new");
  EXPECT_EQ(fs_read_file(d.image, d.offset, "/t/b"), "old");
  EXPECT_EQ(fs_read_file(d.image, d.offset, "/t/l"), "not a link");
  EXPECT_EQ(fs_read_file(d.image, d.offset, "/t/f"), "file");
}

// An archive through standard input (which the write warning would read
// too, so -q is needed); one cut short ends with its reason and leaves a
// sound file system with the members before the cut.
TEST(TarInCases, StandardInputAndADamagedArchive) {
  Disk d("ext2");
  std::string bytes = member("d/one", '0', "1") + member("d/two", '0', std::string(3000, '2')) + kEnd;
  ASSERT_EQ(d.mkdir("/t").status, 0) << d.mkdir("/t");
  RunResult r = d.qls({"-WRITE", "-tar", "-", "/t"}, bytes);
  EXPECT_EQ(r.status, 255) << r;
  EXPECT_NE(r.out.find("needs -q"), std::string::npos) << r;
  r = d.qls({"-WRITE", "-q", "-u1234", "-g70000", "-tar", "-", "/t"}, bytes);
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(fs_read_file(d.image, d.offset, "/t/d/two"), std::string(3000, '2'));
  RunResult owners = debugfs(d.image, d.offset, "stat /t/d/two");
  EXPECT_NE(owners.out.find("User:  1234   Group: 70000"), std::string::npos) << owners;

  r = d.qls({"-WRITE", "-q", "-tar", "-", "/t/f"}, bytes);
  EXPECT_EQ(r.status, 255) << r;
  EXPECT_NE(r.out.find("'/t/f' is no directory of the file system"), std::string::npos) << r;

  ASSERT_EQ(d.mkdir("/u").status, 0);
  r = d.qls({"-WRITE", "-q", "-tar", "-", "/u"}, bytes.substr(0, 1024 + 512 + 1000));
  EXPECT_EQ(r.status, 255) << r;
  EXPECT_NE(r.out.find("The archive is damaged: the archive ends early"), std::string::npos) << r;
  EXPECT_TRUE(e2fsck_ok(d.image, d.offset));
  EXPECT_EQ(fs_read_file(d.image, d.offset, "/u/d/one"), "1");
}

// The writes of a run, from the fault disk's log.
uint32_t writes_of(const RunResult& r) {
  uint32_t n = 0;
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("qls fault disk: write", 0) == 0) ++n;
  return n;
}

class TarInStops : public ::testing::TestWithParam<const char*> {};

// A run stopped before a sample of its writes: e2fsck -p (with the
// journal's replay on ext4) brings back a clean file system without a
// question, and a file that made it in holds all its bytes.
TEST_P(TarInStops, AStopAnywhereLeavesWhatEfsckPreenRepairs) {
  Disk d(GetParam());
  std::string bytes = member("./", '5', "") + member("d/f", '0', std::string(5000, 'q')) +
                      sealed(header("g", '1', 0).replace(157, 3, "d/f")) +
                      sealed(header("l", '2', 0).replace(157, 3, "d/f")) + member("p", '6', "") +
                      member("d/f", '0', std::string(3000, 'r')) + kEnd;
  write_file(d.dir.file("a.tar"), bytes);
  std::string pristine = d.dir.file("pristine.img");
  ASSERT_EQ(run_program("cp", {"--sparse=always", d.image, pristine}).status, 0);
  auto unpack = [&](const std::string& fault) {
    return run_qls({"-WRITE", "-s/dev/hda1", "-q", "-tar", "a.tar", "/"}, {{"QLS_HD0", d.image}, {"QLS_FAULT", fault}},
                   "", d.dir.path());
  };
  RunResult r = unpack("log");
  ASSERT_EQ(r.status, 0) << r;
  uint32_t writes = writes_of(r);
  ASSERT_GT(writes, 10u) << r;
  constexpr uint32_t kSamples = 5;
  for (uint32_t k = 1; k <= kSamples; ++k) {
    uint32_t n = 1 + (writes - 1) * k / (kSamples + 1);
    SCOPED_TRACE("stop before write " + std::to_string(n) + " of " + std::to_string(writes));
    ASSERT_EQ(run_program("cp", {"--sparse=always", pristine, d.image}).status, 0);
    r = unpack("stop:" + std::to_string(n));
    ASSERT_EQ(r.status, 137) << r;
    // e2fsck reopens a file system alone after a journal's replay.
    std::string alone = d.dir.file("alone.img");
    ASSERT_EQ(run_program("dd", {"if=" + d.image, "of=" + alone, "bs=1M", "skip=1", "conv=sparse", "status=none"})
                  .status,
              0);
    RunResult preen = run_program("e2fsck", {"-p", alone});
    EXPECT_LE(preen.status, 1) << preen;
    EXPECT_TRUE(e2fsck_ok(alone, 0));
    for (const char* path : {"/d/f", "/g"}) {
      RunResult cat = debugfs(alone, 0, std::string("cat ") + path);
      if (debugfs_errors(cat).empty()) {
        EXPECT_TRUE(cat.out == std::string(5000, 'q') || cat.out == std::string(3000, 'r')) << path;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Types, TarInStops, ::testing::Values("ext4", "ext2"));

}  // namespace
