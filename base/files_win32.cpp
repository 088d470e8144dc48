// The Win32 side of base/files: UTF-8 paths made wide at every call.
#include "base/files.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "base/utf8_win32.h"

namespace kv3 {

std::string current_folder() {
    const DWORD n = GetCurrentDirectoryW(0, nullptr);
    if (n == 0) {
        errno = ENOENT;
        return {};
    }
    std::vector<wchar_t> buf(n + 1);
    const DWORD got = GetCurrentDirectoryW(n + 1, buf.data());
    if (got == 0 || got > n) {
        errno = ENOENT;
        return {};
    }
    return utf8(std::wstring(buf.data(), got));
}

int folder_writable(const std::string& folder) {
    return _waccess(wide(folder).c_str(), 2) == 0 ? 0 : errno;
}

int is_folder(const std::string& path) {
    const DWORD a = GetFileAttributesW(wide(path).c_str());
    if (a == INVALID_FILE_ATTRIBUTES) {
        errno = ENOENT;
        return -1;
    }
    return (a & FILE_ATTRIBUTE_DIRECTORY) ? 1 : 0;
}

// GetFullPathNameW works on the name alone: a file that is not there yet
// gets its full path too (drive-relative and relative names against the
// current folder).
std::string absolute_file_path(const std::string& path) {
    if (path.empty()) return path;
    const std::wstring w = wide(path);
    const DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    if (n == 0) return path;
    std::vector<wchar_t> buf(n + 1);
    const DWORD got = GetFullPathNameW(w.c_str(), n + 1, buf.data(), nullptr);
    if (got == 0 || got > n) return path;
    return utf8(std::wstring(buf.data(), got));
}

std::string full_path(const std::string& path) {
    if (GetFileAttributesW(wide(path).c_str()) == INVALID_FILE_ATTRIBUTES) return path;
    return absolute_file_path(path);
}

namespace {

// A file's identity: its volume's serial number and its index on it.
bool file_id(const std::string& path, unsigned long long& volume, unsigned long long& index) {
    const HANDLE h = CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    const bool ok = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    if (!ok) return false;
    volume = info.dwVolumeSerialNumber;
    index = static_cast<unsigned long long>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    return true;
}

}  // namespace

bool same_file(const std::string& a, const std::string& b) {
    unsigned long long va = 0, ia = 0, vb = 0, ib = 0;
    const bool a_there = file_id(a, va, ia), b_there = file_id(b, vb, ib);
    if (a_there && b_there) return va == vb && ia == ib;
    // Not there yet: Windows names are the same in any case of letters.
    return a_there == b_there && CompareStringOrdinal(wide(absolute_file_path(a)).c_str(), -1,
                                                      wide(absolute_file_path(b)).c_str(), -1, TRUE) == CSTR_EQUAL;
}

bool names_a_folder(const std::string& path) {
    return path.find_first_of("/\\:") != std::string::npos;
}

std::string in_folder(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    const char last = folder.back();
    return folder + (last == '\\' || last == '/' ? "" : "\\") + name;
}

std::tm local_time(std::time_t t) {
    std::tm local{};
    localtime_s(&local, &t);
    return local;
}

long process_id() {
    return static_cast<long>(GetCurrentProcessId());
}

int open_for_reading(const char* path) {
    return _wopen(wide(path).c_str(), _O_RDONLY | _O_BINARY);
}

void reads_wait(int) {}

const char* file_kind_name(unsigned mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISCHR(mode)) return "a device";
    return "no regular file";
}

}  // namespace kv3
