// A pax (POSIX.1-2001 tar) archive writer, with the extensions tar reads
// back: SCHILY.xattr and SCHILY.acl records, sparse files in the pax 1.0
// layout. The archive is what `tar --format=pax --xattrs --acls
// --numeric-owner -c` makes of the same tree.
//
// Everything comes back, as root, with
//   tar --xattrs --xattrs-include='*' --acls -xpf ARCHIVE
// Without the include pattern tar restores only the user.* xattrs
// (security.capability and trusted.* stay behind). The ACLs come back
// from their text with --acls (which then overrides their xattrs), or
// from their xattrs when all xattrs are asked for without --acls. tar
// never restores access times, though it writes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "qls.h"

// One member of the archive.
struct ArchiveMember {
  enum Kind : char {
    File = '0',
    HardLink = '1',
    Symlink = '2',
    CharDevice = '3',
    BlockDevice = '4',
    Directory = '5',
    Fifo = '6',
  };
  std::string name;  // "home/user/notes.txt"; a directory without its trailing '/', the writer adds it
  Kind kind = File;
  uint32_t mode = 0;  // the 07777 bits
  uint64_t uid = 0, gid = 0;
  std::string uname, gname;  // empty: not known
  struct Time {
    int64_t seconds = 0;
    uint32_t nanoseconds = 0;
  };
  Time mtime, atime, ctime;
  uint64_t size = 0;         // a file's apparent size (sparse: the whole size); 0 for the others
  std::string link_target;   // symlink target, or the earlier member's name a hard link names
  uint32_t dev_major = 0, dev_minor = 0;
  // Full name ("user.comment", "security.capability"), value bytes. The
  // ACLs belong here too, as system.posix_acl_access/_default in the
  // kernel's xattr form, besides their text below: tar restores them
  // from the text with --acls and from these with --xattrs-include='*'.
  std::vector<std::pair<std::string, std::string>> xattrs;
  // The text forms tar writes ("user::rw-\nuser:1234:r--\n...";
  // posix_acl_text makes them); empty: none.
  std::string acl_access, acl_default;
  // A sparse file's data: (offset, length) runs in order; the rest reads as
  // zeros. Empty = not sparse: all size bytes follow. A file that is all
  // hole has the one run (size, 0).
  std::vector<std::pair<uint64_t, uint64_t>> data_runs;
};

// The text tar writes for an ACL, from its value in the kernel's xattr
// form (system.posix_acl_access: a version 2 header, then 8-byte entries
// of tag, permissions and id, little-endian): one "tag:id:rwx" line per
// entry, ids as numbers since the names of an image's users are unknown
// here. Empty when the value is not such an ACL.
std::string posix_acl_text(const std::string& xattr_value);

// Writes members one after another onto a sink (any byte sink: the caller
// gives a function that writes all bytes or returns false). Every call
// returns false once the sink has failed, and for a member the archive
// cannot hold (an empty name, a NUL in a name, runs out of order or past
// the size); a refused member leaves nothing in the archive.
class PaxWriter {
 public:
  using Sink = std::function<bool(const uint8_t* bytes, size_t size)>;
  explicit PaxWriter(Sink sink);
  PaxWriter(const PaxWriter&) = delete;
  PaxWriter& operator=(const PaxWriter&) = delete;

  bool begin_member(const ArchiveMember& m);  // the headers
  // The data bytes in order (for a sparse file: only the runs' bytes,
  // concatenated); never more than announced.
  bool member_data(const uint8_t* bytes, size_t n);
  // Pads to 512; false when fewer bytes came than announced (they are
  // made up with zeros, so that the archive stays readable past it).
  bool end_member();
  // The end-of-archive blocks and the padding to a whole record, as tar
  // writes them; then everything goes to the sink.
  bool finish();
  // The archive's length so far, including what still waits in the buffer.
  uint64_t bytes_written() const { return written_; }

  // The sink gets writes of this size (and the rest at the end).
  static constexpr size_t kBufferSize = 256 * 1024;

 private:
  bool put(const uint8_t* bytes, size_t n);
  bool put_zeros(uint64_t n);
  bool flush();
  bool fail();

  Sink sink_;
  MemoryBlock buffer_;
  size_t used_ = 0;
  uint64_t written_ = 0;
  uint64_t data_left_ = 0;   // data bytes the current member still expects
  uint64_t data_total_ = 0;  // all of them, for the padding
  bool in_member_ = false;
  bool failed_ = false;
};
