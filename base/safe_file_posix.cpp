// The POSIX side of base/safe_file.
#include "base/safe_file.h"
#include "base/safe_file_side.h"
#include "base/signals.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

namespace kv3 {

namespace {

std::string base_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// 64 bits from the kernel's random source, as 16 hex digits. Where that source
// fails, the time in nanoseconds and the process stand in: the exclusive open
// still refuses any name that exists.
std::string random_word() {
    unsigned char bytes[8];
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        struct timespec t;
        clock_gettime(CLOCK_REALTIME, &t);
        const unsigned long long v = (static_cast<unsigned long long>(t.tv_nsec) << 20) ^
                                     static_cast<unsigned long long>(t.tv_sec) ^
                                     (static_cast<unsigned long long>(getpid()) << 40);
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(v >> (8 * i));
    }
    static const char hex[] = "0123456789abcdef";
    std::string word;
    for (unsigned char b : bytes) {
        word += hex[b >> 4];
        word += hex[b & 15];
    }
    return word;
}

// The three signals that end a run wait while a file is being made whole.
struct SignalsHeld {
    sigset_t old;
    SignalsHeld() {
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGINT);
        sigaddset(&block, SIGTERM);
        sigaddset(&block, SIGHUP);
        sigprocmask(SIG_BLOCK, &block, &old);
    }
    ~SignalsHeld() { sigprocmask(SIG_SETMASK, &old, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;
};

bool write_all(int fd, const char* data, size_t n) {
    while (n > 0) {
        const ssize_t put = ::write(fd, data, n);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        data += put;
        n -= static_cast<size_t>(put);
    }
    return true;
}

// Renames from to to without ever replacing a file at to: EEXIST then.
bool rename_no_replace(const std::string& from, const std::string& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the no-replace rename: a hard link refuses to
    // replace too.
    if (link(from.c_str(), to.c_str()) != 0) return false;
    unlink(from.c_str());
    return true;
}

}  // namespace

std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

namespace safe_file_side {

std::string temp_name(const std::string& target) {
    return kv3::folder_of(target) + "/." + base_of(target) + "." + random_word() + ".tmp";
}

int create_new(const std::string& path, int& err) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    err = fd < 0 ? errno : 0;
    return fd;
}

}  // namespace safe_file_side

bool PendingFile::write(const std::string& text, std::string& why) {
    if (fd_ < 0 || !write_all(fd_, text.data(), text.size())) {
        why = fd_ < 0 ? std::strerror(EBADF) : std::strerror(errno);
        return false;
    }
    return true;
}

PendingFile::Placed PendingFile::commit(const std::string& name, bool replace, std::string& why) {
    const SignalsHeld held;
    if (!synced_) {
        if (fd_ < 0) {
            why = std::strerror(EBADF);
            return Placed::Failed;
        }
        // Readable and writable by its owner only, whatever the umask: a
        // backup or a read of the unit holds the unit's settings.
        bool ok = ::fchmod(fd_, 0600) == 0 && ::fsync(fd_) == 0;
        if (!ok) why = std::strerror(errno);
        if (::close(fd_) != 0 && ok) {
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
    const bool renamed = replace ? ::rename(temp_.c_str(), name.c_str()) == 0 : rename_no_replace(temp_, name);
    if (!renamed) {
        if (!replace && errno == EEXIST) return Placed::Exists;
        why = std::strerror(errno);
        discard();
        return Placed::Failed;
    }
    temp_.clear();
    set_unfinished_file(nullptr);
    if (!sync_folder_of(name, why)) {
        // Renamed but perhaps not on the disk: not to be trusted.
        ::unlink(name.c_str());
        return Placed::Failed;
    }
    return Placed::Yes;
}

void PendingFile::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
    set_unfinished_file(nullptr);
}

std::FILE* open_new_stream(const std::string& path, bool replace, std::string& why) {
    // Non-blocking for the open alone: a FIFO planted under the name must
    // not hold the run up until something reads it.
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (replace ? 0 : O_EXCL);
    const int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) {
        why = std::strerror(errno);
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "not a regular file";
        ::close(fd);
        return nullptr;
    }
    // Its owner's only, whatever the umask or the mode of a file replaced;
    // before a byte goes in.
    if (fchmod(fd, 0600) != 0 || ftruncate(fd, 0) != 0 || fcntl(fd, F_SETFL, 0) != 0) {
        why = std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    std::FILE* f = fdopen(fd, "w");
    if (!f) {
        why = std::strerror(errno);
        ::close(fd);
    }
    return f;
}

bool sync_folder_of(const std::string& path, std::string& why) {
    const int dfd = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0 || ::fsync(dfd) != 0) {
        why = std::string("the folder could not be synced: ") + std::strerror(errno);
        if (dfd >= 0) ::close(dfd);
        return false;
    }
    ::close(dfd);
    return true;
}

}  // namespace kv3
