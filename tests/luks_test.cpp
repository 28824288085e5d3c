// LUKS1 and LUKS2 containers: made by the real cryptsetup (the payloads of
// LUKS2 encrypted by cryptsetup itself, offline; those of LUKS1 by the
// fixture with the volume key cryptsetup dumps, checked against the
// former), listed by -part, opened with a key file or a typed passphrase,
// read and written, stacked with LVM both ways; damaged headers end with a
// message and status -1.
#include "volume/luks.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/prctl.h>

#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>

#include "platform/pc.h"
#include "support/support.h"
#include "volume/volume.h"

using namespace testsupport;

namespace {

constexpr uint64_t kMiB = 1 << 20;
const char kHello[] = "hello from an encrypted disk\n";

// A scratch folder with the key file ("pass", no line end) and a plain
// file system with /hello.txt.
struct Scratch {
  TempDir dir;
  std::string keyfile = dir.file("key");
  Scratch() {
    write_file(keyfile, "pass");
    write_file(dir.file("hello.txt"), kHello);
  }
  // A file system of bytes at the start of file (which may be longer).
  void make_fs(const std::string& file, uint64_t bytes, std::vector<std::string> options = {}) {
    if (!file_exists(file)) make_sparse_image(file, bytes);
    make_ext2(file, 0, bytes, options);
    debugfs_change(file, 0, {"write " + dir.file("hello.txt") + " hello.txt"});
  }
  Env env(const std::string& image, bool key = true) const {
    Env e = {{"QLS_HD0", image}};
    if (key) e["QLS_KEYFILE"] = keyfile;
    return e;
  }
};

// After a write through qls: the payload's file system is clean and holds
// what was written, and the container's header is as it was.
void check_written(const LuksVolume& v, const std::string& header_before, Scratch& s, const std::string& big) {
  std::string plain = s.dir.file("check.img");
  write_file(plain, luks_read(v));
  EXPECT_TRUE(e2fsck_ok(plain, 0));
  EXPECT_EQ(fs_read_file(plain, 0, "/big.bin"), big);
  EXPECT_EQ(fs_read_file(plain, 0, "/hello.txt"), kHello);
  std::vector<uint8_t> header = read_bytes(v.image, v.offset, size_t(v.payload_offset));
  EXPECT_TRUE(std::string(header.begin(), header.end()) == header_before) << "the header changed";
}

struct ContainerCase {
  const char* name;
  bool luks2;  // payload encrypted by cryptsetup reencrypt; else luksFormat (LUKS1) and the fixture
  std::vector<std::string> options;
  std::vector<std::string> fs_options;
  const char* listed;  // the -part line's cipher part
};

class LuksContainer : public ::testing::TestWithParam<ContainerCase> {};

// Each cipher, key size, sector size and key derivation, on a whole disk
// that is one container: -part shows it; qls reads, writes, and the result
// is clean; the header is never touched.
TEST_P(LuksContainer, ReadsAndWritesThePayload) {
  const ContainerCase& c = GetParam();
  Scratch s;
  std::string image = s.dir.file("disk.img");
  LuksVolume v;
  std::string fs;
  if (c.luks2) {
    constexpr uint64_t kFs = 8 * kMiB;
    make_sparse_image(image, kFs + 8 * kMiB);
    s.make_fs(image, kFs, c.fs_options);
    fs = read_file(image).substr(0, kFs);
    std::vector<std::string> args = {
        "reencrypt", "--encrypt",  "--type", "luks2", "--reduce-device-size", "8M", "--force-offline-reencrypt",
        "-q",        "--key-file", s.keyfile};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(image);
    RunResult r = run_program("cryptsetup", args);
    ASSERT_EQ(r.status, 0) << r;
    v = luks_describe(image, 0, kFs + 8 * kMiB, s.keyfile);
    // The fixture's decryption gives back what cryptsetup encrypted.
    ASSERT_TRUE(luks_read(v).substr(0, kFs) == fs) << "the fixture does not decrypt as cryptsetup encrypts";
  } else {
    v = luks_format(image, 12 * kMiB, s.keyfile, c.options);
    std::string plain = s.dir.file("plain.img");
    s.make_fs(plain, v.payload_bytes, c.fs_options);
    luks_write(v, read_file(plain));
  }
  RunResult r = run_qls({"-part"}, s.env(image));
  EXPECT_NE(r.out.find(c.listed), std::string::npos) << c.listed << r;
  r = run_qls({"-READ", "/hello.txt"}, s.env(image));
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, kHello);
  // The key is never shown, not even in the traces of every layer.
  char hex[3];
  std::string key_text;
  for (uint8_t b : v.key) snprintf(hex, sizeof hex, "%02x", b), key_text += hex;
  r = run_qls({"-READ", "-deb=65535", "/hello.txt"}, s.env(image));
  EXPECT_EQ((r.out + r.err).find(key_text.substr(0, 16)), std::string::npos);

  std::vector<uint8_t> header = read_bytes(image, 0, size_t(v.payload_offset));
  std::string big = random_bytes(200 * 1024 + 5, 7);
  write_file(s.dir.file("big.bin"), big);
  r = run_qls({"-WRITE", "-q", "-copy", s.dir.file("big.bin"), "/big.bin"}, s.env(image));
  ASSERT_EQ(r.status, 0) << r;
  check_written(v, std::string(header.begin(), header.end()), s, big);
  // Read back as a stream, through what is decrypted ahead.
  r = run_qls({"-READ", "/big.bin"}, s.env(image));
  ASSERT_EQ(r.status, 0);
  EXPECT_TRUE(r.out == big) << "big.bin reads back otherwise";
}

INSTANTIATE_TEST_SUITE_P(
    Ciphers, LuksContainer,
    ::testing::Values(
        ContainerCase{"luks2_xts_plain64_512_argon2id",
                      true,
                      {"--cipher", "aes-xts-plain64", "--key-size", "512", "--pbkdf", "argon2id", "--pbkdf-memory",
                       "1024", "--pbkdf-force-iterations", "4"},
                      {"-b", "4096"},
                      "LUKS2 encrypted volume: aes-xts-plain64, 512-bit key, 512-byte sectors, UUID "},
        ContainerCase{"luks2_xts_plain64_256_4k_argon2i",
                      true,
                      {"--cipher", "aes-xts-plain64", "--key-size", "256", "--sector-size", "4096", "--pbkdf",
                       "argon2i", "--pbkdf-memory", "1024", "--pbkdf-force-iterations", "4"},
                      {"-b", "4096"},
                      "LUKS2 encrypted volume: aes-xts-plain64, 256-bit key, 4096-byte sectors, UUID "},
        ContainerCase{"luks2_cbc_essiv_pbkdf2",
                      true,
                      {"--cipher", "aes-cbc-essiv:sha256", "--key-size", "256", "--pbkdf", "pbkdf2",
                       "--pbkdf-force-iterations", "1000"},
                      {"-b", "1024"},
                      "LUKS2 encrypted volume: aes-cbc-essiv:sha256, 256-bit key, 512-byte sectors, UUID "},
        ContainerCase{"luks2_xts_plain_4k",
                      true,
                      {"--cipher", "aes-xts-plain", "--key-size", "512", "--sector-size", "4096", "--pbkdf", "pbkdf2",
                       "--pbkdf-force-iterations", "1000"},
                      {"-b", "4096"},
                      "LUKS2 encrypted volume: aes-xts-plain, 512-bit key, 4096-byte sectors, UUID "},
        ContainerCase{"luks1_xts_plain64_512",
                      false,
                      {"--type", "luks1", "--cipher", "aes-xts-plain64", "--key-size", "512", "--hash", "sha256"},
                      {"-b", "1024"},
                      "LUKS1 encrypted volume: aes-xts-plain64, 512-bit key, 512-byte sectors, UUID "},
        ContainerCase{"luks1_cbc_essiv_ext3",
                      false,
                      {"--type", "luks1", "--cipher", "aes-cbc-essiv:sha256", "--key-size", "256", "--hash", "sha1"},
                      {"-j", "-b", "1024"},
                      "LUKS1 encrypted volume: aes-cbc-essiv:sha256, 256-bit key, 512-byte sectors, UUID "},
        ContainerCase{"luks1_xts_plain_256",
                      false,
                      {"--type", "luks1", "--cipher", "aes-xts-plain", "--key-size", "256"},
                      {"-b", "2048"},
                      "LUKS1 encrypted volume: aes-xts-plain, 256-bit key, 512-byte sectors, UUID "}),
    [](const ::testing::TestParamInfo<ContainerCase>& info) { return info.param.name; });

// The locked memory of this process, in KiB (VmLck of /proc/self/status).
long locked_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.compare(0, 6, "VmLck:") == 0) return std::stol(line.substr(6));
  return -1;
}

// The decrypting channel alone, over an in-memory disk: a wrong passphrase,
// requests past the payload, a 512-byte write inside a 4096-byte
// encryption sector, and the key held in locked memory by a process that
// dumps no core while it is held.
TEST(LuksChannel, OpensAndMapsOnAnInMemoryDisk) {
  Scratch s;
  std::string file = s.dir.file("c.img");
  LuksVolume v =
      luks_format(file, 12 * kMiB, s.keyfile, {"--type", "luks2", "--offset", "4096", "--sector-size", "4096"});
  ASSERT_EQ(v.sector_size, 4096u);
  std::string plain = random_bytes(size_t(v.payload_bytes), 9);
  luks_write(v, plain);
  std::string bytes = read_file(file);
  pc::Machine machine;
  auto memory = std::make_unique<pc::MemoryMedium>(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  const pc::MemoryMedium* disk = memory.get();
  machine.bios.attach(0x80, std::move(memory));
  pc::set_machine(&machine);
  int dumpable = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
  long locked_before = locked_kib();
  // Under the sanitizers mlock does nothing: the locked size is then not
  // looked at.
  alignas(4096) static char page[4096];
  bool locking = mlock(page, sizeof page) == 0 && locked_kib() > locked_before;
  munlock(page, sizeof page);
  {
    auto region = std::make_shared<volume::DriveRegion>(0x80, 0, 12 * kMiB / 512);
    ASSERT_TRUE(volume::has_luks_magic(*region));
    std::shared_ptr<volume::Channel> payload;
    std::string error;
    const uint8_t wrong[] = {'p', 'a', 's', 's', '\n'};
    EXPECT_EQ(volume::open_luks(region, wrong, sizeof wrong, payload, error), volume::LuksOpen::WrongPassphrase);
    EXPECT_EQ(error, "no key slot opens with this passphrase");
    const uint8_t right[] = {'p', 'a', 's', 's'};
    ASSERT_EQ(volume::open_luks(region, right, sizeof right, payload, error), volume::LuksOpen::Opened) << error;
    EXPECT_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
    if (locking) {
      EXPECT_GT(locked_kib(), locked_before);
    }
    ASSERT_EQ(payload->sector_count(), v.payload_bytes / 512);
    std::vector<uint8_t> sector(512 * 3);
    ASSERT_TRUE(payload->read(9, 3, sector.data()));
    EXPECT_TRUE(std::string(sector.begin(), sector.end()) == plain.substr(9 * 512, 3 * 512));
    EXPECT_FALSE(payload->read(payload->sector_count() - 1, 2, sector.data()));
    EXPECT_FALSE(payload->write(payload->sector_count(), 1, sector.data()));
    std::fill(sector.begin(), sector.begin() + 512, 0x5A);
    ASSERT_TRUE(payload->write(10, 1, sector.data()));
    std::fill(plain.begin() + 10 * 512, plain.begin() + 11 * 512, char(0x5A));
    // Only the encryption sector that holds the write changed on the disk.
    std::vector<uint8_t> before(bytes.begin(), bytes.end());
    std::vector<uint8_t> after = disk->bytes();
    for (size_t i = 0; i < after.size(); i += 4096) {
      bool same = std::equal(after.begin() + long(i), after.begin() + long(i + 4096), before.begin() + long(i));
      EXPECT_EQ(same, i != v.payload_offset + 8 * 512) << "at byte " << i;
    }
    v.image = s.dir.file("after.img");
    write_file(v.image, std::string(after.begin(), after.end()));
    EXPECT_TRUE(luks_read(v) == plain);

    // A stream of reads, as a file copied out makes them, is read and
    // decrypted ahead; a write inside what was read ahead is seen by the
    // next read, and the stream goes on past the pieces read ahead.
    std::vector<uint8_t> chunk(64 * 512);
    for (uint64_t at = 64; at + 64 <= 64 + 64 * 80; at += 64) {
      ASSERT_TRUE(payload->read(at, 64, chunk.data())) << at;
      ASSERT_TRUE(std::string(chunk.begin(), chunk.end()) == plain.substr(at * 512, chunk.size())) << at;
    }
    std::fill(sector.begin(), sector.begin() + 512, 0x33);
    ASSERT_TRUE(payload->write(64 * 80 + 8, 1, sector.data()));
    std::fill(plain.begin() + (64 * 80 + 8) * 512, plain.begin() + (64 * 80 + 9) * 512, char(0x33));
    for (uint64_t at = 64 + 64 * 79; at + 64 <= 64 + 64 * 120; at += 64) {
      ASSERT_TRUE(payload->read(at, 64, chunk.data())) << at;
      ASSERT_TRUE(std::string(chunk.begin(), chunk.end()) == plain.substr(at * 512, chunk.size())) << at;
    }
  }
  EXPECT_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), dumpable);
  EXPECT_EQ(locked_kib(), locked_before);
  pc::set_machine(nullptr);
}

// A container of two slots on a GPT partition, opened by a typed
// passphrase (standard input is not a terminal here) and by the key file;
// a wrong passphrase ends the run with a message and status -1.
TEST(LuksPassphrase, EverySlotIsTriedAndAWrongPassphraseIsRefused) {
  Scratch s;
  std::string image = s.dir.file("disk.img");
  make_gpt_disk(image, 16 * kMiB, "start=2048, size=24576, type=L\n");
  LuksVolume v = luks_format(s.dir.file("c.img"), 12 * kMiB, s.keyfile, {"--type", "luks2", "--offset", "4096"});
  write_file(s.dir.file("second"), "another one");
  RunResult r = run_program("cryptsetup", {"luksAddKey", "-q", "--pbkdf", "pbkdf2", "--pbkdf-force-iterations", "1000",
                                           "--key-file", s.keyfile, s.dir.file("c.img"), s.dir.file("second")});
  ASSERT_EQ(r.status, 0) << r;
  std::string plain = s.dir.file("plain.img");
  s.make_fs(plain, v.payload_bytes);
  luks_write(v, read_file(plain));
  std::string container = read_file(s.dir.file("c.img"));
  write_bytes(image, kMiB, std::vector<uint8_t>(container.begin(), container.end()));

  r = run_qls({"-READ", "-s/dev/hda1", "/hello.txt"}, s.env(image, false), "pass\n");
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, kHello);
  EXPECT_NE(r.err.find("Enter the passphrase for the LUKS volume on disk 128 partition 1: "), std::string::npos) << r;
  r = run_qls({"-READ", "/hello.txt"}, s.env(image, false), "another one\n");
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, kHello);
  r = run_qls({"-READ", "/hello.txt"}, s.env(image, false), "wrong\n");
  EXPECT_EQ(r.status, 255) << r;
  EXPECT_NE((r.out + r.err)
                .find("Sorry, no key slot of the LUKS volume on disk 128 at sector 2048 opens with this passphrase"),
            std::string::npos)
      << r;
  write_file(s.keyfile, "pass\n");  // the whole file counts, its line end too
  r = run_qls({"-READ", "-s/dev/hda1", "/hello.txt"}, s.env(image));
  EXPECT_EQ(r.status, 255) << r;
  EXPECT_NE(
      (r.out + r.err).find("Sorry, no key slot of the LUKS volume on disk 128 partition 1 opens with this passphrase"),
      std::string::npos)
      << r;
  // A listing notes the wrong key and goes on.
  r = run_qls({"-part"}, s.env(image));
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_NE(r.out.find("       not opened: no key slot opens with this passphrase\n"), std::string::npos) << r;
  r = run_qls({"-READ", "/hello.txt"}, {{"QLS_HD0", image}, {"QLS_KEYFILE", s.dir.file("missing")}});
  EXPECT_EQ(r.status, 255) << r;
  EXPECT_NE((r.out + r.err).find("cannot be read"), std::string::npos) << r;
  r = run_qls({"-READ", "/hello.txt"}, s.env(image, false), "");
  EXPECT_EQ(r.status, 255) << r;
  EXPECT_NE((r.out + r.err).find("Sorry, no passphrase was given"), std::string::npos) << r;
}

// The layout of the installers' "encrypt my disk": a GPT partition
// holding a LUKS2 container, LVM inside it, ext4 in its logical volume
// root. -part with a key file lists the volumes inside; -s/dev/VG/LV asks
// for the passphrase and reaches them.
TEST(LuksStack, LvmInsideLuks2OnAGptPartition) {
  Scratch s;
  std::string image = s.dir.file("disk.img");
  constexpr uint64_t kContainerAt = 2 * kMiB, kContainerBytes = 26 * kMiB;
  make_gpt_disk(image, 30 * kMiB,
                "start=2048, size=2048, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\n"
                "start=4096, size=53248, type=L\n");
  LuksVolume v = luks_format(s.dir.file("c.img"), kContainerBytes, s.keyfile,
                             {"--type", "luks2", "--offset", "4096", "--pbkdf", "argon2id", "--pbkdf-memory", "1024",
                              "--pbkdf-force-iterations", "4"});
  std::string payload = s.dir.file("payload.img");
  make_sparse_image(payload, v.payload_bytes);
  auto layouts = make_volume_group("vgubuntu", {{payload, 0, v.payload_bytes, 1}},
                                   {{"lvcreate", "-L", "16M", "-n", "root"}, {"lvcreate", "-L", "4M", "-n", "swap_1"}});
  std::string root = s.dir.file("root.img");
  s.make_fs(root, layouts.at("root").bytes,
            {"-I", "256", "-O", "extents,huge_file,flex_bg,dir_nlink,extra_isize,64bit,metadata_csum"});
  write_volume(layouts.at("root"), read_file(root));
  luks_write(v, read_file(payload));
  std::string container = read_file(s.dir.file("c.img"));
  write_bytes(image, kContainerAt, std::vector<uint8_t>(container.begin(), container.end()));
  v.image = image;
  v.offset = kContainerAt;
  std::vector<uint8_t> before = read_bytes(image, 0, 30 * kMiB);

  RunResult r = run_qls({"-part"}, s.env(image));
  ASSERT_EQ(r.status, 0) << r;
  for (const char* line : {"     LUKS2 encrypted volume: aes-xts-plain64, 512-bit key, 4096-byte sectors, UUID ",
                           "       LVM physical volume of volume group vgubuntu (1 of 1 physical volumes found)\n",
                           "         LV -s/dev/vgubuntu/root               16MB linear\n",
                           "         LV -s/dev/vgubuntu/swap_1              4MB linear\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r;
  // Without a key file a listing does not ask: it shows the container only.
  r = run_qls({"-part"}, s.env(image, false));
  EXPECT_NE(r.out.find("     LUKS2 encrypted volume: aes-xts-plain64"), std::string::npos) << r;
  EXPECT_EQ(r.out.find("vgubuntu"), std::string::npos) << r;

  // The partition itself holds no file system but the volume group.
  r = run_qls({"-s/dev/hda2", "/"}, s.env(image));
  EXPECT_EQ(r.status, 255) << r;
  EXPECT_NE(r.out.find("Sorry, the LUKS volume on disk 128 partition 2 holds an LVM physical volume - select one of "
                       "its logical volumes with -s/dev/VG/LV"),
            std::string::npos)
      << r;
  r = run_qls({"-READ", "-s/dev/mapper/vgubuntu-root", "/hello.txt"}, s.env(image, false), "pass\n");
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, kHello);
  std::string big = random_bytes(150 * 1024, 3);
  write_file(s.dir.file("big.bin"), big);
  r = run_qls({"-WRITE", "-q", "-s/dev/vgubuntu/root", "-copy", s.dir.file("big.bin"), "/big.bin"}, s.env(image));
  ASSERT_EQ(r.status, 0) << r;

  // Decrypted and gathered again: clean, with the new file; the encrypted
  // bytes changed only inside the volume's extents.
  write_file(payload, luks_read(v));
  write_file(root, read_volume(layouts.at("root")));
  EXPECT_TRUE(e2fsck_ok(root, 0));
  EXPECT_EQ(fs_read_file(root, 0, "/big.bin"), big);
  std::vector<uint8_t> after = read_bytes(image, 0, 30 * kMiB);
  auto ranges = volume_ranges(layouts.at("root"));
  for (const auto& [from, to] : ranges[payload]) {
    uint64_t a = kContainerAt + v.payload_offset + from, b = kContainerAt + v.payload_offset + to;
    std::copy(before.begin() + long(a), before.begin() + long(b), after.begin() + long(a));
  }
  EXPECT_TRUE(after == before) << "bytes outside the logical volume changed";
}

// An old install the other way round: a LUKS1 container (cbc-essiv, ext3)
// inside a logical volume.
TEST(LuksStack, Luks1InsideALogicalVolume) {
  Scratch s;
  std::string image = s.dir.file("disk.img");
  make_gpt_disk(image, 24 * kMiB, "start=2048, size=40960, type=E6D6D379-F507-44C2-A23C-238F2A3DF928\n");
  auto layouts = make_volume_group("old", {{image, kMiB, 20 * kMiB, 1}}, {{"lvcreate", "-L", "12M", "-n", "secret"}});
  LuksVolume v = luks_format(s.dir.file("c.img"), layouts.at("secret").bytes, s.keyfile,
                             {"--type", "luks1", "--cipher", "aes-cbc-essiv:sha256", "--key-size", "256"});
  std::string plain = s.dir.file("plain.img");
  s.make_fs(plain, v.payload_bytes, {"-j", "-b", "1024"});
  luks_write(v, read_file(plain));
  write_volume(layouts.at("secret"), read_file(s.dir.file("c.img")));

  RunResult r = run_qls({"-READ", "-s/dev/old/secret", "/hello.txt"}, s.env(image));
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, kHello);
  std::string big = random_bytes(100 * 1024, 4);
  write_file(s.dir.file("big.bin"), big);
  r = run_qls({"-WRITE", "-q", "-s/dev/old/secret", "-copy", s.dir.file("big.bin"), "/big.bin"}, s.env(image));
  ASSERT_EQ(r.status, 0) << r;
  write_file(s.dir.file("c.img"), read_volume(layouts.at("secret")));
  v.image = s.dir.file("c.img");
  write_file(plain, luks_read(v));
  EXPECT_TRUE(e2fsck_ok(plain, 0));
  EXPECT_EQ(fs_read_file(plain, 0, "/big.bin"), big);
  r = run_qls({"-READ", "-s/dev/old/secret", "/hello.txt"}, s.env(image, false), "nope\n");
  EXPECT_EQ(r.status, 255) << r;
  EXPECT_NE((r.out + r.err)
                .find("Sorry, no key slot of the LUKS volume on logical volume old/secret opens with this "
                      "passphrase"),
            std::string::npos)
      << r;
}

// ---------------------------------------------------------------- damaged headers

// The LUKS2 header's checksum made anew over a changed JSON area, so that
// what the JSON says is what is tested.
void rewrite_luks2_json(const std::string& image, uint64_t at, const std::function<void(std::string&)>& change) {
  std::vector<uint8_t> h = read_bytes(image, at, 16384);
  uint64_t size = volume::load_be64(h.data() + 8);
  h = read_bytes(image, at, size_t(size));
  std::string json(reinterpret_cast<const char*>(h.data() + 4096));
  change(json);
  if (json.size() >= size - 4096) throw std::runtime_error("the JSON no longer fits");
  std::fill(h.begin() + 4096, h.end(), 0);
  std::copy(json.begin(), json.end(), h.begin() + 4096);
  std::fill(h.begin() + 448, h.begin() + 512, 0);
  unsigned int n = 0;
  EVP_Digest(h.data(), h.size(), h.data() + 448, &n, EVP_sha256(), nullptr);
  write_bytes(image, at, h);
}

std::string json_replaced(const std::string& json, const std::string& from, const std::string& to) {
  size_t at = json.find(from);
  if (at == std::string::npos) throw std::runtime_error("no " + from + " in " + json);
  return json.substr(0, at) + to + json.substr(at + from.size());
}

struct DamageCase {
  const char* name;
  bool luks1;
  std::function<void(const std::string& image)> damage;
  const char* message;  // empty: it still opens
};

class LuksDamaged : public ::testing::TestWithParam<DamageCase> {};

TEST_P(LuksDamaged, EndsWithAMessageOrUsesTheOtherHeader) {
  const DamageCase& c = GetParam();
  Scratch s;
  std::string image = s.dir.file("disk.img");
  LuksVolume v = c.luks1 ? luks_format(image, 12 * kMiB, s.keyfile, {"--type", "luks1"})
                         : luks_format(image, 12 * kMiB, s.keyfile, {"--type", "luks2", "--offset", "4096"});
  std::string plain = s.dir.file("plain.img");
  s.make_fs(plain, v.payload_bytes);
  luks_write(v, read_file(plain));
  c.damage(image);
  RunResult r = run_qls({"-READ", "/hello.txt"}, s.env(image));
  EXPECT_EQ(r.signal, 0) << r;
  if (std::string(c.message).empty()) {
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, kHello);
    return;
  }
  EXPECT_EQ(r.status, 255) << r;
  EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << r;
  EXPECT_EQ(run_qls({"-part"}, s.env(image)).signal, 0);
}

void luks2_json(const std::string& image, const std::string& from, const std::string& to) {
  rewrite_luks2_json(image, 0, [&](std::string& j) { j = json_replaced(j, from, to); });
  rewrite_luks2_json(image, 16384, [&](std::string& j) { j = json_replaced(j, from, to); });
}

void luks1_field(const std::string& image, uint64_t at, uint32_t value) {
  write_bytes(image, at, {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)});
}

// Random changes to a real LUKS2 JSON area, each given a checksum to
// match (the second header made unreadable so that the changed one counts),
// opened in-process from an in-memory disk: a message or a channel, never a
// crash; a channel's first and last sectors can be read.
TEST(LuksHostileJson, RandomChangesNeverCrash) {
  Scratch s;
  std::string file = s.dir.file("c.img");
  luks_format(file, 12 * kMiB, s.keyfile, {"--type", "luks2", "--offset", "4096"});
  std::vector<uint8_t> h = read_bytes(file, 0, 16384);
  std::string json(reinterpret_cast<const char*>(h.data() + 4096));
  std::string bytes = read_file(file);
  bytes[16384] = 'X';  // the second header's magic
  pc::Machine machine;
  auto memory = std::make_unique<pc::MemoryMedium>(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  pc::MemoryMedium* disk = memory.get();
  machine.bios.attach(0x80, std::move(memory));
  pc::set_machine(&machine);
  const std::string alphabet = "{}[]:,\"0123456789-abcdefklnoprstuxyz";
  std::mt19937 random(5);
  auto pick = [&](size_t n) { return size_t(random() % n); };
  int opened = 0, refused = 0;
  for (int round = 0; round < 400; ++round) {
    std::string changed = json;
    for (int k = 0, n = 1 + int(pick(3)); k < n; ++k) {
      size_t at = pick(changed.size());
      switch (pick(3)) {
        case 0:
          changed[at] = alphabet[pick(alphabet.size())];
          break;
        case 1:
          changed.erase(at, pick(12));
          break;
        default:
          changed.insert(at, changed.substr(pick(changed.size()), pick(30)));
          break;
      }
    }
    if (changed.size() >= 12288) continue;
    std::fill(h.begin() + 4096, h.end(), 0);
    std::copy(changed.begin(), changed.end(), h.begin() + 4096);
    std::fill(h.begin() + 448, h.begin() + 512, 0);
    unsigned int n = 0;
    EVP_Digest(h.data(), h.size(), h.data() + 448, &n, EVP_sha256(), nullptr);
    ASSERT_TRUE(disk->write(0, 32, h.data()));
    auto region = std::make_shared<volume::DriveRegion>(0x80, 0, 12 * kMiB / 512);
    std::shared_ptr<volume::Channel> payload;
    std::string error;
    const uint8_t pass[] = {'p', 'a', 's', 's'};
    if (volume::open_luks(region, pass, sizeof pass, payload, error) != volume::LuksOpen::Opened) {
      EXPECT_FALSE(error.empty());
      ++refused;
      continue;
    }
    ++opened;
    std::vector<uint8_t> sector(4096);
    payload->read(0, 8, sector.data());
    payload->read(payload->sector_count() - 1, 1, sector.data());
  }
  pc::set_machine(nullptr);
  EXPECT_GT(opened, 10);
  EXPECT_GT(refused, 10);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, LuksDamaged,
    ::testing::Values(
        DamageCase{"primary_checksum", false, [](const std::string& i) { write_bytes(i, 4200, {'x'}); }, ""},
        DamageCase{"both_checksums", false,
                   [](const std::string& i) {
                     write_bytes(i, 4200, {'x'});
                     write_bytes(i, 16384 + 4200, {'x'});
                   },
                   "cannot be opened: both headers are damaged (header checksum; second: header checksum)"},
        DamageCase{"json_not_json", false,
                   [](const std::string& i) { luks2_json(i, "\"keyslots\"", "\"keyslots\"::::"); },
                   "cannot be opened: both headers are damaged (JSON area; second: JSON area)"},
        DamageCase{"sector_size", false,
                   [](const std::string& i) { luks2_json(i, "\"sector_size\":4096", "\"sector_size\":3000"); },
                   "cannot be opened: encryption sector size 3000"},
        DamageCase{"segment_past_the_device", false,
                   [](const std::string& i) { luks2_json(i, "\"size\":\"dynamic\"", "\"size\":\"99999999999\""); },
                   "cannot be opened: the segment's size lies outside the device"},
        DamageCase{"stripes_beyond_reason", false,
                   [](const std::string& i) { luks2_json(i, "\"stripes\":4000", "\"stripes\":400000000"); },
                   "cannot be opened: no usable key slot"},
        DamageCase{"key_size_beyond_reason", false,
                   [](const std::string& i) { luks2_json(i, "\"key_size\":64", "\"key_size\":100000"); },
                   "cannot be opened: no usable key slot"},
        DamageCase{"unknown_cipher", false,
                   [](const std::string& i) {
                     luks2_json(i, "\"encryption\":\"aes-xts-plain64\",\"sector",
                                "\"encryption\":\"serpent-xts-plain64\",\"sector");
                   },
                   "cannot be opened: cipher serpent-xts-plain64 is not supported"},
        DamageCase{"integrity", false,
                   [](const std::string& i) {
                     luks2_json(i, "\"sector_size\":4096",
                                "\"sector_size\":4096,\"integrity\":{\"type\":\"hmac(sha256)\"}");
                   },
                   "cannot be opened: authenticated encryption (integrity) is not supported"},
        DamageCase{"json_nested_deep", false,
                   [](const std::string& i) {
                     luks2_json(i, "\"tokens\":{}", "\"tokens\":" + std::string(5000, '[') + std::string(5000, ']'));
                   },
                   ""},
        DamageCase{"luks1_stripes", true, [](const std::string& i) { luks1_field(i, 208 + 44, 0x7fffffff); },
                   "cannot be opened: no usable key slot"},
        DamageCase{"luks1_iterations", true, [](const std::string& i) { luks1_field(i, 208 + 4, 0xffffffff); },
                   "cannot be opened: no usable key slot"},
        DamageCase{"luks1_key_bytes", true, [](const std::string& i) { luks1_field(i, 108, 1000); },
                   "cannot be opened: a key of 1000 bytes for aes-xts-plain64"},
        DamageCase{"luks1_payload_offset", true, [](const std::string& i) { luks1_field(i, 104, 0xffffff00); },
                   "cannot be opened: payload offset 4294967040 outside the device"}),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return info.param.name; });

}  // namespace
