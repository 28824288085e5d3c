// LUKS containers made by the real cryptsetup on image files, and their
// payloads encrypted and decrypted here with libcrypto and the volume key
// that cryptsetup dumps, as the kernel's dm-crypt target does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/run.h"

namespace testsupport {

struct LuksVolume {
  std::string image;
  uint64_t offset = 0;          // the container's byte offset in image
  uint64_t payload_offset = 0;  // bytes, from the container's start
  uint64_t payload_bytes = 0;
  std::string cipher;  // "aes-xts-plain64"
  uint32_t sector_size = 512;
  std::vector<uint8_t> key;
};

// The container at byte offset of image as luksDump describes it, with its
// volume key (passphrase from keyfile).
LuksVolume luks_describe(const std::string& image, uint64_t offset, uint64_t bytes, const std::string& keyfile);

// cryptsetup luksFormat on a new sparse file of bytes (options such as
// "--type", "luks1", "--cipher", ...; a fast key derivation is added), and
// the container described.
LuksVolume luks_format(const std::string& file, uint64_t bytes, const std::string& keyfile,
                       std::vector<std::string> options);

// The payload's plain bytes, and the reverse: plain bytes encrypted into it.
std::string luks_read(const LuksVolume& v);
void luks_write(const LuksVolume& v, const std::string& plain);
// Sector-wise encryption of plain bytes as the payload's sector first_sector on.
std::string luks_crypt(const LuksVolume& v, const std::string& bytes, bool encrypt);

}  // namespace testsupport
