// Directories of 100,000 entries, with and without a hashed index, and
// every operation on them; the index's hashes in all their versions;
// damaged indexes; and the edges of a sound one: the hashes where leaves
// begin, continuation marks, and an index or a disk with no room to split.
// The images are made by the real e2fsprogs (see support/big_directory.h)
// and checked by them after every change.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dir/entries.h"
#include "dir/hash.h"
#include "front/front.h"
#include "platform/pc.h"
#include "support/big_directory.h"
#include "support/images.h"
#include "support/support.h"

using namespace testsupport;

namespace {

BigDirectory big(const char* key, uint32_t block_size, bool indexed) {
  BigDirectory d;
  d.key = key;
  d.block_size = block_size;
  d.indexed = indexed;
  return d;
}

const BigDirectory kIndexed1k = big("indexed-b1024", 1024, true);
const BigDirectory kIndexed4k = big("indexed-b4096", 4096, true);
const BigDirectory kPlain1k = big("plain-b1024", 1024, false);
// With metadata checksums: leaves end in a checksum tail, index blocks
// hold one entry less and end in theirs.
BigDirectory checksummed(const char* key, uint32_t block_size) {
  BigDirectory d = big(key, block_size, true);
  d.mke2fs_options = {"-O", "metadata_csum"};
  return d;
}
const BigDirectory kChecksummed1k = checksummed("csum-b1024", 1024);
const BigDirectory kChecksummed4k = checksummed("csum-b4096", 4096);

std::string dir_path(const std::string& name) { return std::string(kBigDir) + "/" + name; }

// The names of a qls listing, in its order. Owner, group and size are
// narrow here, so the name starts in a fixed column.
std::vector<std::string> listed_names(const std::string& out) {
  constexpr size_t kNameColumn = 10 + 1 + 4 + 1 + 4 + 1 + 9 + 1 + 24 + 1;
  std::vector<std::string> names;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kNameColumn && line[10] == ' ' && line.compare(0, 11, "Disk space:") != 0)
      names.push_back(line.substr(kNameColumn));
  }
  return names;
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The shape of an index as debugfs shows it.
struct Htree {
  int levels = -1;  // levels of nodes below the root
  int index_blocks = 0;
  int leaves = 0;
  std::string text;
};

// A per-test copy of a cached image, changed by qls runs in processes of
// their own and looked at through e2fsprogs.
class BigDisk {
 public:
  explicit BigDisk(const BigDirectory& d) : spec_(d), image_(dir_.file("disk.img")) {
    copy_sparse(big_directory_image(d), image_);
  }
  const BigDirectory& spec() const { return spec_; }
  const std::string& image() const { return image_; }
  std::string name(uint32_t i) const { return big_name(spec_, i); }

  RunResult qls(const std::vector<std::string>& args) const { return run_qls(args, {{"QLS_HD0", image_}}); }

  RunResult debugfs(const std::string& command, bool write = false) const {
    return testsupport::debugfs(image_, kBigOffset, command, write);
  }

  // The directory's live names in on-disk order, as debugfs walks it.
  std::vector<std::string> disk_order() const {
    RunResult r = debugfs(std::string("ls -p ") + kBigDir);
    std::vector<std::string> names;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
      // "/inode/mode/uid/gid/name/size/"; a name holds no '/'. Empty
      // records (inode 0: the index blocks) are shown too.
      std::vector<size_t> slashes;
      for (size_t i = 0; i < line.size(); ++i)
        if (line[i] == '/') slashes.push_back(i);
      if (slashes.size() < 6 || slashes[0] != 0 || line.compare(0, 3, "/0/") == 0) continue;
      names.push_back(line.substr(slashes[4] + 1, slashes[5] - slashes[4] - 1));
    }
    return names;
  }

  // The inode number debugfs finds for a name of the directory, 0 for none.
  uint32_t inode_of(const std::string& name) const {
    RunResult r = debugfs("stat " + dir_path(name));
    size_t at = r.out.find("Inode: ");
    return at == std::string::npos ? 0 : uint32_t(std::stoul(r.out.substr(at + 7)));
  }

  Htree htree() const {
    Htree h;
    RunResult r = debugfs(std::string("htree ") + kBigDir);
    h.text = r.out + r.err;
    size_t at = r.out.find("Indirect levels: ");
    if (at != std::string::npos) h.levels = std::stoi(r.out.substr(at + 17));
    h.index_blocks = int(count_of(r.out, "Number of entries (count): "));
    h.leaves = int(count_of(r.out, "Reading directory block "));
    return h;
  }

  std::string flags() const {
    RunResult r = debugfs(std::string("stat ") + kBigDir);
    size_t at = r.out.find("Flags: ");
    return at == std::string::npos ? "" : r.out.substr(at + 7, r.out.find_first_of(" \n", at + 7) - at - 7);
  }

 private:
  BigDirectory spec_;
  TempDir dir_;
  std::string image_;
};

// The same image, held in memory and changed by many qls runs in this
// process: thousands of inserts take seconds, not minutes. With a write
// budget, every write after the first `allowed` fails, as if the machine
// had stopped there.
class MemoryRuns {
 public:
  explicit MemoryRuns(const std::string& image, uint64_t allowed = UINT64_MAX) : image_(image) {
    std::string bytes = read_file(image);
    auto memory = std::make_unique<pc::MemoryMedium>(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    auto medium = std::make_unique<Budget>(std::move(memory), allowed);
    medium_ = medium.get();
    machine_.bios.attach(0x80, std::move(medium));
  }
  ~MemoryRuns() { pc::set_machine(nullptr); }

  int run(std::vector<std::string> args) {
    args.insert(args.begin(), "qls");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pc::set_machine(&machine_);
    int status = qls_main(int(args.size()), argv.data());
    pc::set_machine(nullptr);
    return status;
  }

  uint64_t writes() const { return medium_->writes; }
  void save() const { write_file(image_, std::string(medium_->bytes().begin(), medium_->bytes().end())); }

 private:
  class Budget : public pc::Medium {
   public:
    Budget(std::unique_ptr<pc::MemoryMedium> inner, uint64_t allowed) : inner_(std::move(inner)), allowed_(allowed) {}
    uint64_t sector_count() const override { return inner_->sector_count(); }
    bool read(uint64_t lba, uint32_t count, uint8_t* buf) override { return inner_->read(lba, count, buf); }
    bool write(uint64_t lba, uint32_t count, const uint8_t* buf) override {
      if (writes >= allowed_) return false;
      ++writes;
      return inner_->write(lba, count, buf);
    }
    bool writable() const override { return true; }
    const std::vector<uint8_t>& bytes() const { return inner_->bytes(); }
    uint64_t writes = 0;

   private:
    std::unique_ptr<pc::MemoryMedium> inner_;
    uint64_t allowed_;
  };

  std::string image_;
  pc::Machine machine_;
  Budget* medium_ = nullptr;
};

std::string kind_name(const ::testing::TestParamInfo<BigDirectory>& info) {
  std::string key = info.param.key;
  std::replace(key.begin(), key.end(), '-', '_');
  return key;
}

// ---------------------------------------------------------------- reading

class BigDirectoryRead : public ::testing::TestWithParam<BigDirectory> {};

TEST_P(BigDirectoryRead, ListingIsCompleteAndInDiskOrder) {
  BigDisk disk(GetParam());
  RunResult r = disk.qls({std::string(kBigDir) + "/"});
  ASSERT_EQ(r.status, 0) << r.out.substr(0, 2000);
  std::vector<std::string> names = listed_names(r.out);
  EXPECT_EQ(names.size(), size_t(GetParam().entries) + 2);
  EXPECT_TRUE(names == disk.disk_order());
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
}

TEST_P(BigDirectoryRead, FirstMiddleAndLastNamesAreRead) {
  BigDisk disk(GetParam());
  const uint32_t n = GetParam().entries;
  const std::map<uint32_t, std::string> texts = {{0, "first\n"}, {n / 2, "middle\n"}, {n - 1, "last\n"}};
  for (const auto& [i, text] : texts) {
    RunResult r = disk.qls({"-READ", dir_path(disk.name(i))});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, text);
  }
  // "." and ".." lie before the index, in no leaf.
  RunResult r = disk.qls({"-READ", std::string(kBigDir) + "/./../" + (kBigDir + 1) + "/" + disk.name(0)});
  EXPECT_EQ(r.out, "first\n") << r;
}

// The index leads a name to its leaf: a read touches a handful of blocks
// (superblock, groups, inodes, the root directory, the index blocks and
// pointer blocks on the way, one leaf, the data), not the directory's
// thousands.
TEST_P(BigDirectoryRead, ALookupReadsAHandfulOfBlocksThroughTheIndex) {
  BigDisk disk(GetParam());
  RunResult r = disk.qls({"-READ", "-deb=2", dir_path(disk.name(GetParam().entries / 2))});
  ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);
  // The traces go to standard error: standard output holds the file.
  size_t reads = count_of(r.err, "Executing 'readdisk'");
  if (GetParam().indexed)
    EXPECT_LT(reads, 30u) << r.err.substr(0, 4000);
  else
    EXPECT_GT(reads, 100u);
  EXPECT_EQ(r.out, "middle\n");
}

TEST_P(BigDirectoryRead, WildcardsFindEveryMatchInEveryLeaf) {
  BigDisk disk(GetParam());
  RunResult r = disk.qls({dir_path("f0?0000")});
  ASSERT_EQ(r.status, 0) << r;
  std::vector<std::string> names = listed_names(r.out);
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected;
  for (int k = 0; k < 10; ++k) expected.push_back("f0" + std::to_string(k) + "0000");
  EXPECT_EQ(names, expected);
  // A read of a pattern takes every match: two files and eight FIFOs.
  RunResult read = disk.qls({"-READ", dir_path("f0?0000")});
  EXPECT_EQ(read.status, 0) << read;
  EXPECT_EQ(count_of(read.out, "first\n"), 1u);
  EXPECT_EQ(count_of(read.out, "middle\n"), 1u);
  EXPECT_EQ(count_of(read.err, "--- is not a file"), 8u);
}

TEST_P(BigDirectoryRead, AMissingNameIsNotFound) {
  BigDisk disk(GetParam());
  RunResult r = disk.qls({"-READ", dir_path("f100000")});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("Can't find 'f100000'."), std::string::npos) << r;
}

INSTANTIATE_TEST_SUITE_P(Images, BigDirectoryRead, ::testing::Values(kIndexed1k, kIndexed4k, kPlain1k), kind_name);

// ---------------------------------------------------------------- the hashes

struct HashCase {
  uint8_t version;
  const char* seed;  // as debugfs takes it; all zero: the default seed
};

class NameHash : public ::testing::TestWithParam<HashCase> {};

// Names of every length class the hashes treat apart (below, at and
// beyond their 16- and 32-byte chunks, the longest name) and with bytes
// above 0x7F, which signed and unsigned hashes read differently.
std::vector<std::string> hash_names() {
  std::vector<std::string> names = {"a", "ab", "abc", "abcd", "hello", "f000001", "lost+found"};
  for (size_t n : {15, 16, 17, 31, 32, 33, 63, 64, 65, 200, 255}) {
    std::string name;
    for (size_t i = 0; i < n; ++i) name += char('a' + (i * 7 + n) % 26);
    names.push_back(name);
  }
  names.push_back("\xc3\xa9t\xc3\xa9");
  names.push_back("\xff\xfe\x80" + std::string(40, '\x90'));
  return names;
}

TEST_P(NameHash, AgreesWithDebugfs) {
  const HashCase& c = GetParam();
  std::vector<std::string> names = hash_names();
  std::vector<std::string> commands;
  for (const std::string& name : names)
    commands.push_back("dx_hash -h HASHALG_" + std::to_string(c.version) + " -s " + c.seed + " " + name);
  RunResult r = run_program("debugfs", {"-f", "-"}, {}, [&] {
    std::string script;
    for (const std::string& command : commands) script += command + "\n";
    return script;
  }());
  uint32_t seed[4] = {};
  std::string hex = c.seed;
  hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
  for (size_t i = 0; i < 32; i += 2) seed[i / 8] |= uint32_t(std::stoul(hex.substr(i, 2), nullptr, 16)) << (4 * (i % 8));
  std::istringstream in(r.out);
  std::string line;
  size_t k = 0;
  while (std::getline(in, line)) {
    if (line.compare(0, 8, "Hash of ") != 0) continue;
    ASSERT_LT(k, names.size());
    DxHash h;
    ASSERT_TRUE(dx_hash(names[k].data(), names[k].size(), c.version, seed, h));
    char expected[64];
    snprintf(expected, sizeof expected, " is 0x%x (minor 0x%x)", unsigned(h.major), unsigned(h.minor));
    EXPECT_EQ(line, "Hash of " + names[k] + expected) << "version " << int(c.version);
    ++k;
  }
  EXPECT_EQ(k, names.size()) << r;
}

INSTANTIATE_TEST_SUITE_P(VersionsAndSeeds, NameHash,
                         ::testing::Values(HashCase{0, "00000000-0000-0000-0000-000000000000"},
                                           HashCase{1, "00000000-0000-0000-0000-000000000000"},
                                           HashCase{2, "00000000-0000-0000-0000-000000000000"},
                                           HashCase{3, "00000000-0000-0000-0000-000000000000"},
                                           HashCase{4, "00000000-0000-0000-0000-000000000000"},
                                           HashCase{5, "00000000-0000-0000-0000-000000000000"},
                                           HashCase{1, "0123abcd-4567-89ef-fedc-ba9876543210"},
                                           HashCase{2, "0123abcd-4567-89ef-fedc-ba9876543210"},
                                           HashCase{4, "95f8f0c3-e53a-44d3-ad53-2d8024491c8e"},
                                           HashCase{5, "95f8f0c3-e53a-44d3-ad53-2d8024491c8e"}));

TEST(NameHashVersions, AnUnknownVersionIsRefused) {
  DxHash h;
  EXPECT_FALSE(dx_hash("a", 1, 6, nullptr, h));
}

// ---------------------------------------------------------------- the hash of an image

// How the file system hashes names, from debugfs "stats".
struct FsHash {
  uint8_t version = DX_HASH_HALF_MD4;
  uint32_t seed[4] = {};
};

std::string stats_field(const std::string& stats, const std::string& label) {
  size_t at = stats.find(label);
  if (at == std::string::npos) return "";
  size_t start = stats.find_first_not_of(' ', at + label.size());
  return stats.substr(start, stats.find('\n', start) - start);
}

FsHash fs_hash(const std::string& image) {
  std::string stats = debugfs(image, kBigOffset, "stats").out;
  FsHash h;
  std::string version = stats_field(stats, "Default directory hash:");
  h.version = version == "legacy" ? DX_HASH_LEGACY : version == "tea" ? DX_HASH_TEA : DX_HASH_HALF_MD4;
  if (stats_field(stats, "Filesystem flags:").find("unsigned_directory_hash") != std::string::npos)
    h.version = uint8_t(h.version + DX_HASH_UNSIGNED_SHIFT);
  std::string uuid = stats_field(stats, "Directory Hash Seed:");
  uuid.erase(std::remove(uuid.begin(), uuid.end(), '-'), uuid.end());
  for (size_t i = 0; i + 1 < uuid.size() && i < 32; i += 2) {
    uint32_t byte = uint32_t(std::stoul(uuid.substr(i, 2), nullptr, 16));
    h.seed[i / 8] |= byte << (8 * (i / 2 % 4));
  }
  return h;
}

// The hashes at which the root's entries begin, from debugfs "htree".
std::vector<uint32_t> root_hashes(const std::string& htree_text) {
  std::vector<uint32_t> hashes;
  size_t count_at = htree_text.find("Number of entries (count): ");
  if (count_at == std::string::npos) return hashes;
  size_t count = std::stoul(htree_text.substr(count_at + 27));
  size_t at = count_at;
  for (size_t k = 0; k < count; ++k) {
    at = htree_text.find("Entry #", at);
    if (at == std::string::npos) break;
    at = htree_text.find("Hash 0x", at);
    hashes.push_back(uint32_t(std::stoul(htree_text.substr(at + 7, 8), nullptr, 16)));
  }
  return hashes;
}

// Names of `length` bytes that fall, per_group at a time, under `groups`
// different entries of the index root: inserted, they fill the blocks
// below those entries until they split.
std::vector<std::string> names_under_root_entries(const BigDisk& disk, size_t groups, size_t per_group,
                                                  size_t length, const std::string& stem = "new-") {
  FsHash h = fs_hash(disk.image());
  std::vector<uint32_t> starts = root_hashes(disk.htree().text);
  std::map<size_t, std::vector<std::string>> by_entry;
  std::vector<std::string> chosen;
  size_t full = 0;
  for (uint32_t k = 0; full < groups && k < 1000000; ++k) {
    std::string name = stem + std::to_string(k) + "-";
    name.resize(length, 'x');
    DxHash hash;
    dx_hash(name.data(), name.size(), h.version, h.seed, hash);
    size_t entry = size_t(std::upper_bound(starts.begin(), starts.end(), hash.major) - starts.begin());
    std::vector<std::string>& names = by_entry[entry];
    if (names.size() == per_group) continue;
    names.push_back(name);
    if (names.size() == per_group) {
      ++full;
      chosen.insert(chosen.end(), names.begin(), names.end());
    }
  }
  return chosen;
}

// ---------------------------------------------------------------- changing

struct GrowthCase {
  BigDirectory image;
  size_t groups;
  size_t per_group;
  size_t name_length;
  int new_leaves;        // at least
  int new_index_blocks;  // at least
  int new_levels;
};

class BigDirectoryGrowth : public ::testing::TestWithParam<GrowthCase> {};

// Long names into full leaves: every insert below a full leaf splits it;
// with 1 KiB blocks the index nodes above are full too and split first,
// with 4 KiB blocks the root fills up and the index gets a second level.
TEST_P(BigDirectoryGrowth, InsertsSplitLeavesAndIndexBlocksAndLinuxFindsThem) {
  const GrowthCase& c = GetParam();
  BigDisk disk(c.image);
  Htree before = disk.htree();
  std::vector<std::string> names = names_under_root_entries(disk, c.groups, c.per_group, c.name_length);
  ASSERT_EQ(names.size(), c.groups * c.per_group);
  {
    MemoryRuns runs(disk.image());
    for (const std::string& name : names)
      ASSERT_EQ(runs.run({"-WRITE", "-q", "-link", disk.name(0), dir_path(name)}), 0) << name;
    runs.save();
  }
  EXPECT_TRUE(e2fsck_ok(disk.image(), kBigOffset));
  Htree after = disk.htree();
  EXPECT_EQ(after.levels, before.levels + c.new_levels) << after.text.substr(0, 2000);
  EXPECT_GE(after.leaves, before.leaves + c.new_leaves);
  EXPECT_GE(after.index_blocks, before.index_blocks + c.new_index_blocks);
  EXPECT_EQ(disk.flags(), "0x1000");
  std::vector<std::string> stats;
  for (const std::string& name : names) {
    EXPECT_NE(after.text.find(" " + name + " "), std::string::npos) << name;
    stats.push_back("stat " + dir_path(name));
  }
  RunResult found = debugfs_script(disk.image(), kBigOffset, stats);
  EXPECT_EQ(count_of(found.out, "Type: symlink"), names.size()) << found.err;
  // qls finds them through the index too, and follows them.
  for (size_t i : {size_t(0), names.size() / 2, names.size() - 1}) {
    RunResult r = disk.qls({"-READ", dir_path(names[i])});
    EXPECT_EQ(r.out, "first\n") << r;
  }
}

INSTANTIATE_TEST_SUITE_P(Images, BigDirectoryGrowth,
                         ::testing::Values(GrowthCase{kIndexed1k, 2, 12, 200, 20, 2, 0},
                                           GrowthCase{kIndexed4k, 25, 5, 255, 22, 1, 1},
                                           GrowthCase{kChecksummed1k, 2, 12, 200, 20, 2, 0},
                                           GrowthCase{kChecksummed4k, 25, 5, 255, 22, 1, 1}),
                         [](const ::testing::TestParamInfo<GrowthCase>& info) {
                           return kind_name({info.param.image, info.index});
                         });

class BigDirectoryChange : public ::testing::TestWithParam<BigDirectory> {};

TEST_P(BigDirectoryChange, NewNamesGoWhereLinuxLooksForThem) {
  BigDisk disk(GetParam());
  std::string flags = disk.flags();
  std::vector<std::string> names;
  {
    MemoryRuns runs(disk.image());
    for (int i = 0; i < 40; ++i) {
      names.push_back("added-" + std::to_string(i) + "-" + std::string(size_t(i) * 5, 'y'));
      ASSERT_EQ(runs.run({"-WRITE", "-q", "-link", "x", dir_path(names.back())}), 0);
    }
    runs.save();
  }
  EXPECT_TRUE(e2fsck_ok(disk.image(), kBigOffset));
  EXPECT_EQ(disk.flags(), flags);
  for (const std::string& name : names) EXPECT_NE(disk.inode_of(name), 0u) << name;
  RunResult r = disk.qls({std::string(kBigDir) + "/"});
  EXPECT_EQ(listed_names(r.out).size(), size_t(GetParam().entries) + 2 + names.size());
}

TEST_P(BigDirectoryChange, DeleteTakesTheNameFromItsLeafOnly) {
  BigDisk disk(GetParam());
  Htree before = disk.htree();
  const std::string gone = disk.name(GetParam().entries / 2 + 1);
  ASSERT_NE(disk.inode_of(gone), 0u);
  RunResult r = disk.qls({"-WRITE", "-q", "-del", dir_path(gone)});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(disk.inode_of(gone), 0u);
  EXPECT_TRUE(e2fsck_ok(disk.image(), kBigOffset));
  Htree after = disk.htree();
  EXPECT_EQ(after.leaves, before.leaves);
  EXPECT_EQ(after.index_blocks, before.index_blocks);
  EXPECT_EQ(disk.qls({"-READ", dir_path(disk.name(GetParam().entries / 2))}).out, "middle\n");
}

TEST_P(BigDirectoryChange, RenameIntoALongerNameKeepsTheInode) {
  BigDisk disk(GetParam());
  const std::string old_name = disk.name(GetParam().entries - 1);
  const std::string new_name = "renamed-into-a-much-longer-name-than-the-seven-bytes-it-had";
  uint32_t inode = disk.inode_of(old_name);
  ASSERT_NE(inode, 0u);
  RunResult r = disk.qls({"-WRITE", "-q", "-ren", dir_path(old_name), new_name});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(disk.inode_of(new_name), inode);
  EXPECT_EQ(disk.inode_of(old_name), 0u);
  EXPECT_TRUE(e2fsck_ok(disk.image(), kBigOffset));
  EXPECT_EQ(disk.qls({"-READ", dir_path(new_name)}).out, "last\n");
  if (GetParam().indexed) {
    EXPECT_NE(disk.htree().text.find(" " + new_name + " "), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Images, BigDirectoryChange,
                         ::testing::Values(kIndexed1k, kIndexed4k, kPlain1k, kChecksummed1k, kChecksummed4k),
                         kind_name);

}  // namespace

namespace {

// ---------------------------------------------------------------- hash versions

BigDirectory hashed(const char* key, const char* version, const char* flags) {
  BigDirectory d;
  d.key = key;
  d.entries = 3000;
  d.high_bytes = true;
  d.mke2fs_options = {"-E", "hash_seed=3c0ffee0-1234-4abc-9def-0123456789ab"};
  d.setup = {std::string("ssv def_hash_version ") + version, std::string("ssv flags ") + flags};
  return d;
}

// flags 1: names hash as signed characters; 2: as unsigned ones.
const BigDirectory kHashVersions[] = {
    hashed("hash-legacy-signed", "legacy", "1"),     hashed("hash-legacy-unsigned", "legacy", "2"),
    hashed("hash-half_md4-signed", "half_md4", "1"), hashed("hash-half_md4-unsigned", "half_md4", "2"),
    hashed("hash-tea-signed", "tea", "1"),           hashed("hash-tea-unsigned", "tea", "2"),
};

class HashVersion : public ::testing::TestWithParam<BigDirectory> {};

// Names with bytes above 0x7F hash differently when read as signed or
// unsigned characters: a wrong reading sends a lookup to the wrong leaf,
// and an insert to a leaf where e2fsck finds it out of place.
TEST_P(HashVersion, LookupsAndSplitsFollowTheFileSystemsHash) {
  BigDisk disk(GetParam());
  ASSERT_EQ(disk.flags(), "0x1000");
  for (uint32_t i : {3u, 1498u, 2998u}) {
    ASSERT_NE(disk.name(i).find('\xc3'), std::string::npos);
    RunResult r = disk.qls({"-READ", dir_path(disk.name(i))});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_NE(r.err.find("--- is not a file"), std::string::npos) << r;
  }
  std::vector<std::string> names = names_under_root_entries(disk, 4, 3, 200, "new-\xc3\xa9-");
  {
    MemoryRuns runs(disk.image());
    for (const std::string& name : names)
      ASSERT_EQ(runs.run({"-WRITE", "-q", "-link", disk.name(0), dir_path(name)}), 0) << name;
    runs.save();
  }
  EXPECT_TRUE(e2fsck_ok(disk.image(), kBigOffset));
  Htree h = disk.htree();
  for (const std::string& name : names) {
    EXPECT_NE(h.text.find(" " + name + " "), std::string::npos);
    EXPECT_NE(disk.inode_of(name), 0u);
    EXPECT_EQ(disk.qls({"-READ", dir_path(name)}).out, "first\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Table, HashVersion, ::testing::ValuesIn(kHashVersions), kind_name);

// ---------------------------------------------------------------- a stop half way

// An insert that splits a leaf stopped after each of its writes in turn:
// whatever got to the disk, e2fsck puts the directory right, and no name
// that was there before is lost.
TEST(SplitStoppedHalfWay, NeverLosesAName) {
  const BigDirectory& d = kHashVersions[2];
  BigDisk pristine(d);
  std::vector<std::string> before = pristine.disk_order();
  std::vector<std::string> names = names_under_root_entries(pristine, 1, 1, 200);
  ASSERT_EQ(names.size(), 1u);
  std::vector<std::string> args = {"-WRITE", "-q", "-link", pristine.name(0), dir_path(names[0])};
  uint64_t total;
  {
    MemoryRuns counting(pristine.image());
    ASSERT_EQ(counting.run(args), 0);
    total = counting.writes();
  }
  ASSERT_GE(total, 4u);
  for (uint64_t allowed = 0; allowed < total; ++allowed) {
    SCOPED_TRACE("writes allowed: " + std::to_string(allowed));
    BigDisk disk(d);
    {
      MemoryRuns runs(disk.image(), allowed);
      EXPECT_EQ(runs.run(args), -1);
      runs.save();
    }
    RunResult repair = run_program("e2fsck", {"-fy", fs_spec(disk.image(), kBigOffset)});
    EXPECT_LE(repair.status, 1) << repair;
    EXPECT_TRUE(e2fsck_ok(disk.image(), kBigOffset));
    std::vector<std::string> after = disk.disk_order();
    std::set<std::string> present(after.begin(), after.end());
    for (const std::string& name : before) EXPECT_EQ(present.count(name), 1u) << name;
  }
}

// ---------------------------------------------------------------- damaged indexes

// Byte places of the index of the big directory in an image.
struct IndexBlocks {
  uint64_t root = 0;                 // byte offset of the root block
  std::vector<uint64_t> nodes;       // of each node the root names
  std::vector<uint32_t> node_logical;
  uint32_t block_size = 0;
};

uint64_t block_place(const BigDisk& disk, uint32_t logical) {
  RunResult r = disk.debugfs(std::string("bmap ") + kBigDir + " " + std::to_string(logical));
  return kBigOffset + uint64_t(std::stoul(r.out)) * disk.spec().block_size;
}

IndexBlocks index_blocks(const BigDisk& disk) {
  IndexBlocks b;
  b.block_size = disk.spec().block_size;
  b.root = block_place(disk, 0);
  std::vector<uint8_t> root = read_bytes(disk.image(), b.root, b.block_size);
  uint16_t count = load_le16(&root[0x22]);
  std::vector<std::string> commands;
  for (uint16_t k = 0; k < count; ++k) {
    b.node_logical.push_back(load_le32(&root[0x24 + 8 * k]));
    commands.push_back(std::string("bmap ") + kBigDir + " " + std::to_string(b.node_logical.back()));
  }
  // One run answers them all, each answer on the line after its command.
  std::istringstream answers(debugfs_script(disk.image(), kBigOffset, commands).out);
  std::string line;
  bool next_is_answer = false;
  while (std::getline(answers, line)) {
    if (next_is_answer) b.nodes.push_back(kBigOffset + uint64_t(std::stoul(line)) * b.block_size);
    next_is_answer = line.compare(0, 14, "debugfs: bmap ") == 0;
  }
  return b;
}

void put16(const std::string& image, uint64_t at, uint16_t v) { write_bytes(image, at, {uint8_t(v), uint8_t(v >> 8)}); }
void put32(const std::string& image, uint64_t at, uint32_t v) {
  write_bytes(image, at, {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
}

// The directory's logical blocks, from debugfs "stat".
uint32_t directory_blocks(const BigDisk& disk) {
  std::string stat = disk.debugfs(std::string("stat ") + kBigDir).out;
  size_t at = stat.find("Size: ");
  return uint32_t(std::stoul(stat.substr(at + 6)) / disk.spec().block_size);
}

// The root pushed down a level by hand, as an insert into a full root
// would: a block the directory grows by (debugfs expand_dir) becomes a
// node holding the root's entries, and the root names only that node. The
// index is whole and in order, with two levels of nodes below the root:
// one more than a file system without large_dir allows.
void push_the_root_down(const BigDisk& d, const IndexBlocks& b) {
  uint32_t node_logical = directory_blocks(d);
  d.debugfs(std::string("expand_dir ") + kBigDir, true);
  ASSERT_EQ(directory_blocks(d), node_logical + 1);
  uint64_t node = block_place(d, node_logical);
  std::vector<uint8_t> root = read_bytes(d.image(), b.root, b.block_size);
  uint16_t count = load_le16(&root[0x22]);
  std::vector<uint8_t> bytes(b.block_size, 0);
  bytes[4] = uint8_t(b.block_size);  // an empty entry over the whole block
  bytes[5] = uint8_t(b.block_size >> 8);
  std::copy(root.begin() + 0x20, root.begin() + 0x20 + 8 * count, bytes.begin() + 8);
  uint16_t node_limit = uint16_t((b.block_size - 8) / 8);
  bytes[8] = uint8_t(node_limit);
  bytes[9] = uint8_t(node_limit >> 8);
  write_bytes(d.image(), node, bytes);
  put16(d.image(), b.root + 0x22, 1);
  put32(d.image(), b.root + 0x24, node_logical);
  write_bytes(d.image(), b.root + 0x1E, {2});
}

struct DamagedIndex {
  const char* name;
  void (*damage)(const BigDisk& disk, const IndexBlocks& b);
  const char* fault;
};

const DamagedIndex kDamagedIndexes[] = {
    {"UnknownHashVersion", [](const BigDisk& d, const IndexBlocks& b) { write_bytes(d.image(), b.root + 0x1C, {7}); },
     "unknown hash version"},
    {"TooManyLevels", [](const BigDisk& d, const IndexBlocks& b) { write_bytes(d.image(), b.root + 0x1E, {3}); },
     "more levels than allowed"},
    // One level past the limit, and otherwise sound: without the limit it
    // would be followed.
    {"TwoLevelsOfNodesWithoutLargeDir", push_the_root_down, "more levels than allowed"},
    {"InformationOfAnotherLength",
     [](const BigDisk& d, const IndexBlocks& b) { write_bytes(d.image(), b.root + 0x1D, {12}); }, "not understood"},
    {"RootLimitWrong", [](const BigDisk& d, const IndexBlocks& b) { put16(d.image(), b.root + 0x20, 200); },
     "wrong limit"},
    {"RootCountZero", [](const BigDisk& d, const IndexBlocks& b) { put16(d.image(), b.root + 0x22, 0); },
     "wrong count"},
    {"RootCountAboveLimit", [](const BigDisk& d, const IndexBlocks& b) { put16(d.image(), b.root + 0x22, 125); },
     "wrong count"},
    {"NodeLimitWrong",
     [](const BigDisk& d, const IndexBlocks& b) {
       for (uint64_t node : b.nodes) put16(d.image(), node + 8, 100);
     },
     "wrong limit"},
    {"NodeCountAboveLimit",
     [](const BigDisk& d, const IndexBlocks& b) {
       for (uint64_t node : b.nodes) put16(d.image(), node + 10, 60000);
     },
     "wrong count"},
    {"NodeIsNoNode",
     [](const BigDisk& d, const IndexBlocks& b) {
       for (uint64_t node : b.nodes) put32(d.image(), node, 77);
     },
     "no index node"},
    {"BlockBeyondTheDirectory",
     [](const BigDisk& d, const IndexBlocks& b) {
       for (size_t k = 0; k < b.nodes.size(); ++k) put32(d.image(), b.root + 0x24 + 8 * k, 0x00FFFFFF);
     },
     "outside the directory"},
    {"RootNamesItself",
     [](const BigDisk& d, const IndexBlocks& b) {
       for (size_t k = 0; k < b.nodes.size(); ++k) put32(d.image(), b.root + 0x24 + 8 * k, 0);
     },
     "outside the directory"},
    {"NodeLeadsToItself",
     [](const BigDisk& d, const IndexBlocks& b) {
       for (size_t k = 0; k < b.nodes.size(); ++k)
         for (uint32_t e = 0; e < 127; ++e) put32(d.image(), b.nodes[k] + 12 + 8 * e, b.node_logical[k]);
     },
     "in a loop"},
    {"HashesOutOfOrder",
     [](const BigDisk& d, const IndexBlocks& b) {
       for (uint64_t node : b.nodes) put32(d.image(), node + 16, 0xFFFFFFF0);
     },
     "out of order"},
    {"NoRootInTheFirstBlock", [](const BigDisk& d, const IndexBlocks& b) { write_bytes(d.image(), b.root + 18, {3}); },
     "no index root"},
    {"IndexWithoutTheFeature",
     [](const BigDisk& d, const IndexBlocks&) { d.debugfs("feature -dir_index", true); },
     "does not use directory indexes"},
};

class DamagedIndexTable : public ::testing::TestWithParam<DamagedIndex> {};

// Big enough for a level of index nodes with 1 KiB blocks, small enough to
// copy for every case.
BigDirectory damage_base() {
  BigDirectory d = big("indexed-b1024-8000", 1024, true);
  d.entries = 8000;
  return d;
}

// Reads go round a damaged index, through every block, with a warning;
// changes are refused and leave the disk as it was.
TEST_P(DamagedIndexTable, ReadsSearchAroundItAndChangesAreRefused) {
  const DamagedIndex& c = GetParam();
  const BigDirectory base = damage_base();
  BigDisk disk(base);
  ASSERT_EQ(disk.htree().levels, 1);
  IndexBlocks blocks = index_blocks(disk);
  ASSERT_FALSE(blocks.nodes.empty());
  ASSERT_EQ(blocks.nodes.size(), blocks.node_logical.size());
  c.damage(disk, blocks);
  RunResult read = disk.qls({"-READ", dir_path(disk.name(base.entries / 2))});
  EXPECT_EQ(read.status, 0) << read;
  // The file alone on standard output, the warning on standard error.
  EXPECT_EQ(read.out, "middle\n") << read;
  EXPECT_EQ(count_of(read.err, "Warning: damaged directory index ("), 1u) << read;
  EXPECT_NE(read.err.find(c.fault), std::string::npos) << read;

  const std::string image = read_file(disk.image());
  const std::vector<std::vector<std::string>> changes = {
      {"-WRITE", "-q", "-link", "x", dir_path("a-new-name")},
      {"-WRITE", "-q", "-del", dir_path(disk.name(1))},
      {"-WRITE", "-q", "-ren", dir_path(disk.name(2)), "another-name"},
  };
  for (const std::vector<std::string>& change : changes) {
    RunResult r = disk.qls(change);
    EXPECT_EQ(r.status, 255) << change[2] << r;
    EXPECT_NE(r.out.find("Sorry, the directory's hashed index is damaged ("), std::string::npos) << change[2] << r;
    EXPECT_NE(r.out.find(c.fault), std::string::npos) << change[2] << r;
    EXPECT_TRUE(read_file(disk.image()) == image) << change[2];
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedIndexTable, ::testing::ValuesIn(kDamagedIndexes),
                         [](const ::testing::TestParamInfo<DamagedIndex>& info) { return info.param.name; });

}  // namespace

namespace {

// ---------------------------------------------------------------- the edges of the index

// One live entry of a leaf as debugfs "htree" shows it.
struct ShownEntry {
  uint32_t leaf = 0;  // the leaf's logical block
  uint32_t hash = 0;
  std::string name;
};

// Every live entry of every leaf, in the order debugfs walks the index.
// A leaf is shown as "INODE 0xHASH-MINOR (REC_LEN) NAME" items, each
// followed by three blanks, several to a line.
std::vector<ShownEntry> shown_entries(const std::string& htree_text) {
  std::vector<ShownEntry> entries;
  std::istringstream in(htree_text);
  std::string line;
  const std::string leaf_line = "Reading directory block ";
  uint32_t leaf = 0;
  while (std::getline(in, line)) {
    if (line.compare(0, leaf_line.size(), leaf_line) == 0) {
      leaf = uint32_t(std::stoul(line.substr(leaf_line.size())));
      continue;
    }
    for (size_t start = 0; start < line.size();) {
      size_t end = line.find("   ", start);
      std::string item = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
      start = end == std::string::npos ? line.size() : end + 3;
      unsigned inode = 0, hash = 0, minor = 0, rec_len = 0;
      int name_at = 0;
      if (sscanf(item.c_str(), "%u 0x%x-%x (%u) %n", &inode, &hash, &minor, &rec_len, &name_at) < 4) break;
      if (inode != 0 && name_at > 0) entries.push_back({leaf, hash, item.substr(size_t(name_at))});
    }
  }
  return entries;
}

// The leaf debugfs shows a name in; UINT32_MAX for none.
uint32_t leaf_of(const BigDisk& disk, const std::string& name) {
  for (const ShownEntry& e : shown_entries(disk.htree().text))
    if (e.name == name) return e.leaf;
  return UINT32_MAX;
}

// The names of the big directory the kernel does not find. A freshly
// mounted kernel looks each one up through the index alone: a name the
// index does not lead to is not found.
std::vector<std::string> kernel_misses(const std::string& image, const std::vector<std::string>& names) {
  KernelMount mount(image, kBigOffset, true);
  std::vector<std::string> args = {
      "-c", std::string("for n; do stat -- \"$M") + kBigDir + "/$n\" >/dev/null 2>&1 || printf '%s\\n' \"$n\"; done",
      "sh"};
  args.insert(args.end(), names.begin(), names.end());
  RunResult r = run_program("sh", args, {{"M", mount.path()}});
  std::vector<std::string> missing;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) missing.push_back(line);
  return missing;
}

// What a listing of exactly this name shows: the name once when qls finds
// it (a symbolic link's target left off; it must resolve).
std::vector<std::string> qls_finds(const BigDisk& disk, const std::string& name) {
  RunResult r = disk.qls({dir_path(name)});
  if (r.status != 0) return {};
  std::vector<std::string> names = listed_names(r.out);
  for (std::string& n : names) n = n.substr(0, n.find(" -> "));
  return names;
}

// The byte place of an index entry's hash: of the root (node -1) or of the
// node that the root's entry `node` names.
uint64_t index_entry_place(const IndexBlocks& b, int node, uint32_t entry) {
  return node < 0 ? b.root + 0x20 + 8 * entry : b.nodes[size_t(node)] + 8 + 8 * entry;
}

// A leaf's names begin at the hash of the index entry that names it (or,
// for the first leaf below a node, at the entry above that names the node):
// the name of that hash is the first of its leaf, and a lookup of it must
// not stop at the leaf before.
struct IndexBoundary {
  const char* name;
  BigDirectory image;
  int node;        // -1: an entry of the root; else of the node the root's entry `node` names
  uint32_t entry;  // not 0, whose hash is implied
};

const IndexBoundary kIndexBoundaries[] = {
    // tea; the root names the leaves.
    {"RootOfLeaves", kHashVersions[4], -1, 1},
    // half_md4, 1 KiB blocks; the root names nodes, and its second entry
    // begins the first leaf of the second node.
    {"RootOfNodes", damage_base(), -1, 1},
    {"Node", damage_base(), 0, 1},
};

void PrintTo(const IndexBoundary& c, std::ostream* os) { *os << c.name; }

class IndexBoundaryTable : public ::testing::TestWithParam<IndexBoundary> {
 protected:
  // The entry at the boundary and where its hash lies in the image.
  void find_boundary(const BigDisk& disk) {
    const IndexBoundary& c = GetParam();
    place_ = index_entry_place(index_blocks(disk), c.node, c.entry);
    uint32_t hash = load_le32(read_bytes(disk.image(), place_, 4).data());
    ASSERT_EQ(hash & 1, 0u);
    std::vector<ShownEntry> at_hash;
    for (const ShownEntry& e : shown_entries(disk.htree().text))
      if (e.hash == hash) at_hash.push_back(e);
    ASSERT_EQ(at_hash.size(), 1u) << "hash " << hash;
    first_ = at_hash[0];
  }
  uint64_t place_ = 0;
  ShownEntry first_;
};

// Taken out and put back, the first name of a leaf goes back to that
// leaf: the index leads a lookup of its hash there, and the kernel looks
// nowhere else. (Put into the leaf before, it would be lost to the kernel,
// and e2fsck -fn would not notice.)
TEST_P(IndexBoundaryTable, ANamePutBackGoesToTheLeafLinuxSearches) {
  BigDisk disk(GetParam().image);
  ASSERT_NO_FATAL_FAILURE(find_boundary(disk));
  const std::string& name = first_.name;
  RunResult del = disk.qls({"-WRITE", "-q", "-del", dir_path(name)});
  ASSERT_EQ(del.status, 0) << del;
  ASSERT_EQ(disk.inode_of(name), 0u);
  RunResult add = disk.qls({"-WRITE", "-q", "-link", disk.name(0), dir_path(name)});
  ASSERT_EQ(add.status, 0) << add;
  EXPECT_EQ(leaf_of(disk, name), first_.leaf) << name;
  EXPECT_EQ(kernel_misses(disk.image(), {name}), std::vector<std::string>{});
  EXPECT_EQ(qls_finds(disk, name), std::vector<std::string>{name});
  EXPECT_TRUE(e2fsck_ok(disk.image(), kBigOffset));
}

// The entry's hash with the lowest bit set says that its leaf continues
// the names of that hash from the leaf before (e2fsck accepts the mark
// where no name of the leaf before has the hash). The first name of the
// leaf, of exactly that hash, is looked for in the leaf before, and then
// behind the mark: found, and taken out, as the kernel finds it.
TEST_P(IndexBoundaryTable, AContinuationMarkLeadsOnToTheNextLeaf) {
  BigDisk disk(GetParam().image);
  ASSERT_NO_FATAL_FAILURE(find_boundary(disk));
  const std::string& name = first_.name;
  put32(disk.image(), place_, first_.hash | 1);
  ASSERT_TRUE(e2fsck_ok(disk.image(), kBigOffset));
  ASSERT_NE(disk.inode_of(name), 0u);
  EXPECT_EQ(kernel_misses(disk.image(), {name}), std::vector<std::string>{});
  EXPECT_EQ(qls_finds(disk, name), std::vector<std::string>{name});
  RunResult del = disk.qls({"-WRITE", "-q", "-del", dir_path(name)});
  EXPECT_EQ(del.status, 0) << del;
  EXPECT_EQ(disk.inode_of(name), 0u);
  EXPECT_TRUE(e2fsck_ok(disk.image(), kBigOffset));
}

INSTANTIATE_TEST_SUITE_P(Entries, IndexBoundaryTable, ::testing::ValuesIn(kIndexBoundaries),
                         [](const ::testing::TestParamInfo<IndexBoundary>& info) { return info.param.name; });

// ---------------------------------------------------------------- the root's hash version

// The superblock's default hash is only what new directories get (tune2fs
// -E hash_alg changes it): a directory's index keeps the version its root
// records.
struct DefaultChanged {
  BigDirectory image;
  const char* now;  // the default afterwards, as debugfs ssv takes it
};

const DefaultChanged kDefaultsChanged[] = {
    {kHashVersions[4], "half_md4"},  // tea-signed
    {kHashVersions[1], "tea"},       // legacy-unsigned
    {kHashVersions[2], "legacy"},    // half_md4-signed
};

void PrintTo(const DefaultChanged& c, std::ostream* os) { *os << c.image.key << ", default now " << c.now; }

class RootHashVersion : public ::testing::TestWithParam<DefaultChanged> {};

TEST_P(RootHashVersion, LookupsAndInsertsFollowTheRootNotTheDefault) {
  const DefaultChanged& c = GetParam();
  BigDisk disk(c.image);
  debugfs_change(disk.image(), kBigOffset, {std::string("ssv def_hash_version ") + c.now});
  ASSERT_NE(disk.debugfs("stats").out.find(std::string("Default directory hash:   ") + c.now), std::string::npos);
  const uint32_t n = c.image.entries;
  for (uint32_t i : {0u, 3u, n / 2, n - 2, n - 1}) {
    const std::string name = disk.name(i);
    EXPECT_EQ(qls_finds(disk, name), std::vector<std::string>{name}) << i;
  }
  EXPECT_EQ(disk.qls({"-READ", dir_path(disk.name(n - 1))}).out, "last\n");
  std::vector<std::string> added;
  {
    MemoryRuns runs(disk.image());
    for (int i = 0; i < 6; ++i) {
      added.push_back("added-\xc3\xa9-" + std::to_string(i));
      ASSERT_EQ(runs.run({"-WRITE", "-q", "-link", disk.name(0), dir_path(added.back())}), 0) << added.back();
    }
    runs.save();
  }
  EXPECT_TRUE(e2fsck_ok(disk.image(), kBigOffset));
  EXPECT_EQ(kernel_misses(disk.image(), added), std::vector<std::string>{});
  for (const std::string& name : added) EXPECT_EQ(qls_finds(disk, name), std::vector<std::string>{name});
}

INSTANTIATE_TEST_SUITE_P(Table, RootHashVersion, ::testing::ValuesIn(kDefaultsChanged),
                         [](const ::testing::TestParamInfo<DefaultChanged>& info) {
                           std::string key = info.param.image.key + "-now-" + info.param.now;
                           std::replace(key.begin(), key.end(), '-', '_');
                           return key;
                         });

// ---------------------------------------------------------------- names of one hash at a split

// A name of `length` bytes from stem and k, padded with pad.
std::string padded_name(const std::string& stem, uint64_t k, size_t length, char pad) {
  std::string name = stem + std::to_string(k) + "-";
  name.resize(length, pad);
  return name;
}

// The legacy hash is weak enough that two names of one hash turn up among
// some thousands. A leaf is emptied and filled with two such names of 204
// bytes (216-byte records) in the middle of its hashes and 20-byte records
// below and above them, about half of the rest each, until it is full (12
// bytes are left, too few for another record): the two long records meet
// at the middle of the block, so a split that halves the records falls
// between them (moving it by one record moves 108 bytes from one half to
// the other). The new leaf then continues their hash: the index names it
// with the hash and the lowest bit set, and both names are found where
// Linux looks.
TEST(CollidingNames, ASplitBetweenThemMarksTheNewLeafAsTheirContinuation) {
  BigDisk disk(kHashVersions[0]);
  const uint32_t block_size = disk.spec().block_size;
  FsHash fs = fs_hash(disk.image());
  ASSERT_EQ(fs.version, DX_HASH_LEGACY);
  IndexBlocks blocks = index_blocks(disk);
  std::vector<uint32_t> starts = root_hashes(disk.htree().text);
  ASSERT_GE(starts.size(), 3u);
  ASSERT_EQ(disk.htree().levels, 0);
  // The leaf of the root's second entry and its hashes.
  const uint32_t leaf = blocks.node_logical[1];
  const uint32_t low = starts[1], high = starts[2];
  auto hash_of = [&](const std::string& name) {
    DxHash h;
    dx_hash(name.data(), name.size(), fs.version, fs.seed, h);
    return h.major;
  };

  std::vector<std::string> emptying;
  for (const ShownEntry& e : shown_entries(disk.htree().text))
    if (e.leaf == leaf) emptying.push_back("rm " + dir_path(e.name));
  ASSERT_GT(emptying.size(), 10u);
  debugfs_change(disk.image(), kBigOffset, emptying);

  // Two names of one hash in the middle half of the leaf's hashes.
  const size_t long_name = 204, short_name = 8;
  const uint32_t quarter = (high - low) / 4;
  std::map<uint32_t, std::string> seen;
  std::string first, second;
  uint32_t pair_hash = 0;
  for (uint64_t k = 0; second.empty() && k < 50000000; ++k) {
    std::string name = padded_name("pair-", k, long_name, 'p');
    uint32_t hash = hash_of(name);
    if (hash < low + quarter || hash >= high - quarter) continue;
    auto [at, added] = seen.emplace(hash, name);
    if (!added) {
      first = at->second;
      second = name;
      pair_hash = hash;
    }
  }
  ASSERT_FALSE(second.empty()) << "no two names of one hash";
  // The records qls gives new entries (a name's terminating zero included).
  const uint32_t long_record = entry_length(long_name), short_record = entry_length(short_name);
  const uint32_t fillers = (block_size - 2 * long_record) / short_record;
  ASSERT_NE((block_size - 2 * long_record) % short_record, 0u);
  std::vector<std::string> below, above;
  for (uint64_t k = 0; (below.size() < (fillers + 1) / 2 + 1 || above.size() < fillers / 2) && k < 10000000; ++k) {
    std::string name = padded_name("s", k, short_name, 's');
    uint32_t hash = hash_of(name);
    if (hash >= low && hash < pair_hash && below.size() < (fillers + 1) / 2 + 1) below.push_back(name);
    if (hash > pair_hash && hash < high && above.size() < fillers / 2) above.push_back(name);
  }
  ASSERT_EQ(below.size() + above.size(), fillers + 1);
  const std::string one_more = below.back();
  below.pop_back();

  auto link = [&](MemoryRuns& runs, const std::string& name) {
    return runs.run({"-WRITE", "-q", "-link", disk.name(0), dir_path(name)});
  };
  const int leaves = disk.htree().leaves;
  {
    MemoryRuns runs(disk.image());
    ASSERT_EQ(link(runs, first), 0);
    ASSERT_EQ(link(runs, second), 0);
    for (const std::string& name : below) ASSERT_EQ(link(runs, name), 0) << name;
    for (const std::string& name : above) ASSERT_EQ(link(runs, name), 0) << name;
    runs.save();
  }
  // The leaf is full, and no split has been needed yet.
  ASSERT_EQ(disk.htree().leaves, leaves);
  ASSERT_EQ(leaf_of(disk, first), leaf);
  ASSERT_EQ(leaf_of(disk, second), leaf);
  {
    MemoryRuns runs(disk.image());
    ASSERT_EQ(link(runs, one_more), 0);
    runs.save();
  }
  Htree after = disk.htree();
  ASSERT_EQ(after.leaves, leaves + 1);
  ASSERT_NE(leaf_of(disk, first), leaf_of(disk, second)) << "the split did not fall between the two names";
  char marked[32];
  snprintf(marked, sizeof marked, "Hash 0x%08x,", unsigned(pair_hash | 1));
  EXPECT_NE(after.text.find(marked), std::string::npos) << marked << "\n" << after.text.substr(0, 3000);
  const std::vector<std::string> names = {first, second, one_more};
  EXPECT_EQ(kernel_misses(disk.image(), names), std::vector<std::string>{});
  for (const std::string& name : names) {
    EXPECT_NE(disk.inode_of(name), 0u);
    EXPECT_EQ(qls_finds(disk, name), std::vector<std::string>{name});
  }
  EXPECT_TRUE(e2fsck_ok(disk.image(), kBigOffset));
}

// ---------------------------------------------------------------- a full index

uint64_t free_blocks(const BigDisk& disk) {
  return std::stoull(stats_field(disk.debugfs("stats").out, "Free blocks:"));
}

// Files of allocated blocks take all free blocks but `left`: one large
// file, then files of at most 12 blocks (no indirection) for the rest.
void leave_free_blocks(const BigDisk& disk, uint64_t left) {
  const uint64_t block_size = disk.spec().block_size;
  auto fill = [&](const std::string& name, uint64_t blocks) {
    debugfs_change(disk.image(), kBigOffset,
                   {"write /dev/null " + name, "fallocate " + name + " 0 " + std::to_string(blocks - 1),
                    "sif " + name + " size " + std::to_string(blocks * block_size)});
  };
  uint64_t free = free_blocks(disk);
  ASSERT_GT(free, left + 1000);
  fill("bulk", free - left - 100);
  for (int k = 0; (free = free_blocks(disk)) > left; ++k) {
    ASSERT_LT(k, 100) << "the disk does not fill";
    fill("fill" + std::to_string(k), std::min<uint64_t>(free - left, 12));
  }
  ASSERT_EQ(free_blocks(disk), left);
}

// A name of 255 bytes (a 264-byte record, more than e2fsck -D leaves free
// in a leaf) below the root's entry `entry`, in a leaf other than the last
// one of that node: its leaf must be split to take it.
std::string name_into_a_full_leaf(const BigDisk& disk, const IndexBlocks& b, size_t entry) {
  FsHash fs = fs_hash(disk.image());
  std::vector<uint32_t> starts = root_hashes(disk.htree().text);
  std::vector<uint8_t> node = read_bytes(disk.image(), b.nodes[entry], b.block_size);
  uint16_t count = load_le16(&node[10]);
  uint32_t low = starts[entry], last_leaf = load_le32(&node[8 + 8 * (count - 1)]);
  for (uint64_t k = 0; k < 10000000; ++k) {
    std::string name = padded_name("into-a-full-leaf-", k, 255, 'n');
    DxHash h;
    dx_hash(name.data(), name.size(), fs.version, fs.seed, h);
    if (h.major >= low && h.major < last_leaf) return name;
  }
  return "";
}

// The root's entries repeated up to its limit: a full root (whose last
// entries all lead to its last node) without a directory of a million names.
void fill_root(const BigDisk& disk, const IndexBlocks& b) {
  std::vector<uint8_t> root = read_bytes(disk.image(), b.root, b.block_size);
  uint16_t limit = load_le16(&root[0x20]), count = load_le16(&root[0x22]);
  std::vector<uint8_t> last(root.begin() + 0x20 + 8 * (count - 1), root.begin() + 0x20 + 8 * count);
  for (uint16_t k = count; k < limit; ++k) write_bytes(disk.image(), b.root + 0x20 + 8 * k, last);
  put16(disk.image(), b.root + 0x22, limit);
}

struct FullIndexCase {
  const char* name;
  bool root_at_limit;     // fill_root
  bool below_full_node;   // below the first node, which e2fsck -D filled; else below the last
  int64_t free;           // free blocks left; -1: as made
  const char* refusal;    // nullptr: the insert goes through
  int new_index_blocks;   // when it goes through
};

void PrintTo(const FullIndexCase& c, std::ostream* os) { *os << c.name; }

// 8000 names, 1 KiB blocks: a root with two nodes, the first of them at its
// limit. An insert into a full leaf splits it, and first a full node above
// it; with the root at its limit too, the index would need a third level,
// which a file system without large_dir does not allow. Each refusal is
// made before anything is written, and a split takes no block more than
// it was counted.
const FullIndexCase kFullIndexCases[] = {
    {"RootAndNodeAtTheirLimits", true, true, -1,
     "Sorry, the directory's hashed index is full (2 levels) - it can take no further entry\n", 0},
    {"RootAtItsLimitNodeNot", true, false, -1, nullptr, 0},
    {"OneBlockShortOfALeafAndNodeSplit", false, true, 1, "Disk full no free inodes or blocks\n", 0},
    {"JustEnoughForALeafAndNodeSplit", false, true, 2, nullptr, 1},
    {"JustEnoughForALeafSplit", false, false, 1, nullptr, 0},
};

class FullIndexTable : public ::testing::TestWithParam<FullIndexCase> {};

TEST_P(FullIndexTable, AnInsertSplitsOnlyWhatTheIndexAndTheDiskAllow) {
  const FullIndexCase& c = GetParam();
  BigDisk disk(damage_base());
  IndexBlocks b = index_blocks(disk);
  ASSERT_EQ(disk.htree().levels, 1);
  ASSERT_EQ(b.nodes.size(), 2u);
  ASSERT_EQ(load_le16(read_bytes(disk.image(), b.nodes[0] + 10, 2).data()), (b.block_size - 8) / 8);
  const std::string name = name_into_a_full_leaf(disk, b, c.below_full_node ? 0 : b.nodes.size() - 1);
  ASSERT_FALSE(name.empty());
  if (c.root_at_limit) fill_root(disk, b);
  if (c.free >= 0) {
    ASSERT_NO_FATAL_FAILURE(leave_free_blocks(disk, uint64_t(c.free)));
  }
  const Htree before = disk.htree();
  const std::string image = read_file(disk.image());
  RunResult r = disk.qls({"-WRITE", "-q", "-link", disk.name(0), dir_path(name)});
  if (c.refusal != nullptr) {
    EXPECT_EQ(r.status, 255) << r;
    EXPECT_EQ(r.out, c.refusal) << r;
    EXPECT_TRUE(read_file(disk.image()) == image);
    return;
  }
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(qls_finds(disk, name), std::vector<std::string>{name});
  if (c.free >= 0) {
    EXPECT_EQ(free_blocks(disk), 0u);
  }
  if (c.root_at_limit) return;  // debugfs walks the repeated entries again, e2fsck holds them against the index
  Htree after = disk.htree();
  EXPECT_EQ(after.levels, 1);
  EXPECT_EQ(after.leaves, before.leaves + 1);
  EXPECT_EQ(after.index_blocks, before.index_blocks + c.new_index_blocks);
  EXPECT_EQ(kernel_misses(disk.image(), {name}), std::vector<std::string>{});
  EXPECT_TRUE(e2fsck_ok(disk.image(), kBigOffset));
}

INSTANTIATE_TEST_SUITE_P(Cases, FullIndexTable, ::testing::ValuesIn(kFullIndexCases),
                         [](const ::testing::TestParamInfo<FullIndexCase>& info) { return info.param.name; });

}  // namespace
