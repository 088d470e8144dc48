// Builds a frame as framed firmware sends and takes one: two length bytes, the
// payload, then the payload's CRC-32, most significant byte first. The CRC is
// zlib's, so the expected bytes do not depend on the loader's own CRC code.
#pragma once
#include <zlib.h>

#include <cstdint>
#include <vector>

namespace kv3test {

inline std::vector<uint8_t> crc_frame(const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> f;
    f.push_back(static_cast<uint8_t>(payload.size() >> 8));
    f.push_back(static_cast<uint8_t>(payload.size()));
    f.insert(f.end(), payload.begin(), payload.end());
    const uLong crc = crc32(0L, payload.data(), static_cast<uInt>(payload.size()));
    for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<uint8_t>(crc >> shift));
    return f;
}

}  // namespace kv3test
