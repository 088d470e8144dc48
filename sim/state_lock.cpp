#include "sim/state_lock.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv3sim {

StateLock::~StateLock() {
    if (fd_ < 0) return;
    // Removed while still held: a process waiting on the old file finds it
    // gone from its path and starts over.
    unlink(path_.c_str());
    close(fd_);
}

bool StateLock::take(const std::string& state_path, std::string& error) {
    const std::string path = state_path + ".lock";
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            error = "cannot create " + path + ": " + std::strerror(errno);
            return false;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            // The holder wrote its PID into the lock file when it took it.
            char text[32] = {0};
            const ssize_t n = pread(fd, text, sizeof text - 1, 0);
            close(fd);
            const long holder = n > 0 ? std::strtol(text, nullptr, 10) : 0;
            error = "--state " + state_path + " is in use by another unit" +
                    (holder > 0 ? " (PID " + std::to_string(holder) + ")" : std::string()) +
                    ": give each kv3sim a state file of its own";
            return false;
        }
        // The holder before may have removed the file between our open and our lock.
        struct stat held, named;
        if (fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
            held.st_dev == named.st_dev) {
            fd_ = fd;
            path_ = path;
            const std::string pid = std::to_string(getpid()) + "\n";
            if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
                {}  // the PID is only a courtesy to whoever is refused next
            return true;
        }
        close(fd);
    }
    error = "cannot lock " + path;
    return false;
}

}  // namespace kv3sim
