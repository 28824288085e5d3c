// Every writing operation, ended at each of its writes by a stop (as if
// killed), a disk that fails from there on, or a power cut that lets only
// some of the unflushed writes through, must leave a file system that
// e2fsck -p repairs without asking: marked not clean unless it is
// consistent, every file that was there before intact at its path, a new
// entry whole or absent. With a journal the rule is stricter: once the
// journal is replayed, the file system is clean and holds the tree of
// before or of after, nothing between. The runs go in-process through the
// fault disk of the emulated PC, on copies of one image made per case by
// mke2fs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string_view>
#include <unordered_map>

#include "front/front.h"
#include "platform/pc.h"
#include "support/kernel.h"
#include "write_ops_fixture.h"

using namespace writeops;

namespace {

// The clock of the emulated PC, fixed so that reruns write the same bytes.
constexpr int64_t kNow = 1767225600;  // 2026-01-01

class FixedClockDos : public pc::Dos {
 public:
  int64_t clock_seconds() override { return kNow; }
};

// ---------------------------------------------------------------- trees

// A file, directory or symbolic link as debugfs's rdump delivers it.
struct Node {
  char type;             // 'f', 'd', 'l'
  std::string contents;  // a file's bytes, a link's target
  bool operator==(const Node&) const = default;
};
using Tree = std::map<std::string, Node>;

Tree read_tree(const std::string& root) {
  Tree tree;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string path = "/" + e.path().lexically_relative(root).string();
    if (e.is_symlink())
      tree[path] = {'l', fs::read_symlink(e.path()).string()};
    else if (e.is_directory())
      tree[path] = {'d', ""};
    else
      tree[path] = {'f', read_file(e.path().string())};
  }
  return tree;
}

// The whole tree of the file system in the image file.
Tree dump_tree(const std::string& image, const std::string& scratch) {
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  RunResult r = run_program("debugfs", {"-R", "rdump / " + scratch, image});
  if (r.status != 0) throw std::runtime_error("debugfs rdump failed: " + r.err);
  return read_tree(scratch);
}

// ---------------------------------------------------------------- the operations

// One writing run and what it may leave of the paths it touches.
struct Scenario {
  const char* name = "";
  std::function<void(const std::string& root, uint32_t bs)> populate = {};
  std::vector<std::string> debugfs_commands = {};
  std::vector<std::string> args = {};                   // "@" stands for the host file to copy in
  std::function<std::string(uint32_t bs)> source = {};  // the host file's bytes
  std::string created = {};       // whole or absent
  Node created_node = {};         // what it holds when present (a file's bytes come from source)
  std::string removed = {};       // may survive unchanged
  std::string renamed_from = {};  // at either name or both, unchanged
  std::string renamed_to = {};
  bool only_1k = false;  // a large tree: swept with 1 KiB blocks only
  // Small files and directories kept in their inodes: swept on ext4 with
  // inline_data only.
  bool inline_data = false;
  bool indexed = false;  // e2fsck -D gives the directories of more than one block their index
  // Entries that move to another block are in both between two writes, a
  // state on which e2fsck -p asks before it drops one of each pair: there
  // e2fsck -y must repair it and lose nothing.
  bool may_leave_duplicates = false;
};

std::string numbered_bytes(size_t n) {
  std::string s(n, '\0');
  std::mt19937 gen{uint32_t(n)};
  for (char& c : s) c = char(gen());
  return s;
}

void standard_tree(const std::string& root, uint32_t) {
  put_file(root, "/home/user/notes.txt", numbered_bytes(20000));
  put_file(root, "/home/user/report.txt", "quarterly\n");
  put_file(root, "/home/user/a.txt", "a\n");
  put_file(root, "/big.bin", numbered_bytes(70000));
  put_dir(root, "/emptydir");
  put_symlink(root, "notes.txt", "/home/user/link");
}

// /full: packed entries filling `blocks` directory blocks, so that a new
// name of their length fits into none of them. A block after the first
// holds no "." and "..".
std::function<void(const std::string&, uint32_t)> full_directory(int blocks) {
  return [blocks](const std::string& root, uint32_t bs) {
    standard_tree(root, bs);
    int entries = first_block_capacity(bs) + (blocks - 1) * int(bs / 36);
    for (int i = 0; i < entries; ++i) put_file(root, "/full/" + packed_name(i), "x");
  };
}

std::function<void(const std::string&, uint32_t)> with_two_block_directory() {
  return [](const std::string& root, uint32_t bs) {
    standard_tree(root, bs);
    two_block_directory(bs)(root);
  };
}

// /idx: 150 entries, which e2fsck -D spreads over leaves that it leaves
// about four fifths full: a name of 255 bytes fits into none of them, so
// its insert splits the leaf that the index names for it.
std::function<void(const std::string&, uint32_t)> indexed_directory() {
  return [](const std::string& root, uint32_t bs) {
    standard_tree(root, bs);
    for (int i = 0; i < 150; ++i) put_file(root, "/idx/" + packed_name(i), "");
  };
}

const std::string kLongName(60, 'n');
const std::string kLongestName(255, 'L');

// /tiny.txt and /emptydir lie in their inodes where the file system has
// inline_data (the root does not: mke2fs gives it a block).
void tree_with_tiny_file(const std::string& root, uint32_t bs) {
  standard_tree(root, bs);
  put_file(root, "/tiny.txt", "tiny\n");
}

std::vector<Scenario> scenarios() {
  auto small = [](uint32_t) { return std::string("a small file\n"); };
  auto indirect = [](uint32_t bs) { return numbered_bytes(14 * bs + 100); };
  std::vector<Scenario> s;
  s.push_back({.name = "copy_small", .populate = standard_tree, .args = {"-copy", "@", "/home/user/new.txt"},
               .source = small, .created = "/home/user/new.txt"});
  s.push_back({.name = "copy_indirect", .populate = standard_tree, .args = {"-copy", "@", "/home/user/new.bin"},
               .source = indirect, .created = "/home/user/new.bin"});
  const std::string newcomer = "/full/a_newcomer_with_its_name";
  s.push_back({.name = "copy_growing_directory", .populate = full_directory(1), .args = {"-copy", "@", newcomer},
               .source = small, .created = newcomer});
  // The 13th block of a directory needs a new pointer block; the 14th goes
  // into the one there is.
  s.push_back({.name = "copy_growing_directory_new_pointer_block", .populate = full_directory(12),
               .args = {"-copy", "@", newcomer}, .source = small, .created = newcomer, .only_1k = true});
  s.push_back({.name = "copy_growing_directory_through_pointer_block", .populate = full_directory(13),
               .args = {"-copy", "@", newcomer}, .source = small, .created = newcomer, .only_1k = true});
  const std::string split_name = "/idx/" + std::string(255, 's');
  s.push_back({.name = "copy_splitting_an_indexed_leaf", .populate = indexed_directory(), .args = {"-copy", "@", split_name},
               .source = small, .created = split_name, .only_1k = true, .indexed = true,
               .may_leave_duplicates = true});
  s.push_back({.name = "mkdir", .populate = standard_tree, .args = {"-mkdir", "x", "/home/user/newdir"},
               .created = "/home/user/newdir", .created_node = {'d', ""}});
  s.push_back({.name = "symlink", .populate = standard_tree, .args = {"-link", "report.txt", "/home/user/pointer"},
               .created = "/home/user/pointer", .created_node = {'l', "report.txt"}});
  const std::string long_target = "../" + std::string(70, 't') + "/report.txt";
  s.push_back({.name = "symlink_long", .populate = standard_tree,
               .args = {"-link", long_target, "/home/user/far"}, .created = "/home/user/far",
               .created_node = {'l', long_target}});
  s.push_back({.name = "delete_file", .populate = standard_tree, .args = {"-del", "/home/user/notes.txt"},
               .removed = "/home/user/notes.txt"});
  s.push_back({.name = "delete_empty_directory", .populate = standard_tree, .args = {"-del", "/emptydir"},
               .removed = "/emptydir"});
  s.push_back({.name = "delete_hard_link", .populate = standard_tree,
               .debugfs_commands = {"ln /home/user/notes.txt /home/user/hard",
                                    "sif /home/user/notes.txt links_count 2"},
               .args = {"-del", "/home/user/hard"}, .removed = "/home/user/hard"});
  s.push_back({.name = "rename_within_block", .populate = standard_tree,
               .args = {"-ren", "/home/user/report.txt", "the_report_renamed.txt"},
               .renamed_from = "/home/user/report.txt", .renamed_to = "/home/user/the_report_renamed.txt"});
  // The old entry's block has room for the new name only once its entries
  // are packed together: still one write.
  s.push_back({.name = "rename_packing_block", .populate = with_two_block_directory(),
               .args = {"-ren", "/two/" + packed_name(0), std::string(40, 'p')},
               .renamed_from = "/two/" + packed_name(0), .renamed_to = "/two/" + std::string(40, 'p')});
  s.push_back({.name = "rename_across_blocks", .populate = with_two_block_directory(),
               .args = {"-ren", "/two/" + packed_name(0), kLongName}, .renamed_from = "/two/" + packed_name(0),
               .renamed_to = "/two/" + kLongName});
  s.push_back({.name = "rename_growing_directory", .populate = full_directory(1),
               .args = {"-ren", "/full/" + packed_name(3), kLongestName}, .renamed_from = "/full/" + packed_name(3),
               .renamed_to = "/full/" + kLongestName});
  s.push_back({.name = "attributes", .populate = standard_tree, .args = {"-f600", "-u1000", "/home/user/notes.txt"}});
  s.push_back({.name = "attributes_wildcard", .populate = standard_tree, .args = {"-f600", "/home/user/*.txt"}});
  s.push_back({.name = "inline_delete_file", .populate = tree_with_tiny_file, .args = {"-del", "/tiny.txt"},
               .removed = "/tiny.txt", .inline_data = true});
  s.push_back({.name = "inline_delete_empty_directory", .populate = tree_with_tiny_file, .args = {"-del", "/emptydir"},
               .removed = "/emptydir", .inline_data = true});
  s.push_back({.name = "inline_rename", .populate = tree_with_tiny_file, .args = {"-ren", "/tiny.txt", "small.txt"},
               .renamed_from = "/tiny.txt", .renamed_to = "/small.txt", .inline_data = true});
  s.push_back({.name = "inline_copy_beside", .populate = tree_with_tiny_file, .args = {"-copy", "@", "/new.txt"},
               .source = small, .created = "/new.txt", .inline_data = true});
  s.push_back({.name = "inline_attributes", .populate = tree_with_tiny_file, .args = {"-f600", "-u1000", "/tiny.txt"},
               .inline_data = true});
  return s;
}

// ---------------------------------------------------------------- one run

struct Outcome {
  int status = 0;
  std::string output;
  std::string halted;
  std::vector<uint8_t> disk;
  std::vector<pc::DiskEvent> events;
};

Outcome run_qls_in_process(const std::vector<uint8_t>& disk, const std::vector<std::string>& args,
                           const pc::FaultPlan& plan) {
  auto memory = std::make_unique<pc::MemoryMedium>(disk);
  pc::MemoryMedium* raw = memory.get();
  auto faulty = std::make_unique<pc::FaultyMedium>(std::move(memory), plan);
  pc::FaultyMedium* fault_disk = faulty.get();
  pc::Machine machine;
  machine.dos = std::make_unique<FixedClockDos>();
  machine.bios.attach(0x80, std::move(faulty));
  pc::set_machine(&machine);
  std::vector<std::string> words{"qls", "-WRITE", "-q"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  Outcome out;
  ::testing::internal::CaptureStdout();
  out.status = qls_main(int(argv.size()), argv.data());
  out.output = ::testing::internal::GetCapturedStdout();
  pc::set_machine(nullptr);
  out.halted = machine.halted;
  out.disk = raw->bytes();
  out.events = fault_disk->events();
  return out;
}

// ---------------------------------------------------------------- the sweep

struct SweepCase {
  const char* scenario;
  uint32_t block_size;
  // extents, flex_bg, lazily initialised groups, 64bit, large inodes,
  // metadata checksums
  bool ext4 = false;
  bool inline_data = false;  // ext4 with inline_data too
  bool journal = false;      // with a journal, which every write goes through
};

// What mke2fs -t ext4 sets, with or without the journal. Every block a
// step writes carries its own checksum, so any subset of a step's writes
// leaves only checksums that match their blocks.
std::vector<std::string> layout_options(const SweepCase& c) {
  std::vector<std::string> options{"-N", "512"};
  if (c.journal) options.insert(options.end(), {"-j", "-J", "size=1"});
  if (c.ext4)
    options.insert(options.end(), {"-I", "256", "-O",
                                   std::string("extent,huge_file,dir_nlink,extra_isize,flex_bg,metadata_csum,64bit") +
                                       (c.inline_data ? ",inline_data" : "")});
  return options;
}

class CrashSafety : public ::testing::TestWithParam<SweepCase> {
 protected:
  void SetUp() override {
    for (const Scenario& s : scenarios())
      if (std::string(s.name) == GetParam().scenario) scenario_ = s;
    bs_ = GetParam().block_size;
    // A journal takes 1024 blocks at least.
    uint32_t fs_size = GetParam().journal && bs_ > 1024 ? 16u << 20 : 4u << 20;
    fs_ = std::make_unique<Fs>(
        bs_, [this](const std::string& root) { scenario_.populate(root, bs_); }, scenario_.debugfs_commands,
        mke2fs_options(), fs_size);
    // Linux gives an ext4 journal 64-bit tags and checksums (v3) with its
    // first transaction.
    if (GetParam().journal && GetParam().ext4) {
      KernelMount(fs_->image(), fs_->offset()).run("touch \"$M\"");
      RunResult header = run_program("dumpe2fs", {"-h", fs_spec(fs_->image(), fs_->offset())});
      ASSERT_NE(header.out.find("journal_64bit journal_checksum_v3"), std::string::npos) << header;
    }
    if (scenario_.indexed) {
      RunResult index = run_program("e2fsck", {"-fyD", fs_spec(fs_->image(), fs_->offset())});
      ASSERT_LE(index.status, 1) << index;
    }
    if (scenario_.inline_data) {
      for (const char* path : {"/tiny.txt", "/emptydir"}) {
        RunResult stat = run_program("debugfs", {"-R", std::string("stat ") + path, fs_spec(fs_->image(), fs_->offset())});
        ASSERT_NE(stat.out.find("Flags: 0x10000000"), std::string::npos) << path << " is not inline\n" << stat;
      }
    }
    std::string bytes = fs_->bytes();
    template_.assign(bytes.begin(), bytes.end());
    before_ = dump_tree(fs_spec(fs_->image(), fs_->offset()), scratch("before"));
    args_ = scenario_.args;
    if (scenario_.source) {
      source_ = scenario_.source(bs_);
      write_file(scratch("source"), source_);
      for (std::string& a : args_)
        if (a == "@") a = scratch("source");
    }
    if (!scenario_.created.empty()) {
      expected_new_ = scenario_.created_node;
      if (scenario_.source) expected_new_ = {'f', source_};
    }
  }

  std::string scratch(const std::string& name) const { return scratch_.file(name); }

  // A fixed hash seed puts the new name of an indexed scenario into a full leaf.
  std::vector<std::string> mke2fs_options() const {
    std::vector<std::string> options = layout_options(GetParam());
    if (scenario_.indexed) options.insert(options.end(), {"-E", "hash_seed=5d1c0c7e-0000-4000-8000-00000000f022"});
    return options;
  }

  // The size of /idx in a disk's file system.
  uint64_t index_directory_size(const std::vector<uint8_t>& disk) {
    std::string image = scratch("size.img");
    write_file(image, std::string(disk.begin(), disk.end()));
    RunResult r = run_program("debugfs", {"-R", "stat /idx", fs_spec(image, fs_->offset())});
    size_t at = r.out.find("Size: ");
    return at == std::string::npos ? 0 : std::stoull(r.out.substr(at + 6));
  }

  Outcome run(const pc::FaultPlan& plan) const { return run_qls_in_process(template_, args_, plan); }

  // "" when the state the disk holds is one that the rules allow, else why not.
  std::string verdict(const std::vector<uint8_t>& disk) {
    std::string_view fs_bytes(reinterpret_cast<const char*>(disk.data()) + fs_->offset(),
                              disk.size() - fs_->offset());
    size_t key = std::hash<std::string_view>{}(fs_bytes);
    auto known = verdicts_.find(key);
    if (known != verdicts_.end()) return known->second;
    ++states_checked_;
    std::string why = judge(fs_bytes);
    verdicts_[key] = why;
    return why;
  }

  std::string judge(std::string_view fs_bytes) {
    if (GetParam().journal) return judge_journaled(fs_bytes);
    std::string image = scratch("state.img");
    write_file(image, std::string(fs_bytes));
    uint16_t state = load_le16(reinterpret_cast<const uint8_t*>(fs_bytes.data()) + 1024 + 58);
    if (state & 1) {
      // Marked clean: the boot-time check will not look, so it must be consistent.
      ::testing::AssertionResult consistent = e2fsck_ok(image, 0);
      if (!consistent) return std::string("marked clean but inconsistent: ") + consistent.message();
    }
    RunResult preen = run_program("e2fsck", {"-p", image});
    if (preen.status != 0 && preen.status != 1 && scenario_.may_leave_duplicates &&
        only_split_questions(preen.out + preen.err, GetParam().ext4)) {
      ++asked_;
      preen = run_program("e2fsck", {"-fy", image});
    }
    if (preen.status != 0 && preen.status != 1) {
      ++preen_failures_;
      return "e2fsck -p gave up:\n" + preen.out + preen.err;
    }
    // Many states repair to the same file system: it is looked at once.
    size_t key = std::hash<std::string>{}(read_file(image));
    auto known = after_repair_.find(key);
    if (known != after_repair_.end()) return known->second;
    std::string why;
    ::testing::AssertionResult repaired = e2fsck_ok(image, 0);
    if (!repaired) {
      why = std::string("after e2fsck -p: ") + repaired.message();
    } else {
      why = compare(dump_tree(image, scratch("after")));
      if (!why.empty()) ++lost_files_;
    }
    after_repair_[key] = why;
    return why;
  }

  // Through the journal an operation lands whole or not at all: once the
  // journal is replayed, as Linux's mount or e2fsck replays it, the file
  // system is clean and consistent and holds the tree of before or after.
  std::string judge_journaled(std::string_view fs_bytes) {
    std::string image = scratch("state.img");
    write_file(image, std::string(fs_bytes));
    const uint8_t* super = reinterpret_cast<const uint8_t*>(fs_bytes.data()) + 1024;
    if (load_le32(super + 0x60) & 0x4) {
      RunResult replay = run_program("e2fsck", {"-p", "-E", "journal_only", image});
      if (replay.status > 1) return "the journal replay failed:\n" + replay.out + replay.err;
    }
    std::string after_replay = read_file(image);
    if ((load_le16(reinterpret_cast<const uint8_t*>(after_replay.data()) + 1024 + 58) & 1) == 0)
      return "not clean after the replay";
    size_t key = std::hash<std::string>{}(after_replay);
    auto known = after_repair_.find(key);
    if (known != after_repair_.end()) return known->second;
    std::string why;
    ::testing::AssertionResult consistent = e2fsck_ok(image, 0);
    if (!consistent) {
      why = std::string("inconsistent after the replay: ") + consistent.message();
    } else {
      Tree tree = dump_tree(image, scratch("after"));
      if (!(tree == before_) && !(tree == after_)) {
        why = "neither the tree before nor the one after: " + compare(tree);
        ++lost_files_;
      }
    }
    after_repair_[key] = why;
    return why;
  }

  // Whether the problems e2fsck -p stopped at are all those a split
  // halfway may leave: entries found twice, and, with metadata checksums
  // (where the index flag stays on during a split), an index that does not
  // yet agree with the blocks, which e2fsck -fy rebuilds.
  static bool only_split_questions(const std::string& report, bool checksums) {
    bool found = false;
    size_t from = 0;
    for (size_t end; (end = report.find('\n', from)) != std::string::npos; from = end + 1) {
      std::string line = report.substr(from, end - from);
      if (line.find("Duplicate entry '") != std::string::npos ||
          (checksums && line.find("HTREE directory inode") != std::string::npos)) {
        found = true;
      } else if (line.find(": ") != std::string::npos && line.find("not cleanly unmounted") == std::string::npos &&
                 line.find("UNEXPECTED INCONSISTENCY") == std::string::npos) {
        return false;
      }
    }
    return found;
  }

  // What the repaired tree lacks or holds beyond the rules.
  std::string compare(const Tree& after) const {
    std::string faults;
    auto same_as_before = [&](const std::string& path) {
      auto a = after.find(path);
      return a != after.end() && a->second == before_.at(path);
    };
    for (const auto& [path, node] : before_) {
      if (path == "/lost+found") continue;
      if (path == scenario_.removed && !after.count(path)) continue;
      if (path == scenario_.renamed_from) {
        bool at_old = after.count(path) != 0, at_new = after.count(scenario_.renamed_to) != 0;
        if (!at_old && !at_new) faults += path + " is under neither name\n";
        if (at_old && !same_as_before(path)) faults += path + " changed\n";
        if (at_new && !(after.at(scenario_.renamed_to) == node)) faults += scenario_.renamed_to + " changed\n";
        continue;
      }
      if (!same_as_before(path)) faults += path + (after.count(path) ? " changed\n" : " is lost\n");
    }
    for (const auto& [path, node] : after) {
      if (before_.count(path) || path == scenario_.renamed_to) continue;
      if (path == scenario_.created) {
        if (!(node == expected_new_)) faults += path + " is there but not whole\n";
        continue;
      }
      faults += path + " appeared\n";
    }
    return faults;
  }

  // Counts the writes in each flush interval of a run: [k] for the writes
  // that flush k+1 puts on the disk.
  static std::vector<size_t> writes_per_interval(const std::vector<pc::DiskEvent>& events) {
    std::vector<size_t> counts{0};
    for (const pc::DiskEvent& e : events) {
      if (e.kind == pc::DiskEvent::Flush)
        counts.push_back(0);
      else
        ++counts.back();
    }
    counts.pop_back();  // the writes after the last flush: none in a complete run
    return counts;
  }

  void expect_allowed(const std::vector<uint8_t>& disk, const std::string& what) {
    std::string why = verdict(disk);
    if (!why.empty() && failures_.size() < 5) failures_.push_back(what + ": " + why);
    if (!why.empty()) ++bad_;
  }

  TempDir scratch_{memory_backed_directory()};
  Scenario scenario_;
  uint32_t bs_ = 0;
  std::unique_ptr<Fs> fs_;
  std::vector<uint8_t> template_;
  Tree before_;
  Tree after_;  // the tree a whole run leaves
  std::vector<std::string> args_;
  std::string source_;
  Node expected_new_{};
  std::unordered_map<size_t, std::string> verdicts_;
  std::unordered_map<size_t, std::string> after_repair_;
  std::vector<std::string> failures_;
  int bad_ = 0, preen_failures_ = 0, lost_files_ = 0, states_checked_ = 0, asked_ = 0;
};

// Whole subsets while there are few; a seeded sample beyond.
constexpr size_t kWholeSubsetsUpTo = 5;
constexpr int kSampledSubsets = 24;

TEST_P(CrashSafety, EveryStopPowerCutAndFailingWriteLeavesWhatEfsckPreenRepairs) {
  Outcome done = run({});
  ASSERT_EQ(done.status, 0) << done.output;
  {
    std::string image = scratch("done.img");
    write_file(image, std::string(done.disk.begin() + long(fs_->offset()), done.disk.end()));
    after_ = dump_tree(image, scratch("after"));
  }
  ASSERT_TRUE(verdict(done.disk).empty()) << verdict(done.disk);
  ASSERT_FALSE(done.events.empty());
  ASSERT_EQ(done.events.back().kind, pc::DiskEvent::Flush) << "a run ends with its writes on the disk";
  // An indexed directory grows only by a split.
  if (scenario_.indexed) {
    ASSERT_EQ(index_directory_size(done.disk), index_directory_size(template_) + bs_);
  }
  std::vector<size_t> intervals = writes_per_interval(done.events);
  uint64_t writes = 0;
  for (size_t n : intervals) writes += n;

  for (uint64_t n = 1; n <= writes; ++n) {
    pc::FaultPlan stop;
    stop.stop_before_write = n;
    Outcome o = run(stop);
    ASSERT_EQ(o.status, HALTED_STATUS) << "stop " << n << "\n" << o.output;
    expect_allowed(o.disk, "stopped before write " + std::to_string(n));
  }
  int cuts = 0;
  for (size_t k = 0; k < intervals.size(); ++k) {
    size_t pending = intervals[k];
    std::vector<pc::FaultPlan> plans;
    if (pending <= kWholeSubsetsUpTo) {
      for (uint64_t mask = 0; mask < (1ull << pending); ++mask) {
        pc::FaultPlan p;
        for (size_t i = 0; i < pending; ++i) p.cut_reaching.push_back(((mask >> i) & 1) != 0);
        plans.push_back(p);
      }
    } else {
      for (int seed = 0; seed < kSampledSubsets; ++seed) {
        pc::FaultPlan p;
        p.cut_random = true;
        p.cut_seed = uint64_t(seed) * 7919 + k;
        plans.push_back(p);
      }
    }
    for (pc::FaultPlan& p : plans) {
      p.cut_at_flush = k + 1;
      Outcome o = run(p);
      ASSERT_EQ(o.status, HALTED_STATUS) << "cut at flush " << k + 1 << "\n" << o.output;
      expect_allowed(o.disk, o.halted);
      ++cuts;
    }
  }
  for (uint64_t n = 1; n <= writes; ++n) {
    pc::FaultPlan fail;
    fail.fail_write = n;
    fail.fail_onward = true;
    Outcome o = run(fail);
    EXPECT_EQ(o.status, -1) << "writes failing from " << n << "\n" << o.output;
    EXPECT_FALSE(o.output.empty()) << "writes failing from " << n << " end without a word";
    expect_allowed(o.disk, "writes failing from " + std::to_string(n));
    // One failed attempt is retried: the run ends as if nothing had happened.
    fail.fail_onward = false;
    o = run(fail);
    EXPECT_EQ(o.status, 0) << "write " << n << " failing once\n" << o.output;
    EXPECT_TRUE(o.disk == done.disk) << "write " << n << " failing once";
  }
  std::cout << "[ sweep    ] " << GetParam().scenario << " b" << bs_ << ": " << writes << " writes, "
            << intervals.size() << " flushes; " << writes << " stops, " << cuts << " power cuts, " << writes
            << " failing disks; " << states_checked_ << " states checked: " << preen_failures_
            << " preen failures, " << asked_ << " with a split halfway, " << lost_files_
            << " with files lost\n";
  EXPECT_EQ(bad_, 0) << [&] {
    std::string all;
    for (const std::string& f : failures_) all += f + "\n";
    return all;
  }();
}

// Through a journal every scenario runs on ext3 (1 KiB and 4 KiB blocks)
// and ext4 when QLS_FULL_SWEEP is set; otherwise a sample that covers each
// kind of operation on both.
bool full_journal_sweep() { return std::getenv("QLS_FULL_SWEEP") != nullptr; }

// Under the sanitizers every run is several times slower: half the journal
// sample runs there, since the journal's code is the same for every
// operation, and no sweep is repeated with 4 KiB blocks.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

bool sampled_journaled(const std::string& name, bool ext4) {
  static const std::set<std::string> ext3{"copy_indirect", "delete_file", "rename_across_blocks"};
  static const std::set<std::string> ext3_more{"copy_growing_directory_new_pointer_block", "mkdir",
                                               "attributes_wildcard"};
  static const std::set<std::string> ext4_sample{"copy_splitting_an_indexed_leaf", "symlink_long",
                                                 "inline_copy_beside"};
  static const std::set<std::string> ext4_more{"copy_small", "delete_hard_link", "rename_growing_directory"};
  if ((ext4 ? ext4_sample : ext3).count(name) != 0) return true;
  return !kSanitized && (ext4 ? ext4_more : ext3_more).count(name) != 0;
}

std::vector<SweepCase> sweep_cases() {
  std::vector<SweepCase> cases;
  bool full = full_journal_sweep();
  for (const Scenario& s : scenarios()) {
    if (s.inline_data) {
      cases.push_back({s.name, 1024, true, true});
      if (full || sampled_journaled(s.name, true)) cases.push_back({s.name, 1024, true, true, true});
      continue;
    }
    // 4 KiB blocks take the same paths: the sanitizers see them in 1 KiB.
    for (uint32_t bs : {1024u, 4096u})
      if (bs == 1024 || (!s.only_1k && !kSanitized)) cases.push_back({s.name, bs});
    cases.push_back({s.name, 1024, true});
    if (full || sampled_journaled(s.name, false)) cases.push_back({s.name, 1024, false, false, true});
    if (full && !s.only_1k) cases.push_back({s.name, 4096, false, false, true});
    if (full || sampled_journaled(s.name, true)) cases.push_back({s.name, 1024, true, false, true});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Operations, CrashSafety, ::testing::ValuesIn(sweep_cases()),
                         [](const ::testing::TestParamInfo<SweepCase>& info) {
                           const SweepCase& c = info.param;
                           std::string family = c.ext4 ? "_ext4" : c.journal ? "_ext3" : "";
                           return std::string(c.scenario) + "_b" + std::to_string(c.block_size) + family +
                                  (c.journal && c.ext4 ? "_journal" : "");
                         });

// A developer ends a real run the same way through QLS_FAULT: the image
// file keeps what was written before the stop, and the run lists its
// writes and flushes.
TEST(FaultDiskFromTheCommandLine, StopsARunOfTheProgramAndListsItsWrites) {
  Fs fs(1024, [](const std::string& root) { standard_tree(root, 1024); });
  std::string before = fs.bytes();
  RunResult r = run_qls({"-WRITE", "-q", "-del", "/home/user/notes.txt"},
                        {{"QLS_HD0", fs.image()}, {"QLS_FAULT", "stop:3,log"}});
  EXPECT_EQ(r.status, HALTED_STATUS) << r;
  EXPECT_NE(r.err.find("qls fault disk: write 1: sectors "), std::string::npos) << r;
  EXPECT_NE(r.err.find("qls fault disk: flush 1 (after write 1)"), std::string::npos) << r;
  EXPECT_NE(r.err.find("qls: the emulated PC halted: the run stopped before write 3\n"), std::string::npos) << r;
  EXPECT_FALSE(fs.summary().clean);
  EXPECT_TRUE(fs.exists("/home/user/notes.txt"));
  RunResult preen = run_program("e2fsck", {"-p", fs_spec(fs.image(), fs.offset())});
  EXPECT_LE(preen.status, 1) << preen;
  EXPECT_TRUE(fs.clean());

  r = run_qls({"/"}, {{"QLS_HD0", fs.image()}, {"QLS_FAULT", "stop"}});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_NE(r.err.find("qls: QLS_FAULT: 'stop' is none of stop:N, "), std::string::npos) << r;
}

// Two names of one directory are beyond e2fsck -p: a directory whose new
// name does not fit into the block of its old one keeps its name.
TEST(DirectoryRename, ANewNameThatNeedsAnotherBlockIsRefusedBeforeAnyWrite) {
  Fs fs(1024, [](const std::string& root) {
    for (int i = 0; i < two_block_count(1024); ++i) put_dir(root, "/two/" + packed_name(i));
  });
  std::string before = fs.bytes();
  RunResult r = run_qls({"-WRITE", "-q", "-ren", "/two/" + packed_name(0), kLongName}, {{"QLS_HD0", fs.image()}});
  EXPECT_EQ(r.status, 255) << r;
  EXPECT_EQ(r.out, "Sorry, there is no room for '" + kLongName + "' in the directory block that holds '/two/" +
                       packed_name(0) + "' - a directory's new name must fit there; try a shorter one\n");
  EXPECT_TRUE(fs.bytes() == before);
  r = run_qls({"-WRITE", "-q", "-ren", "/two/" + packed_name(0), std::string(40, 'p')}, {{"QLS_HD0", fs.image()}});
  EXPECT_EQ(r.status, 0) << r;
  EXPECT_TRUE(fs.exists("/two/" + std::string(40, 'p')));
  EXPECT_TRUE(fs.clean());
}

}  // namespace
