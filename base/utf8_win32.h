// Paths are UTF-8 inside the loader and wide at the Win32 calls: the two
// conversions, for the Win32 sides of the seam.
#pragma once
#include <string>

namespace kv3 {

std::wstring wide(const std::string& utf8);
std::string utf8(const std::wstring& wide);

}  // namespace kv3
