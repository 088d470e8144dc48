// The platform side of base/safe_file (safe_file_posix.cpp, safe_file_win32.cpp):
// for base/safe_file.cpp only.
#pragma once
#include <string>

namespace kv3 {
namespace safe_file_side {

// A new name for target's temporary file: hidden, beside it, unpredictable.
std::string temp_name(const std::string& target);
// Creates path new for writing, never through a file or link that is there:
// its descriptor, or -1 with err set (EEXIST where something is there).
int create_new(const std::string& path, int& err);

}  // namespace safe_file_side
}  // namespace kv3
