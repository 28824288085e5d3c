/*
 * Builds an ext2 or ext4 disk image by running a shell script inside the mounted file system,
 * gives tests copies of it, and turns a tree into text for comparison. kernel_tree_image hands
 * cached_image a callback that formats, mounts and fills the disk; TreeImageCopy copies the result
 * and runs qls on the copy.
 */
#include "support/trees.h"

#include <stdexcept>

#include "support/e2fs.h"
#include "support/images.h"
#include "support/kernel.h"
#include "support/run.h"

namespace testsupport {

namespace {

// Run with $M the mount point; the kernel makes everything, so every
// feature of the tree is one Linux itself wrote.
std::string tree_script(uint32_t big_entries) {
  // The literal is split once to insert big_entries as the loop bound. The touch commands follow
  // everything that creates entries under $T, since a new entry would change its directory's time
  // again. The long link's target is 30 parts of 100 characters, 3000 in all.
  return R"SH(set -e
T=$M/tree
mkdir -p $T/sub/deep $T/big $T/empty
printf 'hello\n' > $T/a.txt
seq 1 60000 > $T/sub/numbers.txt
head -c 5000 /dev/zero | tr '\0' 'z' > $T/sub/deep/five_k
truncate -s 20M $T/sparse
printf 'x' | dd of=$T/sparse bs=1 seek=7000000 conv=notrunc status=none
printf 'y' | dd of=$T/sparse bs=1 seek=20971519 conv=notrunc status=none
ln $T/a.txt $T/sub/hard_a
ln $T/a.txt $T/hard_b
ln -s a.txt $T/link
ln -s "$(for i in $(seq 1 30); do printf '%099d/' $i; done)" $T/sub/long_link
mkfifo $T/fifo
mknod $T/cdev c 4 5
mknod $T/bdev b 259 70000
install -m 4755 /dev/null $T/setuid
chmod 1777 $T/empty
chown 70000:80000 $T/sub $T/sub/numbers.txt
chown -h 70001:80001 $T/link
setfattr -n user.comment -v 'a comment' $T/a.txt
setfattr -n user.big -v "$(printf 'v%.0s' $(seq 1 900))" $T/sub/numbers.txt
setfattr -n security.test -v 0x01020304 $T/a.txt
setfattr -n trusted.note -v trusted $T/sub
setfacl -m u:1234:rw,g:5678:r $T/sub/numbers.txt
setfacl -d -m u:1234:rwx $T/sub/deep
i=0; while [ $i -lt )SH" + std::to_string(big_entries) + R"SH( ]; do : > $T/big/entry_$i; i=$((i+1)); done
touch -d '2020-01-02 03:04:05.123456789' $T/a.txt $T/sparse
touch -h -d '1999-12-31 23:59:59.5' $T/link
touch -d '2038-06-01 00:00:00.000000001' $T/sub/deep/five_k
touch -a -d '2001-02-03 04:05:06.7' $T/sub/numbers.txt
touch -d '2021-05-06 07:08:09.25' $T/sub/deep $T/sub $T
mkdir -p $M/etc
printf 'root:x:0:0:root:/root:/bin/sh\nalice:x:70000:80000::/home/alice:/bin/sh\nalias:x:70000:1::/:/bin/sh\n' > $M/etc/passwd
printf 'root:x:0:\nstaff:x:80000:alice\n' > $M/etc/group
)SH";
}

}  // namespace

TreeImage kernel_tree_image(const std::string& type, uint32_t big_entries) {
  TreeImage t;
  t.offset = 1048576;
  // The key holds the whole script, so an edit to it gives a new key although the name stays the
  // same.
  std::string key = type + " entries=" + std::to_string(big_entries) + " " + tree_script(big_entries);
  t.image = cached_image("tree-" + type + "-" + std::to_string(big_entries), key, [&](const std::string& image) {
    // Every empty file needs an inode: 10000 entries ask for 10256, leaving 256 for the rest.
    std::vector<std::string> options{"-b", "4096", "-N", std::to_string(big_entries + 256)};
    if (type == "ext2") {
      if (make_ext2_disk(image, 64u << 20, options) != t.offset) throw std::runtime_error("offset moved");
    } else if (make_default_disk(image, 64u << 20, type, options) != t.offset) {
      throw std::runtime_error("offset moved");
    }
    KernelMount mount(image, t.offset);
    mount.run(tree_script(big_entries));
  });
  return t;
}

// Members are initialised in declaration order, so dir and the image path exist before the copy is
// made.
TreeImageCopy::TreeImageCopy(const TreeImage& t) : offset(t.offset) { copy_sparse(t.image, image); }

RunResult TreeImageCopy::qls(std::vector<std::string> args, const std::string& answers, Env env,
                             const std::string& stdout_file) {
  // env is a copy, so the caller's map is untouched; a QLS_HD0 it contains is replaced.
  env["QLS_HD0"] = image;
  return run_qls(args, env, answers, dir.path(), stdout_file);
}

std::string tree_listing(const std::string& root, bool with_atime) {
  std::vector<std::string> args{source_dir() + "/tests/support/tree_listing.py", root};
  if (!with_atime) args.push_back("--no-atime");
  RunResult r = run_program("python3", args);
  if (r.status != 0) throw std::runtime_error("tree_listing.py " + root + ": " + r.err);
  return r.out;
}

}  // namespace testsupport
