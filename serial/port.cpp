#include "serial/port.h"

#include <cstdio>
#include <cstring>

#include "base/run_end.h"
#include "base/run_log.h"
#include "base/settings.h"
#include "serial/exchange.h"
#include "serial/port_diagnosis.h"
#include "serial/port_io.h"

namespace kv3 {

int commsfd = -1;
uint8_t port_open = 0;

int open_comm_port(const char* path) {
    if (port_open) {
        std::printf("Code error, trying to open port %s that is already open\n\n", path);
        stop_run();
    }
    if (debug >= 2) std::printf("#Opening comm port %s\n", path);

    int err = 0;
    commsfd = device_open(path, err);
    if (commsfd < 0) {
        if (debug >= 5) std::fprintf(stderr, "%s: %s\n", path, std::strerror(err));
        device_let_go();
        explain_open_failure(path, err);
        return 0;
    }

    port_open = 1;
    // The run's log begins with the first device opened.
    open_run_log();
    log_note("opened " + std::string(path));
    // A fresh open is a fresh chance for a unit that went silent (power
    // cycled, cable replugged): waits for replies start over in full.
    link_lost = 0;
    device_failed = 0;
    device_away = 0;
    // The unit may still be sending the reply to a request of an earlier
    // run (one stopped in the middle of a read): the first request of this
    // one goes out on a quiet line.
    drain_until_quiet();
    return 1;
}

void close_comm_port() {
    if (port_open) {
        if (debug >= 2) std::printf("#Closing comm port\n");
        device_close(commsfd);
        port_open = 0;
    } else {
        if (debug >= 2) std::printf("#Comm port already closed\n");
    }
}

void set_comms_nonblocking() {
    device_set_timing(commsfd, ReadTiming::Polling);
}

void set_comms_blocking() {
    device_set_timing(commsfd, ReadTiming::Blocking);
}

void release_port() {
    if (port_open) {
        device_close(commsfd);
        port_open = 0;
    }
    device_let_go();
}

}  // namespace kv3
