// bmap against the block numbers debugfs reports, for a file reaching into
// double indirection and a sparse file, on each block size.
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "ext2/ext2.h"
#include "front/front.h"
#include "platform/pc.h"
#include "support/support.h"

namespace {

using namespace testsupport;

// Past the 12 direct and the single-indirect blocks at both sizes: double indirection starts at
// logical block 268 with 1 KiB blocks and at 1036 with 4 KiB blocks.
constexpr uint32_t kLastBlock = 1500;

// SetUp builds the image on the host. Tests take inode numbers through debugfs, then mount() and
// compare bmap with what debugfs says of the same image.
class Bmap : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override {
    image_ = dir_.file("disk.img");
    std::string stage = dir_.file("stage");
    std::filesystem::create_directories(stage);
    // 12 direct + one full single block + a start of double indirection.
    uint32_t per_block = GetParam() / 4;
    // With 1 KiB blocks this is 12 + 256 + 40 = 308 blocks, so the last logical block is 307.
    write_file(stage + "/long", std::string(size_t(12 + per_block + 40) * GetParam(), 'x'));
    offset_ = make_ext2_disk(image_, 8 << 20, {"-b", std::to_string(GetParam()), "-d", stage});
    // Data in block 0 and block 1500, a hole between and over the whole
    // single-indirection region.
    std::string host = dir_.file("sparse");
    write_file(host, "first");
    write_bytes(host, uint64_t(kLastBlock) * GetParam(), {'l', 'a', 's', 't'});
    debugfs_change(image_, offset_, {"write " + host + " sparse"});
  }
  // The global machine pointer is cleared here because machine_ is destroyed only later, with the
  // fixture.
  void TearDown() override { pc::set_machine(nullptr); }

  void mount() {
    std::string bytes = read_file(image_);
    machine_ = std::make_unique<pc::Machine>();
    // The medium gets the image's bytes as read now, so changes to the image file must come before
    // mount().
    machine_->bios.attach(0x80, std::make_unique<pc::MemoryMedium>(std::vector<uint8_t>(bytes.begin(), bytes.end())));
    pc::set_machine(machine_.get());
    reset_program_state();
    opt.message_stream = opt.listing_stream = stdout;
    copy_text(opt.drive_name, sizeof opt.drive_name, "/dev/hda");
    select_drive_and_mount();
  }

  uint32_t debugfs_bmap(const std::string& path, uint32_t logical) {
    RunResult r = debugfs(image_, offset_, "bmap " + path + " " + std::to_string(logical));
    // stoul throws when the output doesn't start with a number, so a failed debugfs call can't
    // pass for block 0.
    return uint32_t(std::stoul(r.out));
  }

  uint32_t inode_number(const std::string& path) {
    RunResult s = debugfs(image_, offset_, "stat " + path);
    size_t at = s.out.find("Inode: ");
    return uint32_t(std::stoul(s.out.substr(at + 7)));
  }

  TempDir dir_;
  std::string image_;
  uint64_t offset_ = 0;
  std::unique_ptr<pc::Machine> machine_;
};

TEST_P(Bmap, AgreesWithDebugfsAcrossEveryMapDepth) {
  uint32_t per_block = GetParam() / 4;
  uint32_t n = inode_number("/long");
  mount();
  ext2_inode record = *load_inode(n);
  // Both edges of each depth; with 1 KiB blocks 0, 11, 12, 267, 268 and 307.
  for (uint32_t logical : {0u, 11u, 12u, 12u + per_block - 1, 12u + per_block, 12u + per_block + 39}) {
    EXPECT_EQ(bmap(record, logical), debugfs_bmap("/long", logical)) << "block " << logical;
  }
  EXPECT_EQ(bmap(record, 12u + per_block + 40), 0u) << "past the end of the map";
}

TEST_P(Bmap, HolesReadAsZero) {
  uint32_t n = inode_number("/sparse");
  mount();
  ext2_inode record = *load_inode(n);
  EXPECT_EQ(bmap(record, 0), debugfs_bmap("/sparse", 0));
  EXPECT_EQ(bmap(record, kLastBlock), debugfs_bmap("/sparse", kLastBlock));
  // Without this, the comparison above would also pass if both sides gave 0.
  EXPECT_NE(bmap(record, kLastBlock), 0u);
  // Block 1499 shares its last-level map block with 1500, so its zero comes from an entry in a map
  // block that exists.
  for (uint32_t logical : {1u, 12u, 700u, kLastBlock - 1}) EXPECT_EQ(bmap(record, logical), 0u) << "block " << logical;
}

INSTANTIATE_TEST_SUITE_P(BlockSizes, Bmap, ::testing::Values(1024u, 4096u));

}  // namespace
