// The Win32 side of base/user_dirs: %LOCALAPPDATA%\kv3loader, the folder
// Windows keeps for a program's per-user data on this machine.
#include "base/user_dirs.h"

#include <windows.h>

#include <cstdlib>

#include "base/utf8_win32.h"

namespace kv3 {

std::string user_state_dir() {
    const wchar_t* local = _wgetenv(L"LOCALAPPDATA");
    if (local == nullptr || local[0] == L'\0') return {};
    std::string dir = utf8(local);
    while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
    return dir + "\\kv3loader";
}

const char* user_state_dir_missing() { return "LOCALAPPDATA is not set"; }

std::string user_log_dir() {
    const std::string state = user_state_dir();
    return state.empty() ? state : state + "\\logs";
}

bool make_dirs(const std::string& dir) {
    if (dir.empty()) return false;
    const std::wstring w = wide(dir);
    const DWORD a = GetFileAttributesW(w.c_str());
    if (a != INVALID_FILE_ATTRIBUTES) return (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const std::string::size_type slash = dir.find_last_of("/\\");
    // "C:\" and "\\server\share" are there or not; they are not made.
    if (slash != std::string::npos && slash > 2 && !make_dirs(dir.substr(0, slash))) return false;
    if (!CreateDirectoryW(w.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return false;
    const DWORD now = GetFileAttributesW(w.c_str());
    return now != INVALID_FILE_ATTRIBUTES && (now & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

int close_to_others(const std::string&) {
    return 0;
}

}  // namespace kv3
