// The POSIX side's wait, for the other POSIX sides of the seam (the serial
// device's wait) and their tests.
#pragma once
#include <poll.h>
#include <ctime>

namespace kv3 {

// ppoll on fds (at most 4; n may be 0: a pure sleep) that a signal wakes
// whenever it came: -1 with EINTR then, as ppoll. The three signals are let in
// for the wait, also where they are blocked. timeout nullptr: no bound.
int wait_for_events(struct pollfd* fds, nfds_t n, const struct timespec* timeout);

}  // namespace kv3
