// Telling what a drive variable names: the magic numbers of the disk image
// formats, and the NBD address forms.
#include "platform/image_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pc {

namespace {

// The test of at against size comes first, so that size - at cannot wrap below zero. With 3 bytes
// read and a magic of 4, 4 <= 3 fails and memcmp never reads past the buffer.
bool starts_with(const uint8_t* bytes, size_t size, size_t at, const char* magic) {
  size_t n = std::strlen(magic);
  return at <= size && n <= size - at && std::memcmp(bytes + at, magic, n) == 0;
}

// Each byte is widened before its shift, since a byte of 0x80 or more shifted by 24 would not fit
// an int. The bytes 7f 10 da be give 0xbeda107f.
uint32_t load_le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint32_t load_be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]); }

// The sparse-extent header of a VMDK: its magic, then version, flags.
constexpr size_t kVmdkFlags = 8;
// Bit 16 of the little-endian flags field, that is the lowest bit of head[10].
constexpr uint32_t kVmdkCompressedGrains = 1u << 16;
// The VDI pre-header: a text line, then the signature at 0x40.
constexpr size_t kVdiSignatureAt = 0x40;
constexpr uint32_t kVdiSignature = 0xbeda107f;

ImageFormat qcow_version(const uint8_t* head, size_t size) {
  // Too short to hold the big-endian version at bytes 4 to 7: the magic alone decides. Of the
  // versions, 1 is the old format and any other counts as QCOW2.
  if (size < 8) return ImageFormat::Qcow2;
  return load_be32(head + 4) == 1 ? ImageFormat::Qcow : ImageFormat::Qcow2;
}

// Reads up to size bytes at offset; a short file gives fewer.
ssize_t read_at(int fd, uint8_t* buf, size_t size, off_t offset) {
  size_t done = 0;
  // pread may give fewer bytes than asked before the end, so it is repeated until the buffer is
  // full or it returns 0.
  while (done < size) {
    ssize_t n = ::pread(fd, buf + done, size - done, offset + off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += size_t(n);
  }
  return ssize_t(done);
}

bool looks_at_file(const std::string& path, ImageSource& out, std::string& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  uint8_t head[kFormatHeadBytes], tail[kFormatTailBytes];
  ssize_t head_size = read_at(fd, head, sizeof head, 0);
  // The end is found by seeking because st_size does not give the length of a block device.
  off_t end = ::lseek(fd, 0, SEEK_END);
  ssize_t tail_size = 0;
  // In a file shorter than the tail buffer tail_size stays 0, which is no error: the tail is then
  // not looked at.
  if (head_size >= 0 && end >= off_t(sizeof tail)) tail_size = read_at(fd, tail, sizeof tail, end - off_t(sizeof tail));
  // close may change errno, and the message below needs the value from the failed call.
  int saved = errno;
  ::close(fd);
  if (head_size < 0 || end < 0 || tail_size < 0) {
    error = "cannot read " + path + ": " + std::strerror(saved);
    return false;
  }
  size_t whole_tail = size_t(tail_size) == sizeof tail ? sizeof tail : 0;
  out.format = format_of(head, size_t(head_size), tail, whole_tail);
  out.read_only_format = out.format == ImageFormat::Vmdk && vmdk_stream_optimized(head, size_t(head_size));
  return true;
}

// The file or device itself, without following the name any further.
bool stat_image(const std::string& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0; }

}  // namespace

const char* format_driver(ImageFormat format) {
  switch (format) {
    case ImageFormat::Raw: return "raw";
    case ImageFormat::Qcow2: return "qcow2";
    case ImageFormat::Qcow: return "qcow";
    case ImageFormat::Qed: return "qed";
    case ImageFormat::Vmdk: return "vmdk";
    case ImageFormat::Vhdx: return "vhdx";
    case ImageFormat::Vpc: return "vpc";
    case ImageFormat::Vdi: return "vdi";
    case ImageFormat::Nbd: return "nbd";
  }
  // Reached only by a value outside the enumeration; without a default label the compiler can warn
  // of a format left out above.
  return "raw";
}

// The name for messages, which differs from the driver's: Vpc is "vpc" there and "VHD" here.
const char* format_title(ImageFormat format) {
  switch (format) {
    case ImageFormat::Raw: return "raw";
    case ImageFormat::Qcow2: return "QCOW2";
    case ImageFormat::Qcow: return "QCOW";
    case ImageFormat::Qed: return "QED";
    case ImageFormat::Vmdk: return "VMDK";
    case ImageFormat::Vhdx: return "VHDX";
    case ImageFormat::Vpc: return "VHD";
    case ImageFormat::Vdi: return "VDI";
    case ImageFormat::Nbd: return "NBD";
  }
  return "raw";
}

ImageFormat format_of(const uint8_t* head, size_t head_size, const uint8_t* tail, size_t tail_size) {
  // The head is tried before the tail, and whatever matches nothing is Raw, so this never fails.
  if (starts_with(head, head_size, 0, "QFI\xfb")) return qcow_version(head, head_size);
  // QED's magic is "QED" and its terminating zero.
  if (head_size >= 4 && std::memcmp(head, "QED", 4) == 0) return ImageFormat::Qed;
  if (starts_with(head, head_size, 0, "KDMV") || starts_with(head, head_size, 0, "COWD") ||
      starts_with(head, head_size, 0, "# Disk DescriptorFile"))
    return ImageFormat::Vmdk;
  if (starts_with(head, head_size, 0, "vhdxfile")) return ImageFormat::Vhdx;
  if (head_size >= kVdiSignatureAt + 4 && load_le32(head + kVdiSignatureAt) == kVdiSignature)
    return ImageFormat::Vdi;
  // A dynamic or differencing VHD begins with a copy of its footer; a
  // fixed one has only the footer, after the disk's last sector.
  if (starts_with(head, head_size, 0, "conectix")) return ImageFormat::Vpc;
  // Only a whole tail counts, because the footer's magic is expected at its first byte.
  if (tail_size == kFormatTailBytes && starts_with(tail, tail_size, 0, "conectix")) return ImageFormat::Vpc;
  return ImageFormat::Raw;
}

bool vmdk_stream_optimized(const uint8_t* head, size_t head_size) {
  // The text descriptor and "COWD" kinds do not have this header, so they give false; the flags
  // need 12 bytes of head.
  if (!starts_with(head, head_size, 0, "KDMV") || head_size < kVmdkFlags + 4) return false;
  return (load_le32(head + kVmdkFlags) & kVmdkCompressedGrains) != 0;
}

bool is_nbd_uri(const std::string& text) {
  for (const char* scheme : {"nbd://", "nbds://", "nbd+unix://", "nbds+unix://", "nbd+vsock://", "nbds+vsock://"}) {
    // The comparison is case-sensitive, and a text shorter than the scheme does not match.
    if (text.compare(0, std::strlen(scheme), scheme) == 0) return true;
  }
  return false;
}

bool identify_image(const std::string& text, ImageSource& out, std::string& error) {
  out = ImageSource{};
  out.path = text;
  // An address is taken by its form alone: nothing is opened or connected here.
  if (is_nbd_uri(text)) {
    out.format = ImageFormat::Nbd;
    return true;
  }
  struct stat st {};
  if (!stat_image(text, st)) {
    int saved = errno;
    size_t at = text.rfind('@');
    struct stat base {};
    if (saved == ENOENT && at != std::string::npos && at > 0 && at + 1 < text.size() &&
        stat_image(text.substr(0, at), base) && S_ISREG(base.st_mode)) {
      if (!looks_at_file(text.substr(0, at), out, error)) return false;
      if (out.format != ImageFormat::Qcow2) {
        error = text.substr(0, at) + " is a " + format_title(out.format) + " image, which has no internal snapshots";
        return false;
      }
      out.path = text.substr(0, at);
      out.snapshot = text.substr(at + 1);
      // Set after looks_at_file, which assigns this field itself.
      out.read_only_format = true;
      return true;
    }
    error = "cannot open " + text + ": " + std::strerror(saved);
    return false;
  }
  out.block_device = S_ISBLK(st.st_mode);
  // Checked before the open in looks_at_file, which on a fifo would wait for a writer.
  if (!out.block_device && !S_ISREG(st.st_mode)) {
    error = text + " is neither an image file nor a block device";
    return false;
  }
  return looks_at_file(text, out, error);
}

}  // namespace pc
