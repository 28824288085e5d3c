// Extended attributes and ACLs of a host tree copied in (-WRITE -copy -r):
// written into the new inodes as Linux keeps them, in the inode while they
// fit and the rest in an attribute block, so that e2fsck finds nothing to
// fix and the kernel shows the host's attributes; an entry whose set the
// file system cannot hold is passed over before anything of it is written.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>

#include "support/e2fs.h"
#include "support/files.h"
#include "support/kernel.h"
#include "support/run.h"

using namespace testsupport;

namespace {

struct Layout {
  const char* name;
  const char* type;        // what the disk is made as
  uint32_t big_value;      // bytes of a value that only an attribute block holds
};

// 4 KiB blocks, 256-byte inodes and metadata checksums; 1 KiB blocks,
// 128-byte inodes (every attribute in a block) and no ext_attr feature yet.
const Layout kLayouts[] = {{"ext4", "ext4", 3000}, {"ext2", "ext2", 900}};

struct Disk {
  TempDir dir{memory_backed_directory()};
  std::string image = dir.file("disk.img");
  std::string host = dir.file("host");
  uint64_t offset = 0;
  explicit Disk(const std::string& type) {
    offset = type == "ext4" ? make_default_disk(image, 8u << 20, "ext4", {"-b", "4096"})
                            : make_ext2_disk(image, 8u << 20, {"-b", "1024", "-O", "^ext_attr"});
  }
  RunResult qls(std::vector<std::string> args) {
    std::vector<std::string> words{"-WRITE", "-q", "-s/dev/hda1"};
    words.insert(words.end(), args.begin(), args.end());
    return run_qls(words, {{"QLS_HD0", image}}, "", dir.path());
  }
  // A shell script run with $T the host tree, made first.
  void host_tree(const std::string& script) {
    RunResult r = run_program("sh", {"-c", "set -e; mkdir -p $T; " + script, "sh"}, {{"T", host}});
    if (r.status != 0) throw std::runtime_error("host tree: " + r.err);
  }
};

// Attributes of every namespace, ACLs of both kinds, an empty value, a
// link's own attribute, a value only a block holds and a file whose
// attributes are split between its inode and its block.
std::string attribute_tree(uint32_t big_value) {
  return "mkdir -p $T/d/sub; printf 'hello\\n' > $T/f; : > $T/big; : > $T/split; mkfifo $T/p; ln -s f $T/l\n"
         "setfattr -n user.comment -v 'a comment' $T/f\n"
         "setfattr -n security.test -v 0x01020304 $T/f\n"
         "setfattr -n trusted.note -v trusted $T/f\n"
         "setfattr -n user.empty $T/f\n"
         "setfacl -m u:1234:rw,g:5678:r $T/f\n"
         "setfacl -m u:42:rwx -d -m u:1234:rwx,g:99:rx $T/d\n"
         "setfattr -n user.dir -v here $T/d/sub\n"
         "setfattr -n trusted.fifo -v f $T/p\n"
         "setfattr -h -n trusted.link -v 'of the link' $T/l\n"
         "setfattr -n user.big -v \"$(head -c " +
         std::to_string(big_value) +
         " /dev/zero | tr '\\0' v)\" $T/big\n"
         "setfattr -n user.a -v 0x$(printf '%080d' 0 | tr 0 7) $T/split\n"
         "setfattr -n user.b -v \"$(head -c 200 /dev/zero | tr '\\0' b)\" $T/split\n"
         "setfattr -n trusted.c -v c $T/split\n";
}

// A tool's report on every entry below root, in the order of their paths.
std::string report(const std::string& root, const std::string& tool) {
  RunResult r = run_program("sh", {"-c", "cd \"$1\" && find . ! -name . | sort | xargs " + tool, "sh", root});
  if (r.status != 0) throw std::runtime_error(tool + ": " + r.err);
  return r.out;
}

// Every attribute, ACLs among them, of the entries themselves.
std::string attributes_of(const std::string& root) { return report(root, "getfattr -h -d -m - -e hex"); }
// The ACLs as getfacl reads them (it follows links: they have none).
std::string acls_of(const std::string& root) { return report(root, "getfacl -p -s"); }

// debugfs's "File ACL:" of an inode: its attribute block, 0 for none.
std::string attribute_block(const Disk& d, const std::string& path) {
  RunResult r = debugfs(d.image, d.offset, "stat " + path);
  std::smatch m;
  if (!std::regex_search(r.out, m, std::regex("File ACL: (\\d+)"))) throw std::runtime_error(r.out + r.err);
  return m[1];
}

class TreeInAttributes : public ::testing::TestWithParam<Layout> {};

TEST_P(TreeInAttributes, TheKernelShowsTheHostsAttributesAndAcls) {
  const Layout& layout = GetParam();
  Disk d(layout.type);
  d.host_tree(attribute_tree(layout.big_value));
  RunResult r = d.qls({"-copy", "-r", d.host, "/t"});
  ASSERT_EQ(r.status, 0) << r;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(e2fsck_ok(d.image, d.offset));
  {
    KernelMount mount(d.image, d.offset, true);
    std::string t = mount.path() + "/t";
    EXPECT_EQ(attributes_of(t), attributes_of(d.host));
    EXPECT_EQ(acls_of(t), acls_of(d.host));
  }
  RunResult ea = debugfs(d.image, d.offset, "ea_list /t/big");
  EXPECT_NE(ea.out.find("user.big (" + std::to_string(layout.big_value) + ")"), std::string::npos) << ea;
  EXPECT_NE(attribute_block(d, "/t/big"), "0");
  // With room in the inode the small ones stay there.
  EXPECT_EQ(attribute_block(d, "/t/d/sub") == "0", std::string(layout.type) == "ext4");
  EXPECT_NE(attribute_block(d, "/t/split"), "0");
  RunResult features = debugfs(d.image, d.offset, "features");
  EXPECT_NE(features.out.find("ext_attr"), std::string::npos) << features;
}

INSTANTIATE_TEST_SUITE_P(Layouts, TreeInAttributes, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

// Run as an ordinary user, the copy is not given the user.* attributes of
// directories it may not read: one note for them all, and the rest of
// the entries keep theirs.
TEST(TreeInAttributeCases, WhatTheHostDoesNotGiveIsNamedOnce) {
  Disk d("ext4");
  d.host_tree("mkdir $T/a $T/b $T/c; setfattr -n user.x -v 1 $T/a; setfattr -n user.y -v 2 $T/b; "
              "setfattr -n user.ok -v 3 $T/c; chmod 300 $T/a $T/b");
  ASSERT_EQ(::chmod(d.dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(d.image.c_str(), 0666), 0);
  RunResult r = run_program("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", qls_binary(), "-WRITE",
                                        "-q", "-s/dev/hda1", "-copy", "-r", d.host, "/t"},
                            {{"QLS_HD0", d.image}}, "", d.dir.path());
  // The directories it may not list are passed over.
  EXPECT_EQ(r.status, 255) << r;
  const std::string note = "Note: 'user.*' extended attributes are not kept: the host does not give them\n";
  size_t first = r.out.find(note);
  EXPECT_NE(first, std::string::npos) << r;
  EXPECT_EQ(r.out.find(note, first + 1), std::string::npos) << r;
  EXPECT_TRUE(e2fsck_ok(d.image, d.offset));
  RunResult ea = debugfs(d.image, d.offset, "ea_list /t/c");
  EXPECT_NE(ea.out.find("user.ok (1) = \"3\""), std::string::npos) << ea;
  EXPECT_EQ(debugfs(d.image, d.offset, "ea_list /t/a").out.find("user.x"), std::string::npos);
}

// An entry whose attributes the file system cannot hold is passed over
// before any of its writes and the copy goes on; the tree's own directory
// ends the run. The run ends with -1, and the file system is sound.
struct Refusal {
  const char* name;
  const char* type;
  const char* target;   // below $T, "." for the tree itself
  const char* script;   // sets the attributes of $X, the target
  const char* message;  // {x}: the target's path on the host
};

const Refusal kRefusals[] = {
    {"ValueLargerThanABlock", "ext4", "x", "setfattr -n user.huge -v \"$(head -c 5000 /dev/zero | tr '\\0' v)\" $X",
     "Skip {x} --- its extended attribute user.huge is larger than an attribute block holds\n"},
    {"MoreThanInodeAndBlockHold", "ext2", "x",
     "V=$(head -c 400 /dev/zero | tr '\\0' v); for n in 1 2 3; do setfattr -n user.a$n -v $V $X; done",
     "Skip {x} --- its extended attributes take more room than its inode and one attribute block have\n"},
    {"TheTreeItself", "ext2", ".", "setfattr -n user.huge -v \"$(head -c 1000 /dev/zero | tr '\\0' v)\" $X",
     "Sorry, '{x}' cannot be written: its extended attribute user.huge is larger than an attribute block holds\n"},
};

class TreeInAttributeRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(TreeInAttributeRefusals, PassOverTheEntryBeforeItsWrites) {
  const Refusal& c = GetParam();
  Disk d(c.type);
  d.host_tree(std::string("mkdir $T/a; : > $T/x; X=$T/") + c.target + "; " + c.script);
  RunResult r = d.qls({"-copy", "-r", d.host, "/t"});
  EXPECT_EQ(r.status, 255) << r;
  std::string target = std::string(c.target) == "." ? d.host : d.host + "/" + c.target;
  EXPECT_NE(r.out.find(std::regex_replace(c.message, std::regex("\\{x\\}"), target)), std::string::npos) << r;
  EXPECT_TRUE(e2fsck_ok(d.image, d.offset));
  bool whole_tree_refused = std::string(c.target) == ".";
  EXPECT_EQ(debugfs_errors(debugfs(d.image, d.offset, "stat /t")).empty(), !whole_tree_refused);
  EXPECT_NE(debugfs_errors(debugfs(d.image, d.offset, "stat /t/x")), "");
  EXPECT_EQ(debugfs_errors(debugfs(d.image, d.offset, "stat /t/a")).empty(), !whole_tree_refused);
}

INSTANTIATE_TEST_SUITE_P(Cases, TreeInAttributeRefusals, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
