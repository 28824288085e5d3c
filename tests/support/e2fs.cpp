// ext2 file systems made, changed and checked by the real e2fsprogs.
#include "support/e2fs.h"

#include <sys/stat.h>

#include <sstream>
#include <stdexcept>

#include "support/files.h"
#include "support/partition_table.h"

namespace testsupport {

// mke2fs gets its offset through -E instead, so run_mke2fs uses this name only in its error
// message; debugfs and e2fsck open it as it stands.
std::string fs_spec(const std::string& image, uint64_t offset) {
  return offset == 0 ? image : image + "?offset=" + std::to_string(offset);
}

namespace {

void require_success(const RunResult& r, const std::string& what) {
  if (r.status != 0) {
    throw std::runtime_error(what + " failed: exit status " + std::to_string(r.status) + "\n" + r.out + r.err);
  }
}

// Grows (never shrinks) a file to at least size bytes, leaving a hole.
void ensure_size(const std::string& image, uint64_t size) {
  struct stat st;
  if (stat(image.c_str(), &st) != 0) {
    make_sparse_image(image, size);
  } else if (static_cast<uint64_t>(st.st_size) < size) {
    // Growing in place keeps what the file already holds, such as a partition table written before
    // the file system is made. A file that is long enough is left alone.
    if (truncate(image.c_str(), static_cast<off_t>(size)) != 0) throw std::runtime_error("cannot grow " + image);
  }
}

// mke2fs with base_options, then the extra options as make_ext2 takes them.
void run_mke2fs(const std::string& image, uint64_t offset, uint64_t size_bytes, std::vector<std::string> base_options,
                const std::vector<std::string>& extra_options, const Env& env) {
  if (size_bytes < 64 * 1024) throw std::invalid_argument("mke2fs: file system too small");
  ensure_size(image, offset + size_bytes);

  // nodiscard: on a plain file, discarding would punch holes in the image,
  // and a file system never needs its free blocks zeroed here.
  std::string extended = "offset=" + std::to_string(offset) + ",nodiscard";
  // Appended in place: GCC 12 at -O3 takes "," + a temporary string for an
  // overlapping copy and warns (-Wrestrict), wrongly.
  auto add_extended = [&extended](const std::string& options, size_t from) {
    extended.push_back(',');
    extended.append(options, from, std::string::npos);
  };
  std::vector<std::string> rest;
  for (size_t i = 0; i < extra_options.size(); ++i) {
    const std::string& o = extra_options[i];
    if (o == "-E" && i + 1 < extra_options.size()) {
      // Stepping i here consumes the value, which would otherwise end up in rest as an option of
      // its own. With offset 1048576, "-E" "hash_seed=x" gives the single list
      // "offset=1048576,nodiscard,hash_seed=x".
      add_extended(extra_options[++i], 0);
    } else if (o.size() > 2 && o.rfind("-E", 0) == 0) {
      add_extended(o, 2);
    } else {
      rest.push_back(o);
    }
  }

  std::vector<std::string> args{"-q", "-F"};
  args.insert(args.end(), base_options.begin(), base_options.end());
  args.insert(args.end(), {"-E", extended});
  args.insert(args.end(), rest.begin(), rest.end());
  args.push_back(image);
  // With the k suffix the size does not depend on the block size chosen by -b: 1048576 bytes
  // become "1024k". A remainder below 1024 bytes is dropped.
  args.push_back(std::to_string(size_bytes / 1024) + "k");
  require_success(run_program("mke2fs", args, env), "mke2fs on " + fs_spec(image, offset));
}

// A sparse disk of 1 MiB + fs_bytes with one Linux partition from sector
// 2048 to its end; returns the partition's byte offset.
uint64_t make_single_partition_disk(const std::string& image, uint64_t fs_bytes) {
  constexpr uint32_t kStart = 2048;
  const uint64_t secs = fs_bytes / kSectorSize;
  // Start and length together must stay within 32 bits, so at most 4294965247 sectors pass; the
  // check comes before any file is made.
  if (secs > UINT32_MAX - kStart) throw std::invalid_argument("make_ext2_disk: partition too large");
  make_sparse_image(image, uint64_t{kStart} * kSectorSize + fs_bytes);
  PartitionTable mbr;
  mbr.entries[0] = primary_entry(0x83, kStart, static_cast<uint32_t>(secs));
  // Needs the image to exist, since write_bytes does not create files. The table lies in sector 0,
  // ahead of the file system, so the later mke2fs run leaves it alone.
  write_partition_table(image, 0, mbr);
  return uint64_t{kStart} * kSectorSize;
}

}  // namespace

void make_ext2(const std::string& image, uint64_t offset, uint64_t size_bytes, std::vector<std::string> extra_options,
               const Env& env) {
  run_mke2fs(image, offset, size_bytes, {"-t", "ext2", "-I", "128"}, extra_options, env);
}

uint64_t make_ext2_disk(const std::string& image, uint64_t fs_bytes, std::vector<std::string> extra_options,
                        const Env& env) {
  const uint64_t offset = make_single_partition_disk(image, fs_bytes);
  // Rounded down to whole sectors, as the partition's length was, so that the file system does not
  // reach past its partition: 1000300 bytes become 999936.
  make_ext2(image, offset, fs_bytes / kSectorSize * kSectorSize, std::move(extra_options), env);
  return offset;
}

uint64_t make_default_disk(const std::string& image, uint64_t fs_bytes, const std::string& type,
                           std::vector<std::string> extra_options) {
  const uint64_t offset = make_single_partition_disk(image, fs_bytes);
  run_mke2fs(image, offset, fs_bytes / kSectorSize * kSectorSize, {"-t", type}, extra_options, {});
  return offset;
}

void append_hole_cutting(std::vector<std::string>& script, const std::string& one_block_file, uint32_t holes) {
  for (uint32_t i = 0; i < 2 * holes; ++i) {
    // Every 200 files a new directory starts. The cd / comes first because mkdir works from the
    // current directory and would nest fill1 inside fill0.
    if (i % 200 == 0) {
      script.push_back("cd /");
      script.push_back("mkdir fill" + std::to_string(i / 200));
      script.push_back("cd fill" + std::to_string(i / 200));
    }
    script.push_back("write " + one_block_file + " s" + std::to_string(i));
  }
  // Numbering runs on across directories, so the directory follows from i. With holes = 150, files
  // s0 to s199 go to /fill0 and s200 to s299 to /fill1, and the 150 even ones are removed; the odd
  // ones stay to keep the freed blocks apart.
  for (uint32_t i = 0; i < 2 * holes; i += 2)
    script.push_back("rm /fill" + std::to_string(i / 200) + "/s" + std::to_string(i));
  script.push_back("cd /");
}

RunResult debugfs(const std::string& image, uint64_t offset, const std::string& command, bool write) {
  std::vector<std::string> args;
  if (write) args.push_back("-w");
  args.insert(args.end(), {"-R", command, fs_spec(image, offset)});
  return run_program("debugfs", args);
}

RunResult debugfs_script(const std::string& image, uint64_t offset, const std::vector<std::string>& commands,
                         bool write) {
  std::string script;
  for (const auto& c : commands) script += c + "\n";
  std::vector<std::string> args;
  if (write) args.push_back("-w");
  args.insert(args.end(), {"-f", "-", fs_spec(image, offset)});
  return run_program("debugfs", args, {}, script);
}

std::string debugfs_errors(const RunResult& r) {
  // debugfs always names itself on stderr; any further line is an error
  // such as "File not found by ext2_lookup".
  std::string errors;
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);) {
    // The blank after the name tells the banner from messages that start with "debugfs:", which
    // are kept as errors.
    if (line.rfind("debugfs ", 0) == 0 && line.find(" (") != std::string::npos) continue;
    errors += line + "\n";
  }
  // A run that died or failed without a word on stderr still gives a non-empty result, which
  // callers take as failure.
  if (r.status != 0 || r.signal != 0) errors += "exit status " + std::to_string(r.status) + "\n";
  return errors;
}

void debugfs_change(const std::string& image, uint64_t offset, const std::vector<std::string>& commands) {
  RunResult r = debugfs_script(image, offset, commands, true);
  std::string errors = debugfs_errors(r);
  // r.out echoes the commands, so the message shows which one failed. The throw undoes nothing:
  // changes already made stay in the image.
  if (!errors.empty()) throw std::runtime_error("debugfs on " + fs_spec(image, offset) + ":\n" + r.out + errors);
}

std::string fs_read_file(const std::string& image, uint64_t offset, const std::string& path) {
  RunResult r = debugfs(image, offset, "cat " + path);
  std::string errors = debugfs_errors(r);
  if (!errors.empty()) throw std::runtime_error("debugfs cat " + path + " on " + fs_spec(image, offset) + ":\n" + errors);
  return r.out;
}

RunResult e2fsck_clean(const std::string& image, uint64_t offset) {
  // -n opens the file system read-only and answers no to each question, so checking does not
  // change the image.
  return run_program("e2fsck", {"-fn", fs_spec(image, offset)});
}

::testing::AssertionResult e2fsck_ok(const std::string& image, uint64_t offset) {
  RunResult r = e2fsck_clean(image, offset);
  bool asked = false;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    // The length test comes first because size() - 4 would wrap around on a shorter line.
    if (line.size() >= 4 && line.compare(line.size() - 4, 4, "? no") == 0) asked = true;
  }
  if (r.status == 0 && !asked) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "e2fsck -fn " << fs_spec(image, offset) << " found problems: " << r;
}

}  // namespace testsupport
