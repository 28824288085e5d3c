// Extended attributes read in-process as Linux's getxattr gives them: set
// through the kernel on a loop mount (in the inode, in the attribute block,
// in a value inode of its own; ACLs), compared byte for byte with what
// getfattr shows there; damaged areas refused with one message.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>

#include "disk/disk.h"
#include "ext2/ext2.h"
#include "ext2/xattr.h"
#include "front/front.h"
#include "platform/pc.h"
#include "support/support.h"

using namespace testsupport;

namespace {

using Attributes = std::map<std::string, std::string>;

std::string from_hex(const std::string& hex) {
  std::string bytes;
  for (size_t at = 0; at + 1 < hex.size(); at += 2) bytes.push_back(char(std::stoi(hex.substr(at, 2), nullptr, 16)));
  return bytes;
}

// getfattr -d -m - -e hex output: "# file: PATH", then "name=0xHEX" lines.
std::map<std::string, Attributes> parse_getfattr(const std::string& text) {
  std::map<std::string, Attributes> files;
  std::istringstream lines(text);
  std::string file;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("# file: ", 0) == 0) {
      file = line.substr(8);
    } else if (size_t eq = line.find("=0x"); eq != std::string::npos) {
      files[file][line.substr(0, eq)] = from_hex(line.substr(eq + 3));
    }
  }
  return files;
}

uint32_t inode_of(const std::string& image, uint64_t offset, const std::string& path) {
  RunResult r = debugfs(image, offset, "stat " + path);
  if (r.out.rfind("Inode: ", 0) != 0) throw std::runtime_error("stat " + path + ": " + r.out + r.err);
  return uint32_t(std::stoul(r.out.substr(7)));
}

// An image as drive 0x80, mounted in-process as a listing run mounts it.
struct Mounted {
  pc::Machine machine;
  explicit Mounted(const std::string& image) {
    std::string bytes = read_file(image);
    machine.bios.attach(0x80, std::make_unique<pc::MemoryMedium>(std::vector<uint8_t>(bytes.begin(), bytes.end())));
    pc::set_machine(&machine);
    reset_program_state();
    opt.message_stream = opt.listing_stream = stdout;
    copy_text(opt.drive_name, sizeof opt.drive_name, "/dev/hda");
    select_drive_and_mount();
  }
  ~Mounted() {
    pc::set_machine(nullptr);
    reset_program_state();
  }
};

struct Read {
  bool ok = false;
  std::vector<ExtendedAttribute> attributes;
  uint32_t unknown = 0;
  std::string said;
};

Read read_attributes(const ext2_inode& record) {
  Read r;
  testing::internal::CaptureStdout();
  r.ok = read_extended_attributes(record, r.attributes, &r.unknown);
  r.said = testing::internal::GetCapturedStdout();
  return r;
}

Attributes as_map(const std::vector<ExtendedAttribute>& list) {
  Attributes m;
  for (const ExtendedAttribute& a : list) m[a.name] = a.value;
  return m;
}

std::vector<std::string> names_of(const std::vector<ExtendedAttribute>& list) {
  std::vector<std::string> names;
  for (const ExtendedAttribute& a : list) names.push_back(a.name);
  return names;
}

// debugfs ea_list: the names in the order they lie, the inode's first.
std::vector<std::string> debugfs_order(const std::string& image, uint64_t offset, const std::string& path) {
  std::vector<std::string> names;
  std::istringstream lines(debugfs(image, offset, "ea_list " + path).out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("  ", 0) != 0) continue;
    names.push_back(line.substr(2, line.find(' ', 2) - 2));
  }
  return names;
}

const std::string kBig(1000, 'b');   // too large for the inode: the block
const std::string kHuge(6000, 'h');  // larger than a block: an inode of its own

// Sets attributes of every kind on /f and ACLs on /d through the kernel,
// and records what getfattr shows for them.
std::map<std::string, Attributes> set_and_show(const std::string& image, uint64_t offset, const std::string& dir) {
  write_file(dir + "/big", kBig);
  write_file(dir + "/huge", kHuge);
  write_file(dir + "/long", random_bytes(100000, 7));
  KernelMount m(image, offset);
  m.run("cd \"$M\" && echo hi > f && mkdir d && touch plain && cp " + dir +
        "/long long &&"
        " setfattr -n user.x -v hello f && setfattr -n user.empty f && setfattr -n security.test -v sec f &&"
        " setfattr -n trusted.x -v tru f && setfacl -m u:1234:rw,g:5678:r f &&"
        " setfattr -n user.big -v \"$(cat " +
        dir +
        "/big)\" f &&"
        " { [ ! -e " +
        dir + "/ea_inode ] || setfattr -n user.huge -v \"$(cat " + dir +
        "/huge)\" f; } &&"
        " setfacl -m u:7:rwx d && setfacl -d -m u:42:rx,g:43:w d &&"
        " getfattr -d -m - -e hex f d plain > " +
        dir + "/shown");
  return parse_getfattr(read_file(dir + "/shown"));
}

// One ext4 with 256-byte inodes, metadata checksums and ea_inode, made and
// filled once for every test here.
class XattrExt4 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir(memory_backed_directory());
    image_ = dir_->file("ext4.img");
    offset_ = make_default_disk(image_, 8ull << 20, "ext4", {"-I", "256", "-b", "4096", "-O", "ea_inode,^has_journal"});
    write_file(dir_->file("ea_inode"), "");
    shown_ = new std::map<std::string, Attributes>(set_and_show(image_, offset_, dir_->path()));
    numbers_ = new std::map<std::string, uint32_t>;
    for (const char* path : {"/f", "/d", "/plain", "/long"}) (*numbers_)[path] = inode_of(image_, offset_, path);
  }
  static void TearDownTestSuite() {
    delete numbers_;
    delete shown_;
    delete dir_;
  }

  ext2_inode fetch(const std::string& path) {
    ext2_inode record{};
    EXPECT_EQ(fetch_inode(numbers_->at(path), record), 0) << path;
    return record;
  }

  static TempDir* dir_;
  static std::string image_;
  static uint64_t offset_;
  static std::map<std::string, Attributes>* shown_;
  static std::map<std::string, uint32_t>* numbers_;
};
TempDir* XattrExt4::dir_ = nullptr;
std::string XattrExt4::image_;
uint64_t XattrExt4::offset_ = 0;
std::map<std::string, Attributes>* XattrExt4::shown_ = nullptr;
std::map<std::string, uint32_t>* XattrExt4::numbers_ = nullptr;

TEST_F(XattrExt4, EveryKindReadsAsGetfattrShowsIt) {
  // The fixture holds what it claims: one value of each place.
  const Attributes& f = (*shown_)["f"];
  ASSERT_EQ(f.at("user.huge"), kHuge);
  ASSERT_EQ(f.at("user.big"), kBig);
  ASSERT_EQ(f.count("user.empty"), 1u);
  ASSERT_EQ(f.count("system.posix_acl_access"), 1u);
  ASSERT_EQ((*shown_)["d"].count("system.posix_acl_default"), 1u);
  ASSERT_NE(debugfs(image_, offset_, "ea_list /f").out.find("user.x (5)"), std::string::npos);

  Mounted mounted(image_);
  for (const char* path : {"f", "d", "plain"}) {
    Read r = read_attributes(fetch(std::string("/") + path));
    EXPECT_TRUE(r.ok) << path << ": " << r.said;
    EXPECT_EQ(r.said, "");
    EXPECT_EQ(r.unknown, 0u);
    EXPECT_EQ(as_map(r.attributes), (*shown_)[path]) << path;
    // The inode's own area first, then the block, each in its order.
    std::vector<std::string> order = debugfs_order(image_, offset_, std::string("/") + path);
    EXPECT_EQ(names_of(r.attributes), order) << path;
  }
}

// The kernel's ACL xattr form, spelled out: an entry without an id carries -1.
TEST_F(XattrExt4, AclsBecomeVersionTwoWithEightByteEntries) {
  Mounted mounted(image_);
  Read r = read_attributes(fetch("/f"));
  ASSERT_TRUE(r.ok) << r.said;
  const std::string expected = from_hex(
      "02000000"
      "01000600ffffffff"
      "02000600d2040000"
      "04000400ffffffff"
      "080004002e160000"
      "10000600ffffffff"
      "20000400ffffffff");
  EXPECT_EQ(as_map(r.attributes)["system.posix_acl_access"], expected);
}

// A value inode is read through bmap: a file copy in the middle of its
// read_inode calls goes on with the right bytes.
TEST_F(XattrExt4, ValueInodeLeavesAReadInProgressAlone) {
  Mounted mounted(image_);
  ext2_inode long_file = fetch("/long");
  ext2_inode f = fetch("/f");
  std::string bytes(100000, '\0');
  ASSERT_EQ(read_inode(&long_file, bytes.data(), 5000, READ_KEEP), 5000);
  Read r = read_attributes(f);
  ASSERT_TRUE(r.ok) << r.said;
  EXPECT_EQ(as_map(r.attributes)["user.huge"], kHuge);
  ASSERT_EQ(read_inode(nullptr, bytes.data() + 5000, 95000, READ_LAST), 95000);
  EXPECT_EQ(bytes, random_bytes(100000, 7));
}

// Where an entry's fields lie in an area of entries.
constexpr size_t kNameLen = 0, kIndex = 1, kValueOffs = 2, kValueInum = 4, kValueSize = 8, kName = 16;

// The first entry of the area after the inode's extra fields.
uint8_t* first_inode_entry(ext2_inode& record) { return record.tail + record.i_extra_isize + 4; }

// The entry named name (full, with its prefix index) in an attribute block.
uint8_t* block_entry(uint8_t* block, uint8_t index, const std::string& name) {
  for (size_t at = 32; load_le32(block + at) != 0; at += (kName + block[at] + 3) & ~size_t(3)) {
    if (block[at + kIndex] == index && std::string(reinterpret_cast<char*>(block + at + kName), block[at]) == name)
      return block + at;
  }
  throw std::runtime_error("no attribute " + name + " in the block");
}

// Changes the attribute block of record on the disk, its checksum made to
// match again unless reseal is false.
void edit_block(const ext2_inode& record, const std::function<void(uint8_t*)>& change, bool reseal = true) {
  const uint64_t b = attribute_block_of(record);
  std::vector<uint8_t> block(BUF_SIZE);
  ASSERT_EQ(readdisk(block.data(), block_sector(b), 0, BUF_SIZE), BUF_SIZE);
  change(block.data());
  if (reseal) store_le32(block.data() + 0x10, attribute_block_checksum(b, block.data()));
  ASSERT_EQ(writedisk(block.data(), block_sector(b), 0, BUF_SIZE), BUF_SIZE);
}

struct DamageCase {
  const char* what;
  std::function<void(ext2_inode&, uint32_t plain)> damage;
  const char* message;  // null: no damage is seen
  size_t read_before;   // attributes given all the same
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.what; }

class XattrDamage : public XattrExt4, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(XattrDamage, IsRefusedWithOneMessage) {
  const DamageCase& c = GetParam();
  Mounted mounted(image_);
  ext2_inode f = fetch("/f");
  c.damage(f, numbers_->at("/plain"));
  Read r = read_attributes(f);
  if (c.message == nullptr) {
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.said, "");
  } else {
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.said, "Sorry, the extended attributes of inode " + std::to_string(f.i_ino) +
                          " are damaged: " + c.message + "\n");
  }
  EXPECT_EQ(r.attributes.size(), c.read_before) << testing::PrintToString(names_of(r.attributes));
}

// /f keeps user.x, user.empty and security.test in its inode; user.big,
// user.huge, its ACL and trusted.x in its block, in that order. What lies
// before the damage is given all the same.
const DamageCase kDamage[] = {
    {"in-inode magic", [](ext2_inode& f, uint32_t) { store_le32(f.tail + f.i_extra_isize, 0); }, nullptr, 4},
    {"in-inode entry past the end", [](ext2_inode& f, uint32_t) { first_inode_entry(f)[kNameLen] = 200; },
     "an entry crosses the end of its area", 0},
    {"in-inode value past the end",
     [](ext2_inode& f, uint32_t) { store_le16(first_inode_entry(f) + kValueOffs, 0xFFF0); },
     "a value crosses the end of its area", 0},
    {"in-inode value over the entries",
     [](ext2_inode& f, uint32_t) { store_le16(first_inode_entry(f) + kValueOffs, 0); }, "a value overlaps the entries",
     0},
    {"in-inode value inode without the feature",
     [](ext2_inode& f, uint32_t) {
       store_le32(first_inode_entry(f) + kValueInum, 12);
       super_block.s_feature_incompat &= ~EXT4_FEATURE_INCOMPAT_EA_INODE;
     },
     "a value lies in an inode without the ea_inode feature", 0},
    {"block outside the file system", [](ext2_inode& f, uint32_t) { f.i_file_acl = uint32_t(blocks_count()); },
     "its attribute block lies outside the file system", 3},
    {"block checksum",
     [](ext2_inode& f, uint32_t) {
       edit_block(
           f, [](uint8_t* b) { b[BUF_SIZE - 1] ^= 1; }, false);
     },
     "its attribute block has a wrong checksum", 3},
    {"block magic", [](ext2_inode& f, uint32_t) { edit_block(f, [](uint8_t* b) { store_le32(b, 0xEA010000); }); },
     "its attribute block has no attribute magic", 3},
    {"block value past the end",
     [](ext2_inode& f, uint32_t) {
       edit_block(f, [](uint8_t* b) { store_le16(block_entry(b, 4, "x") + kValueOffs, uint16_t(BUF_SIZE - 2)); });
     },
     "a value crosses the end of its area", 3},
    {"block list without its end",
     [](ext2_inode& f, uint32_t) {
       // Entries of no name fill the block from its header on: no end mark is left.
       edit_block(f, [](uint8_t* b) {
         std::memset(b + 32, 0, BUF_SIZE - 32);
         for (size_t at = 32; at < BUF_SIZE; at += kName) b[at + kIndex] = 1;
       });
     },
     "its entries run past the end of their area", 3},
    {"value inode that is not one",
     [](ext2_inode& f, uint32_t plain) {
       edit_block(f, [plain](uint8_t* b) { store_le32(block_entry(b, 1, "huge") + kValueInum, plain); });
     },
     "a value inode is not marked as one", 4},
    {"value inode of another size",
     [](ext2_inode& f, uint32_t) {
       edit_block(f, [](uint8_t* b) { store_le32(block_entry(b, 1, "huge") + kValueSize, 5999); });
     },
     "a value inode has the wrong size", 4},
    {"value above 64 KiB",
     [](ext2_inode& f, uint32_t) {
       edit_block(f, [](uint8_t* b) { store_le32(block_entry(b, 1, "huge") + kValueSize, 65537); });
     },
     "a value is larger than 64 KiB", 4},
    {"ACL of another version",
     [](ext2_inode& f, uint32_t) {
       edit_block(f, [](uint8_t* b) {
         uint8_t* e = block_entry(b, 2, "");
         b[load_le16(e + kValueOffs)] = 2;
       });
     },
     "an ACL is not valid", 5},
};

INSTANTIATE_TEST_SUITE_P(Xattr, XattrDamage, ::testing::ValuesIn(kDamage),
                         [](const testing::TestParamInfo<DamageCase>& info) {
                           std::string name;
                           for (const char* p = info.param.what; *p; ++p) name += std::isalnum(*p) ? *p : '_';
                           return name;
                         });

// An entry under a prefix Linux does not show is left out and counted.
TEST_F(XattrExt4, UnknownPrefixIsCountedAndLeftOut) {
  Mounted mounted(image_);
  ext2_inode f = fetch("/f");
  first_inode_entry(f)[kIndex] = 5;
  Read r = read_attributes(f);
  EXPECT_TRUE(r.ok) << r.said;
  EXPECT_EQ(r.unknown, 1u);
  Attributes expected = (*shown_)["f"];
  expected.erase("user.x");
  EXPECT_EQ(as_map(r.attributes), expected);
}

// ext2 with 128-byte inodes: every attribute lies in the block.
TEST(XattrExt2, SmallInodesKeepEverythingInTheBlock) {
  TempDir dir(memory_backed_directory());
  const std::string image = dir.file("ext2.img");
  const uint64_t offset = make_ext2_disk(image, 4ull << 20, {"-b", "2048"});
  std::map<std::string, Attributes> shown = set_and_show(image, offset, dir.path());
  ASSERT_EQ(shown["f"].at("user.big"), kBig);
  ASSERT_EQ(shown["f"].count("user.huge"), 0u);

  Mounted mounted(image);
  for (const char* path : {"f", "d"}) {
    ext2_inode record{};
    ASSERT_EQ(fetch_inode(inode_of(image, offset, std::string("/") + path), record), 0);
    ASSERT_NE(attribute_block_of(record), 0u);
    Read r = read_attributes(record);
    EXPECT_TRUE(r.ok) << r.said;
    EXPECT_EQ(as_map(r.attributes), shown[path]) << path;
  }
}

}  // namespace
