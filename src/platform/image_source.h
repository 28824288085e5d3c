// What a drive variable names: an image file or block device read as it is,
// a virtual-machine disk image of another format, or a disk that an NBD
// server exports. Told from the content (never from the name) and from the
// standard NBD address forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pc {

enum class ImageFormat { Raw, Qcow2, Qcow, Qed, Vmdk, Vhdx, Vpc, Vdi, Nbd };

// The format's name as QEMU's block layer knows it ("qcow2", "vpc", ...).
const char* format_driver(ImageFormat format);
// The name a message gives it ("QCOW2", "VHD", ...).
const char* format_title(ImageFormat format);

// How much of an image's beginning format_of looks at.
constexpr size_t kFormatHeadBytes = 4096;
constexpr size_t kFormatTailBytes = 512;

// The format of an image from its first bytes (up to kFormatHeadBytes; a
// shorter file gives fewer) and, for the VHD whose only header is a footer,
// its last 512 (tail_size 0 when the file is shorter than that).
ImageFormat format_of(const uint8_t* head, size_t head_size, const uint8_t* tail, size_t tail_size);

// True when a VMDK sparse extent holds compressed grains (a stream-optimized
// image): QEMU appends to one but cannot change what it holds.
bool vmdk_stream_optimized(const uint8_t* head, size_t head_size);

struct ImageSource {
  ImageFormat format = ImageFormat::Raw;
  std::string path;      // the file or device; the whole address for Nbd
  std::string snapshot;  // an internal snapshot chosen with "image@name"
  bool block_device = false;
  // The image itself can be read but not changed as its format stands.
  bool read_only_format = false;
};

// True for the NBD URI forms: nbd://, nbds://, nbd+unix://, nbds+unix://,
// nbd+vsock://, nbds+vsock://.
bool is_nbd_uri(const std::string& text);

// What the value of a drive variable names. A name that is no file but
// ends in "@NAME" after an existing image names its internal snapshot
// NAME. False with error set when it names nothing usable.
bool identify_image(const std::string& text, ImageSource& out, std::string& error);

}  // namespace pc
