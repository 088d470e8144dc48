#include "serial/port_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "serial/port_diagnosis.h"

namespace kv3 {

namespace {

int lock_fd = -1;
std::string locked_path;

}  // namespace

int lock_port(const char* path) {
    if (lock_fd >= 0 && locked_path == path) {
        // The exclusive mode set at the last open outlives its close (the lock
        // descriptor keeps the terminal open) and would refuse this process too.
        ioctl(lock_fd, TIOCNXCL);
        return 0;
    }
    unlock_port();

    // A file or a directory is no device, whatever an open of it would say.
    struct stat st;
    if (stat(path, &st) == 0 && !S_ISCHR(st.st_mode)) return ENOTTY;

    const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno;
    if (!isatty(fd)) {
        close(fd);
        return ENOTTY;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        close(fd);
        return err == EWOULDBLOCK ? EBUSY : err;
    }
    // A program that has the device open without a lock (a terminal or a
    // modem manager left running) would read the unit's replies too.
    if (find_port_holder(path) != 0) {
        close(fd);
        return EBUSY;
    }
    lock_fd = fd;
    locked_path = path;
    return 0;
}

void exclude_others(int fd) {
    ioctl(fd, TIOCEXCL);
}

void unlock_port() {
    if (lock_fd < 0) return;
    // The exclusive mode belongs to the terminal, not to a descriptor: a
    // pseudo-terminal whose other side stays open keeps it after every close.
    ioctl(lock_fd, TIOCNXCL);
    close(lock_fd);
    lock_fd = -1;
    locked_path.clear();
}

}  // namespace kv3
