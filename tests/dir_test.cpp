// Name matching, the mode text, directory search and modification and path
// resolution, called directly on file systems made by mke2fs and mounted
// in-process from memory.
#include "dir/dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "ext2/ext2.h"
#include "front/front.h"
#include "platform/pc.h"
#include "support/support.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------- match_name

struct MatchCase {
  const char* pattern;
  const char* name;
  // 0 stands for a match and 1 for a mismatch, the reverse of a truth value.
  int result;
};

class MatchName : public ::testing::TestWithParam<MatchCase> {};

TEST_P(MatchName, ComparesByTheWildcardRules) {
  const MatchCase& c = GetParam();
  EXPECT_EQ(match_name(c.pattern, c.name), c.result) << "pattern '" << c.pattern << "' name '" << c.name << "'";
}

// The rows fix how a star treats dots. A star at the end of the pattern takes the whole rest, so
// "*" matches "a.b.c". Before more pattern text it stops at the first dot of the name: "*.c"
// rejects "x.y.c", while "*.*.c" accepts it. Pattern letters between the star and the next dot
// don't count, so "*x.c" matches "ab.c".
INSTANTIATE_TEST_SUITE_P(
    Table, MatchName,
    ::testing::Values(MatchCase{"motd", "motd", 0}, MatchCase{"motd", "Motd", 1}, MatchCase{"motd", "motd2", 1},
                      MatchCase{"motd2", "motd", 1}, MatchCase{"", "", 0}, MatchCase{"", "a", 1},
                      MatchCase{"*", "anything", 0}, MatchCase{"*", "", 0}, MatchCase{"*", "a.b.c", 0},
                      MatchCase{"*.*", "a.b", 0}, MatchCase{"*.*", "ab", 1}, MatchCase{"a*", "abc", 0},
                      MatchCase{"a*", "a", 0}, MatchCase{"a*", "ba", 1}, MatchCase{"?.c", "x.c", 0},
                      MatchCase{"?.c", "xy.c", 1}, MatchCase{"?", "", 1}, MatchCase{"??", "x", 1},
                      MatchCase{"*.c", "x.c", 0}, MatchCase{"*.c", "x.cc", 1}, MatchCase{"*.c", "x.y.c", 1},
                      MatchCase{"*.c", ".c", 0}, MatchCase{"*x.c", "ab.c", 0}, MatchCase{"a*.c", "ab.c", 0},
                      MatchCase{"*.", "a.", 0}, MatchCase{"*.*.c", "x.y.c", 0}, MatchCase{"f?le*", "file.txt", 0},
                      MatchCase{"*.conf", "a.conf", 0}, MatchCase{"*.conf", "conf", 1}));

// ---------------------------------------------------------------- build_mode

struct ModeCase {
  // The literals in the table are octal: the leading 0 matters, and the digits above the lowest
  // four hold the file type.
  uint16_t mode;
  const char* text;
};

class BuildMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(BuildMode, GivesTypeLetterAndPermissionBitsOnly) {
  // The options are global and outlive a test, so they start fresh here. The listing stream has to
  // be set before the call because build_mode prints to it when it doesn't know the type.
  opt = Options{};
  opt.listing_stream = stdout;
  uint16_t mode = GetParam().mode;
  EXPECT_STREQ(build_mode(&mode), GetParam().text) << std::oct << mode;
}

// Set-id and sticky bits must leave no trace in the text: 0104755 reads "-rwxr-xr-x", without an
// "s", and 041777 ends in "x", not "t".
INSTANTIATE_TEST_SUITE_P(Table, BuildMode,
                         ::testing::Values(ModeCase{0100644, "-rw-r--r--"}, ModeCase{040755, "drwxr-xr-x"},
                                           ModeCase{0120777, "lrwxrwxrwx"}, ModeCase{0104755, "-rwxr-xr-x"},
                                           ModeCase{041777, "drwxrwxrwx"}, ModeCase{022600, "crw-------"},
                                           ModeCase{060660, "brw-rw----"}, ModeCase{0140755, "srwxr-xr-x"},
                                           ModeCase{010644, "prw-r--r--"}, ModeCase{0100000, "----------"},
                                           ModeCase{0100001, "---------x"}, ModeCase{0100400, "-r--------"}));

// Reads back everything written to a temporary stream.
std::string stream_text(FILE* f) {
  // Buffered output has to reach the file before the position moves back to its start. The stream
  // stays open afterwards, positioned at its end; closing it is the caller's job.
  fflush(f);
  rewind(f);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  return text;
}

TEST(BuildModeUnknownType, PrintsTheModeOnTheListingStreamAndKeepsTheQuestionMark) {
  opt = Options{};
  FILE* listing = tmpfile();
  ASSERT_NE(listing, nullptr);
  opt.listing_stream = listing;
  // The type bits here are 0 and 0170000, neither of which names a file type. The message shows
  // the whole mode in hexadecimal: 0644 is 1A4 and 0170755 is F1ED.
  for (uint16_t mode : {uint16_t(0644), uint16_t(0170755)}) {
    EXPECT_EQ(std::string(build_mode(&mode)).substr(0, 1), "?");
  }
  EXPECT_EQ(stream_text(listing), "Unknown Inode Mode 1A4\nUnknown Inode Mode F1ED\n");
  fclose(listing);
  // The global options would otherwise keep pointing to the closed stream, and a later test that
  // prints a listing would write to it.
  opt.listing_stream = stdout;
}

// ---------------------------------------------------------------- file systems

struct FsKind {
  uint32_t block_size;
  const char* variant;  // "filetype", "nofiletype" or "rev0"
};

// Gives test name suffixes such as "rev0_1024". GoogleTest accepts only letters, digits and
// underscores here and needs each name in a suite to be unique.
std::string kind_name(const ::testing::TestParamInfo<FsKind>& info) {
  return std::string(info.param.variant) + "_" + std::to_string(info.param.block_size);
}

// Turns a kind into mke2fs arguments: {2048, "rev0"} becomes -b 2048 -r 0. The "filetype" variant
// adds nothing beyond the block size and so relies on the defaults of mke2fs.
std::vector<std::string> kind_options(const FsKind& k) {
  std::vector<std::string> o{"-b", std::to_string(k.block_size)};
  if (std::string(k.variant) == "rev0") o.insert(o.end(), {"-r", "0"});
  if (std::string(k.variant) == "nofiletype") o.insert(o.end(), {"-O", "^filetype"});
  return o;
}

// Three block sizes times three variants, so each suite that runs over this list executes its
// tests nine times.
const std::vector<FsKind> kAllKinds = {{1024, "filetype"},   {2048, "filetype"},   {4096, "filetype"},
                                       {1024, "nofiletype"}, {2048, "nofiletype"}, {4096, "nofiletype"},
                                       {1024, "rev0"},       {2048, "rev0"},       {4096, "rev0"}};

// Names of 26 characters: a 36-byte record each, so a block holds a known count.
std::string long_name(int i) {
  // The fixed text has 22 characters and %04d adds four, as long as i stays within 0 to 9999. The
  // record is 8 + 26 = 34 bytes, rounded up to 36.
  char name[32];
  snprintf(name, sizeof name, "file_with_a_long_name_%04d", i);
  return name;
}

// Entries of 36 bytes that fill a directory's first block (which also holds
// "." and ".." of 12 bytes each) with less than 36 bytes left over.
int first_block_capacity(uint32_t block_size) { return int((block_size - 24) / 36); }

// The tree every test here starts from.
void populate(const std::string& stage, uint32_t block_size) {
  // Creates the parent directories first, so the calls below may name files in any order.
  auto file = [&](const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(stage + path).parent_path());
    write_file(stage + path, text);
  };
  file("/usr/lib/libc.so", "libc\n");
  file("/b/c", "c\n");
  file("/a/x/y", "y\n");
  file("/etc/motd", "hello\n");
  file("/etc/passwd", "root:x:0:0::/root:/bin/sh\n");
  // A new host file's mode follows the umask; mke2fs copies it as it is.
  fs::permissions(stage + "/etc/passwd", fs::perms(0644));
  // This directory holds only "." and "..", which gives the insertion tests a known layout and a
  // large slack behind "..".
  fs::create_directories(stage + "/empty");
  // The three links cover the cases of path resolution: a relative target at the root, an absolute
  // target, and below a target that climbs with "..". "/a/b/l" leads to "/a/x".
  fs::create_symlink("usr/lib", stage + "/lib");
  fs::create_symlink("/b", stage + "/a/l");
  fs::create_directories(stage + "/a/b");
  fs::create_symlink("../x", stage + "/a/b/l");
  // One entry more than the first block holds: it begins the second block.
  int count = first_block_capacity(block_size) + 1;
  // With 1024-byte blocks the capacity is 1000 / 36 = 27, so 28 files are made. The names are
  // equally long, so whichever order they are stored in, exactly one entry ends up in the second
  // block.
  for (int i = 0; i < count; ++i) file("/two/" + long_name(i), "x");
}

// A disk image made by mke2fs, mounted in-process from memory; save() puts
// what the program wrote back into the image for e2fsprogs to look at.
class MountedFs {
 public:
  // Builds the tree on the host, lets mke2fs copy it into the image and then applies the optional
  // debugfs commands. Nothing is mounted yet: mount() has to be called before the program's own
  // functions can be used.
  explicit MountedFs(const FsKind& kind, const std::vector<std::string>& debugfs_commands = {}) {
    image_ = dir_.file("disk.img");
    std::string stage = dir_.file("stage");
    fs::create_directories(stage);
    populate(stage, kind.block_size);
    std::vector<std::string> options = kind_options(kind);
    options.insert(options.end(), {"-d", stage});
    // The image is 8 MiB. The returned offset tells where the file system lies in it, and each
    // later debugfs or e2fsck call needs it.
    offset_ = make_ext2_disk(image_, 8 << 20, options);
    if (!debugfs_commands.empty()) debugfs_change(image_, offset_, debugfs_commands);
  }
  // Runs before the members are destroyed, so the global machine pointer is cleared while the
  // machine still exists. It clears whatever machine is set at that moment, which is why each test
  // mounts for itself.
  ~MountedFs() { pc::set_machine(nullptr); }

  const std::string& image() const { return image_; }
  uint64_t offset() const { return offset_; }

  // Loads a fresh copy of the image file, so changes made under an earlier mount are gone unless
  // save() wrote them back.
  void mount() {
    std::string bytes = read_file(image_);
    machine_ = std::make_unique<pc::Machine>();
    auto medium = std::make_unique<pc::MemoryMedium>(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    // The plain pointer is taken before the medium is moved into the machine; afterwards it is the
    // only way for this class to reach the bytes.
    medium_ = medium.get();
    machine_->bios.attach(0x80, std::move(medium));
    pc::set_machine(machine_.get());
    reset_program_state();
    // These settings come after the reset so that it can't undo them, and before the mount, which
    // needs the drive name.
    opt.message_stream = opt.listing_stream = stdout;
    copy_text(opt.drive_name, sizeof opt.drive_name, "/dev/hda");
    select_drive_and_mount();
  }

  // Returns a copy, so a snapshot taken before an operation can be compared with one taken after
  // it. Valid only after mount().
  std::vector<uint8_t> medium_bytes() const { return medium_->bytes(); }

  // debugfs and e2fsck read the image file, not the memory, so they see the old state until this
  // has run.
  void save() {
    const std::vector<uint8_t>& b = medium_->bytes();
    write_file(image_, std::string(b.begin(), b.end()));
  }

  // The inode number debugfs finds for a path (a link named last is not followed).
  uint32_t inode_of(const std::string& path) const {
    // Asks debugfs and not the code under test, which makes the number an independent expected
    // value. It describes the image file, so after a change in memory it gives the old state until
    // save().
    RunResult r = debugfs(image_, offset_, "stat " + path);
    std::smatch m;
    // Throwing stops the test at once; a made-up number would only lead to misleading failures
    // later.
    if (!std::regex_search(r.out, m, std::regex("Inode: (\\d+)"))) throw std::runtime_error("no inode for " + path);
    return uint32_t(std::stoul(m[1]));
  }

  // Names and rec_lens of a directory's live entries, as debugfs lists them.
  std::vector<std::pair<std::string, uint32_t>> listed(const std::string& path) const {
    RunResult r = debugfs(image_, offset_, "ls -l " + path);
    std::vector<std::pair<std::string, uint32_t>> out;
    // Group 1 is the inode number at the start of the line, group 2 the type code in parentheses
    // and group 3 the name. The pairs returned therefore hold a name and its inode number, the
    // form in which search_dir results are collected.
    std::regex line("^\\s*(\\d+)\\s+\\d+\\s+\\((\\d+)\\)\\s+\\d+\\s+\\d+\\s+\\d+\\s+\\S+\\s+\\S+\\s(.*)$");
    std::istringstream in(r.out);
    std::string text;
    std::smatch m;
    while (std::getline(in, text)) {
      // Lines of another form, such as blank ones, are skipped.
      if (std::regex_match(text, m, line)) out.emplace_back(m[3], uint32_t(std::stoul(m[1])));
    }
    return out;
  }

  // File type code debugfs shows for an entry of a directory.
  int listed_file_type(const std::string& dir, const std::string& name) const {
    RunResult r = debugfs(image_, offset_, "ls -l " + dir);
    std::smatch m;
    std::regex line("\\((\\d+)\\)\\s+\\d+\\s+\\d+\\s+\\d+\\s+\\S+\\s+\\S+\\s" + name + "\n");
    // -1 means that the entry wasn't found. It must differ from 0, which is a real answer for
    // directories that record no type.
    if (!std::regex_search(r.out, m, line)) return -1;
    return std::stoi(m[1]);
  }

 private:
  TempDir dir_;
  std::string image_;
  uint64_t offset_ = 0;
  // Owns the medium too, once mount() has attached it.
  std::unique_ptr<pc::Machine> machine_;
  // Borrowed from machine_: null until mount(), and replaced together with the machine at each
  // further mount.
  pc::MemoryMedium* medium_ = nullptr;
};

// One unchanged image per kind for the tests that only read: each mounts
// its own copy in memory.
MountedFs& pristine(const FsKind& kind) {
  // Images are built on first use and kept for the rest of the process, since running mke2fs for
  // each test would be slow. Tests that call save() must build their own MountedFs, or later tests
  // would start from a changed image.
  static std::map<std::string, std::unique_ptr<MountedFs>> images;
  std::string key = std::string(kind.variant) + std::to_string(kind.block_size);
  std::unique_ptr<MountedFs>& slot = images[key];
  if (!slot) slot = std::make_unique<MountedFs>(kind);
  return *slot;
}

// Returns the inode by value, so a test can keep it without depending on how long the pointer from
// load_inode stays valid.
ext2_inode inode_copy(uint32_t n) {
  const ext2_inode* loaded = load_inode(n);
  if (loaded == nullptr) throw std::runtime_error("load_inode failed");
  return *loaded;
}

// A directory's data as it now lies on the medium.
std::vector<uint8_t> directory_bytes(uint32_t n) {
  ext2_inode dir = inode_copy(n);
  std::vector<uint8_t> data(dir.i_size);
  // EXPECT is used because GoogleTest's ASSERT macros can't appear in a function that returns a
  // value. The read goes through the mounted file system, so changes show up without save().
  EXPECT_EQ(read_inode(&dir, data.data(), dir.i_size, READ_LAST), int64_t(dir.i_size));
  return data;
}

// One directory entry decoded field by field, independently of the code under test: an 8-byte
// header followed by the name.
struct RawEntry {
  uint32_t inode;
  uint16_t rec_len;
  uint8_t name_len;
  // Without the filetype feature this byte is the upper half of a 16-bit name length, and so 0 for
  // names of up to 255 bytes.
  uint8_t file_type;
  std::string name;
};

// The offset must be the start of an entry. The name on disk has no terminator, so its length
// comes from byte 6.
RawEntry raw_entry(const std::vector<uint8_t>& data, size_t offset) {
  const uint8_t* p = data.data() + offset;
  return {load_le32(p), load_le16(p + 4), p[6], p[7], std::string(reinterpret_cast<const char*>(p + 8), p[6])};
}

// Leaves name_len at 0: DIR_ADD is expected to work out the length from the name itself, and the
// tests that read the entry back confirm it.
entry_record record_for(uint32_t inode, const std::string& name, uint8_t file_type) {
  entry_record r{};
  r.inode = inode;
  r.file_type = file_type;
  copy_text(r.name, sizeof r.name, name.c_str());
  return r;
}

// ---------------------------------------------------------------- search_dir

class SearchDir : public ::testing::TestWithParam<FsKind> {};

TEST_P(SearchDir, StarVisitsEveryEntryInDiskOrderThenKeepsAnsweringZero) {
  MountedFs& fsys = pristine(GetParam());
  auto expected = fsys.listed("/etc");
  fsys.mount();
  ext2_inode etc = inode_copy(fsys.inode_of("/etc"));
  char name[PATH_SIZE] = "";
  std::vector<std::pair<std::string, uint32_t>> seen;
  // Only the first call passes the directory and the pattern. The search remembers them, so the
  // later calls pass null for both.
  for (uint32_t n = search_dir(&etc, "*", name, SEARCH_NEW); n != 0;
       n = search_dir(nullptr, nullptr, name, SEARCH_NEXT)) {
    seen.emplace_back(name, n);
  }
  EXPECT_EQ(seen, expected);
  // Stops the test here if the list is too short, because the next lines index it.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, ".");
  EXPECT_EQ(seen[1].first, "..");
  // Three end states have to answer 0: a finished search asked again, the release itself, and a
  // search continued after its release.
  EXPECT_EQ(search_dir(nullptr, nullptr, name, SEARCH_NEXT), 0u);
  EXPECT_EQ(search_dir(nullptr, nullptr, nullptr, SEARCH_RELEASE), 0u);
  EXPECT_EQ(search_dir(nullptr, nullptr, name, SEARCH_NEXT), 0u);
}

TEST_P(SearchDir, WildcardPatternReturnsOnlyMatchesWithTheirNames) {
  MountedFs& fsys = pristine(GetParam());
  fsys.mount();
  ext2_inode etc = inode_copy(fsys.inode_of("/etc"));
  char name[PATH_SIZE] = "";
  EXPECT_EQ(search_dir(&etc, "p?ss*", name, SEARCH_NEW), fsys.inode_of("/etc/passwd"));
  EXPECT_STREQ(name, "passwd");
  // "passwd" is the only name in /etc that fits the pattern, so the second call must find the end.
  EXPECT_EQ(search_dir(nullptr, nullptr, name, SEARCH_NEXT), 0u);
  EXPECT_EQ(search_dir(&etc, "nosuch", name, SEARCH_NEW), 0u);
}

INSTANTIATE_TEST_SUITE_P(Formats, SearchDir, ::testing::ValuesIn(kAllKinds), kind_name);

// ---------------------------------------------------------------- modify_dir

class ModifyDir : public ::testing::TestWithParam<FsKind> {};

TEST_P(ModifyDir, FindReportsInodeAndModeAndWritesNothing) {
  MountedFs& fsys = pristine(GetParam());
  fsys.mount();
  ext2_inode etc = inode_copy(fsys.inode_of("/etc"));
  // Taken after the mount and the inode load, so the final comparison covers only what the
  // DIR_FIND calls do.
  std::vector<uint8_t> before = fsys.medium_bytes();
  entry_record unused{};
  uint16_t mode = 0;
  EXPECT_EQ(modify_dir(&etc, "passwd", &unused, DIR_FIND, &mode), fsys.inode_of("/etc/passwd"));
  EXPECT_EQ(mode, 0100644);
  ext2_inode root = inode_copy(EXT2_ROOT_INO);
  // A wildcard works here as well; "lib" is the only root entry that begins with "li". Its mode
  // shows that the link itself is reported, not the directory it leads to.
  EXPECT_EQ(modify_dir(&root, "li*", &unused, DIR_FIND, &mode), fsys.inode_of("/lib"));
  EXPECT_EQ(mode, 0120777);
  EXPECT_EQ(modify_dir(&root, "nosuch", &unused, DIR_FIND, &mode), 0u);
  EXPECT_TRUE(fsys.medium_bytes() == before);
}

// The way a rename goes: the new name is free, the old entry is removed
// into a record, which is inserted again under the new name.
TEST_P(ModifyDir, RemoveThenAddUnderANewNameKeepsInodeAndType) {
  // This test writes, so it builds its own image and leaves the shared one alone.
  MountedFs fsys(GetParam());
  uint32_t passwd = fsys.inode_of("/etc/passwd");
  fsys.mount();
  ext2_inode etc = inode_copy(fsys.inode_of("/etc"));
  entry_record record{};
  uint16_t mode = 0;
  EXPECT_EQ(modify_dir(&etc, "shadow.new", &record, DIR_FIND, &mode), 0u);
  EXPECT_EQ(modify_dir(&etc, "passwd", &record, DIR_REMOVE, &mode), passwd);
  EXPECT_EQ(record.inode, passwd);
  EXPECT_EQ(record.name_len, 6);
  EXPECT_STREQ(record.name, "passwd");
  // Only the text is replaced: name_len still says 6 although the new name has 10 characters. The
  // insertion has to measure the name anew.
  copy_text(record.name, sizeof record.name, "shadow.new");
  EXPECT_EQ(modify_dir(&etc, "shadow.new", &record, DIR_ADD, nullptr), 1u);
  fsys.save();
  EXPECT_TRUE(e2fsck_ok(fsys.image(), fsys.offset()));
  auto names = fsys.listed("/etc");
  EXPECT_EQ(std::count(names.begin(), names.end(), std::make_pair(std::string("shadow.new"), passwd)), 1);
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](auto& e) { return e.first == "passwd"; }), 0);
  // Type code 1 is a regular file. The other two variants store no type, so debugfs has to show 0
  // even though the record went through a removal and an insertion.
  int expected_type = std::string(GetParam().variant) == "filetype" ? 1 : 0;
  EXPECT_EQ(fsys.listed_file_type("/etc", "shadow.new"), expected_type);
}

TEST_P(ModifyDir, RemoveMergesTheRecordIntoItsPredecessorAndClearsIt) {
  MountedFs fsys(GetParam());
  uint32_t passwd = fsys.inode_of("/etc/passwd");
  fsys.mount();
  uint32_t etc_n = fsys.inode_of("/etc");
  std::vector<uint8_t> before = directory_bytes(etc_n);
  size_t prev = 0, at = 0;
  // Walks the entries by their record lengths. prev follows until "passwd" is found and then stays
  // at the entry before it. An offset of 0 can mean "not found" because "." lies there.
  for (size_t pos = 0; pos < before.size(); pos += raw_entry(before, pos).rec_len) {
    if (raw_entry(before, pos).name == "passwd") at = pos;
    if (at == 0) prev = pos;
  }
  ASSERT_NE(at, 0u);
  // An entry at the start of a block is removed in another way, which the next test covers.
  ASSERT_NE(at % GetParam().block_size, 0u);
  RawEntry removed = raw_entry(before, at);
  ext2_inode etc = inode_copy(etc_n);
  entry_record record{};
  EXPECT_EQ(modify_dir(&etc, "passwd", &record, DIR_REMOVE, nullptr), passwd);
  std::vector<uint8_t> after = directory_bytes(etc_n);
  // The predecessor takes over the full length of the removed record, including any slack behind
  // its name, so the walk through the block still ends at its edge.
  EXPECT_EQ(raw_entry(after, prev).rec_len, raw_entry(before, prev).rec_len + removed.rec_len);
  // The cleared part is the 8-byte header and the six letters of the name, 14 bytes in all.
  EXPECT_TRUE(std::all_of(after.begin() + long(at), after.begin() + long(at + 8 + removed.name_len),
                          [](uint8_t b) { return b == 0; }));
  fsys.save();
  // The removed name's file goes too, as a delete would do it.
  std::string inode = "<" + std::to_string(passwd) + ">";
  // The file has lost its only name, so it is addressed by number in angle brackets. With its link
  // count at 0 and its inode and blocks freed, e2fsck finds no unattached inode.
  debugfs_change(fsys.image(), fsys.offset(), {"sif " + inode + " links_count 0", "kill_file " + inode});
  EXPECT_TRUE(e2fsck_ok(fsys.image(), fsys.offset()));
}

// An entry that begins a block has no predecessor in its block: it becomes
// a free slot, and an insertion that finds no room before it fills it.
TEST_P(ModifyDir, BlockStartEntryBecomesAFreeSlotThatAddReuses) {
  MountedFs fsys(GetParam());
  uint32_t bs = GetParam().block_size;
  fsys.mount();
  uint32_t two_n = fsys.inode_of("/two");
  std::vector<uint8_t> before = directory_bytes(two_n);
  ASSERT_EQ(before.size(), 2u * bs);
  // The name is read from the block because the test doesn't assume which of the files mke2fs put
  // there.
  RawEntry first = raw_entry(before, bs);
  // As the only entry of its block it must span all of it, or the checks below would not test a
  // free slot of a whole block.
  ASSERT_EQ(first.rec_len, bs);
  ext2_inode two = inode_copy(two_n);
  entry_record record{};
  EXPECT_EQ(modify_dir(&two, first.name.c_str(), &record, DIR_REMOVE, nullptr), first.inode);
  std::vector<uint8_t> removed = directory_bytes(two_n);
  EXPECT_EQ(raw_entry(removed, bs).inode, 0u);
  EXPECT_EQ(raw_entry(removed, bs).rec_len, bs);
  EXPECT_TRUE(std::equal(before.begin(), before.begin() + bs, removed.begin()));
  // The free slot hides nothing: a name behind it would still be found, and
  // the first block is untouched by the removal.
  EXPECT_EQ(modify_dir(&two, first.name.c_str(), &record, DIR_FIND, nullptr), 0u);

  // Uses the record as the removal filled it. The failed DIR_FIND in between must not have changed
  // it, since the original inode number is expected below. The first block has less than 36 bytes
  // left, so the entry can only go into the free slot.
  EXPECT_EQ(modify_dir(&two, first.name.c_str(), &record, DIR_ADD, nullptr), 1u);
  std::vector<uint8_t> added = directory_bytes(two_n);
  RawEntry back = raw_entry(added, bs);
  EXPECT_EQ(back.inode, first.inode);
  EXPECT_EQ(back.rec_len, bs);
  EXPECT_EQ(back.name, first.name);
  fsys.save();
  EXPECT_TRUE(e2fsck_ok(fsys.image(), fsys.offset()));
}

TEST_P(ModifyDir, AddSplitsTheSlackOfTheLastEntryWithRoundedRecordLengths) {
  MountedFs fsys(GetParam());
  uint32_t bs = GetParam().block_size;
  uint32_t motd = fsys.inode_of("/etc/motd");
  fsys.mount();
  uint32_t empty_n = fsys.inode_of("/empty");
  ext2_inode empty = inode_copy(empty_n);
  // Both records point to the inode of /etc/motd, which avoids creating files just to have
  // something to name.
  entry_record four = record_for(motd, "abcd", 1);
  entry_record three = record_for(motd, "efg", 1);
  EXPECT_EQ(modify_dir(&empty, "abcd", &four, DIR_ADD, nullptr), 1u);
  // With 1024-byte blocks, ".." shrinks from 1012 to 12 bytes and "abcd" gets the remaining 1000.
  // The second insertion cuts "abcd" to 16 and gives "efg" the last 984.
  EXPECT_EQ(modify_dir(&empty, "efg", &three, DIR_ADD, nullptr), 1u);
  std::vector<uint8_t> data = directory_bytes(empty_n);
  EXPECT_EQ(raw_entry(data, 12).name, "..");
  EXPECT_EQ(raw_entry(data, 12).rec_len, 12);
  EXPECT_EQ(raw_entry(data, 24).name, "abcd");
  // The length is 4 * (n / 4) + 4 with n = 8 + name length, so an n that is already a multiple of
  // four still gains four: 12 becomes 16.
  EXPECT_EQ(raw_entry(data, 24).rec_len, 16);  // a 4-byte name takes 16 bytes
  EXPECT_EQ(raw_entry(data, 40).name, "efg");
  EXPECT_EQ(raw_entry(data, 40).rec_len, bs - 40);
  EXPECT_EQ(raw_entry(data, 40).inode, motd);
  fsys.save();
  // The inode now has three names: its own and the two added ones. The count is set to match, as
  // e2fsck compares it with the entries it finds.
  debugfs_change(fsys.image(), fsys.offset(), {"sif /etc/motd links_count 3"});
  EXPECT_TRUE(e2fsck_ok(fsys.image(), fsys.offset()));
}

INSTANTIATE_TEST_SUITE_P(Formats, ModifyDir, ::testing::ValuesIn(kAllKinds), kind_name);

// With 1024-byte blocks a fresh directory's ".." has 1000 bytes of slack;
// three 255-byte names leave 472 bytes behind the last, whose own record
// takes 264: a 208-byte record fits only when strictly smaller than the rest.
TEST(ModifyDirSlack, ExactFitIsRefusedAndFourBytesLessIsTaken) {
  MountedFs fsys({1024, "filetype"});
  uint32_t motd = fsys.inode_of("/etc/motd");
  fsys.mount();
  uint32_t empty_n = fsys.inode_of("/empty");
  ext2_inode empty = inode_copy(empty_n);
  // The records start at 24, 288 and 552. The last one reaches the end of the block with 1024 -
  // 552 = 472 bytes, of which it needs 264, leaving 208.
  for (char c : {'A', 'B', 'C'}) {
    entry_record r = record_for(motd, std::string(255, c), 1);
    ASSERT_EQ(modify_dir(&empty, r.name, &r, DIR_ADD, nullptr), 1u);
  }
  std::vector<uint8_t> before = fsys.medium_bytes();
  entry_record exact = record_for(motd, std::string(196, 'D'), 1);  // 4 * 51 + 4 = 208
  EXPECT_EQ(modify_dir(&empty, exact.name, &exact, DIR_ADD, nullptr), 0u);
  // A refused insertion must leave the whole medium as it was, not just the directory.
  EXPECT_TRUE(fsys.medium_bytes() == before);
  // 8 + 195 = 203 rounds up to 204, which is less than the 208 bytes available.
  entry_record smaller = record_for(motd, std::string(195, 'E'), 1);  // 204
  EXPECT_EQ(modify_dir(&empty, smaller.name, &smaller, DIR_ADD, nullptr), 1u);
  std::vector<uint8_t> data = directory_bytes(empty_n);
  EXPECT_EQ(raw_entry(data, 24 + 2 * 264).name, std::string(255, 'C'));
  EXPECT_EQ(raw_entry(data, 24 + 2 * 264).rec_len, 264);
  EXPECT_EQ(raw_entry(data, 24 + 3 * 264).name, std::string(195, 'E'));
  // This comes to 208: the last record keeps the four bytes it doesn't need, so the block stays
  // fully covered.
  EXPECT_EQ(raw_entry(data, 24 + 3 * 264).rec_len, 1024 - 24 - 3 * 264);
  fsys.save();
  // Five names: the file's own and A, B, C and E. D was refused and doesn't count.
  debugfs_change(fsys.image(), fsys.offset(), {"sif /etc/motd links_count 5"});
  EXPECT_TRUE(e2fsck_ok(fsys.image(), fsys.offset()));
}

TEST(ModifyDirSlack, FullDirectoryIsLeftUnchangedAndAddSaysSo) {
  MountedFs fsys({1024, "filetype"});
  uint32_t motd = fsys.inode_of("/etc/motd");
  fsys.mount();
  ext2_inode two = inode_copy(fsys.inode_of("/two"));
  // The first block is full; the second holds one entry of 1024 bytes.
  // Behind its own 36 bytes a 36-byte record fits, leaving 952; 264-byte
  // records split off while the rest exceeds 264 + 264: 952, 688, 424.
  entry_record r = record_for(motd, long_name(9999), 1);
  EXPECT_EQ(modify_dir(&two, r.name, &r, DIR_ADD, nullptr), 1u);
  int added = 0;
  // P goes into 952 bytes, Q into 688 and R into 424, which leaves 160 behind R. S needs 264 and
  // ends the loop, so r still holds the refused record afterwards.
  for (char c = 'P';; ++c) {
    r = record_for(motd, std::string(255, c), 1);
    if (modify_dir(&two, r.name, &r, DIR_ADD, nullptr) != 1) break;
    ++added;
  }
  EXPECT_EQ(added, 3);
  std::vector<uint8_t> full = fsys.medium_bytes();
  EXPECT_EQ(modify_dir(&two, r.name, &r, DIR_ADD, nullptr), 0u);
  EXPECT_TRUE(fsys.medium_bytes() == full);
  fsys.save();
  // Five names again: the file's own, the long name and P, Q and R.
  debugfs_change(fsys.image(), fsys.offset(), {"sif /etc/motd links_count 5"});
  EXPECT_TRUE(e2fsck_ok(fsys.image(), fsys.offset()));
}

// ---------------------------------------------------------------- eatpath

struct PathCase {
  uint16_t operation_mode;
  uint16_t write_sub_mode;
  const char* path;
  const char* expected_inode_path;  // resolved by debugfs
  // Expected value of the global list_filter: 1 when the path ends in a name, 0 when it ends in a
  // slash or is empty.
  uint16_t list_filter;
  // What the path buffer holds after the call, since eatpath changes it in place: a missing
  // leading slash is added and followed links are replaced by their targets.
  const char* resolved;
};

class Eatpath : public ::testing::TestWithParam<PathCase> {};

TEST_P(Eatpath, ResolvesByOperationAndRewritesLinks) {
  const PathCase& c = GetParam();
  MountedFs& fsys = pristine({1024, "filetype"});
  // debugfs doesn't follow a link named last, so "/a/l" as an expected path means the link's own
  // inode.
  uint32_t expected = fsys.inode_of(c.expected_inode_path);
  fsys.mount();
  // Set after mount(), which resets the program state and would come too late here.
  opt.operation_mode = c.operation_mode;
  opt.write_sub_mode = c.write_sub_mode;
  // The buffer needs the full PATH_SIZE because the path can grow: "/lib/libc.so" becomes
  // "/usr/lib/libc.so".
  char path[PATH_SIZE];
  copy_text(path, PATH_SIZE, c.path);
  char entry[PATH_SIZE] = "";
  EXPECT_EQ(eatpath(path, entry, SEARCH_NEW), expected);
  EXPECT_EQ(list_filter, c.list_filter);
  EXPECT_STREQ(path, c.resolved);
}

// A listing gets the directory that holds the last name, a read gets the file itself. For "/a/l",
// delete and rename get the parent and leave the link in the path, attributes gets the link's own
// inode, and create follows it to "/b". A relative target replaces only the link's name:
// "/a/b/l/y" becomes "/a/b/../x/y". Wildcards in the middle are resolved but stay in the text.
INSTANTIATE_TEST_SUITE_P(Table, Eatpath,
                         ::testing::Values(PathCase{MODE_LIST, 0, "/", "/", 0, "/"},
                                           PathCase{MODE_LIST, 0, "", "/", 0, "/"},
                                           PathCase{MODE_LIST, 0, "usr/lib", "/usr", 1, "/usr/lib"},
                                           PathCase{MODE_LIST, 0, "/usr/", "/usr", 0, "/usr/"},
                                           PathCase{MODE_LIST, 0, "/usr", "/", 1, "/usr"},
                                           PathCase{MODE_LIST, 0, "//usr///lib//", "/usr/lib", 0, "//usr///lib//"},
                                           PathCase{MODE_LIST, 0, "/etc/passwd", "/etc", 1, "/etc/passwd"},
                                           PathCase{MODE_READ, 0, "/etc/passwd", "/etc/passwd", 1, "/etc/passwd"},
                                           PathCase{MODE_LIST, 0, "/lib/libc.so", "/usr/lib", 1, "/usr/lib/libc.so"},
                                           PathCase{MODE_READ, 0, "/a/l/c", "/b/c", 1, "/b/c"},
                                           PathCase{MODE_READ, 0, "/a/b/l/y", "/a/x/y", 1, "/a/b/../x/y"},
                                           PathCase{MODE_LIST, 0, "/a/l", "/a", 1, "/b"},
                                           PathCase{MODE_LIST, 0, "/a/l/", "/b", 0, "/b/"},
                                           PathCase{MODE_WRITE, WRITE_DELETE, "/a/l", "/a", 1, "/a/l"},
                                           PathCase{MODE_WRITE, WRITE_RENAME, "/a/l", "/a", 1, "/a/l"},
                                           PathCase{MODE_WRITE, WRITE_ATTRIBUTES, "/a/l", "/a/l", 1, "/a/l"},
                                           PathCase{MODE_WRITE, WRITE_CREATE, "/a/l", "/b", 1, "/b"},
                                           PathCase{MODE_LIST, 0, "/u*/lib/", "/usr/lib", 0, "/u*/lib/"},
                                           PathCase{MODE_LIST, 0, "/usr/../etc/", "/etc", 0, "/usr/../etc/"}));

TEST(EatpathFailures, MissingComponentIsNamedExceptWhenCreating) {
  MountedFs& fsys = pristine({1024, "filetype"});
  fsys.mount();
  FILE* messages = tmpfile();
  ASSERT_NE(messages, nullptr);
  opt.message_stream = messages;
  char entry[PATH_SIZE] = "";
  // The first path lacks a directory in the middle. In the second, "passwd" exists but is a
  // regular file, so the name reported as missing is the "x" behind it.
  for (const char* p : {"/usr/nosuch/x", "/etc/passwd/x"}) {
    char path[PATH_SIZE];
    copy_text(path, PATH_SIZE, p);
    EXPECT_EQ(eatpath(path, entry, SEARCH_NEW), 0u) << p;
  }
  // When creating, the same missing directory still gives 0 but prints nothing: the stream must
  // hold only the two messages from the loop.
  opt.operation_mode = MODE_WRITE;
  opt.write_sub_mode = WRITE_CREATE;
  char path[PATH_SIZE] = "/usr/nosuch/x";
  EXPECT_EQ(eatpath(path, entry, SEARCH_NEW), 0u);
  EXPECT_EQ(stream_text(messages), "Can't find 'nosuch'.\nCan't find 'x'.\n");
  opt.message_stream = stdout;
  fclose(messages);
}

TEST(EatpathFailures, LinkCycleEndsAfterFortyLinksWithAMessage) {
  // One link points to itself and two point to each other. They are added through debugfs to an
  // image of this test's own, so the shared one stays free of cycles.
  MountedFs fsys({1024, "filetype"}, {"symlink /a/self /a/self", "symlink /p q", "symlink /q p"});
  fsys.mount();
  FILE* messages = tmpfile();
  ASSERT_NE(messages, nullptr);
  opt.message_stream = messages;
  char entry[PATH_SIZE] = "";
  // Here the loop lies in the middle of the path; in "/p" below it is the last name.
  char self[PATH_SIZE] = "/a/self/x";
  EXPECT_EQ(eatpath(self, entry, SEARCH_NEW), 0u);
  char pair[PATH_SIZE] = "/p";
  EXPECT_EQ(eatpath(pair, entry, SEARCH_NEW), 0u);
  // The messages must quote the path as it was passed in, although following links rewrites the
  // buffer.
  EXPECT_EQ(stream_text(messages),
            "Too many symbolic links (more than 40) in '/a/self/x': they may form a loop.\n"
            "Too many symbolic links (more than 40) in '/p': they may form a loop.\n");
  opt.message_stream = stdout;
  fclose(messages);
}

}  // namespace
