// The operations that only read the file system: the listing with the free
// space, and the copy of files out to DOS files or standard output.
#include <cstring>

#include "dir/dir.h"
#include "disk/disk.h"
#include "ext2/ext2.h"
#include "front/front.h"
#include "platform/pc.h"

namespace {

constexpr pc::Handle kStandardOutput = 1;
constexpr pc::Handle kLastStandardHandle = 2;
// The buffer a file is copied out through: 8 chunks. Larger ones were
// slower: the copy then no longer stays in the processor's cache.
constexpr uint64_t kCopyBufferSize = uint64_t{8} * TRANSFER_SIZE;

bool is_yes(int answer) { return answer == 'y' || answer == 'Y'; }

// With the destination ".", a name read from the disk becomes a DOS file
// name. A damaged or hostile image may hold any bytes there: only a plain
// name stays in the current directory ('\\' and ':' lead elsewhere on DOS).
bool plain_file_name(const char* name) {
  if (name[0] == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  return std::strpbrk(name, "/\\:") == nullptr;
}

bool dos_file_exists(const char* name) {
  pc::Dos& dos = *pc::machine().dos;
  pc::Handle h = dos.open_read(name);
  if (h == pc::kNoHandle) return false;
  dos.close(h);
  return true;
}

// False when the user keeps the existing file.
bool may_overwrite() {
  if (opt.quiet_flag || !dos_file_exists(opt.destination_path)) return true;
  FILE* out = opt.message_stream;
  fprintf(out, "File '%s' exists, overwrite? [Y/N]  ", ShownText(out, opt.destination_path).c_str());
  // A question that could not be shown is not answered.
  bool asked = fflush(opt.message_stream) == 0 && !ferror(opt.message_stream);
  if (asked && is_yes(pc::machine().dos->read_key())) return true;
  fprintf(out, "Could not copy file '%s' to '%s'\n", ShownText(out, opt.source_path).c_str(),
          ShownText(out, opt.destination_path).c_str());
  return false;
}

// The DOS output of one file, or kNoHandle after its message.
pc::Handle open_output() {
  if (std::strcmp(opt.destination_path, "STDOUT") == 0) return kStandardOutput;
  if (!may_overwrite()) return pc::kNoHandle;
  int handle = long_name_create(opt.destination_path);
  if (handle == -1) {
    FILE* out = opt.message_stream;
    fprintf(out, "Problem opening second argument file (DOS file) %s %s\n", ShownText(out, opt.work_path).c_str(),
            ShownText(out, opt.destination_path).c_str());
    return pc::kNoHandle;
  }
  return handle;
}

// Chunk by chunk through the read buffer, until a read after the first
// comes back empty; an empty file is one write of 0 bytes. Every chunk is
// read as TRANSFER_SIZE bytes, but the chunks are gathered into writes of
// up to kCopyBufferSize: the host then moves the file in a few large calls
// rather than many small ones, and copying out is bound by those calls.
bool copy_data(const ext2_inode& file, uint8_t* buffer, pc::Handle out) {
  pc::Dos& dos = *pc::machine().dos;
  bool first = true;
  bool at_end = false;
  while (!at_end) {
    uint64_t gathered = 0;
    bool holds_first = first;
    while (gathered + TRANSFER_SIZE <= kCopyBufferSize) {
      int64_t chunk = read_inode(first ? &file : nullptr, buffer + gathered, TRANSFER_SIZE, READ_KEEP);
      if (chunk == -1) {
        fprintf(opt.message_stream, first ? "Error Reading Inode\n" : "Error Reading 2\n");
        return false;
      }
      if (chunk == 0 && !first) {
        at_end = true;
        break;
      }
      first = false;
      gathered += uint64_t(chunk);
    }
    if (gathered == 0 && !holds_first) break;
    int64_t written = dos.write(out, buffer, gathered);
    if (written < int64_t(gathered)) {
      report_output_failure(out == kStandardOutput ? dos.std_out : nullptr,
                            "Error Writing DOS File %s  written %lu Byte  should write %lu Byte - Probably disk full\n",
                            ShownText(opt.message_stream, opt.destination_path).c_str(),
                            (unsigned long)(written < 0 ? 0 : written), (unsigned long)gathered);
      return false;
    }
  }
  return true;
}

// The data is on its file only once a DOS file is closed or standard output
// is flushed: a full disk or a closed pipe may show only then.
bool finish_output(pc::Handle out) {
  pc::Dos& dos = *pc::machine().dos;
  if (out > kLastStandardHandle) {
    if (dos.close(out)) return true;
    report_output_failure(nullptr, "Error writing DOS-file '%s' - probably disk full\n",
                          ShownText(opt.message_stream, opt.destination_path).c_str());
    return false;
  }
  if (dos.commit(out)) return true;
  report_output_failure(dos.std_out, "Error writing standard output - probably disk full\n");
  return false;
}

bool copy_file_out(const ext2_inode& file, uint8_t* buffer) {
  if (opt.dot_destination_flag) copy_text(opt.destination_path, PATH_SIZE, opt.entry_name);
  // Checked before the output is made: a damaged size leaves no file behind.
  if (!file_size_possible(file)) return false;
  pc::Handle out = open_output();
  if (out == pc::kNoHandle) return false;
  if (!copy_data(file, buffer, out)) return false;
  return finish_output(out);
}

}  // namespace

int list_operation() {
  search_dir(nullptr, nullptr, nullptr, SEARCH_RELEASE);
  const ext2_inode* directory = load_inode(opt.inode_number);
  if (directory == nullptr) {
    fprintf(opt.message_stream, "Inode Error\n");
    return -1;
  }
  list_dir(directory, opt.work_path);
  if (!opt.quiet_flag) {
    double free_mb = double(free_blocks_count()) * BUF_SIZE / 1048576;
    double total_mb = double(blocks_count()) * BUF_SIZE / 1048576;
    fprintf(opt.listing_stream, "Disk space: %6.3f MB of %6.3f MB free\n", free_mb, total_mb);
  }
  return 0;
}

int read_operation() {
  MemoryBlock buffer = take_memory(kCopyBufferSize);
  if (!buffer) {
    fprintf(opt.message_stream, "Memory allocation error in qget\n");
    return -1;
  }
  while (opt.inode_number != 0) {
    const ext2_inode* loaded = load_inode(opt.inode_number);
    if (loaded == nullptr) {
      fprintf(opt.message_stream, "Inode Error\n");
      return -1;
    }
    const ext2_inode file = *loaded;
    if (file_type(file) != S_IFREG_) {
      fprintf(opt.trace_stream, "Skip %20s --- is not a file\n", ShownText(opt.trace_stream, opt.entry_name).c_str());
    } else if (opt.dot_destination_flag && !plain_file_name(opt.entry_name)) {
      fprintf(opt.message_stream, "Skip %20s --- its name cannot be a DOS file name in this directory\n",
              ShownText(opt.message_stream, opt.entry_name).c_str());
    } else if (!copy_file_out(file, buffer.get())) {
      return -1;
    }
    read_inode(nullptr, nullptr, 0, READ_RELEASE);
    copy_text(opt.source_path, PATH_SIZE, opt.work_path);
    opt.inode_number = search_dir(nullptr, nullptr, opt.entry_name, SEARCH_NEXT);
  }
  search_dir(nullptr, nullptr, nullptr, SEARCH_RELEASE);
  return 0;
}
