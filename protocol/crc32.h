// CRC-32 as the unit computes it over its framed packets and flash ranges.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

namespace kv3 {

// The standard table for the reflected polynomial 0xEDB88320.
extern const std::array<uint32_t, 256> crcTable;

// Standard CRC-32 (IEEE 802.3 / zlib); crc 0 starts a new sum, chaining allowed.
uint32_t Crc32_ComputeBuf(uint32_t crc, const void* data, size_t len);

}  // namespace kv3
