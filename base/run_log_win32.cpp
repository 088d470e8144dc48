#include <io.h>
#include <windows.h>

#include "base/run_log_side.h"
#include "base/utf8_win32.h"

namespace kv3 {
namespace log_side {

namespace {

volatile int raw_fd = -1;

void write_fd(int fd, const char* text, unsigned long n) {
    while (fd >= 0 && n > 0) {
        const int put = _write(fd, text, n > 0x40000000UL ? 0x40000000U : static_cast<unsigned>(n));
        // Output that cannot be written is dropped and the run goes on.
        if (put <= 0) return;
        text += put;
        n -= static_cast<unsigned long>(put);
    }
}

}  // namespace

// The C library here has no streams of the program's own making: what the
// run prints stays out of its log, which then holds the line's bytes and the
// notes only (start_run_log says so in the log).
bool tee_console(void (*)(int, const char*, unsigned long)) {
    return false;
}

void set_raw(std::FILE* log) {
    raw_fd = log ? _fileno(log) : -1;
}

void raw_write(const char* text, unsigned long n) {
    write_fd(raw_fd, text, n);
}

void write_stderr(const char* text, unsigned long n) {
    write_fd(2, text, n);
}

bool sync(std::FILE* f) {
    return std::fflush(f) == 0 && _commit(_fileno(f)) == 0;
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
    HANDLE h = FindFirstFileW(wide(folder + "\\*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return files;
    do {
        // Folders and links (reparse points) are never taken for logs.
        if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
        const std::string name = utf8(found.cFileName);
        if (!is_log(name)) continue;
        const long long size = (static_cast<long long>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
        const long long ticks =
            (static_cast<long long>(found.ftLastWriteTime.dwHighDateTime) << 32) | found.ftLastWriteTime.dwLowDateTime;
        files.push_back({name, size, ticks / 10000000LL});
    } while (FindNextFileW(h, &found));
    FindClose(h);
    return files;
}

bool remove_file(const std::string& path) {
    return DeleteFileW(wide(path).c_str()) != 0;
}

std::string first_line(const std::string& path, size_t max) {
    const HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {};
    std::string text(max, '\0');
    DWORD n = 0;
    if (!ReadFile(h, &text[0], static_cast<DWORD>(max), &n, nullptr)) n = 0;
    CloseHandle(h);
    text.resize(n);
    text = text.substr(0, text.find('\n'));
    if (!text.empty() && text.back() == '\r') text.pop_back();
    return text;
}

}  // namespace log_side
}  // namespace kv3
