// The POSIX side of serial/port_io: a terminal device.
#include "serial/port_io.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/settings.h"
#include "base/signals.h"
#include "base/signals_posix.h"
#include "serial/low_latency.h"
#include "serial/port.h"
#include "serial/port_lock.h"

namespace kv3 {

// Copied position by position into the terminal's control characters. With
// signals, canonical input and input processing off only two positions matter:
// 5 (VTIME, 21 = 2.1 s between bytes) and 6 (VMIN, 18 bytes).
const std::array<uint8_t, 32> ttydefchars = {
    0x04, 0x00, 0x00, 0x7F, 0x17, 0x15, 0x12, 0x00, 0x03, 0x1C, 0x1A,
    0x19, 0x11, 0x13, 0x16, 0x0F, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
static_assert(VTIME == 5 && VMIN == 6, "the table is laid out for Linux control-character positions");

namespace {

struct termios tio;  // reused by every attribute change

// The settings the device had before the loader changed them, given back on
// close, at the end of the process and by the signal handler's immediate end.
volatile sig_atomic_t terminal_fd = -1;
struct termios terminal_original;

void restore_terminal() {
    const int fd = terminal_fd;
    if (fd < 0) return;
    terminal_fd = -1;
    tcsetattr(fd, TCSANOW, &terminal_original);
}

void remember_terminal(int fd, const struct termios& original) {
    terminal_fd = -1;
    terminal_original = original;
    terminal_fd = fd;
    set_device_restorer(restore_terminal);
}

// Attribute errors do not undo an open that succeeded (a device that is not a
// terminal still counts as open); their system texts only help at debug 5.
void report_attribute_error(int result, const char* what) {
    if (result != 0 && debug >= 5) std::perror(what);
}

}  // namespace

int device_open(const char* path, int& err) {
    // Non-blocking so that a device waiting for its modem lines cannot hold
    // up the open itself; the flags are cleared right after.
    // The device is this run's alone, or not opened at all.
    int fd = -1;
    err = lock_port(path);
    if (err == 0) {
        fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) err = errno;
    }
    if (err != 0) return -1;
    exclude_others(fd);
    fcntl(fd, F_SETFL, 0);

    report_attribute_error(tcgetattr(fd, &tio), "tcgetattr()");
    // Given back on close and on every end of the process.
    remember_terminal(fd, tio);
    constexpr size_t n_cc = sizeof(tio.c_cc) < ttydefchars.size() ? sizeof(tio.c_cc) : ttydefchars.size();
    for (size_t k = 0; k < n_cc; ++k) tio.c_cc[k] = ttydefchars[k];
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    cfsetspeed(&tio, B115200);
    tio.c_cflag = B115200 | CS8 | CREAD | CLOCAL;
    tio.c_lflag &= ~static_cast<tcflag_t>(ISIG | ICANON | ECHO | ECHOE);
    tio.c_oflag = 0;
    tio.c_iflag = 0;
    report_attribute_error(tcsetattr(fd, TCSANOW, &tio), "tcsetattr()");
    device_set_timing(fd, ReadTiming::Blocking);
    request_low_latency(fd, path);
    return fd;
}

void device_close(int fd) {
    restore_serial_flags(fd);
    restore_terminal();
    close(fd);
}

void device_let_go() {
    unlock_port();
}

void device_set_timing(int fd, ReadTiming timing) {
    tcgetattr(fd, &tio);
    if (timing == ReadTiming::Polling) {
        tio.c_cc[VMIN] = 0;
        tio.c_cc[VTIME] = 10;
    } else {
        tio.c_cc[VMIN] = ttydefchars[VMIN];
        tio.c_cc[VTIME] = ttydefchars[VTIME];
    }
    tcsetattr(fd, TCSANOW, &tio);
}

void device_set_nonblocking(int fd, bool on) {
    fcntl(fd, F_SETFL, on ? O_NONBLOCK : 0);
}

// Blocking flags and no VMIN 0 setting (with VMIN 0 the terminal's VTIME bounds it).
bool device_read_unbounded(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_NONBLOCK)) return false;
    struct termios t;
    if (tcgetattr(fd, &t) == 0 && !(t.c_lflag & ICANON) && t.c_cc[VMIN] == 0) return false;
    return true;
}

long device_read(int fd, unsigned char* buffer, int n) {
    return static_cast<long>(read(fd, buffer, static_cast<size_t>(n)));
}

long device_read_waiting(int fd, unsigned char* buffer, int n) {
    int waiting = 0;
    if (ioctl(fd, FIONREAD, &waiting) == 0 && waiting == 0) return 0;
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return -1;
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    ssize_t got;
    do {
        got = read(fd, buffer, static_cast<size_t>(n));
    } while (got < 0 && errno == EINTR);
    const int error = errno;
    fcntl(fd, F_SETFL, flags);
    if (got >= 0) return static_cast<long>(got);
    if (error == EAGAIN) return 0;
    errno = error;
    return -1;
}

long device_write(int fd, const unsigned char* data, int n) {
    return static_cast<long>(write(fd, data, static_cast<size_t>(n)));
}

int device_wait(int fd, bool for_write, long long timeout_ns) {
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    if (timeout_ns < 0) timeout_ns = 0;
    const struct timespec wait = {static_cast<time_t>(timeout_ns / 1000000000LL),
                                  static_cast<long>(timeout_ns % 1000000000LL)};
    struct pollfd p = {fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    const int ready = wait_for_events(&p, 1, &wait);
    if (ready > 0 && (p.revents & POLLNVAL)) {
        errno = EBADF;
        return -1;
    }
    return ready;
}

void device_flush(int fd, bool output_too) {
    tcflush(fd, output_too ? TCIOFLUSH : TCIFLUSH);
}

bool device_gone(int error) {
    return error == EIO || error == ENXIO || error == ENODEV || error == EPIPE;
}

bool device_left(int fd) {
    // A hung-up terminal answers every request but one with EIO.
    struct termios tio;
    return tcgetattr(fd, &tio) != 0 && (errno == EIO || errno == ENXIO || errno == ENODEV);
}

}  // namespace kv3
