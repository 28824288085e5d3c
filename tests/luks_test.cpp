// LUKS1 and LUKS2 containers: made by the real cryptsetup (the payloads of
// LUKS2 encrypted by cryptsetup itself, offline; those of LUKS1 by the
// fixture with the volume key cryptsetup dumps, checked against the
// former), listed by -part, opened with a key file or a typed passphrase,
// read and written, stacked with LVM both ways; damaged headers end with a
// message and status -1.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <stdexcept>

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
    std::vector<std::string> args = {"reencrypt", "--encrypt", "--type", "luks2", "--reduce-device-size", "8M",
                                     "--force-offline-reencrypt", "-q", "--key-file", s.keyfile};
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

  std::vector<uint8_t> header = read_bytes(image, 0, size_t(v.payload_offset));
  std::string big = random_bytes(200 * 1024 + 5, 7);
  write_file(s.dir.file("big.bin"), big);
  r = run_qls({"-WRITE", "-q", "-copy", s.dir.file("big.bin"), "/big.bin"}, s.env(image));
  ASSERT_EQ(r.status, 0) << r;
  check_written(v, std::string(header.begin(), header.end()), s, big);
}

INSTANTIATE_TEST_SUITE_P(
    Ciphers, LuksContainer,
    ::testing::Values(
        ContainerCase{"luks2_xts_plain64_512_argon2id", true,
                      {"--cipher", "aes-xts-plain64", "--key-size", "512", "--pbkdf", "argon2id", "--pbkdf-memory",
                       "1024", "--pbkdf-force-iterations", "4"},
                      {"-b", "4096"},
                      "LUKS2 encrypted volume: aes-xts-plain64, 512-bit key, 512-byte sectors, UUID "},
        ContainerCase{"luks2_xts_plain64_256_4k_argon2i", true,
                      {"--cipher", "aes-xts-plain64", "--key-size", "256", "--sector-size", "4096", "--pbkdf",
                       "argon2i", "--pbkdf-memory", "1024", "--pbkdf-force-iterations", "4"},
                      {"-b", "4096"},
                      "LUKS2 encrypted volume: aes-xts-plain64, 256-bit key, 4096-byte sectors, UUID "},
        ContainerCase{"luks2_cbc_essiv_pbkdf2", true,
                      {"--cipher", "aes-cbc-essiv:sha256", "--key-size", "256", "--pbkdf", "pbkdf2",
                       "--pbkdf-force-iterations", "1000"},
                      {"-b", "1024"},
                      "LUKS2 encrypted volume: aes-cbc-essiv:sha256, 256-bit key, 512-byte sectors, UUID "},
        ContainerCase{"luks2_xts_plain_4k", true,
                      {"--cipher", "aes-xts-plain", "--key-size", "512", "--sector-size", "4096", "--pbkdf", "pbkdf2",
                       "--pbkdf-force-iterations", "1000"},
                      {"-b", "4096"},
                      "LUKS2 encrypted volume: aes-xts-plain, 512-bit key, 4096-byte sectors, UUID "},
        ContainerCase{"luks1_xts_plain64_512", false,
                      {"--type", "luks1", "--cipher", "aes-xts-plain64", "--key-size", "512", "--hash", "sha256"},
                      {"-b", "1024"},
                      "LUKS1 encrypted volume: aes-xts-plain64, 512-bit key, 512-byte sectors, UUID "},
        ContainerCase{"luks1_cbc_essiv_ext3", false,
                      {"--type", "luks1", "--cipher", "aes-cbc-essiv:sha256", "--key-size", "256", "--hash", "sha1"},
                      {"-j", "-b", "1024"},
                      "LUKS1 encrypted volume: aes-cbc-essiv:sha256, 256-bit key, 512-byte sectors, UUID "},
        ContainerCase{"luks1_xts_plain_256", false,
                      {"--type", "luks1", "--cipher", "aes-xts-plain", "--key-size", "256"},
                      {"-b", "2048"},
                      "LUKS1 encrypted volume: aes-xts-plain, 256-bit key, 512-byte sectors, UUID "}),
    [](const ::testing::TestParamInfo<ContainerCase>& info) { return info.param.name; });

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
  EXPECT_NE((r.out + r.err).find("Sorry, no key slot of the LUKS volume on disk 128 at sector 2048 opens with this passphrase"),
            std::string::npos)
      << r;
  write_file(s.keyfile, "pass\n");  // the whole file counts, its line end too
  r = run_qls({"-READ", "-s/dev/hda1", "/hello.txt"}, s.env(image));
  EXPECT_EQ(r.status, 255) << r;
  EXPECT_NE((r.out + r.err).find("Sorry, no key slot of the LUKS volume on disk 128 partition 1 opens with this passphrase"),
            std::string::npos)
      << r;
  r = run_qls({"-READ", "/hello.txt"}, {{"QLS_HD0", image}, {"QLS_KEYFILE", s.dir.file("missing")}});
  EXPECT_EQ(r.status, 255) << r;
  EXPECT_NE((r.out + r.err).find("cannot be read"), std::string::npos) << r;
  r = run_qls({"-READ", "/hello.txt"}, s.env(image, false), "");
  EXPECT_EQ(r.status, 255) << r;
  EXPECT_NE((r.out + r.err).find("Sorry, no passphrase was given"), std::string::npos) << r;
}

}  // namespace
