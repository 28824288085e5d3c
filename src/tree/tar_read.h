// A tar archive reader: ustar and pax headers (with the SCHILY xattr and
// ACL records and the pax 1.0 sparse layout), the long names and base-256
// numbers of tar's own format. It reads a stream front to back and never
// seeks, so an archive may come through a pipe; every length and number it
// reads is bounded before it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tree/pax.h"

// The pieces of a sparse member's data runs are bounded: a map of more runs
// is refused, so a hostile archive cannot make the reader hold it.
constexpr size_t kTarMaxSparseRuns = 65536;
// The longest extended header, long name or long link kept in memory.
constexpr uint64_t kTarMaxExtendedHeader = 1024 * 1024;
constexpr uint64_t kTarMaxLongName = 65536;

// The ACL text tar writes ("user::rw-\nuser:1000:r--\n...", entries also
// apart by ','), in the kernel's xattr form; empty when it is no ACL this
// form can hold (a user or group named by name rather than number).
std::string posix_acl_value(const std::string& text);

class TarReader {
 public:
  // Fills up to size bytes: the count, 0 at the end, -1 on an error.
  using Source = std::function<int64_t(uint8_t* into, size_t size)>;
  explicit TarReader(Source source);
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;

  enum class Next {
    Member,   // m holds the next member; its data follows through read_data
    Skipped,  // a member the reader cannot give: m.name names it, problem() says why
    End,      // the end of the archive
    Failed,   // a damaged or unreadable archive: problem() says what; nothing follows
  };
  // Passes over what is left of the member before, then reads headers up to
  // the next member. Each xattr of the member is in m.xattrs; ACL texts
  // without their xattr are added there in the xattr form too. A sparse
  // member has its data runs in m.data_runs (without tar's closing empty
  // run) and read_data gives only the runs' bytes.
  Next next(ArchiveMember& m);
  // The member's data bytes in order: the count, 0 at its end, -1 once the
  // archive failed (problem() says why).
  int64_t read_data(uint8_t* into, size_t size);
  // The data bytes the member holds in the archive.
  uint64_t stored_size() const { return stored_size_; }
  const std::string& problem() const { return problem_; }
  // Remarks on the member just given (an ACL that could not be converted).
  const std::vector<std::string>& notes() const { return notes_; }

 private:
  struct Header;
  bool read_block(uint8_t* block, bool& at_end);
  bool read_exact(uint8_t* into, size_t size);
  bool skip_bytes(uint64_t size);
  bool skip_rest();
  bool read_text_data(uint64_t size, uint64_t limit, const char* what, std::string& out);
  bool apply_records(const std::string& records, Header& h);
  bool apply_record(const std::string& key, const std::string& value, Header& h);
  bool read_sparse_map(ArchiveMember& m, Header& h);
  bool take_sparse_number(uint64_t& value, uint64_t& consumed);
  Next finish_member(ArchiveMember& m, Header& h, const uint8_t* block);
  Next fail(const std::string& why);

  Source source_;
  uint64_t offset_ = 0;        // bytes of the archive read so far
  uint64_t stored_size_ = 0;   // of the current member's data
  uint64_t data_left_ = 0;     // of it still to read
  uint64_t padding_left_ = 0;  // to the next header
  bool failed_ = false;
  bool ended_ = false;
  std::string problem_;
  std::vector<std::string> notes_;
  // The block a sparse map is read from, and how much of it is used.
  std::vector<uint8_t> map_block_;
  size_t map_used_ = 0;
};
