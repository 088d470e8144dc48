// SHA-256 of a byte string, whole or piece by piece: the settings backup names
// the firmware file it belongs to by the digest of the bytes that were read, so
// that a recovery can tell it is given the very file the interrupted run wrote.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kv3 {

// A digest taken piece by piece, as the bytes are read.
class Sha256 {
public:
    void add(const uint8_t* data, size_t n);
    // The digest as 64 lower-case hex digits; the object is spent.
    std::string finish();

private:
    void compress();
    std::array<uint32_t, 8> h = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::array<uint8_t, 64> block{};
    size_t used = 0;
    uint64_t total = 0;
};

// The digest of n bytes, as 64 lower-case hex digits.
std::string sha256_hex(const uint8_t* data, size_t n);

}  // namespace kv3
