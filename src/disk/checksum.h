// The checksums of the ext2 family's metadata and its journal: CRC32C (Castagnoli) for
// file systems with metadata checksums, CRC16 (ANSI, reflected) for the
// older group-descriptor checksums.
#pragma once

#include <cstddef>
#include <cstdint>

// Continues a CRC32C over data. Like the kernel's crc32c_le, it neither
// inverts the start value nor the result: a checksum over a whole
// structure starts from ~0 (or from the file system's seed).
uint32_t crc32c(uint32_t crc, const void* data, size_t size);

// Continues a CRC16 (polynomial 0x8005, reflected) over data; a group
// descriptor checksum starts from ~0.
uint16_t crc16(uint16_t crc, const void* data, size_t size);
