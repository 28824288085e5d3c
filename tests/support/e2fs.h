// ext2 file systems made, changed and checked by the real e2fsprogs, inside
// a region of a whole-disk image file.
//
// Every tool reaches a file system inside a partition through the
// "image?offset=N" syntax of the e2fsprogs I/O layer, so nothing is ever
// copied out of or back into an image. Offsets are in bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/run.h"

namespace testsupport {

// "image" for offset 0, else "image?offset=N": the name e2fsprogs open.
std::string fs_spec(const std::string& image, uint64_t offset);

// Runs mke2fs -q -F -t ext2 -I 128 -E offset=N,nodiscard IMAGE SIZE on the
// bytes [offset, offset + size_bytes) of image, creating or growing the
// (sparse) file as needed. extra_options come after the defaults, so "-I 256"
// or "-b 4096" override them; "-E x" or "-Ex" is merged into the -E list,
// since mke2fs would let a second -E replace the offset. Common extras:
// "-b" "1024", "-r" "0", "-O" "^filetype", "-d" DIR (populate from a host
// directory), "-N" "64".
//
// The defaults make a file system qls accepts: 128-byte inodes (so that
// byte offsets computed by the tests hold) and this mke2fs's ext2 features
// (ext_attr, resize_inode, dir_index, filetype, sparse_super, large_file),
// none of which qls refuses. make_default_disk makes today's defaults.
// env reaches mke2fs, e.g. {"E2FSPROGS_FAKE_TIME", "981173106"} to fix the
// times it writes. Throws std::runtime_error with mke2fs's output on failure.
void make_ext2(const std::string& image, uint64_t offset, uint64_t size_bytes,
               std::vector<std::string> extra_options = {}, const Env& env = {});

// The common case in one call: a sparse disk image of 1 MiB + fs_bytes whose
// primary table has a single Linux partition (type 0x83, slot 1) from sector
// 2048 to the end, holding a fresh ext2 made as by make_ext2. Returns the
// partition's byte offset (1048576).
uint64_t make_ext2_disk(const std::string& image, uint64_t fs_bytes, std::vector<std::string> extra_options = {},
                        const Env& env = {});

// As make_ext2_disk, but made the way a user makes one today: mke2fs -t
// TYPE ("ext2", "ext3") with this mke2fs's defaults for it (256-byte
// inodes, the type's features), no -I 128. extra_options as for make_ext2.
uint64_t make_default_disk(const std::string& image, uint64_t fs_bytes, const std::string& type,
                           std::vector<std::string> extra_options = {});

// debugfs -R COMMAND on the file system at offset (read-only unless write).
// debugfs exits 0 even when the command fails: look at err.
RunResult debugfs(const std::string& image, uint64_t offset, const std::string& command, bool write = false);
// Several commands in one run (fed through "-f -"); out echoes each as
// "debugfs: COMMAND" before its output.
RunResult debugfs_script(const std::string& image, uint64_t offset, const std::vector<std::string>& commands,
                         bool write = false);
// What debugfs reported as errors: its standard error less the banner line
// it always prints ("debugfs 1.47.0 (...)"). Empty when every command went
// through.
std::string debugfs_errors(const RunResult& r);
// Changes the file system with debugfs -w, the commands in one run; throws
// with debugfs's errors when any command failed (its exit status is 0 even
// then), so a broken fixture stops the test instead of misleading it.
void debugfs_change(const std::string& image, uint64_t offset, const std::vector<std::string>& commands);

// debugfs commands that cut the free space into `holes` one-block holes:
// 2 x holes copies of one_block_file (a file that takes one block: on
// inline_data file systems a whole block, which is never kept inline), 200
// to a directory /fillN so that no directory grows large, then every other
// one removed again. Ends in the root directory.
void append_hole_cutting(std::vector<std::string>& script, const std::string& one_block_file, uint32_t holes);

// The contents of a file of the file system (debugfs "cat"); throws when
// debugfs reports an error.
std::string fs_read_file(const std::string& image, uint64_t offset, const std::string& path);

// e2fsck -fn on the file system at offset: status and both outputs. A file
// system that is only marked not clean (s_state 0, as qls leaves it after a
// create or delete) is checked anyway because of -f, and passes with 0.
RunResult e2fsck_clean(const std::string& image, uint64_t offset);

// Passes when e2fsck -fn exits 0 and answered no question ("...? no"):
// e2fsck -n lets a wrong free count in the superblock pass with status 0
// and only asks "Fix? no", and qls must keep those counts right too. The
// failure message carries e2fsck's whole output.
::testing::AssertionResult e2fsck_ok(const std::string& image, uint64_t offset);

}  // namespace testsupport
