// SHA-256 of a byte string or a file: the settings backup names the firmware
// file it belongs to by its digest, so that a recovery can tell it is given
// the very file the interrupted run was writing.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace kv3 {

// The digest of n bytes, as 64 lower-case hex digits.
std::string sha256_hex(const uint8_t* data, size_t n);

// The digest of a file's contents; false when it cannot be read whole.
bool sha256_file(const std::string& path, std::string& hex);

}  // namespace kv3
