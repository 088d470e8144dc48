// C_WRITEX requests as the monitor must receive them, for tests that check
// the bytes on the wire.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace kv3test {

// Command byte, three address bytes, length - 1, then the data.
inline std::vector<uint8_t> block(uint32_t address, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> b = {0xC1, static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 8),
                              static_cast<uint8_t>(address), static_cast<uint8_t>(data.size() - 1)};
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

inline std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

}  // namespace kv3test
