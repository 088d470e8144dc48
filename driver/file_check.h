// The firmware file is judged whole before anything is sent for it.
#pragma once
#include <string>

namespace kv3 {

// Returns when the file can be flashed. Otherwise prints what is wrong with
// it on standard error and stops the run (status 1).
void check_firmware_file(const std::string& path);

}  // namespace kv3
