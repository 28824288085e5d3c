// The rename and the attribute change, run through the built qls on file
// systems made by mke2fs and debugfs, and checked with e2fsck, debugfs and
// dumpe2fs.
#include <gtest/gtest.h>

#include "write_ops_fixture.h"

using namespace writeops;

namespace {

RunResult rename_entry(const Fs& fs, const std::string& path, const std::string& name,
                       const std::vector<std::string>& options = {}) {
  std::vector<std::string> args = {"-WRITE", "-q", "-ren"};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(path);
  args.push_back(name);
  return fs.qls(args);
}

// The file-type code of an entry as it lies on disk, from debugfs's
// "ls -l" line "  12   40755 (2)      0      0    1024 16-Dec-2026 08:23 name".
int listed_file_type(const Fs& fs, const std::string& dir, const std::string& name) {
  for (const std::string& line : split_lines(fs.debug("ls -l " + dir).out)) {
    std::vector<std::string> w = split_words(line);
    if (w.size() == 9 && w[8] == name && parenthesised_number(w[2])) return std::stoi(w[2].substr(1));
  }
  return -1;
}

uint16_t raw_mode(const Fs& fs, uint32_t n) { return load_le16(fs.raw_inode(n).data()); }

// i_uid + 65536 × l_i_uid_high, i_gid + 65536 × l_i_gid_high.
uint32_t raw_owner(const Fs& fs, uint32_t n) {
  std::vector<uint8_t> i = fs.raw_inode(n);
  return load_le16(&i[2]) + 65536u * load_le16(&i[120]);
}
uint32_t raw_group(const Fs& fs, uint32_t n) {
  std::vector<uint8_t> i = fs.raw_inode(n);
  return load_le16(&i[24]) + 65536u * load_le16(&i[122]);
}

void standard_tree(const std::string& root) {
  put_file(root, "/d/a.txt", "a\n");
  put_file(root, "/d/b.txt", "b\n");
  put_file(root, "/d/c.dat", "c\n");
  put_dir(root, "/d/sub/inner");
  put_symlink(root, "b.txt", "/d/link");
}

// ---------------------------------------------------------------- rename

struct Layout {
  uint32_t block_size;
  const char* variant;  // "filetype", "nofiletype" or "rev0"
};

std::vector<std::string> layout_options(const Layout& l) {
  if (std::string(l.variant) == "rev0") return {"-r", "0"};
  if (std::string(l.variant) == "nofiletype") return {"-O", "^filetype"};
  return {};
}

std::string layout_name(const ::testing::TestParamInfo<Layout>& info) {
  return std::string(info.param.variant) + "_" + std::to_string(info.param.block_size);
}

class Rename : public ::testing::TestWithParam<Layout> {};

// File, directory and symbolic link keep inode, type, link counts and
// target; nothing is allocated and the file system stays clean.
TEST_P(Rename, KeepsInodeTypeAndLinksAndLeavesTheFileSystemClean) {
  Fs fs(GetParam().block_size, standard_tree, {}, layout_options(GetParam()));
  struct Case {
    std::string from, to;
  };
  const Case cases[] = {{"a.txt", "renamed.txt"}, {"sub", "moved"}, {"link", "pointer"}};
  for (const Case& c : cases) {
    uint32_t n = fs.inode_of("/d/" + c.from);
    int type = listed_file_type(fs, "/d", c.from);
    uint32_t links = fs.links("/d/" + c.from);
    uint32_t parent_links = fs.links("/d");
    Summary before = fs.summary();
    RunResult r = rename_entry(fs, "/d/" + c.from, c.to);
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "") << r;
    EXPECT_FALSE(fs.exists("/d/" + c.from)) << c.from;
    EXPECT_EQ(fs.inode_of("/d/" + c.to), n) << c.to;
    EXPECT_EQ(listed_file_type(fs, "/d", c.to), type) << c.to;
    EXPECT_EQ(fs.links("/d/" + c.to), links) << c.to;
    EXPECT_EQ(fs.links("/d"), parent_links);
    Summary after = fs.summary();
    EXPECT_TRUE(after.clean);
    EXPECT_EQ(after.free_blocks, before.free_blocks);
    EXPECT_EQ(after.free_inodes, before.free_inodes);
    EXPECT_TRUE(fs.clean()) << c.from;
  }
  // The link still leads to its untouched target; the directory keeps "..".
  EXPECT_NE(fs.stat("/d/pointer").find("Fast link dest: \"b.txt\""), std::string::npos);
  EXPECT_EQ(fs_read_file(fs.image(), fs.offset(), "/d/b.txt"), "b\n");
  EXPECT_EQ(fs.inode_of("/d/moved/.."), fs.inode_of("/d"));
  EXPECT_TRUE(fs.exists("/d/moved/inner"));
}

INSTANTIATE_TEST_SUITE_P(Layouts, Rename,
                         ::testing::Values(Layout{1024, "filetype"}, Layout{2048, "filetype"},
                                           Layout{4096, "filetype"}, Layout{1024, "nofiletype"},
                                           Layout{1024, "rev0"}),
                         layout_name);

TEST(RenameWithAttributes, SetsRightsOwnerAndGroupKeepingTheType) {
  Fs fs(1024, standard_tree);
  uint32_t n = fs.inode_of("/d/b.txt");
  RunResult r = rename_entry(fs, "/d/b.txt", "secret", {"-f600", "-u70000", "-g5"});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(raw_mode(fs, n), 0100600);
  std::vector<uint8_t> raw = fs.raw_inode(n);
  EXPECT_EQ(load_le16(&raw[2]), 4464);  // 70000 = 65536 + 4464
  EXPECT_EQ(load_le16(&raw[120]), 1);
  EXPECT_EQ(raw_group(fs, n), 5u);
  EXPECT_TRUE(fs.summary().clean);
  EXPECT_TRUE(fs.clean());
}

// A wildcard takes the first match that is neither "." nor "..".
TEST(RenameWildcard, PassesOverDotEntries) {
  Fs fs(1024, standard_tree);
  std::vector<std::string> order = fs.names("/d");
  ASSERT_EQ(order[0], ".");
  uint32_t n = fs.inode_of("/d/" + order[2]);
  EXPECT_EQ(rename_entry(fs, "/d/*", "first").status, 0);
  EXPECT_EQ(fs.inode_of("/d/first"), n);
  EXPECT_TRUE(fs.exists("/d/."));
  EXPECT_TRUE(fs.exists("/d/.."));
  EXPECT_TRUE(fs.clean());
}

struct Refusal {
  std::string path, name, message;
};

class RenameRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(RenameRefusal, ChangesNothing) {
  Fs fs(1024, standard_tree);
  std::string before = fs.bytes();
  RunResult r = rename_entry(fs, GetParam().path, GetParam().name);
  EXPECT_EQ(r.status, 255) << r;
  EXPECT_EQ(r.out, GetParam().message) << r;
  EXPECT_TRUE(fs.bytes() == before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RenameRefusal,
    ::testing::Values(
        Refusal{"/d/a.txt", "b.txt", "'b.txt' already exists - cannot rename '/d/a.txt'\n"},
        // The new name is a pattern: "*" matches "." at once.
        Refusal{"/d/a.txt", "*", "'*' already exists - cannot rename '/d/a.txt'\n"},
        Refusal{"/d/a.txt", "", "'' cannot be the new name of '/d/a.txt': it is empty\n"},
        Refusal{"/d/a.txt", ".", "'.' cannot be the new name of '/d/a.txt': '.' and '..' belong to every directory\n"},
        Refusal{"/d/a.txt", "..",
                "'..' cannot be the new name of '/d/a.txt': '.' and '..' belong to every directory\n"},
        Refusal{"/d/a.txt", "x/y",
                "'x/y' cannot be the new name of '/d/a.txt': a rename stays within its directory, so it holds no "
                "'/'\n"},
        Refusal{"/d/a.txt", std::string(256, 'n'),
                "'" + std::string(256, 'n') + "' cannot be the new name of '/d/a.txt': it is longer than 255 bytes\n"},
        Refusal{"/d/sub/.", "x", "Cannot rename '/d/sub/.' - '.' and '..' hold the directory tree together\n"},
        Refusal{"/d/sub/..", "x", "Cannot rename '/d/sub/..' - '.' and '..' hold the directory tree together\n"},
        Refusal{"/d/sub/inner/.*", "x", "Could not delete file entry in directory\n"},
        Refusal{"/d/sub/", "x", "Could not delete file entry in directory\n"}));

// ---------------------------------------------------------------- directory room

class RenameRoom : public ::testing::TestWithParam<uint32_t> {};

// An entry that begins the second block has no predecessor there: its
// place becomes a free slot, which a name that fits takes again. The name
// is chosen too long for the slack at the end of the first block.
TEST_P(RenameRoom, EntryAtABlockStartIsRenamedInPlace) {
  uint32_t bs = GetParam();
  Fs fs(bs, two_block_directory(bs));
  std::vector<uint32_t> blocks = fs.blocks("/two");
  ASSERT_EQ(blocks.size(), 2u);
  std::vector<std::string> names = fs.names("/two");
  const std::string starter = names[names.size() - 2];
  uint32_t n = fs.inode_of("/two/" + starter);
  const std::string name = "renamed_block_start";
  EXPECT_EQ(rename_entry(fs, "/two/" + starter, name).status, 0);
  std::vector<uint8_t> head = read_bytes(fs.image(), fs.block_offset(blocks[1]), 8 + name.size());
  EXPECT_EQ(load_le32(&head[0]), n);
  EXPECT_EQ(load_le16(&head[4]), 36);
  EXPECT_EQ(std::string(head.begin() + 8, head.end()), name);
  names[names.size() - 2] = name;
  EXPECT_EQ(fs.names("/two"), names);
  EXPECT_TRUE(fs.summary().clean);
  EXPECT_TRUE(fs.clean());
}

// A full directory grows by a block for a new name that fits nowhere; the
// block is counted, the state stays clean.
TEST_P(RenameRoom, FullDirectoryGrowsByABlock) {
  uint32_t bs = GetParam();
  int count = first_block_capacity(bs);
  Fs fs(bs, [&](const std::string& root) {
    for (int i = 0; i < count; ++i) put_file(root, "/full/" + packed_name(i), "x");
  });
  ASSERT_EQ(fs.blocks("/full").size(), 1u);
  uint32_t n = fs.inode_of("/full/" + packed_name(3));
  Summary before = fs.summary();
  std::string long_name(255, 'L');
  RunResult r = rename_entry(fs, "/full/" + packed_name(3), long_name);
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(fs.blocks("/full").size(), 2u);
  EXPECT_EQ(fs.inode_of("/full/" + long_name), n);
  EXPECT_FALSE(fs.exists("/full/" + packed_name(3)));
  Summary after = fs.summary();
  EXPECT_EQ(after.free_blocks, before.free_blocks - 1);
  EXPECT_TRUE(after.clean);
  EXPECT_TRUE(fs.clean());
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, RenameRoom, ::testing::Values(1024u, 2048u, 4096u), block_size_name);

// Every free block of the file system taken by files of at most 12 blocks
// (no indirection), after one large file has taken the bulk.
void fill_the_disk(const Fs& fs) {
  std::vector<std::string> commands;
  uint64_t free_blocks = fs.summary().free_blocks;
  uint64_t bulk = free_blocks - free_blocks / 64 - 64;
  commands.push_back("write /dev/null bulk");
  commands.push_back("fallocate bulk 0 " + std::to_string(bulk - 1));
  commands.push_back("sif bulk size " + std::to_string(bulk * fs.block_size()));
  debugfs_change(fs.image(), fs.offset(), commands);
  for (int k = 0; fs.summary().free_blocks > 0; ++k) {
    uint64_t left = fs.summary().free_blocks, take = std::min<uint64_t>(left, 12);
    std::string name = "fill" + std::to_string(k);
    debugfs_change(fs.image(), fs.offset(),
                   {"write /dev/null " + name, "fallocate " + name + " 0 " + std::to_string(take - 1),
                    "sif " + name + " size " + std::to_string(take * fs.block_size())});
    if (k > 200) throw std::runtime_error("the disk does not fill");
  }
}

// With the directory full and no block left, the new name has no place:
// the old entry stays where it was. Its record lies packed between two
// others, so the record lengths given to inserted entries would not let it
// back into the gap its removal leaves; the directory is put back as it was.
TEST(RenameNoRoom, OldEntryStaysWhereItWas) {
  int count = first_block_capacity(1024);
  Fs fs(1024, [&](const std::string& root) {
    for (int i = 0; i < count; ++i) put_file(root, "/full/" + packed_name(i), "x");
  }, {}, {}, 4u << 20);
  fill_the_disk(fs);
  ASSERT_EQ(fs.summary().free_blocks, 0u);
  ASSERT_TRUE(fs.clean());
  std::vector<std::string> names = fs.names("/full");
  const std::string middle = names[5];
  std::string before = fs.bytes();

  RunResult r = rename_entry(fs, "/full/" + middle, std::string(255, 'L'));
  EXPECT_EQ(r.status, 255) << r;
  EXPECT_EQ(r.out, "Disk full no more blocks free - could not grow the directory\n"
                   "No room for '" + std::string(255, 'L') + "' in the directory - '/full/" + middle +
                   "' keeps its name\n")
      << r;
  EXPECT_TRUE(fs.bytes() == before);
  EXPECT_EQ(fs.names("/full"), names);
}

// ---------------------------------------------------------------- attribute change

RunResult change(const Fs& fs, const std::vector<std::string>& options, const std::string& path) {
  std::vector<std::string> args = {"-WRITE"};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(path);
  return fs.qls(args);
}

TEST(Attributes, EveryMatchChangesAndNothingElse) {
  Fs fs(1024, standard_tree);
  uint32_t a = fs.inode_of("/d/a.txt"), b = fs.inode_of("/d/b.txt"), c = fs.inode_of("/d/c.dat");
  uint16_t c_mode = raw_mode(fs, c);
  Summary before = fs.summary();
  RunResult r = change(fs, {"-f640", "-u70000", "-g100"}, "/d/*.txt");
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "") << r;
  for (uint32_t n : {a, b}) {
    EXPECT_EQ(raw_mode(fs, n), 0100640);
    EXPECT_EQ(raw_owner(fs, n), 70000u);
    EXPECT_EQ(raw_group(fs, n), 100u);
  }
  EXPECT_EQ(raw_mode(fs, c), c_mode);
  EXPECT_EQ(raw_owner(fs, c), 0u);
  Summary after = fs.summary();
  EXPECT_TRUE(after.clean);
  EXPECT_EQ(after.free_blocks, before.free_blocks);
  EXPECT_TRUE(fs.clean());
}

// "*" matches "." and "..": the directory itself and its parent change too.
TEST(Attributes, StarTakesTheDirectoryAndItsParentAlong) {
  Fs fs(1024, standard_tree);
  uint32_t d = fs.inode_of("/d"), sub = fs.inode_of("/d/sub"), inner = fs.inode_of("/d/sub/inner");
  EXPECT_EQ(change(fs, {"-g42"}, "/d/sub/*").status, 0);
  EXPECT_EQ(raw_group(fs, sub), 42u);
  EXPECT_EQ(raw_group(fs, d), 42u);
  EXPECT_EQ(raw_group(fs, inner), 42u);
  EXPECT_EQ(raw_mode(fs, sub) & 0xF000, 0x4000);
  EXPECT_TRUE(fs.clean());
}

// A link named last is changed itself, not its target.
TEST(Attributes, ALinkChangesItsOwnInode) {
  Fs fs(1024, standard_tree);
  uint32_t link = fs.inode_of("/d/link"), target = fs.inode_of("/d/b.txt");
  uint16_t target_mode = raw_mode(fs, target);
  EXPECT_EQ(change(fs, {"-f700", "-u7"}, "/d/link").status, 0);
  EXPECT_EQ(raw_mode(fs, link), 0120700);
  EXPECT_EQ(raw_owner(fs, link), 7u);
  EXPECT_EQ(raw_mode(fs, target), target_mode);
  EXPECT_EQ(raw_owner(fs, target), 0u);
  EXPECT_TRUE(fs.clean());
}

TEST(Attributes, WithoutValuesTheInodesAreRewrittenUnchanged) {
  Fs fs(1024, standard_tree);
  std::string before = fs.bytes();
  RunResult r = change(fs, {}, "/d/*");
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_TRUE(fs.bytes() == before);
}

}  // namespace
