// LUKS1 and LUKS2 containers: the header, the key slots opened with a
// passphrase as the format's reference tools open them, and the payload as a decrypting
// channel over the channel below.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "volume/volume.h"

namespace volume {

struct LuksInfo {
  int version = 0;
  std::string cipher;  // "aes-xts-plain64"
  uint32_t key_bits = 0;
  uint32_t sector_size = 512;
  std::string uuid;
};

// "LUKS\xba\xbe" at byte 0.
bool has_luks_magic(Channel& channel);

// The header's description; false with the reason when it is damaged or
// names what qls does not read.
bool read_luks_info(Channel& channel, LuksInfo& info, std::string& error);

enum class LuksOpen { Opened, WrongPassphrase, Failed };

// Tries every key slot with the passphrase; on success out is the
// decrypted payload. On failure error says why (for WrongPassphrase: no
// slot opened with it).
LuksOpen open_luks(std::shared_ptr<Channel> below, const uint8_t* passphrase, size_t length,
                   std::shared_ptr<Channel>& out, std::string& error);

}  // namespace volume
