#include "sim/state_lock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "serial/port_diagnosis.h"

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
            close(fd);
            const pid_t holder = kv3::find_port_holder(path.c_str());
            error = "--state " + state_path + " is in use by another unit" +
                    (holder ? " (PID " + std::to_string(holder) + ")" : std::string()) +
                    ": give each kv3sim a state file of its own";
            return false;
        }
        // The holder before may have removed the file between our open and our lock.
        struct stat held, named;
        if (fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
            held.st_dev == named.st_dev) {
            fd_ = fd;
            path_ = path;
            return true;
        }
        close(fd);
    }
    error = "cannot lock " + path;
    return false;
}

}  // namespace kv3sim
