// A tree as a tar archive (-READ -tar): every kind of file, owners with the
// disk's own names for them, rights, times with nanoseconds, extended
// attributes and ACLs, sparse files as maps of their data, written to a DOS
// file or standard output. Nothing on the host but the archive changes, so
// no rights are needed.
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "dir/dir.h"
#include "disk/disk.h"
#include "ext2/ext2.h"
#include "front/front.h"
#include "front/progress.h"
#include "front/tree_common.h"
#include "platform/pc.h"
#include "tree/node.h"
#include "tree/owners.h"
#include "tree/pax.h"
#include "tree/walk.h"

namespace {

constexpr pc::Handle kStandardOutput = 1;

ArchiveMember::Time member_time(NodeTime t) { return {t.seconds, t.nanoseconds}; }

ArchiveMember::Kind member_kind(uint16_t type) {
  switch (type) {
    case S_IFDIR_: return ArchiveMember::Directory;
    case S_IFLNK_: return ArchiveMember::Symlink;
    case S_IFCHR_: return ArchiveMember::CharDevice;
    case S_IFBLK_: return ArchiveMember::BlockDevice;
    case S_IFIFO_: return ArchiveMember::Fifo;
    default: return ArchiveMember::File;
  }
}

// Whether a file has fewer blocks than its size needs: only then is its map
// read for holes.
bool may_have_holes(const ext2_inode& record) {
  if (has_inline_data(record)) return false;
  uint64_t size = file_size(record);
  uint64_t needed = (size + BUF_SIZE - 1) / BUF_SIZE;
  return inode_sectors(record) * 512 / BUF_SIZE < needed;
}

class ArchiveWriter : public TreeVisitor {
 public:
  ArchiveWriter(PaxWriter& pax, const OwnerNames& names, const TreeSource& source, ProgressLine& progress)
      : pax_(pax), names_(names), source_(source), progress_(progress) {
    root_member_ = source.name.empty() ? "." : source.name;
  }
  bool enter_directory(const TreeNode& node) override {
    add(node);
    return !failed_;
  }
  void leave_directory(const TreeNode&) override {}
  void visit(const TreeNode& node) override { add(node); }
  void pass_over(const std::string& path, const char* why) override;
  bool failed() const { return failed_; }
  bool complete() const { return incomplete_ == 0; }
  bool buffer_ready() const { return buffer_ != nullptr; }

 private:
  std::string member_name(const TreeNode& node) const;
  void add(const TreeNode& node);
  bool describe(const TreeNode& node, ArchiveMember& m);
  bool write_data(const TreeNode& node, const ArchiveMember& m);
  bool write_stretch(const TreeNode& node, uint64_t length, bool first);
  void output_failed();
  void read_failed(const TreeNode& node);

  PaxWriter& pax_;
  const OwnerNames& names_;
  const TreeSource& source_;
  ProgressLine& progress_;
  std::string root_member_;
  std::unordered_map<uint32_t, std::string> linked_;  // inode -> member name of its first entry
  uint64_t incomplete_ = 0;
  bool failed_ = false;  // the archive cannot go on
  MemoryBlock buffer_ = take_memory(kTreeCopyBufferSize);
};

std::string ArchiveWriter::member_name(const TreeNode& node) const {
  if (node.depth == 0) return root_member_;
  std::string below = node.path.substr(source_.path.size());
  if (below[0] != '/') below = "/" + below;  // below the root directory "/"
  return root_member_ + below;
}

void ArchiveWriter::pass_over(const std::string& path, const char* why) {
  progress_.clear();
  fprintf(opt.message_stream, "Skip %s --- %s\n", ShownText(opt.message_stream, path.c_str()).c_str(), why);
  ++incomplete_;
}

void ArchiveWriter::output_failed() {
  progress_.clear();
  report_output_failure(nullptr, "Error writing the archive '%s' - probably disk full\n",
                        ShownText(opt.message_stream, opt.destination_path).c_str());
  failed_ = true;
}

void ArchiveWriter::read_failed(const TreeNode& node) {
  progress_.clear();
  fprintf(opt.message_stream, "Error Reading Inode %lu ('%s') - the archive is cut short there\n",
          (unsigned long)node.ino, ShownText(opt.message_stream, node.path.c_str()).c_str());
  failed_ = true;
}

bool ArchiveWriter::describe(const TreeNode& node, ArchiveMember& m) {
  NodeFacts facts = node_facts(node.record);
  m.name = member_name(node);
  m.kind = member_kind(file_type(node.record));
  m.mode = facts.mode & 07777;
  m.uid = facts.uid;
  m.gid = facts.gid;
  m.uname = names_.user(facts.uid);
  m.gname = names_.group(facts.gid);
  m.mtime = member_time(facts.mtime);
  m.atime = member_time(facts.atime);
  m.ctime = member_time(facts.ctime);
  m.dev_major = facts.dev_major;
  m.dev_minor = facts.dev_minor;
  if (m.kind == ArchiveMember::Symlink && !link_target(node.record, m.link_target)) {
    pass_over(node.path, "its target cannot be read");
    return false;
  }
  std::vector<ExtendedAttribute> attributes;
  if (!read_extended_attributes(node.record, attributes)) ++incomplete_;
  // ACLs go in both of tar's forms: its --acls restores them from the
  // text, its --xattrs from the attribute.
  for (ExtendedAttribute& a : attributes) {
    if (a.name == "system.posix_acl_access") m.acl_access = posix_acl_text(a.value);
    if (a.name == "system.posix_acl_default") m.acl_default = posix_acl_text(a.value);
    m.xattrs.emplace_back(std::move(a.name), std::move(a.value));
  }
  if (m.kind != ArchiveMember::File) return true;
  if (node.record.i_links_count > 1) {
    auto first = linked_.find(node.ino);
    if (first != linked_.end()) {
      m.kind = ArchiveMember::HardLink;
      m.link_target = first->second;
      return true;
    }
    linked_.emplace(node.ino, m.name);
  }
  if (!file_size_possible(node.record)) {
    ++incomplete_;
    return false;
  }
  m.size = file_size(node.record);
  if (may_have_holes(node.record)) {
    std::vector<DataRun> runs;
    if (!file_data_runs(node.record, runs)) {
      ++incomplete_;
      return false;
    }
    for (const DataRun& r : runs) m.data_runs.emplace_back(r.offset, r.length);
    // A map that covers the whole file is no sparse file.
    if (m.data_runs.size() == 1 && m.data_runs[0] == std::make_pair(uint64_t{0}, m.size)) m.data_runs.clear();
    // An empty map still marks the file sparse: it is one hole.
    if (m.data_runs.empty() && m.size > 0) m.data_runs.emplace_back(m.size, 0);
  }
  return true;
}

void ArchiveWriter::add(const TreeNode& node) {
  if (failed_) return;
  progress_.add_file();
  if (file_type(node.record) == S_IFSOCK_) {
    progress_.clear();
    fprintf(opt.message_stream, "Skip %s --- a socket is made by the program that listens on it\n",
            ShownText(opt.message_stream, node.path.c_str()).c_str());
    return;
  }
  ArchiveMember m;
  if (!describe(node, m)) return;
  if (!pax_.begin_member(m)) return output_failed();
  if (m.kind == ArchiveMember::File && !write_data(node, m)) return;
  if (!pax_.end_member()) return output_failed();
}

// The bytes of the file, or of each stretch of its map in turn: holes are
// passed over, never read.
bool ArchiveWriter::write_data(const TreeNode& node, const ArchiveMember& m) {
  if (m.data_runs.empty()) return write_stretch(node, m.size, true);
  // The reader starts at the file's first byte; each stretch begins past the
  // hole before it, where the map says.
  if (read_inode(&node.record, buffer_.get(), 0, READ_KEEP) < 0) {
    read_failed(node);
    return false;
  }
  uint64_t data = 0;
  for (const auto& [offset, length] : m.data_runs) {
    if (length == 0) continue;
    if (read_inode_skip_hole() != offset) {
      read_failed(node);
      return false;
    }
    if (!write_stretch(node, length, false)) return false;
    data += length;
  }
  progress_.add_bytes(m.size - data);
  return true;
}

// length bytes from where the file's reader stands.
bool ArchiveWriter::write_stretch(const TreeNode& node, uint64_t length, bool first) {
  if (first && length == 0) return true;
  uint64_t done = 0;
  while (done < length) {
    uint32_t want = uint32_t(std::min<uint64_t>(kTreeCopyBufferSize, length - done));
    int64_t n = read_inode(first ? &node.record : nullptr, buffer_.get(), want, READ_KEEP);
    first = false;
    if (n <= 0) {
      read_failed(node);
      return false;
    }
    if (!pax_.member_data(buffer_.get(), size_t(n))) {
      output_failed();
      return false;
    }
    progress_.add_bytes(uint64_t(n));
    done += uint64_t(n);
  }
  return true;
}

// The archive's output: a DOS file (after the overwrite question) or
// standard output, which must not be the console.
pc::Handle open_archive() {
  pc::Dos& dos = *pc::machine().dos;
  if (!opt.destination_given_flag) {
    if (opt.console_output_flag) {
      fprintf(opt.message_stream,
              "Sorry, an archive is not written to the console: name a file, or send it through a pipe\n");
      return pc::kNoHandle;
    }
    return kStandardOutput;
  }
  if (!opt.quiet_flag) {
    pc::Handle existing = dos.open_read(opt.destination_path);
    if (existing != pc::kNoHandle) {
      dos.close(existing);
      FILE* out = opt.message_stream;
      fprintf(out, "File '%s' exists, overwrite? [Y/N]  ", ShownText(out, opt.destination_path).c_str());
      bool asked = fflush(out) == 0 && !ferror(out);
      int answer = asked ? dos.read_key() : 0;
      if (answer != 'y' && answer != 'Y') {
        fprintf(out, "\nCould not write the archive '%s'\n", ShownText(out, opt.destination_path).c_str());
        return pc::kNoHandle;
      }
      fprintf(out, "\n");
    }
  }
  pc::Handle h = dos.create_write(opt.destination_path);
  if (h == pc::kNoHandle)
    fprintf(opt.message_stream, "Problem opening second argument file (DOS file) %s\n",
            ShownText(opt.message_stream, opt.destination_path).c_str());
  return h;
}

}  // namespace

int archive_operation() {
  OwnerNames names;
  names.load();
  pc::Handle out = open_archive();
  if (out == pc::kNoHandle) return -1;
  pc::Dos& dos = *pc::machine().dos;
  PaxWriter pax([&dos, out](const uint8_t* bytes, size_t size) {
    return dos.write(out, bytes, size) == int64_t(size);
  });
  bool complete = true;
  bool ok = for_each_source([&](const TreeSource& source) {
    ProgressLine progress(opt.message_stream, on_console(opt.message_stream));
    if (progress.on()) count_tree(source, progress);
    ArchiveWriter writer(pax, names, source, progress);
    if (!writer.buffer_ready()) {
      fprintf(opt.message_stream, "Memory allocation error in qget\n");
      return false;
    }
    bool walked = walk_tree(source.ino, source.path, writer);
    read_inode(nullptr, nullptr, 0, READ_RELEASE);
    complete = complete && writer.complete();
    return walked && !writer.failed();
  });
  if (ok && !pax.finish()) {
    report_output_failure(nullptr, "Error writing the archive '%s' - probably disk full\n",
                          ShownText(opt.message_stream, opt.destination_path).c_str());
    ok = false;
  }
  bool closed = out == kStandardOutput ? dos.commit(out) : dos.close(out);
  if (!closed) {
    report_output_failure(out == kStandardOutput ? dos.std_out : nullptr,
                          "Error writing the archive '%s' - probably disk full\n",
                          ShownText(opt.message_stream, opt.destination_path).c_str());
    ok = false;
  }
  return ok && complete ? 0 : -1;
}
