// The CRC-32 that GUID partition tables carry for their header and their
// entry array (IEEE 802.3: reflected, polynomial 0xEDB88320, preset and
// final inversion).
#pragma once

#include <cstddef>
#include <cstdint>

// The checksum of size bytes. To checksum data that arrives in pieces,
// pass the result for the pieces before as crc; 0 starts afresh.
uint32_t crc32_ieee(const uint8_t* bytes, size_t size, uint32_t crc = 0);
