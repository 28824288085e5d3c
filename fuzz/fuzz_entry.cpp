// The fuzz target's work on one input; see fuzz_entry.h.
#include "fuzz_entry.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "front/front.h"
#include "platform/image_source.h"
#include "platform/pc.h"

namespace qls_fuzz {

namespace {

constexpr size_t kSector = 512;
// The partition starts right behind the partition table: nothing else
// lives on this disk, and every byte of it is the fuzzer's.
constexpr uint32_t kPartitionStart = 1;
constexpr uint8_t kLinuxType = 0x83;

// What the copy-in runs put on the disk: long enough to need a single
// indirection block with 1 KiB blocks, short enough to fit the seeds.
constexpr size_t kHostFileSize = 14000;

// A damaged inode may claim a file of terabytes, all of it a hole, and qls
// would faithfully read every zero of it. The output of the reads is
// therefore a stream that fills up like a full disk after this many bytes
// of one input; each seed's reads stay far below it.
constexpr uint64_t kReadOutputLimit = 16ull << 20;

struct LimitedOutput {
  FILE* target;
  uint64_t left;
};

ssize_t limited_write(void* cookie, const char* bytes, size_t size) {
  auto* out = static_cast<LimitedOutput*>(cookie);
  if (out->left == 0) return 0;  // stdio takes 0 as a failed write
  size_t n = size < out->left ? size : size_t(out->left);
  n = std::fwrite(bytes, 1, n, out->target);
  out->left -= n;
  return ssize_t(n);
}

std::string& host_file_path() {
  static std::string path;
  return path;
}

void remove_host_file() {
  if (!host_file_path().empty()) ::unlink(host_file_path().c_str());
}

// Made once per process, in /tmp: the runs must never create or change a
// file in the current directory.
const char* host_file() {
  std::string& path = host_file_path();
  if (!path.empty()) return path.c_str();
  char name[] = "/tmp/qls-fuzz-copy-XXXXXX";
  int fd = ::mkstemp(name);
  if (fd < 0) {
    std::perror("qls fuzz: cannot create the file to copy in");
    std::abort();
  }
  std::string text;
  for (size_t line = 0; text.size() < kHostFileSize; ++line)
    text += "copied in by the fuzz target, line " + std::to_string(line) + "\n";
  text.resize(kHostFileSize);
  bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  ::close(fd);
  if (!written) {
    std::perror("qls fuzz: cannot write the file to copy in");
    std::abort();
  }
  path = name;
  std::atexit(remove_host_file);
  return path.c_str();
}

// The CHS bytes of an absolute sector, 255 heads and 63 sectors per track,
// capped at cylinder 1023 as partitioning tools write them.
void put_chs(uint8_t* p, uint64_t lba) {
  uint64_t cylinder = lba / (255 * 63);
  uint32_t head = uint32_t(lba / 63 % 255);
  uint32_t sector = uint32_t(lba % 63 + 1);
  if (cylinder > 1023) {
    cylinder = 1023;
    head = 254;
    sector = 63;
  }
  p[0] = uint8_t(head);
  p[1] = uint8_t((sector & 0x3F) | ((cylinder >> 2) & 0xC0));
  p[2] = uint8_t(cylinder);
}

void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// An input whose second sector opens with a GUID partition table header is
// a whole disk already: its tables are the fuzzer's too.
bool is_whole_disk(const uint8_t* data, size_t size) {
  static constexpr char kGuidHeader[] = "EFI PART";
  return size >= 2 * kSector && std::memcmp(data + kSector, kGuidHeader, 8) == 0;
}

std::vector<uint8_t> make_disk(const uint8_t* data, size_t size) {
  if (is_whole_disk(data, size)) {
    std::vector<uint8_t> disk((size + kSector - 1) / kSector * kSector, 0);
    std::memcpy(disk.data(), data, size);
    return disk;
  }
  uint32_t partition_sectors = uint32_t((size + kSector - 1) / kSector);
  std::vector<uint8_t> disk((kPartitionStart + partition_sectors) * kSector, 0);
  uint8_t* entry = disk.data() + 446;
  entry[0] = 0x00;
  put_chs(entry + 1, kPartitionStart);
  entry[4] = kLinuxType;
  put_chs(entry + 5, kPartitionStart + (partition_sectors ? partition_sectors - 1 : 0));
  put_le32(entry + 8, kPartitionStart);
  put_le32(entry + 12, partition_sectors);
  disk[510] = 0x55;
  disk[511] = 0xAA;
  if (size != 0) std::memcpy(disk.data() + kPartitionStart * kSector, data, size);
  return disk;
}

}  // namespace

std::vector<std::vector<const char*>> command_lines() {
  const char* copy_source = host_file();
  return {
      // Listings: the partitions, the root, a directory reached through a
      // wildcard, an entry filter with both wildcards, and the partition named.
      {"qls", "-part"},
      {"qls", "/"},
      {"qls", "-s/dev/hda1", "/*/"},
      {"qls", "/d*/"},
      {"qls", "/d*/f?le*"},
      {"qls", "/l*"},
      // Every debugging trace: superblock, groups, inodes, sectors.
      {"qls", "-deb=63", "/d*/f?le*"},
      // The same bytes as a floppy: no partition table, one sector a request.
      {"qls", "-s/dev/fd0", "/"},
      {"qls", "-READ", "-s/dev/fd0", "/b*"},
      // Reads of every file the wildcards reach, through links on the way.
      {"qls", "-READ", "/*"},
      {"qls", "-READ", "/d*/*"},
      {"qls", "-READ", "/d*/s*/*"},
      {"qls", "-READ", "/link"},
      {"qls", "-READ", "/d*/uplink"},
      // The writing family on this input's own copy of the disk.
      {"qls", "-WRITE", "-q", "-copy", copy_source, "/d*/new.txt"},
      {"qls", "-READ", "/d*/new.txt"},
      {"qls", "-WRITE", "-q", "-link", "../../file1.txt", "/d*/s*/newlink"},
      {"qls", "-READ", "/d*/s*/newlink"},
      {"qls", "-WRITE", "-q", "-f640", "-u1000", "-g100", "/d*/f?le*"},
      {"qls", "-WRITE", "-q", "-ren", "/d*/s*/f*", "renamed.txt"},
      {"qls", "-READ", "/d*/s*/renamed.txt"},
      {"qls", "-WRITE", "-q", "-del", "/d*/s*/newlink"},
      {"qls", "-WRITE", "-q", "-del", "/d*/new.txt"},
      {"qls", "/d*/"},
      {"qls", "/d*/s*/"},
      // The directory with a hashed index (in the seeds that have one): a
      // lookup through the index, a wildcard over all its leaves, an
      // insert that may split a leaf and the index, a rename and a delete.
      {"qls", "-READ", "/idx/entry-with-a-longer-name-0500"},
      {"qls", "/idx/entry-with-a-longer-name-03?9"},
      {"qls", "-WRITE", "-q", "-link", "../file1.txt", "/idx/a-new-link-in-a-directory-with-an-index"},
      {"qls", "-READ", "/idx/a-new-link-in-a-directory-with-an-index"},
      {"qls", "-WRITE", "-q", "-ren", "/idx/entry-with-a-longer-name-0100", "renamed-inside-the-index"},
      {"qls", "-WRITE", "-q", "-del", "/idx/entry-with-a-longer-name-0200"},
      {"qls", "-READ", "/idx/renamed-inside-the-index"},
  };
}

std::vector<int> run_input(const uint8_t* data, size_t size, FILE* read_output) {
  if (size > kMaxInput) size = kMaxInput;
  static FILE* no_input = std::fopen("/dev/null", "r");
  std::vector<std::vector<const char*>> lines = command_lines();

  LimitedOutput limited{read_output, kReadOutputLimit};
  cookie_io_functions_t functions{};
  functions.write = limited_write;
  FILE* output = fopencookie(&limited, "w", functions);
  if (output == nullptr) {
    std::perror("qls fuzz: cannot open the read output");
    std::abort();
  }

  // The input is also the beginning (and the end) of a disk image file
  // whose format is told from it.
  size_t tail = size >= pc::kFormatTailBytes ? pc::kFormatTailBytes : 0;
  (void)pc::format_of(data, size < pc::kFormatHeadBytes ? size : pc::kFormatHeadBytes, tail ? data + size - tail : data,
                     tail);
  (void)pc::vmdk_stream_optimized(data, size < pc::kFormatHeadBytes ? size : pc::kFormatHeadBytes);

  pc::Machine machine;
  machine.bios.attach(0x80, std::make_unique<pc::MemoryMedium>(make_disk(data, size)));
  std::vector<uint8_t> floppy((size + kSector - 1) / kSector * kSector, 0);
  if (size != 0) std::memcpy(floppy.data(), data, size);
  machine.bios.attach(0x00, std::make_unique<pc::MemoryMedium>(std::move(floppy)));
  machine.dos->std_out = output;
  // The standard streams count as the console: every name the runs show
  // goes through the escaping of its control characters.
  machine.dos->console = true;
  // A question would wait for a key: the runs are quiet, and a question
  // asked anyway gets the end of input for an answer.
  if (no_input != nullptr) machine.dos->std_in = no_input;
  pc::set_machine(&machine);

  std::vector<int> statuses;
  for (const std::vector<const char*>& line : lines) {
    // qls may keep pointers into its arguments during a run: each run gets
    // its own writable copies.
    std::vector<std::string> texts(line.begin(), line.end());
    std::vector<char*> argv;
    for (std::string& t : texts) argv.push_back(t.data());
    argv.push_back(nullptr);
    statuses.push_back(qls_main(int(texts.size()), argv.data()));
  }
  pc::set_machine(nullptr);
  std::fclose(output);
  std::fflush(read_output);
  return statuses;
}

}  // namespace qls_fuzz
