// The Win32 side of base/command_text: the rules of command_text_windows,
// with the program's short (8.3) name from the file system.
#include "base/command_text.h"

#include <windows.h>

#include <vector>

#include "base/command_text_windows.h"
#include "base/utf8_win32.h"

namespace kv3 {

namespace {

std::string short_name(const std::string& path) {
    const std::wstring w = wide(path);
    const DWORD n = GetShortPathNameW(w.c_str(), nullptr, 0);
    if (n == 0) return {};
    std::vector<wchar_t> buf(n + 1);
    const DWORD got = GetShortPathNameW(w.c_str(), buf.data(), n + 1);
    if (got == 0 || got > n) return {};
    return utf8(std::wstring(buf.data(), got));
}

}  // namespace

std::string command_text(const std::string& program, const std::vector<std::string>& args) {
    return windows_command_text(program, short_name(program), args);
}

std::string command_words(const std::vector<std::string>& words) {
    return windows_command_words(words);
}

}  // namespace kv3
