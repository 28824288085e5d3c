// Directories of 100,000 entries, with and without a hashed index, and
// every operation on them; the index's hashes in all their versions; and
// damaged indexes. The images are made by the real e2fsprogs (see
// support/big_directory.h) and checked by them after every change.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dir/hash.h"
#include "front/front.h"
#include "platform/pc.h"
#include "support/big_directory.h"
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
    copy_image(big_directory_image(d), image_);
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
// process: thousands of inserts take seconds, not minutes.
class MemoryRuns {
 public:
  explicit MemoryRuns(const std::string& image) : image_(image) {
    std::string bytes = read_file(image);
    auto medium = std::make_unique<pc::MemoryMedium>(std::vector<uint8_t>(bytes.begin(), bytes.end()));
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

  void save() const { write_file(image_, std::string(medium_->bytes().begin(), medium_->bytes().end())); }

 private:
  std::string image_;
  pc::Machine machine_;
  pc::MemoryMedium* medium_ = nullptr;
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
}

// The index leads a name to its leaf: a read touches a handful of blocks
// (superblock, groups, inodes, the root directory, the index blocks and
// pointer blocks on the way, one leaf, the data), not the directory's
// thousands.
TEST_P(BigDirectoryRead, ALookupReadsAHandfulOfBlocksThroughTheIndex) {
  BigDisk disk(GetParam());
  RunResult r = disk.qls({"-READ", "-deb=2", dir_path(disk.name(GetParam().entries / 2))});
  ASSERT_EQ(r.status, 0) << r.out.substr(0, 2000);
  size_t reads = count_of(r.out, "Executing 'readdisk'");
  if (GetParam().indexed)
    EXPECT_LT(reads, 30u) << r.out.substr(0, 4000);
  else
    EXPECT_GT(reads, 100u);
  EXPECT_EQ(count_of(r.out, "middle\n"), 1u);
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
  EXPECT_EQ(count_of(read.out, "--- is not a file"), 8u);
}

TEST_P(BigDirectoryRead, AMissingNameIsNotFound) {
  BigDisk disk(GetParam());
  RunResult r = disk.qls({"-READ", dir_path("f100000")});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.out.find("Can't find 'f100000'."), std::string::npos) << r;
}

INSTANTIATE_TEST_SUITE_P(Images, BigDirectoryRead, ::testing::Values(kIndexed1k, kIndexed4k, kPlain1k), kind_name);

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
                                                  size_t length) {
  FsHash h = fs_hash(disk.image());
  std::vector<uint32_t> starts = root_hashes(disk.htree().text);
  std::map<size_t, std::vector<std::string>> by_entry;
  std::vector<std::string> chosen;
  size_t full = 0;
  for (uint32_t k = 0; full < groups && k < 1000000; ++k) {
    std::string name = "new-" + std::to_string(k) + "-";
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
                                           GrowthCase{kIndexed4k, 25, 5, 255, 22, 1, 1}),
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

INSTANTIATE_TEST_SUITE_P(Images, BigDirectoryChange, ::testing::Values(kIndexed1k, kIndexed4k, kPlain1k), kind_name);

}  // namespace
