// The drive examination as the user sees it: the partition listing, the
// choice of the Linux partition, and the refusals, on images whose tables
// are written byte by byte.
#include <gtest/gtest.h>

#include "front/front.h"
#include "platform/pc.h"
#include "support/support.h"

using namespace testsupport;

namespace {

// Stops after the version, so the checks that use it do not depend on the rest of that line.
constexpr const char* kBanner =
    "\n******************************************************************************\n"
    "QFSKIT version V5.7 ";

// A disk of 80 MiB: FAT primary (bootable), Linux primary, extended chain
// with two logical Linux partitions and a swap partition.
struct RealisticDisk {
  // Declared before image, because members are initialised in this order and image is built from
  // dir.
  TempDir dir;
  std::string image = dir.file("disk.img");
  // Kept so that a test can compute the expected start sectors instead of repeating them.
  ExtendedLayout chain;
  RealisticDisk() {
    make_sparse_image(image, 80ull << 20);
    // Written first, since the extended entry in the main table needs the chain's base and length.
    // The parts adjoin: FAT covers 2048 to 20479, Linux 20480 to 40959, and the chain begins at
    // 40960.
    chain = write_extended_chain(image, 40960, {{0x83, 20480}, {0x82, 8192}, {0x83, 30000}});
    PartitionTable mbr;
    mbr.entries[0] = primary_entry(0x06, 2048, 18432, true);
    mbr.entries[1] = primary_entry(0x83, 20480, 20480);
    mbr.entries[2] = primary_entry(0x05, chain.base, chain.secs);
    write_partition_table(image, 0, mbr);
  }
};

std::string listing_of(const RunResult& r) {
  size_t at = r.out.find("##### Disk 128");
  // Cuts off the banner and system lines before the first disk. If the heading is missing, the
  // whole output is returned, so the failed comparison shows what was printed.
  return at == std::string::npos ? r.out : r.out.substr(at);
}

TEST(PartitionListing, ShowsPrimaryAndLogicalPartitionsInTheListingFormat) {
  RealisticDisk d;
  RunResult r = run_qls({"-part"}, {{"QLS_HD0", d.image}});
  ASSERT_EQ(r.status, 0) << r;
  // Searching backwards from position 0 can match at the start alone, so this tests that the
  // output begins with the banner.
  EXPECT_EQ(r.out.rfind(kBanner, 0), 0u) << r;
  EXPECT_NE(r.out.find("Running qls under DOS  V7.10 \n"), std::string::npos) << r;
  // The three primary entries keep their slot numbers, the empty fourth slot prints nothing, and
  // logical partitions count from 5 whatever the number of primaries. The links between the tables
  // of the chain are not listed.
  std::string expected = "##### Disk 128 : CHS=  11: 255:  63\n"
                         "----- Bios Int 13h extensions not used --- LBA mode\n" +
                         listing_line(1, "FAT16 >32M ", 2048, 18432, true) +
                         listing_line(2, "Linux EXT2 ", 20480, 20480) +
                         listing_line(3, "DOS ExPar  ", 40960, d.chain.secs) +
                         listing_line(5, "Linux EXT2 ", d.chain.starts[0], 20480) +
                         listing_line(6, "Linux Swap ", d.chain.starts[1], 8192) +
                         listing_line(7, "Linux EXT2 ", d.chain.starts[2], 30000);
  // Drives 0x81..0x87 do not exist: their geometry query fails silently.
  EXPECT_EQ(listing_of(r), expected) << r;
}

// The same disk under other surroundings: the system line and the use of the extensions change,
// the partitions found do not.
TEST(PartitionListing, AlsoWorksUnderWindowsWithDos622) {
  RealisticDisk d;
  RunResult r = run_qls({"-part"}, {{"QLS_HD0", d.image}, {"QLS_WINDOWS", "1"}, {"QLS_DOSVER", "6.22"}});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_NE(r.out.find("Running qls under Windows  V6.22 \n"), std::string::npos) << r;
  // Under Windows the extensions check finds the extensions.
  EXPECT_NE(r.out.find("----- Bios Int 13h extensions used --- LBA mode\n"), std::string::npos) << r;
  EXPECT_NE(r.out.find(listing_line(7, "Linux EXT2 ", d.chain.starts[2], 30000)), std::string::npos) << r;
}

// A disk of 1100 cylinders: the classic geometry query carries only ten
// cylinder bits and reports 1024. Its second partition begins beyond
// cylinder 1023, where only the extensions reach.
TEST(PartitionListing, ExtensionsUseTheTrueGeometryAndReportIt) {
  TempDir dir;
  std::string image = dir.file("disk.img");
  constexpr uint32_t kCylinder = 255 * 63;
  // 1100 * 16065 sectors of 512 bytes are about 9 billion bytes, more than 32 bits can hold, hence
  // the 64-bit factor. The image is sparse, so it takes little real space.
  make_sparse_image(image, uint64_t(1100) * kCylinder * 512);
  // Sector 16450560, the first one of cylinder 1024, which ten cylinder bits cannot express.
  const uint32_t far_start = 1024 * kCylinder;
  PartitionTable mbr;
  mbr.entries[0] = primary_entry(0x83, 63, 16384);
  mbr.entries[1] = primary_entry(0x83, far_start, 16384);
  write_partition_table(image, 0, mbr);
  // Gives the far partition a real file system, so that the mount below tests reading it and not
  // just finding its entry.
  make_ext2(image, uint64_t(far_start) * 512, 16384ull * 512, {"-b", "1024"});

  RunResult ext = run_qls({"-part", "-ext"}, {{"QLS_HD0", image}});
  ASSERT_EQ(ext.status, 0) << ext;
  EXPECT_NE(ext.out.find("##### Disk 128 : CHS=1100: 255:  63\n----- Bios Int 13h extensions used --- LBA mode\n"),
            std::string::npos)
      << ext;
  RunResult classic = run_qls({"-part"}, {{"QLS_HD0", image}});
  ASSERT_EQ(classic.status, 0) << classic;
  EXPECT_NE(
      classic.out.find("##### Disk 128 : CHS=1024: 255:  63\n----- Bios Int 13h extensions not used --- LBA mode\n"),
      std::string::npos)
      << classic;
  // With -old, addresses go through cylinder, head and sector, which the listing reports as CHS
  // mode.
  RunResult old = run_qls({"-part", "-old"}, {{"QLS_HD0", image}});
  EXPECT_NE(old.out.find("----- Bios Int 13h extensions not used --- CHS mode\n"), std::string::npos) << old;

  // Mounting the far partition needs the extensions.
  RunResult mounted = run_qls({"-ext", "-s/dev/hda2", "/"}, {{"QLS_HD0", image}});
  EXPECT_EQ(mounted.status, 0) << mounted;
  // mke2fs creates lost+found in each new root directory, so its name proves that the directory
  // was read from the far partition.
  EXPECT_NE(mounted.out.find(" lost+found\n"), std::string::npos) << mounted;
  RunResult refused = run_qls({"-s/dev/hda2", "/"}, {{"QLS_HD0", image}});
  // qls_main returns -1 for a refusal, as the test with the unreadable sector shows; a process
  // status keeps the low eight bits of that, 255.
  EXPECT_EQ(refused.status, 255) << refused;
  EXPECT_NE(refused.out.find("beyond cylinder 1023"), std::string::npos) << refused;
}

TEST(PartitionListing, TypeNamesLinksOfType55AndTwoExtendedEntries) {
  TempDir dir;
  std::string image = dir.file("disk.img");
  make_sparse_image(image, 64ull << 20);
  // The last argument makes the links of this chain type 0x55 instead of the usual extended type.
  ExtendedLayout first = write_extended_chain(image, 10000, {{0x1b, 4096}, {0x83, 4096}}, 0x55);
  PartitionTable mbr;
  mbr.entries[0] = primary_entry(0x55, first.base, first.secs);
  mbr.entries[1] = primary_entry(0x0C, 50000, 2048);
  // A second extended entry over the same chain, to bring out the warning.
  mbr.entries[2] = primary_entry(0x05, first.base, first.secs);
  write_partition_table(image, 0, mbr);
  RunResult r = run_qls({"-part"}, {{"QLS_HD0", image}});
  ASSERT_EQ(r.status, 0) << r;
  // A type without a name in the listing is printed as its two hex digits.
  EXPECT_NE(r.out.find("# 1 Type:55   "), std::string::npos) << r;
  EXPECT_NE(r.out.find("# 2 Type:Win9x FAT32   "), std::string::npos) << r;
  EXPECT_NE(r.out.find("Warning: There is more than one extended partition - qls may not work correctly\n"),
            std::string::npos)
      << r;
  EXPECT_NE(r.out.find("# 5 Type:1b   "), std::string::npos) << r;
  // A 0x55 link is walked and, unlike the other link types, also listed,
  // under the number of its table.
  EXPECT_NE(r.out.find("# 5 Type:55   "), std::string::npos) << r;
  EXPECT_NE(r.out.find("# 6 Type:Linux EXT2 "), std::string::npos) << r;
}

TEST(PartitionListing, ALoopingChainEndsAndAnUnsignedTableEndsTheChain) {
  TempDir dir;
  std::string image = dir.file("disk.img");
  make_sparse_image(image, 64ull << 20);
  ExtendedLayout chain = write_extended_chain(image, 8192, {{0x83, 4096}, {0x83, 4096}, {0x83, 4096}});
  // The second table links back to the first.
  PartitionTable second;
  second.entries[0] = logical_entry(0x83, chain.table_sectors[1], 2048, 4096);
  // Offsets in links count from the base of the whole chain, not from the table that holds them.
  // Offset 0 is therefore the first table, which closes the loop.
  second.entries[1] = link_entry(chain.base, 0, 4096);
  write_partition_table(image, chain.table_sectors[1], second);
  PartitionTable mbr;
  mbr.entries[0] = primary_entry(0x05, chain.base, chain.secs);
  write_partition_table(image, 0, mbr);
  RunResult r = run_qls({"-part"}, {{"QLS_HD0", image}});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_NE(r.out.find("# 6 Type:Linux EXT2 "), std::string::npos) << r;
  // Following the loop would list the first partition again as number 7.
  EXPECT_EQ(r.out.find("# 7 Type:"), std::string::npos) << r;

  // Without the signature the second table is still listed, the third is not reached.
  ExtendedLayout unsigned_chain = write_extended_chain(image, 8192, {{0x83, 4096}, {0x83, 4096}, {0x83, 4096}});
  PartitionTable t2;
  t2.entries[0] = logical_entry(0x83, unsigned_chain.table_sectors[1], 2048, 4096);
  // The link to the third table is valid in itself, so the missing signature alone must stop the
  // walk here.
  t2.entries[1] = link_entry(unsigned_chain.base, unsigned_chain.table_sectors[2] - unsigned_chain.base, 6144);
  t2.signature = {0, 0};
  write_partition_table(image, unsigned_chain.table_sectors[1], t2);
  r = run_qls({"-part"}, {{"QLS_HD0", image}});
  EXPECT_NE(r.out.find("# 6 Type:Linux EXT2 "), std::string::npos) << r;
  EXPECT_EQ(r.out.find("# 7 Type:"), std::string::npos) << r;
}

// A disk with Linux file systems in primary slot 2 and in logical 5 and 6,
// each made by the real mke2fs so that the chosen one can be told apart by
// its block count.
class Selection : public ::testing::Test {
 protected:
  // Runs once for a whole suite, since making three file systems is slow. The tests share this
  // image, so none of them may change it. SelectionTable inherits these functions but is a suite
  // of its own, so the image is made again for it.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    image_ = dir_->file("disk.img");
    make_sparse_image(image_, 64ull << 20);
    chain_ = write_extended_chain(image_, 30000, {{0x83, 8192}, {0x83, 10240}});
    PartitionTable mbr;
    mbr.entries[0] = primary_entry(0x06, 2048, 4096);
    mbr.entries[1] = primary_entry(0x83, 8192, 6144);
    mbr.entries[2] = primary_entry(0x05, chain_.base, chain_.secs);
    write_partition_table(image_, 0, mbr);
    // With blocks of 1024 bytes, two sectors make a block. The partitions of 6144, 8192 and 10240
    // sectors therefore get 3072, 4096 and 5120 blocks, and the count alone tells which one was
    // mounted.
    make_ext2(image_, 8192ull * 512, 6144ull * 512, {"-b", "1024"});
    make_ext2(image_, uint64_t(chain_.starts[0]) * 512, 8192ull * 512, {"-b", "1024"});
    make_ext2(image_, uint64_t(chain_.starts[1]) * 512, 10240ull * 512, {"-b", "1024"});
  }
  static void TearDownTestSuite() { delete dir_; }
  static TempDir* dir_;
  static std::string image_;
  static ExtendedLayout chain_;
};
TempDir* Selection::dir_;
std::string Selection::image_;
ExtendedLayout Selection::chain_;

struct SelectionCase {
  const char* spec;
  // The environment variable that attaches the image as a certain drive; it must match the drive
  // the spec names, as "hdc" does with QLS_HD2.
  const char* drive_variable;
  int blocks;  // of the file system mounted; 0: refused
  bool scsi_warning;
  const char* conversion = "-noext";  // "-old": tables and partitions found through their CHS fields
};

class SelectionTable : public Selection, public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(SelectionTable, MountsThePartitionTheDriveNameNames) {
  const SelectionCase& c = GetParam();
  // At debug level 4 the block count of the mounted file system is printed, which the check below
  // looks for.
  RunResult r = run_qls({std::string("-s") + c.spec, c.conversion, "-deb=4"}, {{c.drive_variable, image_}});
  if (c.blocks == 0) {
    EXPECT_EQ(r.status, 255) << r;
    EXPECT_NE(r.out.find("Could not find Linux partition on "), std::string::npos) << r;
  } else {
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_NE(r.out.find("Block Count: " + std::to_string(c.blocks) + "\n"), std::string::npos) << r;
  }
  // Outside the branches, so the warning is checked for refused drives too.
  EXPECT_EQ(r.out.find("SCSI drive support is experimental") != std::string::npos, c.scsi_warning) << r;
}

// Without a partition number the first Linux partition is taken, and 0 and 100 count as no number.
// Text in front of "/dev/" is ignored. "=128:6" gives the BIOS drive number and the partition
// directly; without a usable partition that form brings the SCSI warning. Partitions 1 and 3 exist
// but are FAT and extended, so they are refused rather than replaced by a Linux one.
INSTANTIATE_TEST_SUITE_P(Specs, SelectionTable,
                         ::testing::Values(SelectionCase{"/dev/hda", "QLS_HD0", 3072, false},
                                           SelectionCase{"/dev/hda2", "QLS_HD0", 3072, false},
                                           SelectionCase{"/dev/hda5", "QLS_HD0", 4096, false},
                                           SelectionCase{"/dev/hda6", "QLS_HD0", 5120, false},
                                           SelectionCase{"/dev/hda0", "QLS_HD0", 3072, false},
                                           SelectionCase{"/dev/hda100", "QLS_HD0", 3072, false},
                                           SelectionCase{"x/dev/hdc6", "QLS_HD2", 5120, false},
                                           SelectionCase{"/dev/sdb5", "QLS_HD1", 4096, true},
                                           SelectionCase{"=128:6", "QLS_HD0", 5120, false},
                                           SelectionCase{"=128", "QLS_HD0", 3072, true},
                                           SelectionCase{"=128:0", "QLS_HD0", 3072, true},
                                           SelectionCase{"/dev/hda3", "QLS_HD0", 0, false},
                                           SelectionCase{"/dev/hda1", "QLS_HD0", 0, false},
                                           SelectionCase{"/dev/hda", "QLS_HD0", 3072, false, "-old"},
                                           SelectionCase{"/dev/hda5", "QLS_HD0", 4096, false, "-old"},
                                           SelectionCase{"/dev/hda6", "QLS_HD0", 5120, false, "-old"}));

// Compares the whole output, so the order of the lines counts as well. The candidates are the
// three Linux entries, primary and logical; FAT, extended and link entries must not appear.
TEST_F(Selection, NotFoundNamesTheCandidatesAndTheHelp) {
  RunResult r = run_qls({"-s/dev/hda3"}, {{"QLS_HD0", image_}});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out,
            "Could not find Linux partition on /dev/hda3\n"
            "Found Linux at partition number 2\n"
            "Found Linux at partition number 5\n"
            "Found Linux at partition number 6\n"
            "\nUse command line switch -s/dev/hdx[y] , where x=a,b,... is the\n"
            "Linux harddisk and y=1,2,... (may be omitted) is your partition number\n"
            "Example: qls -s/dev/hdb6\n\n"
            "To avoid this message, use command 'qdev' or edit qls and recompile \n(see README.TXT)\n"
            "If you use a mix of IDE and SCSI disks, you definitely should read README.TXT\n");
}

// QDEV names partition 6 in both runs. The first takes it, with 5120 blocks; in the second -s asks
// for 5 and gets 4096.
TEST_F(Selection, QdevIsTheDefaultAndDashSWinsOverIt) {
  RunResult r = run_qls({"-deb=4"}, {{"QLS_HD1", image_}, {"QDEV", "/dev/hdb6"}});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_NE(r.out.find("Block Count: 5120\n"), std::string::npos) << r;
  r = run_qls({"-deb=4", "-s/dev/hdb5"}, {{"QLS_HD1", image_}, {"QDEV", "/dev/hdb6"}});
  EXPECT_NE(r.out.find("Block Count: 4096\n"), std::string::npos) << r;
}

TEST_F(Selection, DriveExaminationTraceNamesTheChosenPartition) {
  RunResult r = run_qls({"-s/dev/hda6", "-deb=2"}, {{"QLS_HD0", image_}});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_NE(r.out.find("Bios Int 13h extensions not used\n"), std::string::npos) << r;
  // Entry# counts from 0 within one table, Part# is the number the user gives. Primary slot 2 is
  // thus entry 1, while logical partition 6 is entry 0 of its own table.
  EXPECT_NE(r.out.find("Linux Partition Found        at Entry#=1 Part#=2  ->it's NOT the right one\n"),
            std::string::npos)
      << r;
  EXPECT_NE(r.out.find("Linux Partition Found        at Entry#=0 Part#=6  ->it's the right one\n"),
            std::string::npos)
      << r;
  // The trace gives the start as an absolute sector, although the logical entry on disk holds it
  // relative to its own table.
  EXPECT_NE(r.out.find("         start sect: " + std::to_string(chain_.starts[1]) + "\n"), std::string::npos) << r;
  EXPECT_NE(r.out.find("  number of sectors: 10240\n"), std::string::npos) << r;
}

TEST(DriveExamination, MissingDriveAndUnknownDriveNameAreRefused) {
  // No image is attached, so the geometry query fails before a partition is looked for.
  RunResult r = run_qls({"-s/dev/hdb"}, {});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "Could not get drive's geometry - exiting\n");
  r = run_qls({"-s/dev/xyz"}, {});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "Unknown Drive Specification: /dev/xyz   0\n");
  // -s with its value in the next argument leaves the drive name empty.
  r = run_qls({"-s", "/dev/hda1"}, {});
  EXPECT_EQ(r.out, "Unknown Drive Specification:    0\n");
}

// The disk answers, but its sector 0 cannot be read: in both conversions
// the primary table is that sector.
TEST(DriveExamination, UnreadableSectorZeroEndsWithTheHelpLines) {
  for (const char* conversion : {"-noext", "-old"}) {
    SCOPED_TRACE(conversion);
    auto faulty = std::make_unique<pc::FaultyMedium>(std::make_unique<pc::MemoryMedium>(std::vector<uint8_t>(512 * 100)));
    // Set before the medium is moved into the BIOS, because the pointer is empty afterwards.
    faulty->fail_sector = 0;
    pc::Machine machine;
    machine.bios.attach(0x80, std::move(faulty));
    // qls_main finds its machine through this global setting, which lets the test run it in this
    // process with a medium that fails on purpose.
    pc::set_machine(&machine);
    // argv needs writable characters, so the words are std::string objects that live until the
    // call has returned.
    std::string words[] = {"qls", conversion, "/"};
    char* argv[] = {words[0].data(), words[1].data(), words[2].data()};
    ::testing::internal::CaptureStdout();
    int status = qls_main(3, argv);
    std::string out = ::testing::internal::GetCapturedStdout();
    // The machine is local to this pass of the loop, so the global pointer must be cleared before
    // it goes out of scope.
    pc::set_machine(nullptr);
    EXPECT_EQ(status, -1) << out;
    EXPECT_EQ(out,
              "Error Reading Partition Table on /dev/hda\n"
              "Use command line switch -s/dev/hdx[y] , where x=a,b,... is the\n"
              "Linux harddisk and y=1,2,... (may be omitted) is your partition number\n"
              "Example: qls -s/dev/hdb6\n"
              "To avoid this message, use command 'qdev' or edit qls and recompile \n(see README.TXT)\n"
              "If you use a mix of IDE and SCSI disks, you definitely should read README.TXT\n");
  }
}

TEST(DriveExamination, FloppyHasNoPartitionTable) {
  TempDir dir;
  std::string image = dir.file("floppy.img");
  // The file system starts at sector 0, with no table in front of it. 1474560 bytes are 2880
  // sectors, which is the 80 * 2 * 18 of the geometry below.
  make_ext2(image, 0, 1474560, {"-b", "1024"});
  RunResult r = run_qls({"-s/dev/fd0", "-deb=2"}, {{"QLS_FD0", image}});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_NE(r.out.find("heads=2  sectors=18  cylinders=80 num_sect:2880\n"), std::string::npos) << r;
  // One sector per request on a floppy.
  EXPECT_NE(r.out.find("--------Reading----disk_no:0  nsects=2  lba:2  offset:0\n"), std::string::npos) << r;
}

}  // namespace
