#include "serial/port.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/run_end.h"
#include "base/settings.h"
#include "base/signals.h"
#include "serial/exchange.h"
#include "serial/low_latency.h"
#include "serial/port_diagnosis.h"
#include "serial/port_lock.h"

namespace kv3 {

int commsfd = -1;
uint8_t port_open = 0;
struct termios tio;

// Copied position by position into the terminal's control characters. With
// signals, canonical input and input processing off only two positions matter:
// 5 (VTIME, 21 = 2.1 s between bytes) and 6 (VMIN, 18 bytes).
const std::array<uint8_t, 32> ttydefchars = {
    0x04, 0x00, 0x00, 0x7F, 0x17, 0x15, 0x12, 0x00, 0x03, 0x1C, 0x1A,
    0x19, 0x11, 0x13, 0x16, 0x0F, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
static_assert(VTIME == 5 && VMIN == 6, "the table is laid out for Linux control-character positions");

namespace {

// Attribute errors do not undo an open that succeeded (a device that is not a
// terminal still counts as open); their system texts only help at debug 5.
void report_attribute_error(int result, const char* what) {
    if (result != 0 && debug >= 5) std::perror(what);
}

}  // namespace

int open_comm_port(const char* path) {
    if (port_open) {
        std::printf("Code error, trying to open port %s that is already open\n\n", path);
        stop_run();
    }
    if (debug >= 2) std::printf("#Opening comm port %s\n", path);

    // Non-blocking so that a device waiting for its modem lines cannot hold
    // up the open itself; the flags are cleared right after.
    // The device is this run's alone, or not opened at all.
    commsfd = -1;
    int err = lock_port(path);
    if (err == 0) {
        commsfd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (commsfd < 0) err = errno;
    }
    if (err != 0) {
        if (debug >= 5) std::fprintf(stderr, "%s: %s\n", path, std::strerror(err));
        unlock_port();
        explain_open_failure(path, err);
        return 0;
    }
    exclude_others(commsfd);
    fcntl(commsfd, F_SETFL, 0);

    report_attribute_error(tcgetattr(commsfd, &tio), "tcgetattr()");
    // Given back on close and on every end of the process.
    remember_terminal(commsfd, tio);
    constexpr size_t n_cc = sizeof(tio.c_cc) < ttydefchars.size() ? sizeof(tio.c_cc) : ttydefchars.size();
    for (size_t k = 0; k < n_cc; ++k) tio.c_cc[k] = ttydefchars[k];
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    cfsetspeed(&tio, B115200);
    tio.c_cflag = B115200 | CS8 | CREAD | CLOCAL;
    tio.c_lflag &= ~static_cast<tcflag_t>(ISIG | ICANON | ECHO | ECHOE);
    tio.c_oflag = 0;
    tio.c_iflag = 0;
    report_attribute_error(tcsetattr(commsfd, TCSANOW, &tio), "tcsetattr()");
    set_comms_blocking();
    request_low_latency(commsfd, path);

    port_open = 1;
    // A fresh open is a fresh chance for a unit that went silent (power
    // cycled, cable replugged): waits for replies start over in full.
    link_lost = 0;
    // The unit may still be sending the reply to a request of an earlier
    // run (one stopped in the middle of a read): the first request of this
    // one goes out on a quiet line.
    drain_until_quiet();
    return 1;
}

void close_comm_port() {
    if (port_open) {
        if (debug >= 2) std::printf("#Closing comm port\n");
        restore_serial_flags(commsfd);
        restore_terminal();
        close(commsfd);
        port_open = 0;
    } else {
        if (debug >= 2) std::printf("#Comm port already closed\n");
    }
}

void set_comms_nonblocking() {
    tcgetattr(commsfd, &tio);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 10;
    tcsetattr(commsfd, TCSANOW, &tio);
}

void set_comms_blocking() {
    tcgetattr(commsfd, &tio);
    tio.c_cc[VMIN] = ttydefchars[VMIN];
    tio.c_cc[VTIME] = ttydefchars[VTIME];
    tcsetattr(commsfd, TCSANOW, &tio);
}

void release_port() {
    if (port_open) {
        restore_serial_flags(commsfd);
        restore_terminal();
        close(commsfd);
        port_open = 0;
    }
    unlock_port();
}

}  // namespace kv3
