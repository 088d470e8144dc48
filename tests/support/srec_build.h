// Builds S-record lines for tests that fill the line store or write S19 files:
// a correct checksum unless a test asks for a wrong one.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kv3test {

// type '0', '1', '5', '9': 2 address bytes; '2', '8': 3; '3', '7': 4. The
// checksum is the right one plus checksum_delta.
inline std::string srec(char type, uint32_t address, const std::vector<uint8_t>& data,
                        int checksum_delta = 0) {
    const int abytes = (type == '2' || type == '8') ? 3 : (type == '3' || type == '7') ? 4 : 2;
    std::vector<uint8_t> body;
    body.push_back(static_cast<uint8_t>(abytes + data.size() + 1));
    for (int i = abytes - 1; i >= 0; --i) body.push_back(static_cast<uint8_t>(address >> (8 * i)));
    body.insert(body.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (uint8_t b : body) sum += b;
    body.push_back(static_cast<uint8_t>(~sum + checksum_delta));
    std::string line = "S";
    line += type;
    char hex[3];
    for (uint8_t b : body) {
        std::snprintf(hex, sizeof hex, "%02X", b);
        line += hex;
    }
    return line;
}

// n bytes counting up from first.
inline std::vector<uint8_t> ramp(size_t n, uint8_t first = 0) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
    return v;
}

}  // namespace kv3test
