// The delete operation, run through the built qls on file systems made by
// mke2fs and debugfs, and checked with e2fsck, debugfs and dumpe2fs.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "front/front.h"
#include "platform/pc.h"
#include "write_ops_fixture.h"

using namespace writeops;

namespace {

// Deletes entries from freshly built ext2 images and compares the bookkeeping before and after. A
// test typically lets Fs build the image from a host tree plus debugfs commands, notes inode
// numbers, owned blocks and a Summary of the free counts, runs the delete, and takes a second
// Summary to compare. The notes have to come first, because a deleted path can no longer be looked
// up. Refusals compare the whole image instead. The last test runs qls_main in-process on a medium
// that starts failing in the middle of the delete.
const std::vector<std::string> kDelete = {"-WRITE", "-q", "-del"};

std::vector<std::string> delete_args(const std::string& path) {
  std::vector<std::string> args = kDelete;
  args.push_back(path);
  return args;
}

// True for an empty vector too, so callers must pass bytes that were really read.
bool all_zero(const std::vector<uint8_t>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

// ---------------------------------------------------------------- files of every shape

// A file by the data blocks it holds: dense up to a count, or sparse with
// blocks at chosen places in each region of the block map.
struct FileShape {
  const char* name;
  std::function<void(const std::string& root, uint32_t block_size)> make;
};

uint64_t per_block(uint32_t block_size) { return block_size / 4; }

// Each dense shape ends in a different region of the block map. With 1024-byte blocks "single" has
// 13 blocks, one past the 12 direct ones, and "double" has 12 + 256 + 3 = 271, three past the
// single region.
const FileShape kShapes[] = {
    {"empty", [](const std::string& root, uint32_t) { put_file(root, "/home/f", ""); }},
    {"one_block", [](const std::string& root, uint32_t) { put_file(root, "/home/f", "hello\n"); }},
    {"single", [](const std::string& root, uint32_t bs) { put_file(root, "/home/f", std::string(13 * bs, 's')); }},
    {"double",
     [](const std::string& root, uint32_t bs) {
       put_file(root, "/home/f", std::string((12 + per_block(bs) + 3) * bs, 'd'));
     }},
    // Written by debugfs below: mke2fs would copy the holes of the triple
    // region just as well, but debugfs keeps the test independent of that.
    {"triple_sparse", [](const std::string&, uint32_t) {}},
};

// Index of the first file block behind the triple indirection block: 12 + 256 + 65536 = 65804 for
// 1024-byte blocks. The 64-bit type matters for 4096-byte blocks, where index 1049612 times 4096
// is already above 2^32.
uint64_t triple_start(uint32_t bs) { return 12 + per_block(bs) + per_block(bs) * per_block(bs); }

struct DeleteCase {
  uint32_t block_size;
  FileShape shape;
};

// Test names may hold only letters, digits and underscores and must be unique, hence shape and
// block size, as in "double_2048".
std::string case_name(const ::testing::TestParamInfo<DeleteCase>& info) {
  return std::string(info.param.shape.name) + "_" + std::to_string(info.param.block_size);
}

std::vector<DeleteCase> all_cases() {
  std::vector<DeleteCase> cases;
  for (uint32_t bs : {1024u, 2048u, 4096u})
    for (const FileShape& s : kShapes) cases.push_back({bs, s});
  return cases;
}

class DeleteFile : public ::testing::TestWithParam<DeleteCase> {
 protected:
  std::unique_ptr<Fs> make_fs() {
    const DeleteCase& c = GetParam();
    std::vector<std::string> commands;
    // Declared outside the if so that the sparse file still exists when Fs is built below and
    // debugfs reads it.
    TempDir host;
    if (std::string(c.shape.name) == "triple_sparse") {
      // A block in each region of the map, the last in the triple region.
      uint64_t last = triple_start(c.block_size) + 5;
      // One block each in the direct, single, double and triple regions, the rest holes. The
      // length ends with the last block, so the file spans the whole map yet fits a 32 MiB image.
      put_sparse(host.path(), "/sparse", (last + 1) * c.block_size, {0, 12, 12 + per_block(c.block_size) + 1, last},
                 c.block_size);
      // debugfs writes into its current directory, so cd comes first; the tree builder below has
      // created /home by then.
      commands = {"cd /home", "write " + host.path() + "/sparse f"};
    }
    auto fs = std::make_unique<Fs>(
        c.block_size,
        [&](const std::string& root) {
          put_dir(root, "/home");
          c.shape.make(root, c.block_size);
          put_file(root, "/home/other", "stays\n");
        },
        commands, std::vector<std::string>{}, 32u << 20);
    return fs;
  }
};

TEST_P(DeleteFile, ReleasesInodeAndEveryBlockAndZeroesTheInode) {
  std::unique_ptr<Fs> fs = make_fs();
  uint32_t n = fs->inode_of("/home/f");
  uint32_t owned = fs->owned_blocks("/home/f");
  if (std::string(GetParam().shape.name) == "triple_sparse") {
    // The indirection blocks are 1 for the single region, 2 for the double one (root and leaf) and
    // 3 for the triple one, which makes 10 blocks in all.
    ASSERT_EQ(owned, 4u + 1 + 2 + 3);  // a data block in each region, with its indirection blocks
  }
  Summary before = fs->summary();
  ASSERT_TRUE(before.clean);

  RunResult r = fs->qls(delete_args("/home/f"));
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "") << r;

  Summary after = fs->summary();
  EXPECT_EQ(after.free_blocks, before.free_blocks + owned);
  EXPECT_EQ(after.free_inodes, before.free_inodes + 1);
  uint32_t g = fs->group_of_inode(n);
  EXPECT_EQ(after.groups[g].free_inodes, before.groups[g].free_inodes + 1);
  EXPECT_EQ(after.groups[g].directories, before.groups[g].directories);
  // Summary::clean and Fs::clean() answer different questions: after a delete the flag in the
  // summary must be gone, while e2fsck must still find nothing to complain about.
  EXPECT_FALSE(after.clean);
  // The whole inode has to be zero, not just its link count.
  EXPECT_TRUE(all_zero(fs->raw_inode(n)));
  EXPECT_EQ(fs->names("/home"), (std::vector<std::string>{".", "..", "other"}));
  EXPECT_EQ(fs_read_file(fs->image(), fs->offset(), "/home/other"), "stays\n");
  EXPECT_TRUE(fs->clean());
}

INSTANTIATE_TEST_SUITE_P(Shapes, DeleteFile, ::testing::ValuesIn(all_cases()), case_name);

// 13 data blocks on 1024-byte blocks give back 14 blocks, the single
// indirection block among them, with one trace line for each data block.
TEST(DeleteTrace, ThirteenBlockFileNamesEachDataBlockAndGivesBackFourteen) {
  Fs fs(1024, [](const std::string& root) { put_file(root, "/f13", std::string(13 * 1024, 'x')); });
  std::vector<uint32_t> data = fs.blocks("/f13");
  ASSERT_EQ(data.size(), 13u);
  Summary before = fs.summary();
  RunResult r = fs.qls({"-WRITE", "-q", "-deb=1", "-del", "/f13"});
  EXPECT_EQ(r.status, 0) << r;
  std::string expected;
  // The expected lines are joined and searched for as one string, so they must appear in file
  // order with nothing between them. The indirection block is freed too but must not show up among
  // them.
  for (size_t i = 0; i < data.size(); ++i) {
    char line[64];
    snprintf(line, sizeof line, "Deleting %4zu.block: blocknum=%u\n", i, data[i]);
    expected += line;
  }
  EXPECT_NE(r.out.find(expected), std::string::npos) << r;
  EXPECT_EQ(fs.summary().free_blocks, before.free_blocks + 14);
  EXPECT_TRUE(fs.clean());
}

// ---------------------------------------------------------------- directories

class DeleteDirectory : public ::testing::TestWithParam<uint32_t> {};

TEST_P(DeleteDirectory, EmptyOneGoesAndItsParentLosesALink) {
  Fs fs(GetParam(), [](const std::string& root) {
    put_dir(root, "/a/empty");
    put_dir(root, "/a/other");
  });
  uint32_t n = fs.inode_of("/a/empty");
  // Four links here: the entry in the root, the directory's own "." and the ".." of each of its
  // two children. Deleting one child removes its "..", so 3 must remain.
  uint32_t parent_links = fs.links("/a");
  Summary before = fs.summary();
  RunResult r = fs.qls(delete_args("/a/empty"));
  EXPECT_EQ(r.status, 0) << r;
  Summary after = fs.summary();
  uint32_t g = fs.group_of_inode(n);
  EXPECT_EQ(after.groups[g].directories, before.groups[g].directories - 1);
  EXPECT_EQ(after.groups[g].free_inodes, before.groups[g].free_inodes + 1);
  EXPECT_EQ(after.free_blocks, before.free_blocks + 1);
  EXPECT_EQ(fs.links("/a"), parent_links - 1);
  EXPECT_TRUE(all_zero(fs.raw_inode(n)));
  EXPECT_FALSE(fs.exists("/a/empty"));
  EXPECT_TRUE(fs.clean());
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, DeleteDirectory, ::testing::Values(1024u, 2048u, 4096u), block_size_name);

// ---------------------------------------------------------------- refusals

struct Refusal {
  const char* path;
  const char* message;
};

class DeleteRefusal : public ::testing::TestWithParam<Refusal> {};

// Every refusal leaves the image as it was, byte for byte.
TEST_P(DeleteRefusal, ChangesNothing) {
  Fs fs(1024, [](const std::string& root) {
    put_file(root, "/d/full/x", "x");
    put_dir(root, "/d/empty");
  });
  // The comparison covers the superblock and its state as well, so a refusal has to come before
  // the first write of the run.
  std::string before = fs.bytes();
  RunResult r = fs.qls(delete_args(GetParam().path));
  EXPECT_EQ(r.status, 255) << r;
  EXPECT_EQ(r.out, GetParam().message) << r;
  EXPECT_TRUE(fs.bytes() == before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeleteRefusal,
    ::testing::Values(
        Refusal{"/d/full", "Cannot delete directory - is not empty\n"},
        Refusal{"/d/.", "Cannot delete '/d/.' - '.' and '..' hold the directory tree together\n"},
        Refusal{"/d/empty/..", "Cannot delete '/d/empty/..' - '.' and '..' hold the directory tree together\n"},
        // ".*" matches only "." and "..", which a wildcard passes over.
        Refusal{"/d/empty/.*", "Could not delete file entry in directory\n"},
        // A trailing '/' makes the directory itself hold the name.
        Refusal{"/d/empty/", "Could not delete file entry in directory\n"}));

// ---------------------------------------------------------------- links

TEST(DeleteLinks, SymbolicLinksGoWithTheirBlockButTheTargetStays) {
  // 3 + 70 = 73 bytes are too long for the inode, so this target takes a data block, while
  // "/t/target" with 9 bytes lies in the inode.
  std::string long_target = "/t/" + std::string(70, 'L');
  Fs fs(1024, [&](const std::string& root) {
    put_file(root, "/t/target", "target\n");
    put_symlink(root, "/t/target", "/fast");
    put_symlink(root, long_target, "/slow");
  });
  uint32_t target = fs.inode_of("/t/target");
  ASSERT_EQ(fs.owned_blocks("/fast"), 0u);
  ASSERT_EQ(fs.owned_blocks("/slow"), 1u);
  Summary before = fs.summary();
  EXPECT_EQ(fs.qls(delete_args("/fast")).status, 0);
  EXPECT_EQ(fs.summary().free_blocks, before.free_blocks);
  EXPECT_EQ(fs.qls(delete_args("/slow")).status, 0);
  Summary after = fs.summary();
  EXPECT_EQ(after.free_blocks, before.free_blocks + 1);
  EXPECT_EQ(after.free_inodes, before.free_inodes + 2);
  EXPECT_FALSE(fs.exists("/fast"));
  EXPECT_FALSE(fs.exists("/slow"));
  EXPECT_EQ(fs.inode_of("/t/target"), target);
  EXPECT_EQ(fs_read_file(fs.image(), fs.offset(), "/t/target"), "target\n");
  EXPECT_TRUE(fs.clean());
}

// A name of an inode that has others loses only itself; the last name
// takes the inode and its blocks with it.
TEST(DeleteLinks, HardLinkedFileLosesOnlyTheNameUntilTheLast) {
  Fs fs(1024, [](const std::string& root) { put_file(root, "/a/f", std::string(20 * 1024, 'h')); },
        {"ln /a/f /a/g", "sif /a/f links_count 2"});
  // The ln command of debugfs adds a name without raising the link count, which is why sif sets it
  // to 2. This check makes sure the prepared image is consistent before the delete is judged.
  ASSERT_TRUE(fs.clean());
  uint32_t n = fs.inode_of("/a/f");
  uint32_t owned = fs.owned_blocks("/a/f");
  Summary before = fs.summary();

  EXPECT_EQ(fs.qls(delete_args("/a/f")).status, 0);
  Summary middle = fs.summary();
  EXPECT_EQ(middle.free_blocks, before.free_blocks);
  EXPECT_EQ(middle.free_inodes, before.free_inodes);
  EXPECT_EQ(fs.inode_of("/a/g"), n);
  EXPECT_EQ(fs.links("/a/g"), 1u);
  EXPECT_EQ(fs_read_file(fs.image(), fs.offset(), "/a/g"), std::string(20 * 1024, 'h'));
  EXPECT_TRUE(fs.clean());

  EXPECT_EQ(fs.qls(delete_args("/a/g")).status, 0);
  Summary after = fs.summary();
  EXPECT_EQ(after.free_blocks, before.free_blocks + owned);
  EXPECT_EQ(after.free_inodes, before.free_inodes + 1);
  EXPECT_TRUE(all_zero(fs.raw_inode(n)));
  EXPECT_TRUE(fs.clean());
}

// ---------------------------------------------------------------- wildcards

TEST(DeleteWildcards, OnlyTheFirstMatchInDirectoryOrderGoesAndDotEntriesArePassedOver) {
  Fs fs(1024, [](const std::string& root) {
    for (const char* name : {"/w/a.txt", "/w/b.txt", "/w/c.dat"}) put_file(root, name, name);
  });
  // The order of the entries is read from the image and not assumed, since it need not follow the
  // order of creation.
  std::vector<std::string> order = fs.names("/w");
  ASSERT_EQ(order.size(), 5u);
  std::vector<std::string> txt;
  for (const std::string& name : order)
    if (name.size() > 4 && name.substr(name.size() - 4) == ".txt") txt.push_back(name);
  ASSERT_EQ(txt.size(), 2u);

  EXPECT_EQ(fs.qls(delete_args("/w/*.txt")).status, 0);
  EXPECT_FALSE(fs.exists("/w/" + txt[0]));
  EXPECT_TRUE(fs.exists("/w/" + txt[1]));
  EXPECT_TRUE(fs.clean());

  // "*" matches "." first, then ".."; the first real entry is taken.
  std::vector<std::string> rest = fs.names("/w");
  ASSERT_EQ(rest.size(), 4u);
  EXPECT_EQ(fs.qls(delete_args("/w/*")).status, 0);
  // rest holds ".", ".." and two files. The delete takes rest[2], the first entry after the dot
  // entries, so rest[3] is what stays.
  EXPECT_EQ(fs.names("/w"), (std::vector<std::string>{".", "..", rest[3]}));
  EXPECT_TRUE(fs.exists("/w"));
  EXPECT_TRUE(fs.clean());
}

// ---------------------------------------------------------------- directory blocks

// Entries at the start of a directory block have no predecessor in their
// block: they become free slots, and what follows them stays reachable.
class DeleteFromBlockStart : public ::testing::TestWithParam<uint32_t> {};

TEST_P(DeleteFromBlockStart, LeavesAFreeSlotAndTheEntriesBehindIt) {
  uint32_t bs = GetParam();
  int count = two_block_count(bs);
  Fs fs(bs, two_block_directory(bs));
  std::vector<uint32_t> blocks = fs.blocks("/two");
  ASSERT_EQ(blocks.size(), 2u);
  std::vector<std::string> before = fs.names("/two");
  ASSERT_EQ(before.size(), size_t(count + 2));
  const std::string starter = before[before.size() - 2], last = before.back();
  std::vector<uint8_t> head = read_bytes(fs.image(), fs.block_offset(blocks[1]), 8);
  // Bytes 4 and 5 of an entry are its record length. The second block begins with the starter's 36
  // bytes, and the record of the last entry covers the remainder of the block.
  ASSERT_EQ(load_le16(&head[4]), 36);

  EXPECT_EQ(fs.qls(delete_args("/two/" + starter)).status, 0);
  head = read_bytes(fs.image(), fs.block_offset(blocks[1]), 8);
  // Inode 0 marks a free slot. The record length must stay at 36, because a scan adds it to reach
  // the next entry; with 0 there the entry behind would be lost.
  EXPECT_EQ(load_le32(&head[0]), 0u);
  EXPECT_EQ(load_le16(&head[4]), 36);
  EXPECT_TRUE(fs.exists("/two/" + last));
  EXPECT_TRUE(fs.clean());

  // The entry behind the free slot is still found and taken out.
  EXPECT_EQ(fs.qls(delete_args("/two/" + last)).status, 0);
  head = read_bytes(fs.image(), fs.block_offset(blocks[1]), 8);
  EXPECT_EQ(load_le32(&head[0]), 0u);
  // This time there is a predecessor in the block, the free slot, and it absorbs the removed
  // record: for 1024-byte blocks 36 + 988 = 1024.
  EXPECT_EQ(load_le16(&head[4]), bs);
  before.resize(before.size() - 2);
  EXPECT_EQ(fs.names("/two"), before);
  EXPECT_TRUE(fs.clean());
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, DeleteFromBlockStart, ::testing::Values(1024u, 2048u, 4096u),
                         block_size_name);

// ---------------------------------------------------------------- extended attributes

constexpr uint32_t kXattrMagic = 0xEA020000;

uint32_t attribute_block(const Fs& fs, const std::string& path) {
  return uint32_t(number_after(fs.stat(path), "File ACL:"));
}

TEST(DeleteAttributes, TheAttributeBlockGoesBackWithItsOnlyUser) {
  Fs fs(1024, [](const std::string& root) { put_file(root, "/x", std::string(3000, 'x')); },
        {"ea_set /x user.note something"});
  uint32_t b = attribute_block(fs, "/x");
  // A zero would mean that the inode refers to no attribute block, and the test would prove
  // nothing.
  ASSERT_NE(b, 0u);
  ASSERT_EQ(fs.owned_blocks("/x"), 4u);
  Summary before = fs.summary();
  EXPECT_EQ(fs.qls(delete_args("/x")).status, 0);
  EXPECT_EQ(fs.summary().free_blocks, before.free_blocks + 4);
  EXPECT_FALSE(fs.block_in_use(b));
  EXPECT_TRUE(fs.clean());
}

// Two inodes share one attribute block; it counts them in h_refcount.
TEST(DeleteAttributes, ASharedAttributeBlockLosesAUserAndGoesWithTheLast) {
  Fs fs(1024, [](const std::string& root) {
    put_file(root, "/x", "x");
    put_file(root, "/y", "y");
  }, {"ea_set /x user.note shared"});
  uint32_t b = attribute_block(fs, "/x");
  ASSERT_NE(b, 0u);
  // The inode's block count is in 512-byte units: one data block and the shared attribute block of
  // 1024 bytes each make 4.
  debugfs_change(fs.image(), fs.offset(), {"sif /y file_acl " + std::to_string(b), "sif /y blocks 4"});
  uint64_t header = fs.block_offset(b);
  ASSERT_EQ(load_le32(read_bytes(fs.image(), header, 4).data()), kXattrMagic);
  std::vector<uint8_t> two(4);
  store_le32(two.data(), 2);
  // The reference count follows the 4-byte magic number in the header. It is raised by hand
  // because sif changes the inode of /y alone.
  write_bytes(fs.image(), header + 4, two);
  ASSERT_TRUE(fs.clean());
  Summary before = fs.summary();

  EXPECT_EQ(fs.qls(delete_args("/x")).status, 0);
  EXPECT_EQ(load_le32(read_bytes(fs.image(), header + 4, 4).data()), 1u);
  EXPECT_TRUE(fs.block_in_use(b));
  EXPECT_EQ(fs.summary().free_blocks, before.free_blocks + 1);
  EXPECT_TRUE(fs.clean());

  EXPECT_EQ(fs.qls(delete_args("/y")).status, 0);
  EXPECT_FALSE(fs.block_in_use(b));
  // Counted from before both deletes: the data block of /x, the data block of /y and now the
  // attribute block.
  EXPECT_EQ(fs.summary().free_blocks, before.free_blocks + 3);
  EXPECT_TRUE(fs.clean());
}

// ---------------------------------------------------------------- the run around it

TEST(DeleteWarning, AYesGoesOnToTheDelete) {
  Fs fs(1024, [](const std::string& root) { put_file(root, "/f", "f"); });
  RunResult r = fs.qls({"-WRITE", "-del", "/f"}, "y\n");
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_TRUE(r.out.ends_with("Do you really want to continue [Y/N] ?  \n")) << r;
  EXPECT_FALSE(fs.exists("/f"));
  EXPECT_TRUE(fs.clean());
}

// The parent's inode becomes unreadable once the group descriptors are
// written, that is just before its link count would be lowered.
class ParentLostMedium : public pc::Medium {
 public:
  ParentLostMedium(std::unique_ptr<pc::MemoryMedium> inner, uint64_t trigger, uint64_t lost)
      : inner_(std::move(inner)), trigger_(trigger), lost_(lost) {}
  uint64_t sector_count() const override { return inner_->sector_count(); }
  bool read(uint64_t lba, uint32_t count, uint8_t* buf) override {
    // Fails the whole read if the lost sector is anywhere in the range lba to lba + count - 1.
    // With lba 10 and count 4, sector 13 is hit and 14 is not.
    if (armed_ && lba <= lost_ && lost_ < lba + count) return false;
    return inner_->read(lba, count, buf);
  }
  bool write(uint64_t lba, uint32_t count, const uint8_t* buf) override {
    bool ok = inner_->write(lba, count, buf);
    // Set after the data is passed on, so the triggering write itself still reaches the disk.
    // armed_ is not reset, so later reads of the lost sector keep failing.
    if (lba <= trigger_ && trigger_ < lba + count) armed_ = true;
    return ok;
  }
  bool writable() const override { return true; }
  const std::vector<uint8_t>& bytes() const { return inner_->bytes(); }

 private:
  std::unique_ptr<pc::MemoryMedium> inner_;
  uint64_t trigger_, lost_;
  bool armed_ = false;
};

TEST(DeleteParentUnreadable, KeepsTheParentsLinkCountAndEndsWithMinusOne) {
  Fs fs(1024, [](const std::string& root) { put_dir(root, "/p/gone"); });
  uint32_t parent = fs.inode_of("/p"), gone = fs.inode_of("/p/gone");
  uint32_t parent_links = fs.links("/p");
  auto sector_of_inode = [&](uint32_t n) { return fs.inode_offset(n) / 512; };
  // If both inodes lay in one sector, the failure could not be pinned on the parent alone.
  ASSERT_NE(sector_of_inode(parent), sector_of_inode(gone));
  // With 1024-byte blocks, block 0 is the boot block and block 1 the superblock, so the
  // descriptors start at block 2, four sectors into the partition.
  uint64_t descriptors = (fs.offset() + 2 * 1024) / 512;  // the table follows the superblock

  std::string image = fs.bytes();
  auto medium = std::make_unique<ParentLostMedium>(
      std::make_unique<pc::MemoryMedium>(std::vector<uint8_t>(image.begin(), image.end())), descriptors,
      sector_of_inode(parent));
  ParentLostMedium* disk = medium.get();
  pc::Machine machine;
  machine.bios.attach(0x80, std::move(medium));
  pc::set_machine(&machine);
  std::vector<std::string> args = {"qls", "-WRITE", "-q", "-del", "/p/gone"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  ::testing::internal::CaptureStdout();
  int status = qls_main(int(argv.size()), argv.data());
  std::string out = ::testing::internal::GetCapturedStdout();
  pc::set_machine(nullptr);
  // The delete ran on the copy in memory. Writing it back to the image file lets the fixture's
  // checks see the result.
  write_file(fs.image(), std::string(disk->bytes().begin(), disk->bytes().end()));

  EXPECT_EQ(status, -1);
  EXPECT_NE(out.find("Could not load directory inode - the link count of the parent directory stays unchanged\n"),
            std::string::npos)
      << out;
  // The entry is gone but its ".." was still counted, so the parent is left with one link too
  // many, which the sif command below takes off.
  EXPECT_EQ(fs.links("/p"), parent_links);
  EXPECT_FALSE(fs.exists("/p/gone"));
  EXPECT_FALSE(fs.summary().clean);
  // Everything else is in order: with the count set right, e2fsck finds nothing.
  fs.debug("sif /p links_count " + std::to_string(parent_links - 1), true);
  EXPECT_TRUE(fs.clean());
}

}  // namespace
