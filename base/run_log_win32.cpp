// The Win32 side of the run's log. The C runtime of Windows makes no stream
// of a program's own, so what the run prints is not teed into the log there:
// the log holds its header, the notes and every byte on the line.
#include <windows.h>
#include <io.h>

#include <cerrno>

#include "base/run_log_side.h"
#include "base/utf8_win32.h"

namespace kv3 {
namespace log_side {

namespace {

HANDLE volatile raw = INVALID_HANDLE_VALUE;

void write_handle(HANDLE h, const char* text, unsigned long n) {
    while (h != INVALID_HANDLE_VALUE && n > 0) {
        DWORD put = 0;
        if (!WriteFile(h, text, n, &put, nullptr) || put == 0) return;
        text += put;
        n -= put;
    }
}

}  // namespace

bool tee_console(void (*)(int, const char*, unsigned long)) {
    return false;
}

void set_raw(std::FILE* log) {
    raw = log ? reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(log))) : INVALID_HANDLE_VALUE;
}

void raw_write(const char* text, unsigned long n) {
    write_handle(raw, text, n);
}

void write_stderr(const char* text, unsigned long n) {
    write_handle(GetStdHandle(STD_ERROR_HANDLE), text, n);
}

bool sync(std::FILE* f) {
    if (std::fflush(f) != 0) return false;
    if (!FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f))))) {
        errno = EIO;
        return false;
    }
    return true;
}

double monotonic_seconds() {
    LARGE_INTEGER frequency, now;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

std::vector<LogFile> list_files(const std::string& folder, bool (*is_log)(const std::string& name)) {
    std::vector<LogFile> files;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(wide(folder + "\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return files;
    do {
        const std::string name = utf8(found.cFileName);
        if (!is_log(name)) continue;
        // Regular files only, never through a link.
        if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE))
            continue;
        const long long size = static_cast<long long>((static_cast<unsigned long long>(found.nFileSizeHigh) << 32) |
                                                      found.nFileSizeLow);
        // 100 ns steps from 1601, as seconds from 1970.
        const unsigned long long t = (static_cast<unsigned long long>(found.ftLastWriteTime.dwHighDateTime) << 32) |
                                     found.ftLastWriteTime.dwLowDateTime;
        files.push_back({name, size, static_cast<long long>(t / 10000000ULL) - 11644473600LL});
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return files;
}

bool remove_file(const std::string& path) {
    return DeleteFileW(wide(path).c_str()) != 0;
}

}  // namespace log_side
}  // namespace kv3
