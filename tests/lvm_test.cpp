// Logical volumes of LVM2: volume groups made by the real LVM tools (one
// disk and across two), listed by -part, read and written through -s, and
// every write checked by e2fsck and against the bytes outside the volume.
// Damaged and hostile metadata ends with a message and status -1.
#include "volume/lvm.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <stdexcept>

#include "platform/pc.h"
#include "support/support.h"
#include "volume/volume.h"

using namespace testsupport;

namespace {

// The offsets and sizes below are in bytes, while the partition scripts and the drive regions
// count 512-byte sectors, so 9 * kMiB here is start=18432 in a script.
constexpr uint64_t kMiB = 1 << 20;
// Disk A: an ext2 neighbour, a physical volume of group vg0 (two metadata
// copies), and one of group wide; disk B is wide's other physical volume,
// the whole disk.
constexpr uint64_t kNeighbourAt = 1 * kMiB, kNeighbourBytes = 8 * kMiB;
// This range must match the second line of the script in LvmDisks: 18432 * 512 is 9 MiB and 49152
// * 512 is 24 MiB. The volume group is made at these byte offsets and not by asking the partition
// table.
constexpr uint64_t kVg0At = 9 * kMiB, kVg0Bytes = 24 * kMiB;
// Follows vg0 without a gap: 9 + 24 = 33 MiB, sector 67584. The range ends at 45 MiB, which leaves
// the last 3 MiB of disk A for the backup partition table.
constexpr uint64_t kWideAt = 33 * kMiB, kWideBytes = 12 * kMiB;
constexpr uint64_t kDiskABytes = 48 * kMiB, kDiskBBytes = 12 * kMiB;

// Makes fresh disks for each test that declares one, so tests may damage them freely. The
// directory is declared first because both image paths are initialised from it, and members are
// initialised in the order of declaration.
struct LvmDisks {
  TempDir dir;
  std::string a = dir.file("a.img");
  std::string b = dir.file("b.img");
  std::map<std::string, LvLayout> layouts;

  LvmDisks() {
    // The three sector ranges repeat the byte constants above; a change to one needs the same
    // change to the other, or the volumes would land outside their partitions.
    make_gpt_disk(a, kDiskABytes,
                  "start=2048, size=16384, type=L\n"
                  "start=18432, size=49152, type=E6D6D379-F507-44C2-A23C-238F2A3DF928\n"
                  "start=67584, size=24576, type=E6D6D379-F507-44C2-A23C-238F2A3DF928\n");
    make_ext2(a, kNeighbourAt, kNeighbourBytes);
    make_sparse_image(b, kDiskBBytes);
    // The order of the commands matters. my-data is created between the creation of grown and its
    // extension, so the extents right behind grown are taken and the extra 2 MiB must go
    // elsewhere. That gives grown the two segments other tests depend on.
    layouts = make_volume_group("vg0", {{a, kVg0At, kVg0Bytes, 2}},
                                {{"lvcreate", "-L", "8M", "-n", "root"},
                                 {"lvcreate", "-L", "2M", "-n", "grown"},
                                 {"lvcreate", "-L", "4M", "-n", "my-data"},
                                 {"lvextend", "-L", "4M", "vg0/grown"}});
    // Two stripes need two physical volumes, which is why the group takes a partition of disk A
    // and the whole of disk B, where the physical volume starts at byte 0.
    auto more = make_volume_group("wide", {{a, kWideAt, kWideBytes, 1}, {b, 0, kDiskBBytes, 1}},
                                  {{"lvcreate", "-i", "2", "-I", "64k", "-L", "8M", "-n", "stripes"}});
    // The map is keyed by the logical volume's name alone, without its group, and insert keeps an
    // existing entry. Names must therefore differ across both groups.
    layouts.insert(more.begin(), more.end());
  }
  // With both set to false disk B is not announced at all, which leaves group wide with one of its
  // two physical volumes while vg0 stays complete.
  Env env(bool both = true) const {
    Env e = {{"QLS_HD0", a}};
    if (both) e["QLS_HD1"] = b;
    return e;
  }
  RunResult qls(const std::vector<std::string>& args, bool both = true) const {
    return run_qls(args, env(both), "", dir.path());
  }
};

// Checks the fixture rather than the program. If the tools placed extents differently, for example
// grown in one piece, the later tests could pass without reaching the case they are meant for.
TEST(LvmLayout, ToolsMadeTheExpectedSegments) {
  LvmDisks d;
  ASSERT_EQ(d.layouts.size(), 4u);
  EXPECT_EQ(d.layouts.at("grown").segments.size(), 2u);
  EXPECT_EQ(d.layouts.at("root").bytes, 8 * kMiB);
  EXPECT_EQ(d.layouts.at("stripes").segments.at(0).areas.size(), 2u);
  EXPECT_EQ(d.layouts.at("stripes").segments.at(0).stripe_bytes, 64u * 1024);
}

// Every logical volume of the disks with the size and kind lvs gives it,
// under the partition (or whole disk) that holds it.
TEST(LvmListing, PartShowsEveryLogicalVolumeUnderItsPhysicalVolume) {
  LvmDisks d;
  RunResult r = d.qls({"-part"});
  ASSERT_EQ(r.status, 0) << r;
  // The lines are compared with their indentation, column padding and line end, so a change to the
  // listing's layout has to be made here too.
  for (const char* line : {"     LVM physical volume of volume group vg0 (1 of 1 physical volumes found)\n",
                           "       LV -s/dev/vg0/root                     8MB linear\n",
                           "       LV -s/dev/vg0/grown                    4MB linear\n",
                           "       LV -s/dev/vg0/my-data                  4MB linear\n",
                           "     LVM physical volume of volume group wide (2 of 2 physical volumes found)\n",
                           "       LV -s/dev/wide/stripes                 8MB striped, 2 stripes\n",
                           "----- No partition table: the whole disk is an LVM physical volume\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r;
  // The group that spans both disks is listed once, under its first volume.
  EXPECT_NE(r.out.find("       its logical volumes are listed above\n"), std::string::npos) << r;
  // Sound metadata must produce no warning, including from the ext2 partition, which is no
  // physical volume.
  EXPECT_EQ(r.out.find("Warning"), std::string::npos) << r;
}

// A classic table: a primary partition of type 0x8E and a logical one of
// type 0x83 in the extended partition, both physical volumes of one
// group, and a volume whose two segments lie one on each.
TEST(LvmListing, ClassicTableWithALogicalPartition) {
  TempDir dir;
  std::string image = dir.file("mbr.img");
  make_sparse_image(image, 32 * kMiB);
  // In sectors: the primary partition covers 2048 to 22527, the extended one starts at 22528, and
  // the logical one inside it starts at 24576, which is 12 MiB. Both physical volumes are 20480
  // sectors, or 10 MiB.
  RunResult r = run_program("sfdisk", {"-q", image}, {},
                            "label: dos\nstart=2048, size=20480, type=8e\nstart=22528, size=40960, type=5\n"
                            "start=24576, size=20480, type=83\n");
  ASSERT_EQ(r.status, 0) << r;
  // 14 MiB does not fit on either 10 MiB physical volume, so the tools have to split the volume
  // over both.
  auto layouts = make_volume_group("mbr", {{image, 1 * kMiB, 10 * kMiB, 1}, {image, 12 * kMiB, 10 * kMiB, 1}},
                                   {{"lvcreate", "-L", "14M", "-n", "data"}});
  const LvLayout& layout = layouts.at("data");
  ASSERT_EQ(layout.segments.size(), 2u);
  std::string plain = dir.file("plain.img");
  make_ext2(plain, 0, layout.bytes);
  // The file system is built in a plain file and then spread over the image by the layout. The
  // program under test has no part in this, so a wrong map in it cannot cancel itself out.
  write_volume(layout, read_file(plain));
  r = run_qls({"-part"}, {{"QLS_HD0", image}});
  ASSERT_EQ(r.status, 0) << r;
  // Logical partitions are numbered from 5. The positions found here are the starting points of
  // the searches below, so the volume must be listed after partition 1 and the back reference
  // after partition 5.
  size_t first = r.out.find("# 1 Type:8e");
  size_t fifth = r.out.find("# 5 Type:Linux EXT2");
  ASSERT_NE(first, std::string::npos) << r;
  ASSERT_NE(fifth, std::string::npos) << r;
  EXPECT_NE(r.out.find("       LV -s/dev/mbr/data                    14MB linear\n", first), std::string::npos) << r;
  EXPECT_NE(r.out.find("       its logical volumes are listed above\n", fifth), std::string::npos) << r;
  write_file(dir.file("f.txt"), random_bytes(9000, 5));
  r = run_qls({"-WRITE", "-q", "-s/dev/mbr/data", "-copy", dir.file("f.txt"), "/f.txt"}, {{"QLS_HD0", image}});
  ASSERT_EQ(r.status, 0) << r;
  // The volume is gathered back into a plain file through the layout, so e2fsck judges what really
  // lies in the extents and not what the program would read back.
  write_file(plain, read_volume(layout));
  EXPECT_TRUE(e2fsck_ok(plain, 0));
  EXPECT_EQ(fs_read_file(plain, 0, "/f.txt"), random_bytes(9000, 5));
}

// drive is the text given after -s, and lv is the key into LvmDisks::layouts. They are kept apart
// because one volume can be addressed by different paths.
struct VolumeCase {
  const char* name;
  const char* drive;
  const char* lv;
};

class LvmVolume : public ::testing::TestWithParam<VolumeCase> {};

// A file system made in the volume is read, written, and afterwards clean;
// every byte of both disks outside the volume's extents is as it was.
TEST_P(LvmVolume, ReadsAndWritesOnlyInsideTheVolume) {
  LvmDisks d;
  const LvLayout& layout = d.layouts.at(GetParam().lv);
  std::string plain = d.dir.file("plain.img");
  make_ext2(plain, 0, layout.bytes, {"-b", "1024"});
  write_file(d.dir.file("hello.txt"), "hello from a logical volume\n");
  debugfs_change(plain, 0, {"write " + d.dir.file("hello.txt") + " hello.txt"});
  write_volume(layout, read_file(plain));
  // Taken after the file system is in place and before the program first runs, so every later
  // difference comes from the program.
  std::string before_a = read_file(d.a), before_b = read_file(d.b);

  std::string drive = std::string("-s") + GetParam().drive;
  RunResult r = d.qls({"-READ", drive, "/hello.txt"});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "hello from a logical volume\n");

  // 300 * 1024 + 17 bytes is no multiple of the 1024-byte block, so the last block is only partly
  // filled. It is also longer than four 64 KiB stripe units, so the striped volume is written on
  // both disks.
  std::string big = random_bytes(300 * 1024 + 17, 22);
  write_file(d.dir.file("big.bin"), big);
  r = d.qls({"-WRITE", "-q", drive, "-copy", d.dir.file("big.bin"), "/big.bin"});
  ASSERT_EQ(r.status, 0) << r;
  write_file(plain, read_volume(layout));
  EXPECT_TRUE(e2fsck_ok(plain, 0));
  EXPECT_EQ(fs_read_file(plain, 0, "/big.bin"), big);
  EXPECT_EQ(fs_read_file(plain, 0, "/hello.txt"), "hello from a logical volume\n");

  std::map<std::string, std::string> before = {{d.a, before_a}, {d.b, before_b}};
  auto ranges = volume_ranges(layout);
  // Both disks are compared for every case. For a disk that holds no part of the volume,
  // ranges[image] creates an empty list, and the disk must then be unchanged from its first byte
  // to its last.
  for (auto& [image, bytes] : before) {
    std::string after = read_file(image);
    ASSERT_EQ(after.size(), bytes.size());
    // Puts the earlier bytes back over the volume's own extents, so that whatever still differs
    // was changed outside them. Ranges are half open: to is the first byte that no longer belongs
    // to the volume. The size check above keeps the offsets valid in both strings.
    for (const auto& [from, to] : ranges[image]) after.replace(from, to - from, bytes, from, to - from);
    EXPECT_TRUE(after == bytes) << image << " changed outside the volume";
  }
}

// In a device mapper name a single hyphen separates group and volume, and a hyphen within a name
// is doubled. vg0-my--data therefore has to be taken apart as group vg0 and volume my-data.
INSTANTIATE_TEST_SUITE_P(Volumes, LvmVolume,
                         ::testing::Values(VolumeCase{"linear", "/dev/vg0/root", "root"},
                                           VolumeCase{"mapper_name", "/dev/mapper/vg0-my--data", "my-data"},
                                           VolumeCase{"two_segments", "/dev/vg0/grown", "grown"},
                                           VolumeCase{"striped_across_disks", "/dev/wide/stripes", "stripes"}),
                         [](const ::testing::TestParamInfo<VolumeCase>& info) { return info.param.name; });

// A missing disk is no error for the listing, which ends with status 0, but opening a volume of
// the incomplete group is refused. The expected 255 is how the exit status -1 appears, since only
// its low eight bits are passed on.
TEST(LvmVolumeGroup, MissingPhysicalVolumeIsListedAndRefused) {
  LvmDisks d;
  RunResult r = d.qls({"-part"}, false);
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_NE(r.out.find("volume group wide (1 of 2 physical volumes found)"), std::string::npos) << r;
  EXPECT_NE(r.out.find("striped, 2 stripes - not reached: the volume group misses a physical volume"),
            std::string::npos)
      << r;
  r = d.qls({"-s/dev/wide/stripes", "/"}, false);
  EXPECT_EQ(r.status, 255) << r;
  EXPECT_NE(r.out.find("Sorry, /dev/wide/stripes cannot be opened: logical volume wide/stripes (striped): the "
                       "volume group misses a physical volume"),
            std::string::npos)
      << r;
  // Here both disks are present, so the group is found and complete and the message has to be
  // about the volume's name.
  r = d.qls({"-s/dev/vg0/nothing", "/"});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.out.find("volume group vg0 has no logical volume nothing"), std::string::npos) << r;
}

// vg0 keeps two copies of its metadata: a damaged first one is warned
// about and the second used; a newer first one wins over the second.
TEST(LvmVolumeGroup, MetadataCopiesAreCompared) {
  LvmDisks d;
  uint64_t pv = kVg0At;
  // Read before the damage below, so the newer copy written later is based on the sound text.
  std::string text = read_metadata_text(d.a, pv);
  std::vector<uint8_t> h = read_bytes(d.a, pv + 4096, 512);
  // The metadata area starts 4096 bytes into the physical volume. The 64-bit value at byte 40 of
  // its header is the offset of the text, counted from the start of the area and not of the disk.
  uint64_t text_at = pv + 4096 + volume::load_le64(h.data() + 40);
  std::vector<uint8_t> first = read_bytes(d.a, text_at, 1);
  // One flipped bit in the text with the header left alone: the header still passes its own
  // checksum, and only the checksum of the text fails.
  write_bytes(d.a, text_at, {uint8_t(first[0] ^ 0x20)});
  RunResult r = d.qls({"-part"});
  EXPECT_NE(r.out.find("Warning: the LVM metadata at byte 4096 of disk 128 partition 2 is damaged (text checksum)"),
            std::string::npos)
      << r;
  // The volume must still be listed, now from the second copy.
  EXPECT_NE(r.out.find("       LV -s/dev/vg0/root                     8MB linear\n"), std::string::npos) << r;

  std::string newer = text;
  size_t seqno = newer.find("seqno = ");
  size_t end = newer.find('\n', seqno);
  // The whole value up to the line end is replaced, whatever number the tools had reached. 99
  // makes this copy the newer one.
  newer.replace(seqno, end - seqno, "seqno = 99");
  // The leading line break ties the match to the head of a section, so the word root elsewhere in
  // the text is not hit. The 7 is the length of the line break, root, a space and the brace.
  size_t name = newer.find("\nroot {");
  newer.replace(name, 7, "\nsystem {");
  write_metadata_text(d.a, pv, newer);
  r = d.qls({"-part"});
  EXPECT_NE(r.out.find("is older (seqno"), std::string::npos) << r;
  EXPECT_NE(r.out.find("99 is used)"), std::string::npos) << r;
  // The renamed volume shows which copy was used: system exists only in the newer text and root
  // only in the older one. The space behind each name prevents a match with a longer name.
  EXPECT_NE(r.out.find("LV -s/dev/vg0/system "), std::string::npos) << r;
  EXPECT_EQ(r.out.find("LV -s/dev/vg0/root "), std::string::npos) << r;
}

// The channels alone, against an in-memory disk: the label's checksum as
// pvcreate wrote it, and a logical volume's map that never reaches past the
// volume's extents.
TEST(LvmChannel, MapStaysInsideTheVolumeOnAnInMemoryDisk) {
  LvmDisks d;
  // The label lies in the second sector of the physical volume, at byte 512.
  std::vector<uint8_t> label = read_bytes(d.a, kVg0At + 512, 512);
  ASSERT_EQ(std::string(label.begin(), label.begin() + 8), "LABELONE");
  // The checksum is stored at byte 16 and covers bytes 20 to 511, which is 492 bytes, so it does
  // not include itself.
  EXPECT_EQ(volume::lvm_crc(volume::kLvmInitialCrc, label.data() + 20, 492), volume::load_le32(label.data() + 16));

  std::string bytes = read_file(d.a);
  pc::Machine machine;
  auto memory = std::make_unique<pc::MemoryMedium>(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  // The machine takes ownership of the medium in the next step. This plain pointer is kept to look
  // at the bytes afterwards and is valid only as long as the machine holds the medium.
  const pc::MemoryMedium* disk = memory.get();
  machine.bios.attach(0x80, std::move(memory));
  pc::set_machine(&machine);
  {
    volume::LvmScan scan;
    // Regions are given in sectors: first sector 18432, length 49152.
    auto region = std::make_shared<volume::DriveRegion>(0x80, kVg0At / 512, kVg0Bytes / 512);
    ASSERT_TRUE(scan.add(region, "disk 128 partition 2"));
    // The ext2 partition carries no LVM label. add reports that by returning false, and the check
    // of the warnings below shows that it is not treated as damage.
    EXPECT_FALSE(scan.add(std::make_shared<volume::DriveRegion>(0x80, 2048, 16384), "disk 128 partition 1"));
    scan.assemble();
    EXPECT_TRUE(scan.warnings().empty());
    std::string error;
    std::shared_ptr<volume::Channel> lv = scan.open("vg0", "grown", error);
    ASSERT_TRUE(lv) << error;
    ASSERT_EQ(lv->sector_count(), 4 * kMiB / 512);
    std::vector<uint8_t> ones(3 * 512, 0xA5);
    // The volume has 8192 sectors. Three sectors from 8190 would end one past the last, so the
    // whole request must fail instead of being cut short. The read below starts at 8192, the first
    // sector that does not exist.
    EXPECT_FALSE(lv->write(lv->sector_count() - 2, 3, ones.data()));
    EXPECT_FALSE(lv->read(lv->sector_count(), 1, ones.data()));
    // The write crosses from the first segment into the second.
    ASSERT_TRUE(lv->write(2 * kMiB / 512 - 1, 3, ones.data()));
    const LvLayout& layout = d.layouts.at("grown");
    std::vector<uint8_t> before(bytes.begin(), bytes.end());
    uint64_t first_end = layout.segments[0].areas[0].offset + layout.segments[0].bytes;
    uint64_t second = layout.segments[1].areas[0].offset;
    // Builds the expected disk from the original: the last sector of the first segment and the
    // first two of the second are filled, all others stay. Comparing the whole disk also proves
    // that the refused write above left nothing behind.
    for (uint64_t at : {first_end - 512, second, second + 512}) std::fill_n(before.begin() + long(at), 512, 0xA5);
    EXPECT_TRUE(disk->bytes() == before);
    EXPECT_TRUE(scan.open("vg0", "nothing", error) == nullptr);
    EXPECT_EQ(error, "volume group vg0 has no logical volume nothing");
  }
  // The machine is a local object of this test, so the global pointer has to be cleared before it
  // goes away. The inner block ends first, which releases the scan and the channel while the
  // machine is still set.
  pc::set_machine(nullptr);
}

// ---------------------------------------------------------------- metadata written by hand

// A disk with one physical volume (one metadata copy) of group h, holding
// the 4 MiB linear volume x; tests rewrite its metadata text.
struct HandDisk {
  TempDir dir;
  std::string image = dir.file("h.img");
  std::string text;
  // The same place as start=2048 in the script below; the 24576 sectors there are the 12 MiB given
  // to the volume group.
  static constexpr uint64_t kPvAt = 1 * kMiB;
  HandDisk() {
    make_gpt_disk(image, 16 * kMiB, "start=2048, size=24576, type=E6D6D379-F507-44C2-A23C-238F2A3DF928\n");
    make_volume_group("h", {{image, kPvAt, 12 * kMiB, 1}}, {{"lvcreate", "-L", "4M", "-n", "x"}});
    text = read_metadata_text(image, kPvAt);
  }
  void rewrite(const std::string& changed) { write_metadata_text(image, kPvAt, changed); }
  RunResult qls(const std::vector<std::string>& args) const { return run_qls(args, {{"QLS_HD0", image}}); }
};

// Replaces the first match only. A missing pattern throws, so if the tools ever write the text
// differently the test fails instead of quietly running on unchanged metadata.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  if (at == std::string::npos) throw std::runtime_error("no " + from + " in the metadata");
  return text.replace(at, from.size(), to);
}

// The new volumes go in front of x, which stays in the section, so tests can refer to it.
std::string with_volumes(const std::string& text, const std::string& volumes) {
  return replaced(text, "logical_volumes {\n", "logical_volumes {\n" + volumes);
}

// Always writes exactly one segment, to agree with the fixed segment_count. All volumes made here
// share one id, so they are told apart by name alone.
std::string volume_text(const std::string& name, const std::string& status, const std::string& segment) {
  return name + " {\nid = \"00000000000000000000000000000000\"\nstatus = [" + status +
         "]\nflags = []\nsegment_count = 1\nsegment1 {\n" + segment + "}\n}\n";
}

// Kinds that qls does not map are listed with their kind and refused by name.
TEST(LvmKinds, OtherKindsAreListedAndRefusedByName) {
  HandDisk d;
  std::string visible = "\"READ\", \"WRITE\", \"VISIBLE\"";
  // snap is an ordinary striped volume by its own segment, and x is one too. Only snapshot0, which
  // names x as origin and snap as cow_store, turns them into a snapshot and its origin, so the
  // kind cannot be told from a volume's own section alone.
  std::string text = with_volumes(
      d.text,
      volume_text("pool", visible,
                  "start_extent = 0\nextent_count = 1\ntype = \"thin-pool\"\nmetadata = \"pool_tmeta\"\n"
                  "pool = \"pool_tdata\"\ntransaction_id = 0\nchunk_size = 128\n") +
          volume_text("thin", visible,
                      "start_extent = 0\nextent_count = 8\ntype = \"thin\"\nthin_pool = \"pool\"\n"
                      "transaction_id = 0\ndevice_id = 1\n") +
          volume_text("mirrored", visible, "start_extent = 0\nextent_count = 1\ntype = \"raid1\"\ndevice_count = 2\n") +
          volume_text("snap", visible,
                      "start_extent = 0\nextent_count = 1\ntype = \"striped\"\nstripe_count = 1\n"
                      "stripes = [\n\"pv0\", 4\n]\n") +
          volume_text("snapshot0", "\"READ\"",
                      "start_extent = 0\nextent_count = 4\ntype = \"snapshot\"\nchunk_size = 8\n"
                      "origin = \"x\"\ncow_store = \"snap\"\n"));
  d.rewrite(text);
  RunResult r = d.qls({"-part"});
  ASSERT_EQ(r.status, 0) << r;
  // Sizes follow from the extent count and the 1 MiB extent (extent_size = 2048 sectors): 8
  // extents for thin make 8MB.
  for (const char* line :
       {"LV -s/dev/h/pool                       1MB thin-pool - not reached: thin-pool volumes are not supported\n",
        "LV -s/dev/h/thin                       8MB thin - not reached: thin volumes are not supported\n",
        "LV -s/dev/h/mirrored                   1MB raid1 - not reached: raid1 volumes are not supported\n",
        "LV -s/dev/h/snap                       1MB snapshot - not reached: snapshot volumes are not supported\n",
        "LV -s/dev/h/x                          4MB snapshot origin - not reached: snapshot origin volumes are not "
        "supported\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r;
  // snapshot0 has no VISIBLE in its status, so it must not appear in the listing although it
  // decides the kind of two others.
  EXPECT_EQ(r.out.find("snapshot0"), std::string::npos) << r;
  for (const char* lv : {"pool", "thin", "mirrored", "snap", "x"}) {
    RunResult s = d.qls({std::string("-s/dev/h/") + lv, "/"});
    EXPECT_EQ(s.status, 255) << s;
    EXPECT_NE(s.out.find(std::string("Sorry, /dev/h/") + lv + " cannot be opened: logical volume h/" + lv + " ("),
              std::string::npos)
        << s;
  }
}

// change receives the real text and returns the one to be written, and message is a part of the
// output that must appear. std::function lets a case use either a lambda or one of the named
// functions below.
struct HostileCase {
  const char* name;
  std::function<std::string(const std::string&)> change;
  const char* message;
};

class LvmHostile : public ::testing::TestWithParam<HostileCase> {};

// What a damaged or hostile text says ends the run with a message and
// status -1: never a crash, a hang, or a map that reaches past the volume.
TEST_P(LvmHostile, EndsWithAMessage) {
  HandDisk d;
  d.rewrite(GetParam().change(d.text));
  RunResult r = d.qls({"-s/dev/h/x", "/"});
  // A signal of 0 means that the process ended by itself and was not killed by a crash.
  EXPECT_EQ(r.signal, 0) << r;
  EXPECT_EQ(r.status, 255) << r;
  EXPECT_NE(r.out.find(GetParam().message), std::string::npos) << r;
  // The same text must not stop the listing, which has to end with status 0 even when it can show
  // no volume.
  r = d.qls({"-part"});
  EXPECT_EQ(r.status, 0) << r;
}

// Puts 5000 nested sections, all properly closed, in front of the real text. The braces balance,
// so the only thing to object to is the depth.
std::string deep(const std::string& text) {
  std::string open, close;
  for (int i = 0; i < 5000; ++i) open += "a {\n", close += "}\n";
  return open + close + text;
}

// A single list of 210001 numbers in front of the real text. It is well formed and flat, so the
// number of entries is what must be refused.
std::string many(const std::string& text) {
  std::string list = "many = [";
  for (int i = 0; i < 210000; ++i) list += "1,";
  return list + "1]\n" + text;
}

// Each case changes as little as possible, so that the check named by its message is the one that
// answers. The real text has pe_count = 11 and a volume of 4 extents: 400 extents run past the end
// plainly, while 9223372036854775807 would overflow a 64-bit number once multiplied by the extent
// size, and must give the same message.
INSTANTIATE_TEST_SUITE_P(
    Metadata, LvmHostile,
    ::testing::Values(
        HostileCase{"extents_past_the_pv",
                    [](const std::string& t) { return replaced(t, "extent_count = 4", "extent_count = 400"); },
                    "its extents run past the end of physical volume pv0"},
        HostileCase{
            "extent_count_overflowing",
            [](const std::string& t) { return replaced(t, "extent_count = 4", "extent_count = 9223372036854775807"); },
            "its extents run past the end of physical volume pv0"},
        HostileCase{"unknown_pv", [](const std::string& t) { return replaced(t, "\"pv0\", 0", "\"pv7\", 0"); },
                    "it names an unknown physical volume pv7"},
        HostileCase{"segment_count",
                    [](const std::string& t) { return replaced(t, "segment_count = 1", "segment_count = 3"); },
                    "its segment count does not match its segments"},
        HostileCase{"overlapping_segments",
                    [](const std::string& t) {
                      // segment_count is raised to 2 as well, otherwise the count check would
                      // answer first. The added segment starts at extent 0 like the real one, so
                      // after the first four extents the next segment should start at 4, which is
                      // the number in the message. Its extents 4 to 7 do exist on pv0.
                      return replaced(replaced(t, "segment_count = 1", "segment_count = 2"), "segment1 {",
                                      "segment2 {\nstart_extent = 0\nextent_count = 4\ntype = \"striped\"\n"
                                      "stripe_count = 1\nstripes = [\"pv0\", 4]\n}\nsegment1 {");
                    },
                    "its segments leave a gap or overlap at extent 4"},
        HostileCase{"stripe_count",
                    [](const std::string& t) { return replaced(t, "stripe_count = 1", "stripe_count = 1000000"); },
                    "has a stripe count out of range"},
        HostileCase{
            "stripes_listed_short",
            [](const std::string& t) { return replaced(t, "stripe_count = 1", "stripe_count = 2\nstripe_size = 128"); },
            "lists its stripes wrongly"},
        HostileCase{"zero_extent_size",
                    [](const std::string& t) { return replaced(t, "extent_size = 2048", "extent_size = 0"); },
                    "extent size out of range"},
        HostileCase{"pv_larger_than_its_partition",
                    [](const std::string& t) { return replaced(t, "pe_count = 11", "pe_count = 11000"); },
                    "physical volume pv0 is larger than its partition"},
        HostileCase{"number_too_large",
                    [](const std::string& t) {
                      return replaced(t, "extent_size = 2048", "extent_size = 123456789012345678901234567890");
                    },
                    "is damaged (text: number too large in line 7)"},
        HostileCase{"string_not_closed", [](const std::string& t) { return t.substr(0, t.find("\"lvm2\"") + 3); },
                    "is damaged (text: string not closed"},
        HostileCase{"sections_nested_deep", deep, "is damaged (text: sections nested too deep"},
        HostileCase{"too_many_entries", many, "is damaged (text: too many entries"},
        HostileCase{"two_groups", [](const std::string& t) { return "g {\nid = \"a\"\nseqno = 1\n}\n" + t; },
                    "is damaged (two volume groups in one text)"}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

// Twenty thousand random changes to a real text, each given a checksum to
// match, read in-process from an in-memory disk: no crash (the sanitizer
// build watches), and whatever volume a change makes, reading and writing
// its first and last sectors never touches a byte outside the physical
// volume's partition.
TEST(LvmHostileText, RandomChangesNeverReachOutsideThePartition) {
  HandDisk d;
  std::string bytes = read_file(d.image);
  pc::Machine machine;
  auto memory = std::make_unique<pc::MemoryMedium>(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  pc::MemoryMedium* disk = memory.get();
  machine.bios.attach(0x80, std::move(memory));
  pc::set_machine(&machine);
  constexpr uint64_t kAreaAt = HandDisk::kPvAt + 4096;
  std::vector<uint8_t> header(disk->bytes().begin() + long(kAreaAt), disk->bytes().begin() + long(kAreaAt + 512));
  // The text is written back to this same place in every round; only its length and the checksums
  // in the header change.
  uint64_t text_at = kAreaAt + volume::load_le64(header.data() + 40);
  // The text ends at its first zero byte. What may follow is cut off, so that the random changes
  // hit real text.
  std::string text = d.text.substr(0, d.text.find('\0'));
  // Characters that the text format itself uses, so that many changes still give something a
  // parser gets far into.
  const std::string alphabet = "{}[]=\",#\n \t0123456789-_abcdefghijklmnopqrstuvwxyz";
  // The fixed seed makes every run produce the same changes, so a failing round can be repeated.
  std::mt19937 random(20270105);
  // Gives a number from 0 to n - 1, so n must not be 0. The loop below stops when the text has
  // become empty for this reason.
  auto pick = [&](size_t n) { return size_t(random() % n); };
  int opened = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string changed = text;
    // One to four changes a round: overwrite a character, erase up to 39, insert a copied piece of
    // up to 59, or insert one character.
    for (int k = 0, n = 1 + int(pick(4)); k < n && !changed.empty(); ++k) {
      size_t at = pick(changed.size());
      switch (pick(4)) {
        case 0:
          changed[at] = alphabet[pick(alphabet.size())];
          break;
        case 1:
          changed.erase(at, pick(40));
          break;
        case 2:
          changed.insert(at, changed.substr(pick(changed.size()), pick(60)));
          break;
        default:
          changed.insert(at, 1, alphabet[pick(alphabet.size())]);
          break;
      }
    }
    // Numbers made large or negative reach the map's checks.
    if (round % 7 == 0) {
      // Puts the addition in front of a digit found from a random position on. Round 0 turns 4
      // into -4, and round 7 turns it into 999999994.
      size_t digit = changed.find_first_of("0123456789", pick(changed.size()));
      if (digit != std::string::npos) changed.insert(digit, round % 14 == 0 ? "-" : "99999999");
    }
    // The closing zero byte belongs to the text: it is counted in the size and covered by the
    // checksum below.
    changed.push_back('\0');
    // Rounds up to whole sectors, since the disk is written by sectors: 1000 bytes become 1024,
    // with the rest filled with zeros.
    std::vector<uint8_t> sectors((changed.size() + 511) / 512 * 512, 0);
    std::copy(changed.begin(), changed.end(), sectors.begin());
    volume::store_le64(header.data() + 48, changed.size());
    volume::store_le32(
        header.data() + 56,
        volume::lvm_crc(volume::kLvmInitialCrc, reinterpret_cast<const uint8_t*>(changed.data()), changed.size()));
    // Must come last: the header's checksum covers bytes 4 to 511, which include the size at 48
    // and the text checksum at 56 just stored.
    volume::store_le32(header.data(), volume::lvm_crc(volume::kLvmInitialCrc, header.data() + 4, 508));
    ASSERT_TRUE(disk->write(kAreaAt / 512, 1, header.data()));
    ASSERT_TRUE(disk->write(text_at / 512, uint32_t(sectors.size() / 512), sectors.data()));

    // A new scan for each round, so nothing found in an earlier text can carry over.
    volume::LvmScan scan;
    // The result is not checked, because many of the changed texts are rightly rejected; the
    // groups are then looked at as they are.
    scan.add(std::make_shared<volume::DriveRegion>(0x80, HandDisk::kPvAt / 512, 12 * kMiB / 512),
             "disk 128 partition 1");
    scan.assemble();
    for (const volume::VolumeGroupInfo& g : scan.groups())
      for (const volume::LogicalVolumeInfo& lv : g.volumes) {
        std::string error;
        std::shared_ptr<volume::Channel> c = scan.open(g.name, lv.name, error);
        // A refused volume is an expected outcome here and simply not counted.
        if (!c) continue;
        ++opened;
        uint8_t sector[512] = {};
        for (uint64_t at : {uint64_t(0), c->sector_count() - 1}) {
          if (c->read(at, 1, sector)) c->write(at, 1, sector);
        }
      }
  }
  pc::set_machine(nullptr);
  // Guards the test itself: if nearly every change were rejected, no volume would be opened and
  // the loop would prove little.
  EXPECT_GT(opened, 100);
  std::string after(disk->bytes().begin(), disk->bytes().end());
  // Only the bytes before and behind the partition are compared, because the test itself rewrites
  // the metadata inside it. The partition runs from 1 MiB to 13 MiB.
  EXPECT_TRUE(after.compare(0, HandDisk::kPvAt, bytes, 0, HandDisk::kPvAt) == 0);
  uint64_t end = HandDisk::kPvAt + 12 * kMiB;
  EXPECT_TRUE(after.compare(end, std::string::npos, bytes, end, std::string::npos) == 0);
}

// A volume without write permission is read, and a write run refused.
TEST(LvmKinds, ReadOnlyVolumeIsNotWritten) {
  HandDisk d;
  // The pattern includes VISIBLE, which ties it to a logical volume's status list.
  std::string text =
      replaced(d.text, "status = [\"READ\", \"WRITE\", \"VISIBLE\"]", "status = [\"READ\", \"VISIBLE\"]");
  d.rewrite(text);
  RunResult r = d.qls({"-s/dev/h/x", "/"});
  EXPECT_NE(r.out.find("Bad magic number"), std::string::npos) << r;  // opened: no file system in it
  std::string before = read_file(d.image);
  // The run is refused before anything is written: the image must be identical afterwards,
  // metadata included.
  r = d.qls({"-WRITE", "-q", "-s/dev/h/x", "-mkdir", "x", "/new"});
  EXPECT_EQ(r.status, 255) << r;
  EXPECT_NE(r.out.find("Sorry, logical volume h/x is read-only in its metadata - qls does not write to it"),
            std::string::npos)
      << r;
  EXPECT_TRUE(read_file(d.image) == before);
}

// The checksum guards the text: a changed byte is a damaged copy.
TEST(LvmHostileHeader, ChecksumsAreChecked) {
  HandDisk d;
  // Kept from before the damage, because the second half of the test changes this copy and writes
  // it back.
  std::vector<uint8_t> h = read_bytes(d.image, HandDisk::kPvAt + 4096, 512);
  uint64_t text_at = HandDisk::kPvAt + 4096 + volume::load_le64(h.data() + 40);
  // The group has a single metadata copy, so after this one changed byte no volume group is found
  // at all, and the open fails for that reason.
  write_bytes(d.image, text_at + 2, {'#'});
  RunResult r = d.qls({"-s/dev/h/x", "/"});
  EXPECT_EQ(r.status, 255) << r;
  EXPECT_NE(r.out.find("Warning: the LVM metadata at byte 4096 of disk 128 partition 1 is damaged (text checksum)"),
            std::string::npos)
      << r;
  EXPECT_NE(r.out.find("Sorry, /dev/h/x cannot be opened: no volume group h was found"), std::string::npos) << r;
  // A text location past the area, with a header checksum to match.
  volume::store_le64(h.data() + 48, uint64_t(1) << 40);
  // Without the new checksum the header would be rejected for that alone, and the check of the
  // text's location, here a size of 1 TiB, would not be reached.
  volume::store_le32(h.data(), volume::lvm_crc(volume::kLvmInitialCrc, h.data() + 4, 508));
  write_bytes(d.image, HandDisk::kPvAt + 4096, h);
  r = d.qls({"-s/dev/h/x", "/"});
  EXPECT_EQ(r.status, 255) << r;
  EXPECT_NE(r.out.find("is damaged (text location outside the area)"), std::string::npos) << r;
  // A label whose checksum fails is passed over.
  write_bytes(d.image, HandDisk::kPvAt + 512 + 40, {'Z'});
  // The byte changed above is byte 40 of the label sector, inside the range of 20 to 511 that the
  // label's checksum covers.
  r = d.qls({"-part"});
  EXPECT_NE(r.out.find("Warning: the LVM label on disk 128 partition 1 is damaged (label checksum)"), std::string::npos)
      << r;
}

}  // namespace
