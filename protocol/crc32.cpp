/*
 * Computes a CRC-32 one byte at a time, by lookup in a table built with eight shift-and-xor steps
 * per index.
 */
#include "protocol/crc32.h"

namespace kv3 {

namespace {

constexpr std::array<uint32_t, 256> make_crc_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

}  // namespace

const std::array<uint32_t, 256> crcTable = make_crc_table();

uint32_t Crc32_ComputeBuf(uint32_t crc, const void* data, size_t len) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    // Undoes the closing inversion of the call before, so chained calls continue one sum.
    crc = ~crc;
    for (size_t i = 0; i < len; ++i) crc = crcTable[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

}  // namespace kv3
