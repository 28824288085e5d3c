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
  std::string data;     // file data the reads sent to standard output
};

Replay replay(const std::string& input) {
  FILE* data_out = std::tmpfile();
  if (data_out == nullptr) throw std::runtime_error("tmpfile failed");
  Replay r;
  ::testing::internal::CaptureStdout();
  r.statuses = qls_fuzz::run_input(reinterpret_cast<const uint8_t*>(input.data()), input.size(), data_out);
  r.listing = ::testing::internal::GetCapturedStdout();
  long size = std::ftell(data_out);
  r.data.resize(size > 0 ? size_t(size) : 0);
  std::rewind(data_out);
  size_t got = std::fread(r.data.data(), 1, r.data.size(), data_out);
  std::fclose(data_out);
  r.data.resize(got);
  return r;
}

// The index of the first run whose command line (after "qls") begins with words.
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
// runs made is read back.
TEST(FuzzReplay, SeedsAreListedReadAndWrittenWholeThroughTheFuzzEntry) {
  TempDir dir;
  std::string seeds = dir.file("seeds");
  RunResult made = run_program(source_dir() + "/tools/make-fuzz-seeds", {seeds});
  ASSERT_EQ(made.status, 0) << made;
  std::vector<fs::path> files = files_in(seeds);
  ASSERT_EQ(files.size(), 7u);

  const size_t lines = qls_fuzz::command_lines().size();
  const size_t copy = run_index({"-WRITE", "-q", "-copy"});
  const size_t link = run_index({"-WRITE", "-q", "-link"});
  const size_t attributes = run_index({"-WRITE", "-q", "-f640"});
  const size_t rename = run_index({"-WRITE", "-q", "-ren"});
  const size_t delete_link = run_index({"-WRITE", "-q", "-del", "/d*/s*/newlink"});
  const size_t delete_copy = run_index({"-WRITE", "-q", "-del", "/d*/new.txt"});
  const size_t index_first = run_index({"-READ", "/idx/entry-with-a-longer-name-0500"});

  for (const fs::path& seed : files) {
    SCOPED_TRACE(seed.filename().string());
    std::string name = seed.filename().string();
    uint64_t block_size = name.find("b1024") != std::string::npos   ? 1024
                          : name.find("b2048") != std::string::npos ? 2048
                                                                    : 4096;
    bool indexed = name.find("index") != std::string::npos;
    Replay r = replay(read_file(seed.string()));
    ASSERT_EQ(r.statuses.size(), lines);
    // The runs on /idx: every one succeeds where the seed has the
    // directory, and ends with -1 ("Can't find") where it has not.
    for (size_t i = index_first; i < lines; ++i)
      EXPECT_EQ(r.statuses[i], indexed ? 0 : -1) << "run " << i << "\n" << r.listing;
    // The listings, the reads, the copy in and the link, with their reads back.
    for (size_t i = 0; i < attributes; ++i) EXPECT_EQ(r.statuses[i], 0) << "run " << i << "\n" << r.listing;
    ASSERT_LT(copy, link);
    ASSERT_LT(link, attributes);

    // What the reads before the writing runs and the copy's read back deliver.
    uint64_t sparse = (12 + block_size / 4 + 2) * block_size + 1;
    uint64_t expected = 30000 + 24 + sparse  // /*: big.bin, empty, file1.txt, sparse
                        + 24 + 26            // /d*/* and /d*/s*/*
                        + 24 + 24            // /link, /d*/uplink
                        + 30000              // /b* from the floppy
                        + 14000 + 24;        // new.txt, newlink
    // The writing runs this tree may not have yet end with -1 and read
    // nothing; the rename's read then finds no file either.
    if (r.statuses[rename] == 0) expected += 26;
    if (indexed) expected += 24;  // the new link in /idx to file1.txt
    EXPECT_EQ(r.data.size(), expected);
    // file1.txt, link, uplink, newlink, and the link in /idx
    EXPECT_EQ(count_of(r.data, seed_tree_text("one")), indexed ? 5u : 4u);
    EXPECT_EQ(count_of(r.data, seed_tree_text("two")), 1u);
    EXPECT_EQ(count_of(r.data, seed_tree_text("three")), r.statuses[rename] == 0 ? 2u : 1u);
    EXPECT_EQ(count_of(r.data, "line 0768 of big.bin: 0123456789abcdef\n"), 2u);
    EXPECT_EQ(count_of(r.data, "line 0770"), 0u);  // big.bin ends at 30000 bytes
    EXPECT_EQ(count_of(r.data, "copied in by the fuzz target, line 0\n"), 1u);

    EXPECT_NE(r.listing.find(" link -> file1.txt\n"), std::string::npos) << r.listing;
    EXPECT_NE(r.listing.find(" file2.txt\n"), std::string::npos) << r.listing;
    if (indexed) {
      for (const char* n : {"0309", "0319", "0399"})
        EXPECT_NE(r.listing.find(std::string(" entry-with-a-longer-name-") + n + "\n"), std::string::npos) << n;
      EXPECT_EQ(count_of(r.listing, " entry-with-a-longer-name-03"), 10u) << r.listing;
    }
    if (r.statuses[delete_copy] == 0) {
      // The last listing of the directory no longer shows the copy.
      size_t last = r.listing.rfind(" file2.txt\n");
      ASSERT_NE(last, std::string::npos);
      EXPECT_EQ(r.listing.find(" new.txt\n", last), std::string::npos) << r.listing;
    }
    for (size_t run : {attributes, rename, delete_link, delete_copy})
      EXPECT_TRUE(r.statuses[run] == 0 || r.statuses[run] == -1) << "run " << run << " ended with " << r.statuses[run];
  }
}

// Every input the fuzzer ever crashed on, kept with the fix: each must now
// run to its end. Their statuses are whatever the damage leads to.
TEST(FuzzReplay, EveryKeptCrashCaseRunsToItsEnd) {
  std::vector<fs::path> cases = files_in(fs::path(source_dir()) / "fuzz" / "regressions");
  cases.erase(std::remove_if(cases.begin(), cases.end(), [](const fs::path& p) { return p.extension() == ".md"; }),
              cases.end());
  for (const fs::path& c : cases) {
    SCOPED_TRACE(c.filename().string());
    Replay r = replay(read_file(c.string()));
    EXPECT_EQ(r.statuses.size(), qls_fuzz::command_lines().size());
  }
}

}  // namespace
