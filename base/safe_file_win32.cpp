// The Win32 side of base/safe_file. A temporary file is created new
// (CREATE_NEW: never through a file or link that is there) under a random
// name, its bytes are flushed to the disk with FlushFileBuffers, and it is put
// under its name with MoveFileExW and MOVEFILE_WRITE_THROUGH, which returns
// only once the rename is on the disk (Windows has no sync of a folder);
// without MOVEFILE_REPLACE_EXISTING it never replaces a file that is there.
#define _CRT_RAND_S
#include "base/safe_file.h"
#include "base/safe_file_side.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/signals.h"
#include "base/utf8_win32.h"

namespace kv3 {

namespace {

size_t last_separator(const std::string& path) {
    return path.find_last_of("/\\");
}

std::string base_of(const std::string& path) {
    const size_t slash = last_separator(path);
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// 64 bits from the system's random source, as 16 hex digits.
std::string random_word() {
    static const char hex[] = "0123456789abcdef";
    std::string word;
    for (int i = 0; i < 2; ++i) {
        unsigned int v = 0;
        if (rand_s(&v) != 0) v = static_cast<unsigned int>(GetTickCount() ^ (GetCurrentProcessId() << 16));
        for (int k = 0; k < 8; ++k) word += hex[(v >> (4 * k)) & 15];
    }
    return word;
}

int errno_of(DWORD error) {
    switch (error) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ENOENT;
    case ERROR_ACCESS_DENIED: return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_SHARING_VIOLATION: return EBUSY;
    default: return EIO;
    }
}

// Interrupts wait while a file is being made whole.
struct InterruptsHeld {
    InterruptsHeld() { signal_side::hold_interrupts(); }
    ~InterruptsHeld() { signal_side::release_interrupts(); }
    InterruptsHeld(const InterruptsHeld&) = delete;
    InterruptsHeld& operator=(const InterruptsHeld&) = delete;
};

HANDLE handle_of(int fd) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

// A CRT descriptor for a new file at path (CREATE_NEW), or for path emptied.
int create(const std::string& path, bool replace, int& err) {
    HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           replace ? CREATE_ALWAYS : CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        err = errno_of(GetLastError());
        return -1;
    }
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        err = EINVAL;
        return -1;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        err = EIO;
    }
    return fd;
}

}  // namespace

std::string folder_of(const std::string& path) {
    const size_t slash = last_separator(path);
    if (slash == std::string::npos) return ".";
    // The root keeps its separator: "C:" alone is the current folder of C:.
    if (slash == 0 || (slash == 2 && path[1] == ':')) return path.substr(0, slash + 1);
    return path.substr(0, slash);
}

namespace safe_file_side {

std::string temp_name(const std::string& target) {
    return kv3::folder_of(target) + "\\." + base_of(target) + "." + random_word() + ".tmp";
}

int create_new(const std::string& path, int& err) {
    return create(path, false, err);
}

}  // namespace safe_file_side

bool PendingFile::write(const std::string& text, std::string& why) {
    if (fd_ < 0) {
        why = std::strerror(EBADF);
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        const int put = _write(fd_, text.data() + done, static_cast<unsigned>(text.size() - done));
        if (put <= 0) {
            why = std::strerror(errno);
            return false;
        }
        done += static_cast<size_t>(put);
    }
    return true;
}

PendingFile::Placed PendingFile::commit(const std::string& name, bool replace, std::string& why) {
    const InterruptsHeld held;
    if (!synced_) {
        if (fd_ < 0) {
            why = std::strerror(EBADF);
            return Placed::Failed;
        }
        bool ok = FlushFileBuffers(handle_of(fd_)) != 0;
        if (!ok) why = std::strerror(errno_of(GetLastError()));
        if (_close(fd_) != 0 && ok) {
            ok = false;
            why = std::strerror(errno);
        }
        fd_ = -1;
        if (!ok) {
            discard();
            return Placed::Failed;
        }
        synced_ = true;
    }
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
    if (!MoveFileExW(wide(temp_).c_str(), wide(name).c_str(), flags)) {
        const int err = errno_of(GetLastError());
        if (!replace && err == EEXIST) return Placed::Exists;
        why = std::strerror(err);
        discard();
        return Placed::Failed;
    }
    temp_.clear();
    set_unfinished_file(nullptr);
    return Placed::Yes;
}

void PendingFile::discard() {
    if (fd_ >= 0) _close(fd_);
    fd_ = -1;
    if (!temp_.empty()) DeleteFileW(wide(temp_).c_str());
    temp_.clear();
    set_unfinished_file(nullptr);
}

std::FILE* open_new_stream(const std::string& path, bool replace, std::string& why) {
    int err = 0;
    const int fd = create(path, replace, err);
    if (fd < 0) {
        why = err == EINVAL ? "not a regular file" : std::strerror(err);
        return nullptr;
    }
    std::FILE* f = _fdopen(fd, "wb");
    if (!f) {
        why = std::strerror(errno);
        _close(fd);
    }
    return f;
}

bool sync_folder_of(const std::string&, std::string&) {
    // The renames above are written through; a folder has nothing else to sync.
    return true;
}

}  // namespace kv3
