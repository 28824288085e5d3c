// Replays what the fuzz target has seen through its own entry: the seed
// corpus, made fresh by the real mke2fs, and every crash case kept in
// fuzz/regressions/. Under the sanitizer build of the tests a crash case
// that comes back fails here long before a fuzzing run would find it again.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_entry.h"
#include "support/support.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

struct Replay {
  std::vector<int> statuses;
  std::string listing;  // listings and messages (standard output)
  std::string messages;  // the messages of the runs that read to standard output (standard error)
  std::string data;     // file data the reads sent to standard output
};

Replay replay(const std::string& input) {
  FILE* data_out = std::tmpfile();
  if (data_out == nullptr) throw std::runtime_error("tmpfile failed");
  Replay r;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  r.statuses = qls_fuzz::run_input(reinterpret_cast<const uint8_t*>(input.data()), input.size(), data_out);
  r.messages = ::testing::internal::GetCapturedStderr();
  r.listing = ::testing::internal::GetCapturedStdout();
  long size = std::ftell(data_out);
  r.data.resize(size > 0 ? size_t(size) : 0);
  std::rewind(data_out);
  size_t got = std::fread(r.data.data(), 1, r.data.size(), data_out);
  std::fclose(data_out);
  r.data.resize(got);
  return r;
}

// The index of the fuzz entry's run whose arguments begin with words.
size_t run_index(const std::vector<std::string>& words) {
  std::vector<std::vector<const char*>> lines = qls_fuzz::command_lines();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].size() < words.size() + 1) continue;
    bool same = true;
    for (size_t k = 0; k < words.size(); ++k) same = same && words[k] == lines[i][k + 1];
    if (same) return i;
  }
  throw std::runtime_error("no run " + words.front() + " ... " + words.back());
}

size_t count_of(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> files;
  if (fs::is_directory(dir))
    for (const fs::directory_entry& e : fs::directory_iterator(dir))
      if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

std::string seed_tree_text(const char* which) { return std::string("qls fuzz seed: file ") + which + "\n"; }

// A valid seed: every listing and read succeeds, the reads deliver exactly
// the files' bytes (the hole of /sparse as zeros), and what the writing
// runs made is read back. The seeds that are whole disks (GUID partition
// tables) hold no file system at their start: as a floppy they are refused.
// In the seed with inline_data, /dir/sub is kept in its inode: the runs that
// would change its entries are refused, and what they would have made is
// not there to read.
TEST(FuzzReplay, SeedsAreListedReadAndWrittenWholeThroughTheFuzzEntry) {
  TempDir dir;
  std::string seeds = dir.file("seeds");
  RunResult made = run_program(source_dir() + "/tools/make-fuzz-seeds", {seeds});
  ASSERT_EQ(made.status, 0) << made;
  std::vector<fs::path> files = files_in(seeds);
  ASSERT_EQ(files.size(), 14u);

  const size_t lines = qls_fuzz::command_lines().size();
  const size_t floppy_list = run_index({"-s/dev/fd0", "/"});
  const size_t floppy_read = run_index({"-READ", "-s/dev/fd0", "/b*"});
  const size_t index_first = run_index({"-READ", "/idx/entry-with-a-longer-name-0500"});
  const size_t inline_changes[] = {run_index({"-WRITE", "-q", "-link", "../../file1.txt"}),
                                   run_index({"-READ", "/d*/s*/newlink"}),
                                   run_index({"-WRITE", "-q", "-ren", "/d*/s*/f*"}),
                                   run_index({"-READ", "/d*/s*/renamed.txt"}),
                                   run_index({"-WRITE", "-q", "-del", "/d*/s*/newlink"})};

  for (const fs::path& seed : files) {
    SCOPED_TRACE(seed.filename().string());
    std::string name = seed.filename().string();
    uint64_t block_size = name.find("b1024") != std::string::npos   ? 1024
                          : name.find("b2048") != std::string::npos ? 2048
                                                                    : 4096;
    bool whole_disk = name.rfind("gpt-", 0) == 0;
    bool indexed = name.find("index") != std::string::npos;
    bool inline_sub = name.find("inline") != std::string::npos;
    Replay r = replay(read_file(seed.string()));
    ASSERT_EQ(r.statuses.size(), lines);
    // Every run succeeds; only the seeds that are whole disks are refused
    // as floppies. The runs on /idx succeed where the seed has the
    // directory, and end with -1 ("Can't find") where it has not.
    for (size_t i = 0; i < lines; ++i) {
      bool refused = (whole_disk && (i == floppy_list || i == floppy_read)) || (i >= index_first && !indexed) ||
                     (inline_sub && std::find(std::begin(inline_changes), std::end(inline_changes), i) !=
                                        std::end(inline_changes));
      EXPECT_EQ(r.statuses[i], refused ? -1 : 0) << "run " << i << "\n" << r.listing;
    }

    // What the reads deliver, the reads back of the copy, the link and the
    // renamed file included.
    uint64_t sparse = (12 + block_size / 4 + 2) * block_size + 1;
    uint64_t expected = 30000 + 24 + sparse  // /*: big.bin, empty, file1.txt, sparse
                        + 24 + 26            // /d*/* and /d*/s*/*
                        + 24 + 24            // /link, /d*/uplink
                        + (whole_disk ? 0 : 30000)  // /b* from the floppy
                        + 14000                     // new.txt
                        + (inline_sub ? 0 : 24 + 26)  // newlink, renamed.txt
                        + (indexed ? 24 : 0);       // the new link in /idx to file1.txt
    EXPECT_EQ(r.data.size(), expected);
    // file1.txt, link, uplink, newlink, and the link in /idx
    EXPECT_EQ(count_of(r.data, seed_tree_text("one")), indexed ? 5u : inline_sub ? 3u : 4u);
    EXPECT_EQ(count_of(r.data, seed_tree_text("two")), 1u);
    // file3.txt, then as renamed.txt
    EXPECT_EQ(count_of(r.data, seed_tree_text("three")), inline_sub ? 1u : 2u);
    EXPECT_EQ(count_of(r.data, "line 0768 of big.bin: 0123456789abcdef\n"), whole_disk ? 1u : 2u);
    EXPECT_EQ(count_of(r.data, "line 0770"), 0u);  // big.bin ends at 30000 bytes
    EXPECT_EQ(count_of(r.data, "copied in by the fuzz target, line 0\n"), 1u);

    EXPECT_NE(r.listing.find(" link -> file1.txt\n"), std::string::npos) << r.listing;
    if (indexed) {
      for (const char* n : {"0309", "0319", "0399"})
        EXPECT_NE(r.listing.find(std::string(" entry-with-a-longer-name-") + n + "\n"), std::string::npos) << n;
      EXPECT_EQ(count_of(r.listing, " entry-with-a-longer-name-03"), 10u) << r.listing;
    }
    if (whole_disk) {
      EXPECT_NE(r.listing.find("# 1 Type:Linux data       0MB from CHS=  0:  0:  4 to CHS=  0:  2:37 \n"
                               "                                 secs=160     start=3\n"),
                std::string::npos)
          << r.listing;
      EXPECT_EQ(r.listing.find("Warning: the GUID partition table of disk 128 is damaged (header checksum)") !=
                    std::string::npos,
                name == "gpt-backup-b1024.img")
          << r.listing;
    }
    // The last two listings, of /dir and /dir/sub, show what the writing
    // runs left: file2.txt with its new attributes, the copy and the link
    // deleted again, file3.txt renamed (or as it was, in its inline
    // directory).
    size_t last = r.listing.rfind(" file2.txt\n");
    ASSERT_NE(last, std::string::npos) << r.listing;
    size_t line = r.listing.rfind('\n', last) + 1;
    EXPECT_EQ(r.listing.substr(line, 20), "-rw-r----- 1000  100") << r.listing;
    std::string after = r.listing.substr(last);
    EXPECT_EQ(after.find(" new.txt\n"), std::string::npos) << r.listing;
    EXPECT_EQ(after.find(" newlink"), std::string::npos) << r.listing;
    EXPECT_EQ(after.find(" file3.txt\n") != std::string::npos, inline_sub) << r.listing;
    EXPECT_EQ(after.find(" renamed.txt\n") != std::string::npos, !inline_sub) << r.listing;
  }
}

// Every damaged input kept in fuzz/regressions/, from the fuzzer and from
// the damaged-image tests: each must run to its end. Their statuses are
// whatever the damage leads to.
TEST(FuzzReplay, EveryKeptCrashCaseRunsToItsEnd) {
  std::vector<fs::path> cases = files_in(fs::path(source_dir()) / "fuzz" / "regressions");
  cases.erase(std::remove_if(cases.begin(), cases.end(), [](const fs::path& p) { return p.extension() == ".md"; }),
              cases.end());
  // A folder that is gone or empty would make this test pass without a run.
  ASSERT_FALSE(cases.empty()) << "no cases in fuzz/regressions/";
  for (const fs::path& c : cases) {
    SCOPED_TRACE(c.filename().string());
    Replay r = replay(read_file(c.string()));
    EXPECT_EQ(r.statuses.size(), qls_fuzz::command_lines().size());
  }
}

// The kept input with names and a link target that hold terminal controls:
// the fuzz entry's runs show them as on the console, escaped in every
// listing and message, never as the raw bytes.
TEST(FuzzReplay, NamesWithTerminalEscapesAreShownEscaped) {
  std::string input = read_file(source_dir() + "/fuzz/regressions/names-with-terminal-escapes.bin");
  Replay r = replay(input);
  EXPECT_NE(r.listing.find(" \\033]0;owned\\007\\033[2J\\012forged\n"), std::string::npos) << r.listing;
  EXPECT_NE(r.listing.find(" \\033]52;c;aGk=\\007\n"), std::string::npos) << r.listing;
  EXPECT_NE(r.listing.find(" esclink -> \\033[2J\\012ab\\007\n"), std::string::npos) << r.listing;
  EXPECT_EQ(r.listing.find('\x1b'), std::string::npos) << r.listing;
  EXPECT_NE(r.messages.find("Skip              esclink --- is not a file\n"), std::string::npos) << r.messages;
  EXPECT_EQ(r.messages.find('\x1b'), std::string::npos) << r.messages;
}

}  // namespace
