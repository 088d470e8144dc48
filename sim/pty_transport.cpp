/*
 * Wraps a pseudo-terminal pair: the unit works on the master, while the slave's name becomes the
 * device path and the target of the optional symlink. open() must succeed before make_link(),
 * which links to the name open() stored. That name outlives close(), so remove_link() still
 * recognises its own link after the line has been cut.
 */
#include "sim/pty_transport.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace kv3sim {

PtyTransport::~PtyTransport() {
    remove_link();
    close();
}

bool PtyTransport::open(std::string& error) {
    char name[PATH_MAX] = {};
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
        error = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    // Children of the process that holds the unit (a loader started by a test)
    // must not keep the line alive after a cut.
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    // Simulator::write_out relies on EAGAIN from a full terminal to time a stalled reader; a
    // blocking master would hang it there.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    struct termios tio;
    if (tcgetattr(slave_, &tio) == 0) {
        cfmakeraw(&tio);
        cfsetspeed(&tio, B115200);
        tcsetattr(slave_, TCSANOW, &tio);
    }
    device_ = name;
    return true;
}

bool PtyTransport::make_link(const std::string& path, std::string& error) {
    struct stat st;
    // lstat looks at the link itself, so a dangling one left behind is found and replaced too.
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            error = "--link " + path + " exists and is not a symlink; leaving it alone";
            return false;
        }
        unlink(path.c_str());
    }
    if (symlink(device_.c_str(), path.c_str()) != 0) {
        error = "cannot make symlink " + path + ": " + std::strerror(errno);
        return false;
    }
    link_ = path;
    return true;
}

void PtyTransport::remove_link() {
    if (link_.empty()) return;
    char target[PATH_MAX];
    // readlink adds no terminator, hence the byte held back for it.
    ssize_t n = readlink(link_.c_str(), target, sizeof target - 1);
    if (n >= 0) {
        target[n] = '\0';
        if (device_ == target) unlink(link_.c_str());
    }
    link_.clear();
}

void PtyTransport::close() {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
    // The -1 makes is_open() false and a second close, such as the destructor's after a cut,
    // harmless.
    slave_ = master_ = -1;
}

}  // namespace kv3sim
