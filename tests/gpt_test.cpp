// Disks partitioned by a GUID partition table, as the real sfdisk makes
// them, with file systems made by the real mke2fs: the listing, the choice
// of partition, disks beyond 2 TiB, and tables damaged field by field.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "disk/crc32.h"
#include "support/support.h"

using namespace testsupport;

namespace {

// Declared 64-bit so that products of it stay exact: the 3 TiB disk below is 3 * (kMiB << 20), far
// more than 32 bits hold.
constexpr uint64_t kMiB = 1 << 20;
// The type that sfdisk's shorthand type=L stands for: the trace test makes its partitions with L
// and expects this GUID printed for them.
constexpr const char* kLinuxData = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";

// Cuts off whatever is printed ahead of the heading of disk 128. Without a heading the whole
// output comes back, so that a failed comparison shows what was printed instead.
std::string listing_of(const RunResult& r) {
  size_t at = r.out.find("##### Disk 128");
  return at == std::string::npos ? r.out : r.out.substr(at);
}

// The partition numbers of the listing lines, e.g. "1 2 ".
std::string listed_numbers(const RunResult& r) {
  std::string numbers;
  std::string listing = listing_of(r);
  // The heading itself is not matched, as it stands at the very start of the listing with no line
  // break before it. Three characters after the # hold numbers up to 128, and stoi skips their
  // leading blanks. The text must list one disk only: a second heading would hand "###" to stoi,
  // which throws.
  for (size_t at = listing.find("\n#"); at != std::string::npos; at = listing.find("\n#", at + 1))
    numbers += std::to_string(std::stoi(listing.substr(at + 2, 3))) + " ";
  return numbers;
}

// Reproducible filler: the same size and seed give the same bytes, so a test can compare what it
// reads back with what it wrote.
std::vector<uint8_t> patterned(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  uint32_t x = seed;
  for (uint8_t& b : bytes) {
    // Unsigned arithmetic wraps modulo 2^32, which is part of the generator. Bits 16 to 23 become
    // the byte because the lowest bits of such a generator repeat after short periods. Seed 7
    // gives 3429651764 after the first step, and so 108 as the first byte.
    x = x * 1103515245 + 12345;
    b = uint8_t(x >> 16);
  }
  return bytes;
}

// Built from the iterators and not from a C string, so that zero bytes within the pattern do not
// end the text early.
std::string as_text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// 0xCBF43926 is the published CRC-32 check value for the digits 1 to 9, so the function is held
// against the standard and not just against itself.
TEST(Crc32, GivesTheStandardCheckValueAlsoWhenFedInPieces) {
  const std::string text = "123456789";
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  EXPECT_EQ(crc32_ieee(bytes, text.size()), 0xCBF43926u);
  // The third argument is the result for the bytes before: "1234" is summed first and its value
  // carried into "56789". No seed or final inversion may be left for the caller to handle.
  EXPECT_EQ(crc32_ieee(bytes + 4, 5, crc32_ieee(bytes, 4)), 0xCBF43926u);
  // No bytes must give 0, which is also the value to start a sum in pieces with.
  EXPECT_EQ(crc32_ieee(bytes, 0), 0u);
  // Compares the program's function with the helper of the test support. 4099 is 4096 + 3, so the
  // block does not end on a word boundary.
  std::vector<uint8_t> block = patterned(4099, 7);
  EXPECT_EQ(crc32_ieee(block.data(), block.size()), gpt_crc32(block));
}

// Every type the listing names, an unknown type, a legacy-bootable entry
// and an unused entry between used ones.
TEST(GptListing, ShowsEveryUsedEntryByItsNumberWithItsTypeName) {
  TempDir dir;
  std::string image = dir.file("disk.img");
  // One partition as sfdisk is told to make it and as the listing has to show it. The names are
  // padded to 11 characters because the listing is compared to the letter; an unknown type is
  // shown by its full GUID instead.
  struct Row {
    int number;
    const char* guid;
    const char* name;
    uint64_t start, secs;
    bool bootable;
  };
  // Number 12 is left out, so entry 12 stays unused and 13 must still be listed as 13, not as the
  // twelfth line. The last partition ends at sector 126863, within the 131072 sectors of the 64
  // MiB disk.
  const std::vector<Row> rows = {
      {1, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "EFI System ", 2048, 4096, true},
      {2, "21686148-6449-6E6F-744E-656564454649", "BIOS boot  ", 6144, 2048, false},
      {3, kLinuxData, "Linux data ", 8192, 8192, false},
      {4, "0657FD6D-A4AB-43C4-84E5-0933C84B4F4F", "Linux Swap ", 16384, 4096, false},
      {5, "E6D6D379-F507-44C2-A23C-238F2A3DF928", "Linux LVM  ", 20480, 2048, false},
      {6, "A19D880F-05FC-4D3B-A006-743F0F84911E", "Linux RAID ", 22528, 2048, false},
      {7, "4F68BCE3-E8CD-4DB1-96E7-FBCAF984B709", "Root x86-64", 24576, 2048, false},
      {8, "44479540-F297-41B2-9AF7-D131D5F0458A", "Root x86   ", 26624, 2048, false},
      {9, "933AC7E1-2EB4-4F13-B844-0E14E2AEF915", "Linux home ", 28672, 2048, false},
      {10, "3B8F8425-20E0-4F3B-907F-1A25A76F98E8", "Linux srv  ", 30720, 2048, false},
      {11, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "Basic data ", 32768, 2048, false},
      {13, "12345678-9ABC-DEF0-1234-56789ABCDEF0", "12345678-9ABC-DEF0-1234-56789ABCDEF0", 36864, 90000, false},
  };
  std::string script;
  // The cylinder count includes the one begun: 131072 sectors divided by 255 * 63 are 8.16
  // cylinders, shown as 9.
  std::string expected = "##### Disk 128 : CHS=   9: 255:  63\n----- Bios Int 13h extensions not used --- LBA mode\n";
  for (const Row& row : rows) {
    // Script and expected listing grow from the same row, so the two cannot drift apart when a row
    // is changed. The leading "p" and number make sfdisk use that very entry instead of the next
    // free one.
    script += "p" + std::to_string(row.number) + " : start=" + std::to_string(row.start) +
              ", size=" + std::to_string(row.secs) + ", type=" + row.guid +
              (row.bootable ? ", attrs=\"LegacyBIOSBootable\"" : "") + "\n";
    expected += listing_line(row.number, row.name, row.start, row.secs, row.bootable);
  }
  make_gpt_disk(image, 64 * kMiB, script);

  RunResult r = run_qls({"-part"}, {{"QLS_HD0", image}});
  ASSERT_EQ(r.status, 0) << r;
  // The rest of the output is compared as a whole, so a surplus line fails the test as much as one
  // that is absent.
  EXPECT_EQ(listing_of(r), expected) << r;
  // The protective entry of the classic table is no partition of its own.
  EXPECT_EQ(r.out.find("Type:ee"), std::string::npos) << r;
}

// One GUID-partitioned disk shared by a suite's tests, built once by
// Layout::build.
template <typename Layout>
class SharedGptDisk : public ::testing::Test {
 protected:
  // Runs once for each suite built on the fixture. The plain fixture and the parameterized class
  // derived from it are two suites with the same statics, so each builds the disk anew after the
  // other has torn it down. Tests must leave image_ unchanged, or later ones in the suite see the
  // change; those that write work on a copy.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    image_ = dir_->file("disk.img");
    Layout::build(image_);
  }
  static void TearDownTestSuite() { delete dir_; }
  // Static members of a template exist once per Layout, so suites with different layouts do not
  // overwrite each other's image.
  static inline TempDir* dir_ = nullptr;
  static inline std::string image_;
};

// Partition 1 BIOS boot, 2 swap (neither holding a file system), 3 and 4
// Linux file systems told apart by their block counts.
struct FourPartitions {
  // Starts and sizes in the script are sectors, those for make_ext2 bytes, and both must agree.
  // With blocks of 1024 bytes a file system has half as many blocks as sectors: 6144 sectors give
  // 3072 blocks, 8192 give 4096. The tests recognise the partition by this count.
  static void build(const std::string& image) {
    make_gpt_disk(image, 32 * kMiB,
                  "start=2048, size=2048, type=21686148-6449-6E6F-744E-656564454649\n"
                  "start=4096, size=4096, type=S\n"
                  "start=8192, size=6144, type=L\n"
                  "start=14336, size=8192, type=L\n");
    make_ext2(image, 8192 * 512ull, 6144 * 512ull, {"-b", "1024"});
    make_ext2(image, 14336 * 512ull, 8192 * 512ull, {"-b", "1024"});
  }
};
using GptSelection = SharedGptDisk<FourPartitions>;

// Shared by the three selection tables. The block count means something only together with the
// layout: 4096 is partition 4 of FourPartitions but partition 100 of HighNumbers.
struct GptSelectionCase {
  const char* spec;
  int blocks;  // of the file system mounted; 0: refused
};

// Takes WithParamInterface and not TestWithParam, because the fixture already derives from
// ::testing::Test and a second such base would be ambiguous.
class GptSelectionTable : public GptSelection, public ::testing::WithParamInterface<GptSelectionCase> {};

// qls run with -s spec mounts the file system of c.blocks blocks, or
// refuses when c.blocks is 0.
void expect_selection(const std::string& image, const GptSelectionCase& c) {
  // The debug level makes qls print the superblock's block count, which shows what was mounted.
  // The line break in the text searched for keeps 3072 from matching a longer number that starts
  // with the same digits.
  RunResult r = run_qls({std::string("-s") + c.spec, "-deb=4"}, {{"QLS_HD0", image}});
  if (c.blocks == 0) {
    EXPECT_EQ(r.status, 255) << r;
    EXPECT_NE(r.out.find("Could not find Linux partition on "), std::string::npos) << r;
  } else {
    // A failing ASSERT leaves only this helper, not the test that called it. That is enough here,
    // since the callers do nothing afterwards.
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_NE(r.out.find("Block Count: " + std::to_string(c.blocks) + "\n"), std::string::npos) << r;
  }
}

TEST_P(GptSelectionTable, MountsThePartitionLinuxWouldNumberSo) { expect_selection(image_, GetParam()); }

// Without a number the first Linux partition is taken, which is 3 here, as 1 and 2 are of other
// types. hda and sda mean the same disk, and =128:4 names it by its BIOS number. Partitions 1 and
// 2 and the unused number 5 are refused rather than replaced by another partition.
INSTANTIATE_TEST_SUITE_P(Specs, GptSelectionTable,
                         ::testing::Values(GptSelectionCase{"/dev/hda", 3072}, GptSelectionCase{"/dev/hda3", 3072},
                                           GptSelectionCase{"/dev/sda3", 3072}, GptSelectionCase{"/dev/hda4", 4096},
                                           GptSelectionCase{"=128:4", 4096}, GptSelectionCase{"/dev/hda1", 0},
                                           GptSelectionCase{"/dev/hda2", 0}, GptSelectionCase{"/dev/hda5", 0}));

TEST_F(GptSelection, NotFoundNamesThePartitionsThatHoldLinux) {
  RunResult r = run_qls({"-s/dev/hda2"}, {{"QLS_HD0", image_}});
  EXPECT_EQ(r.status, 255);
  // The whole output is compared, so a warning about the table would fail the test too. Only 3 and
  // 4 are offered, as the BIOS boot and swap partitions are not of the Linux type.
  EXPECT_EQ(r.out,
            "Could not find Linux partition on /dev/hda2\n"
            "Found Linux at partition number 3\n"
            "Found Linux at partition number 4\n"
            "\nUse command line switch -s/dev/hdx[y] , where x=a,b,... is the\n"
            "Linux harddisk and y=1,2,... (may be omitted) is your partition number\n"
            "Example: qls -s/dev/hdb6\n\n"
            "To avoid this message, use command 'qdev' or edit qls and recompile \n(see README.TXT)\n"
            "If you use a mix of IDE and SCSI disks, you definitely should read README.TXT\n");
}

TEST_F(GptSelection, TraceNamesTheChosenEntryAndItsSectors) {
  RunResult r = run_qls({"-s/dev/hda4", "-deb=2"}, {{"QLS_HD0", image_}});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_NE(r.out.find("GUID Partition Table at lba=1  entries at lba=2  Partition:1-128 \n"), std::string::npos) << r;
  // Entry numbers in the trace count from 0 and partition numbers from 1, so partition 3 is entry
  // 2. It is seen on the way and passed over, and the search goes on to entry 3.
  EXPECT_NE(r.out.find("Linux Partition Found        at Entry#=2 Part#=3  ->it's NOT the right one\n"),
            std::string::npos)
      << r;
  EXPECT_NE(r.out.find("Linux Partition Found        at Entry#=3 Part#=4  ->it's the right one\n"),
            std::string::npos)
      << r;
  EXPECT_NE(r.out.find("     partition type: " + std::string(kLinuxData) + "\n"), std::string::npos) << r;
  EXPECT_NE(r.out.find("         start sect: 14336\n  number of sectors: 8192\n"), std::string::npos) << r;
}

// A classic entry beside the protective one (a hybrid table) is not
// believed: the GUID partition table decides.
TEST_F(GptSelection, AHybridClassicTableIsPassedOver) {
  TempDir dir;
  std::string image = dir.file("hybrid.img");
  // The image is shared by the suite, so the classic table is rewritten in a copy.
  write_file(image, read_file(image_));
  PartitionTable mbr;
  // Points at partition 4 on purpose. No -s is given, so believing this entry would mount 4096
  // blocks, while the GUID partition table leads to partition 3 with its 3072.
  mbr.entries[0] = primary_entry(0x83, 14336, 8192);
  mbr.entries[1] = primary_entry(0xEE, 1, 2047);
  write_partition_table(image, 0, mbr);
  RunResult r = run_qls({"-deb=4", "/"}, {{"QLS_HD0", image}});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_NE(r.out.find("Block Count: 3072\n"), std::string::npos) << r;
}

TEST_F(GptSelection, AWriteChangesOnlyTheChosenPartition) {
  TempDir dir;
  std::string image = dir.file("disk.img");
  write_file(image, read_file(image_));
  std::string host = dir.file("notes.txt");
  // 70000 bytes take 69 blocks of 1024 bytes, more than the 12 direct blocks of an ext2 inode, so
  // the write has to allocate an indirect block as well.
  std::vector<uint8_t> data = patterned(70000, 3);
  write_file(host, as_text(data));
  GptHeaders headers = gpt_headers(image);
  // Sector 0, the header in sector 1 and 32 sectors of entries (128 entries of 128 bytes) make 34
  // sectors.
  std::vector<uint8_t> primary_before = read_bytes(image, 0, 34 * 512);
  // At the end of the disk the order is reversed: the 32 sectors of entries come first and the
  // header last, which makes 33 sectors from backup - 32 on.
  std::vector<uint8_t> backup_before = read_bytes(image, (headers.backup - 32) * 512, 33 * 512);
  std::vector<uint8_t> third_before = read_bytes(image, 8192 * 512ull, 6144 * 512);

  RunResult r = run_qls({"-WRITE", "-q", "-s/dev/hda4", "-copy", host, "/notes.txt"}, {{"QLS_HD0", image}});
  ASSERT_EQ(r.status, 0) << r;
  // Read back by the test support and not by qls, so an error that qls makes alike in writing and
  // reading cannot hide.
  EXPECT_EQ(fs_read_file(image, 14336 * 512ull, "/notes.txt"), as_text(data));
  EXPECT_TRUE(e2fsck_ok(image, 14336 * 512ull));
  EXPECT_TRUE(read_bytes(image, 8192 * 512ull, 6144 * 512) == third_before);
  EXPECT_TRUE(read_bytes(image, 0, 34 * 512) == primary_before);
  EXPECT_TRUE(read_bytes(image, (headers.backup - 32) * 512, 33 * 512) == backup_before);
}

// A table of 128 entries used far up: 3, 100 and 128 hold file systems of
// 3072, 4096 and 2048 blocks, 101 is swap; 102 and the rest are unused.
struct HighNumbers {
  // The explicit numbers leave wide gaps of unused entries, so a number is not the same as a place
  // among the used entries: partition 100 is only the second one in use. The three file systems
  // differ in size, so that each can be told by its block count.
  static void build(const std::string& image) {
    make_gpt_disk(image, 32 * kMiB,
                  "p3 : start=2048, size=6144, type=L\n"
                  "p100 : start=8192, size=8192, type=L\n"
                  "p101 : start=16384, size=2048, type=S\n"
                  "p128 : start=18432, size=4096, type=L\n");
    make_ext2(image, 2048 * 512ull, 6144 * 512ull, {"-b", "1024"});
    make_ext2(image, 8192 * 512ull, 8192 * 512ull, {"-b", "1024"});
    make_ext2(image, 18432 * 512ull, 4096 * 512ull, {"-b", "1024"});
  }
};
using GptHighNumbers = SharedGptDisk<HighNumbers>;

class GptHighNumberTable : public GptHighNumbers, public ::testing::WithParamInterface<GptSelectionCase> {};

// Numbers past 99 select the entry the listing shows under them; one that
// names no partition means the first Linux partition, as it always did.
TEST_P(GptHighNumberTable, SelectsTheEntryOfThatNumber) { expect_selection(image_, GetParam()); }

// Up to 99 a number is taken as it stands, and 99 is refused because that entry is unused. From
// 100 on it must name a used entry: 100 and 128 do, and 101 does too but is swap and therefore
// refused. 102 is unused, and 129 and 100000 lie past the 128 entries, so these fall back to
// partition 3 with its 3072 blocks.
INSTANTIATE_TEST_SUITE_P(Specs, GptHighNumberTable,
                         ::testing::Values(GptSelectionCase{"/dev/hda100", 4096}, GptSelectionCase{"/dev/sda100", 4096},
                                           GptSelectionCase{"/dev/hda128", 2048}, GptSelectionCase{"=128:100", 4096},
                                           GptSelectionCase{"/dev/hda101", 0}, GptSelectionCase{"/dev/hda99", 0},
                                           GptSelectionCase{"/dev/hda102", 3072}, GptSelectionCase{"/dev/hda129", 3072},
                                           GptSelectionCase{"/dev/hda100000", 3072}));

TEST_F(GptHighNumbers, AWriteToEntry100LeavesTheFirstLinuxPartitionAlone) {
  TempDir dir;
  std::string image = dir.file("disk.img");
  write_file(image, read_file(image_));
  // Partition 3 is where a number not understood would lead, so a write gone astray would show up
  // in these sectors.
  std::vector<uint8_t> third_before = read_bytes(image, 2048 * 512ull, 6144 * 512);
  RunResult r = run_qls({"-WRITE", "-q", "-s/dev/hda100", "-mkdir", "x", "/made"}, {{"QLS_HD0", image}});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_NE(debugfs(image, 8192 * 512ull, "ls /").out.find("made"), std::string::npos);
  EXPECT_TRUE(e2fsck_ok(image, 8192 * 512ull));
  EXPECT_TRUE(read_bytes(image, 2048 * 512ull, 6144 * 512) == third_before);
}

// A sparse disk of 3 TiB: partition 2 straddles sector 2^32 (its file
// system too, with a file whose blocks lie on both sides), partition 3
// lies wholly beyond it.
class BeyondTwoTiB : public ::testing::Test {
 protected:
  // The shift is done on a 64-bit value, as shifting a 32-bit 1 by 32 is undefined.
  static constexpr uint64_t k2To32 = uint64_t(1) << 32;
  // 8192 sectors, or 4 MiB, lie below the boundary and the other 24576 of the partition's 32768
  // above it. The next partition follows without a gap at 2^32 + 24576. Cut to 32 bits, that start
  // would become sector 24576 of the same disk.
  static constexpr uint64_t kStraddling = k2To32 - 8192;
  static constexpr uint64_t kBeyond = k2To32 + 24576;

  // Builds a new disk for each test and not one for the suite, since a test here writes to the
  // image directly.
  void SetUp() override {
    make_gpt_disk(image, 3 * (kMiB << 20),
                  "start=" + std::to_string(kStraddling) + ", size=32768, type=L\n" +
                      "start=" + std::to_string(kBeyond) + ", size=16384, type=L\n");
    std::string tree = dir.file("tree");
    std::filesystem::create_directories(tree);
    write_file(tree + "/big.bin", as_text(big));
    // The -d option of mke2fs fills the file system from the tree, so big.bin is there without qls
    // having written it.
    make_ext2(image, kStraddling * 512, 16 * kMiB, {"-b", "1024", "-d", tree});
    make_ext2(image, kBeyond * 512, 8 * kMiB);
  }

  // Must be declared before image, which is initialized from it.
  TempDir dir;
  std::string image = dir.file("disk.img");
  // 6 MiB from the file system's start on, across the 4 MiB to sector 2^32.
  std::vector<uint8_t> big = patterned(6 * kMiB, 11);
};

// Sectors this far out have no CHS address, so start and end both show the highest one,
// 1023:254:63, while the LBA start is given in full: 4294967296 + 24576 = 4294991872.
TEST_F(BeyondTwoTiB, ListingShowsTheFullStartsAndCappedChs) {
  RunResult r = run_qls({"-part", "-ext"}, {{"QLS_HD0", image}});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_NE(r.out.find(listing_line(1, "Linux data ", kStraddling, 32768) +
                       listing_line(2, "Linux data ", kBeyond, 16384)),
            std::string::npos)
      << r;
  EXPECT_NE(r.out.find("from CHS=1023:254: 63 to CHS=1023:254:63 \n                                 secs=16384     "
                       "start=4294991872\n"),
            std::string::npos)
      << r;
}

TEST_F(BeyondTwoTiB, FilesReadAndWriteOnBothSidesOfSector2To32) {
  std::string back = dir.file("back.bin");
  RunResult r = run_qls({"-READ", "-ext", "-s/dev/hda1", "/big.bin", back}, {{"QLS_HD0", image}});
  ASSERT_EQ(r.status, 0) << r;
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings of 6 MiB on a failure.
  EXPECT_TRUE(read_file(back) == as_text(big));

  std::string host = dir.file("host.txt");
  // 300000 bytes take 293 blocks of 1024 bytes. That is more than the 12 direct and 256 singly
  // indirect ones together, so on partition 1 the write also needs double indirect blocks.
  std::vector<uint8_t> data = patterned(300000, 5);
  write_file(host, as_text(data));
  for (const char* spec : {"-s/dev/hda1", "-s/dev/hda2"}) {
    SCOPED_TRACE(spec);
    r = run_qls({"-WRITE", "-q", "-ext", spec, "-copy", host, "/host.txt"}, {{"QLS_HD0", image}});
    ASSERT_EQ(r.status, 0) << r;
  }
  // Checked only after both writes, so that damage done to partition 1 by the write to partition 2
  // is found too.
  for (uint64_t start : {kStraddling, kBeyond}) {
    EXPECT_EQ(fs_read_file(image, start * 512, "/host.txt"), as_text(data));
    EXPECT_TRUE(e2fsck_ok(image, start * 512));
  }
}

TEST_F(BeyondTwoTiB, TheClassicServicesStopAtCylinder1023AndTheExtensionsCheckFindsTheWay) {
  RunResult r = run_qls({"-s/dev/hda2", "/"}, {{"QLS_HD0", image}});
  EXPECT_EQ(r.status, 255) << r;
  // The sector is that of partition 1's superblock: the partition starts at 4294959104, and the
  // superblock lies 1024 bytes, or 2 sectors, further on. It is reported although partition 2 was
  // asked for, as the search looks at partition 1 on its way.
  EXPECT_NE(r.out.find("Sector 4294959106 lies beyond cylinder 1023, which the classic BIOS disk services cannot "
                       "reach - try -ext\n"),
            std::string::npos)
      << r;
  EXPECT_NE(r.out.find("Could not find Linux partition on /dev/hda2\n"), std::string::npos) << r;
  // Under Windows the extensions check finds them and they are used.
  r = run_qls({"-s/dev/hda2", "/"}, {{"QLS_HD0", image}, {"QLS_WINDOWS", "1"}});
  // Neither run is given -ext; QLS_WINDOWS is the only difference between them, and it turns the
  // refusal into a mount.
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_NE(r.out.find(" lost+found\n"), std::string::npos) << r;
}

// ---------------------------------------------------------------- damaged tables

// An 8 MiB disk: partition 1 (sectors 2048..6143) holds a file system of
// 2048 blocks, partition 2 (6144..12287) one of 3072 blocks. Usable
// sectors run from 2048 to 16350; the backup header is sector 16383.
class GptDamage : public ::testing::Test {
 protected:
  // Building the disk once is enough, as each test damages a copy of its own. The numbers follow
  // from its 16384 sectors: the backup header takes the last one, 16383, the backup entries the 32
  // before it, 16351 to 16382, and so 16350 is the last one usable.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    pristine_ = dir_->file("pristine.img");
    make_gpt_disk(pristine_, 8 * kMiB, "start=2048, size=4096, type=L\nstart=6144, size=6144, type=L\n");
    make_ext2(pristine_, 2048 * 512ull, 2 * kMiB, {"-b", "1024"});
    make_ext2(pristine_, 6144 * 512ull, 3 * kMiB, {"-b", "1024"});
  }
  static void TearDownTestSuite() { delete dir_; }
  static TempDir* dir_;
  static std::string pristine_;
};
TempDir* GptDamage::dir_;
std::string GptDamage::pristine_;

constexpr uint64_t kPrimary = 1;
// Holds for disks of 8 MiB only, where sector 16383 is the last. The expected warning spells out
// the same number.
constexpr uint64_t kBackup = 16383;

// Byte offset of a header field within the image; the enumerators are offsets from the start of
// the header's sector.
uint64_t field(uint64_t header_lba, GptHeaderField f) { return header_lba * 512 + f; }

// XOR with a value other than zero changes the byte whatever it held before. The checksum is left
// as it was, and a CRC-32 detects any change confined to one byte, so the table no longer matches
// it.
void flip_byte(const std::string& image, uint64_t offset) {
  write_le(image, offset, read_le(image, offset, 1) ^ 0x5A, 1);
}

// A header field changed, with a new checksum so that the field itself is
// what is judged.
void set_header(const std::string& image, uint64_t lba, GptHeaderField f, uint64_t value, int width) {
  write_le(image, field(lba, f), value, width);
  reseal_gpt(image, lba);
}

// An entry changed alike in both tables, both resealed: a sound table that
// says something impossible.
void set_entry_range(const std::string& image, uint32_t index, uint64_t first, uint64_t last) {
  // The index counts from 0, so index 1 is partition 2, and last is the last sector itself, not
  // the one after it. Both tables are changed because otherwise the backup would still hold the
  // old range. Each is resealed after its writes, since the checksums cover the entries too.
  for (uint64_t lba : {kPrimary, kBackup}) {
    uint64_t entry = gpt_entry_offset(image, lba, index);
    write_le(image, entry + kGptEntryFirstLba, first, 8);
    write_le(image, entry + kGptEntryLastLba, last, 8);
    reseal_gpt(image, lba);
  }
}

// The damage is a plain function pointer, so the lambdas in the table may not capture anything.
// The numbers listed are written as listed_numbers gives them, each followed by a blank. As for
// the blocks, 2048 means that partition 1 was chosen, and 3072 that it was skipped and partition 2
// taken.
struct DamageCase {
  const char* name;
  void (*damage)(const std::string& image);
  const char* message;  // what the listing and the mount both say; "" for nothing
  const char* listed;   // the numbers -part lists
  int blocks;           // of the file system chosen by default; 0: none
};

// Lets the test framework print a case by its name instead of dumping the bytes of the struct.
std::ostream& operator<<(std::ostream& os, const DamageCase& c) { return os << c.name; }

class GptDamageTable : public GptDamage, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(GptDamageTable, ASoundCopyIsUsedElseTheDiskHasNoPartitions) {
  const DamageCase& c = GetParam();
  TempDir dir;
  std::string image = dir.file("disk.img");
  write_file(image, read_file(pristine_));
  c.damage(image);

  RunResult listing = run_qls({"-part"}, {{"QLS_HD0", image}});
  // Listing succeeds even if both tables are damaged: a disk without partitions is a valid answer.
  // Only the mount has to fail then.
  EXPECT_EQ(listing.status, 0) << listing;
  EXPECT_EQ(listed_numbers(listing), c.listed) << listing;
  RunResult mount = run_qls({"-deb=4", "/"}, {{"QLS_HD0", image}});
  if (c.blocks == 0) {
    EXPECT_EQ(mount.status, 255) << mount;
    EXPECT_NE(mount.out.find("Could not find Linux partition on /dev/hda\n"), std::string::npos) << mount;
  } else {
    EXPECT_EQ(mount.status, 0) << mount;
    EXPECT_NE(mount.out.find("Block Count: " + std::to_string(c.blocks) + "\n"), std::string::npos) << mount;
  }
  // Both runs have to give the same verdict, so that a partition cannot be refused in the listing
  // and yet be mounted.
  for (const RunResult* r : {&listing, &mount}) {
    if (*c.message == '\0') {
      // The search minds upper and lower case: the trace line "GUID Partition Table at lba=..." of
      // the debug run does not match, the warnings do.
      EXPECT_EQ(r->out.find("GUID partition table"), std::string::npos) << *r;
      EXPECT_EQ(r->out.find("Sorry"), std::string::npos) << *r;
    } else {
      EXPECT_NE(r->out.find(c.message), std::string::npos) << *r;
    }
  }
}

// A macro and not a function, because the reason is joined to the neighbouring string literals by
// the compiler, which gives the table a const char* that lasts.
#define BACKUP_USED(reason) \
  "Warning: the GUID partition table of disk 128 is damaged (" reason ") - its backup at sector 16383 is used\n"
// The reasons name the primary table's fault first and then, after "backup:", the one of the
// backup.
#define NONE_LEFT(reasons)                                                                       \
  "Sorry, both GUID partition tables of disk 128 are damaged (" reasons ") - the disk is taken " \
  "as having no partitions\n"

// Header limits are tried just past their edge, such as sizes 91 and 513. Entry ranges are tried
// on both sides: ending at 16350 is accepted, at 16351 refused. A damaged header or array gives up
// that whole table, while an impossible entry in a sound table costs only that entry. Of two
// entries that overlap the lower number stays: partition 2 is skipped whether it starts at 5000,
// inside partition 1, or partition 1 is stretched to 7000, past its start at 6144.
INSTANTIATE_TEST_SUITE_P(
    Cases, GptDamageTable,
    ::testing::Values(
        DamageCase{"BackupOnlyDamaged", [](const std::string& i) { flip_byte(i, field(kBackup, kGptEntriesCrc)); },
                   "", "1 2 ", 2048},
        DamageCase{"HeaderChecksum", [](const std::string& i) { flip_byte(i, field(kPrimary, kGptFirstUsable)); },
                   BACKUP_USED("header checksum"), "1 2 ", 2048},
        DamageCase{"ArrayChecksum", [](const std::string& i) { flip_byte(i, gpt_entry_offset(i, kPrimary, 0) + 60); },
                   BACKUP_USED("entry array checksum"), "1 2 ", 2048},
        DamageCase{"NoSignature", [](const std::string& i) { write_le(i, field(kPrimary, kGptSignature), 0, 8); },
                   BACKUP_USED("no header at sector 1"), "1 2 ", 2048},
        DamageCase{"Revision", [](const std::string& i) { set_header(i, kPrimary, kGptRevision, 0x20000, 4); },
                   BACKUP_USED("revision 2.0"), "1 2 ", 2048},
        DamageCase{"HeaderSizeTooSmall", [](const std::string& i) { set_header(i, kPrimary, kGptHeaderSize, 91, 4); },
                   BACKUP_USED("header size 91"), "1 2 ", 2048},
        DamageCase{"HeaderSizeBeyondItsSector",
                   [](const std::string& i) { set_header(i, kPrimary, kGptHeaderSize, 513, 4); },
                   BACKUP_USED("header size 513"), "1 2 ", 2048},
        DamageCase{"HeaderNamesAnotherSector", [](const std::string& i) { set_header(i, kPrimary, kGptMyLba, 7, 8); },
                   BACKUP_USED("header at sector 1 names sector 7 as its own"), "1 2 ", 2048},
        DamageCase{"EntrySizeBelow128", [](const std::string& i) { set_header(i, kPrimary, kGptEntrySize, 120, 4); },
                   BACKUP_USED("entry size 120"), "1 2 ", 2048},
        DamageCase{"FirstUsableBeyondLast",
                   [](const std::string& i) { set_header(i, kPrimary, kGptFirstUsable, 16351, 8); },
                   BACKUP_USED("first usable sector 16351 lies beyond the last, 16350"), "1 2 ", 2048},
        DamageCase{"UsableSectorsPastTheDisk",
                   [](const std::string& i) { set_header(i, kPrimary, kGptLastUsable, 16384, 8); },
                   BACKUP_USED("usable sectors up to 16384 on a disk of 16384"), "1 2 ", 2048},
        DamageCase{"ArrayInsideTheUsableSectors",
                   [](const std::string& i) { set_header(i, kPrimary, kGptEntriesLba, 4096, 8); },
                   BACKUP_USED("entry array at sector 4096"), "1 2 ", 2048},
        DamageCase{"BothHeaderChecksums",
                   [](const std::string& i) {
                     // Neither copy is resealed, so no table with a matching checksum is left to
                     // fall back on.
                     flip_byte(i, field(kPrimary, kGptFirstUsable));
                     flip_byte(i, field(kBackup, kGptFirstUsable));
                   },
                   NONE_LEFT("header checksum; backup: header checksum"), "", 0},
        DamageCase{"BothArrayChecksums",
                   [](const std::string& i) {
                     // Byte 60 of an entry lies in its name, so type and sectors stay plausible
                     // and only the array checksum tells that something changed. Damage in entry 1
                     // makes the whole array count as damaged, partition 1 included.
                     flip_byte(i, gpt_entry_offset(i, kPrimary, 1) + 60);
                     flip_byte(i, gpt_entry_offset(i, kBackup, 1) + 60);
                   },
                   NONE_LEFT("entry array checksum; backup: entry array checksum"), "", 0},
        DamageCase{"BothEntrySizesNotAMultipleOf8",
                   [](const std::string& i) {
                     // 132 is large enough but leaves 4 when divided by 8. The 120 of the case for
                     // too small entries is a multiple of 8, so each case breaks one rule only.
                     set_header(i, kPrimary, kGptEntrySize, 132, 4);
                     set_header(i, kBackup, kGptEntrySize, 132, 4);
                   },
                   NONE_LEFT("entry size 132; backup: entry size 132"), "", 0},
        DamageCase{"EntryCountsInTheMillions",
                   [](const std::string& i) {
                     // Checksummed over what it claims: the array runs far past the disk.
                     write_le(i, field(kPrimary, kGptEntryCount), 2000000, 4);
                     // Only the header is resealed: 2000000 entries of 128 bytes would be
                     // 256000000 bytes, while the image has 8388608. The expected message names
                     // the count and not a checksum, so the count has to be judged before the
                     // array is.
                     reseal_gpt_header(i, kPrimary);
                     write_le(i, field(kBackup, kGptEntryCount), 2000000, 4);
                     reseal_gpt_header(i, kBackup);
                   },
                   NONE_LEFT("2000000 entries of 128 bytes, more than qls reads; backup: 2000000 entries of 128 "
                             "bytes, more than qls reads"),
                   "", 0},
        DamageCase{"EntryPastTheDisk", [](const std::string& i) { set_entry_range(i, 1, 6144, 20000); },
                   "Sorry, partition 2 of disk 128 (sectors 6144 to 20000) lies outside the usable sectors 2048 to "
                   "16350 - skipped\n",
                   "1 ", 2048},
        DamageCase{"EntryEndingAtTheLastUsableSector", [](const std::string& i) { set_entry_range(i, 1, 6144, 16350); },
                   "", "1 2 ", 2048},
        DamageCase{"EntryEndingOnePastTheLastUsableSector",
                   [](const std::string& i) { set_entry_range(i, 1, 6144, 16351); },
                   "Sorry, partition 2 of disk 128 (sectors 6144 to 16351) lies outside the usable sectors 2048 to "
                   "16350 - skipped\n",
                   "1 ", 2048},
        DamageCase{"EntryStartingOneBeforeTheUsableSectors",
                   [](const std::string& i) { set_entry_range(i, 0, 2047, 4095); },
                   "Sorry, partition 1 of disk 128 (sectors 2047 to 4095) lies outside the usable sectors 2048 to "
                   "16350 - skipped\n",
                   "2 ", 3072},
        DamageCase{"EntryBeforeTheUsableSectors", [](const std::string& i) { set_entry_range(i, 0, 1, 4095); },
                   "Sorry, partition 1 of disk 128 (sectors 1 to 4095) lies outside the usable sectors 2048 to "
                   "16350 - skipped\n",
                   "2 ", 3072},
        DamageCase{"EntryEndingBeforeItStarts", [](const std::string& i) { set_entry_range(i, 0, 6000, 5000); },
                   "Sorry, partition 1 of disk 128 ends at sector 5000 before it starts at 6000 - skipped\n", "2 ",
                   3072},
        DamageCase{"LaterEntryOverlapsAnEarlierOne", [](const std::string& i) { set_entry_range(i, 1, 5000, 12287); },
                   "Sorry, partition 2 of disk 128 overlaps partition 1 - skipped\n", "1 ", 2048},
        DamageCase{"EarlierEntryReachesIntoALaterOne", [](const std::string& i) { set_entry_range(i, 0, 2048, 7000); },
                   "Sorry, partition 2 of disk 128 overlaps partition 1 - skipped\n", "1 ", 2048}),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

TEST_F(GptDamage, AWriteGoesToThePartitionTheBackupNames) {
  TempDir dir;
  std::string image = dir.file("disk.img");
  write_file(image, read_file(pristine_));
  flip_byte(image, field(kPrimary, kGptFirstUsable));
  std::string host = dir.file("a.txt");
  write_file(host, "through the backup table\n");
  RunResult r = run_qls({"-WRITE", "-q", "-s/dev/hda2", "-copy", host, "/a.txt"}, {{"QLS_HD0", image}});
  ASSERT_EQ(r.status, 0) << r;
  // The warning has to appear in a writing run with -q as well, since the user should know which
  // table decided where the data went.
  EXPECT_NE(r.out.find(BACKUP_USED("header checksum")), std::string::npos) << r;
  EXPECT_EQ(fs_read_file(image, 6144 * 512ull, "/a.txt"), "through the backup table\n");
  EXPECT_TRUE(e2fsck_ok(image, 6144 * 512ull));
  // Partition 1 is checked too, because a write with a wrong start could have landed there.
  EXPECT_TRUE(e2fsck_ok(image, 2048 * 512ull));
}

// ---------------------------------------------------------------- entries larger than 128 bytes

// Rewrites both entry arrays of an sfdisk table with entries of
// entry_size bytes (each entry's first 128 bytes as they were, the rest
// zero), as a table made by another tool may have them. The backup array
// grows down from its header, so the last usable sector moves down with it.
void widen_gpt_entries(const std::string& image, uint32_t entry_size) {
  // Needs an entry_size of at least the present one, as each old entry is copied whole into its
  // new slot. The count is left as it is, so only the stride and the length of the arrays change.
  const GptHeaders headers = gpt_headers(image);
  const uint64_t count = read_le(image, field(headers.primary, kGptEntryCount), 4);
  const uint64_t old_size = read_le(image, field(headers.primary, kGptEntrySize), 4);
  // The primary's array serves for both tables, which hold the same entries.
  const std::vector<uint8_t> old_array = read_bytes(image, gpt_entry_offset(image, headers.primary, 0), count * old_size);
  std::vector<uint8_t> array(count * entry_size, 0);
  for (uint64_t i = 0; i < count; ++i)
    std::copy_n(old_array.begin() + i * old_size, old_size, array.begin() + i * entry_size);
  // Rounded up to whole sectors. For 128 entries of 256 bytes that is 32768 bytes or 64 sectors,
  // so on an 8 MiB disk the backup array starts at 16383 - 64 = 16319 and the last usable sector
  // becomes 16318. The primary array grows upwards from sector 2 to 65, well below the first
  // partition at 2048.
  const uint64_t array_sectors = (array.size() + kSectorSize - 1) / kSectorSize;
  const uint64_t backup_array = headers.backup - array_sectors;
  // Only the backup's array moves, and its header must say so before the loop asks for the place
  // to write it to.
  write_le(image, field(headers.backup, kGptEntriesLba), backup_array, 8);
  for (uint64_t lba : {headers.primary, headers.backup}) {
    write_le(image, field(lba, kGptEntrySize), entry_size, 4);
    write_le(image, field(lba, kGptLastUsable), backup_array - 1, 8);
    write_bytes(image, gpt_entry_offset(image, lba, 0), array);
    // Comes last, as the checksums have to cover the new header fields and the new array.
    reseal_gpt(image, lba);
  }
}

// Entries of 256 bytes: partition 2 (sectors 2048..6143) holds a file
// system of 2048 blocks, partition 100 (6144..12287) one of 3072. Read
// with a stride of 128 bytes, the table would show neither under its
// number.
struct WideEntries {
  // With a stride of 128 bytes, partition 2, which starts 256 bytes into the array, would be taken
  // for number 3, and partition 100, at byte 25344, for number 199, beyond the 128 entries.
  static void build(const std::string& image) {
    make_gpt_disk(image, 8 * kMiB, "p2 : start=2048, size=4096, type=L\np100 : start=6144, size=6144, type=L\n");
    widen_gpt_entries(image, 256);
    make_ext2(image, 2048 * 512ull, 2 * kMiB, {"-b", "1024"});
    make_ext2(image, 6144 * 512ull, 3 * kMiB, {"-b", "1024"});
  }
};
using GptWideEntries = SharedGptDisk<WideEntries>;

TEST_F(GptWideEntries, ListingShowsEachEntryUnderItsNumber) {
  // The fixture holds what it claims: sfdisk's table, rewritten.
  ASSERT_EQ(read_le(image_, field(kPrimary, kGptEntrySize), 4), 256u);
  RunResult r = run_qls({"-part"}, {{"QLS_HD0", image_}});
  ASSERT_EQ(r.status, 0) << r;
  // 16384 sectors are 1.02 cylinders of 255 * 63, so the heading shows 2. Nothing may follow the
  // two lines, so the zero bytes that fill up the entries must not appear as partitions.
  EXPECT_EQ(listing_of(r), "##### Disk 128 : CHS=   2: 255:  63\n----- Bios Int 13h extensions not used --- LBA mode\n" +
                               listing_line(2, "Linux data ", 2048, 4096) + listing_line(100, "Linux data ", 6144, 6144))
      << r;
  EXPECT_EQ(r.out.find("Sorry"), std::string::npos) << r;
}

class GptWideEntryTable : public GptWideEntries, public ::testing::WithParamInterface<GptSelectionCase> {};

TEST_P(GptWideEntryTable, SelectsTheEntryOfThatNumber) { expect_selection(image_, GetParam()); }

// Number 3 is where a stride of 128 bytes would find partition 2, so it has to be refused here.
INSTANTIATE_TEST_SUITE_P(Specs, GptWideEntryTable,
                         ::testing::Values(GptSelectionCase{"/dev/hda", 2048}, GptSelectionCase{"/dev/hda2", 2048},
                                           GptSelectionCase{"/dev/hda100", 3072}, GptSelectionCase{"=128:100", 3072},
                                           GptSelectionCase{"/dev/hda3", 0}));

}  // namespace
