// The one serial device: open, close and the two read settings.
#pragma once
#include <array>
#include <cstdint>

namespace kv3 {

extern int commsfd;       // descriptor; negative after a failed open, unchanged by a close
extern uint8_t port_open; // 1 from a successful open to the next close
// The terminal's control characters an open sets (POSIX side).
extern const std::array<uint8_t, 32> ttydefchars;

// 1 when the device is open and configured, 0 when the open failed. Opening
// while open is a programming error that stops the run.
int open_comm_port(const char* path);
void close_comm_port();
void set_comms_blocking();     // VMIN 18, VTIME 21 from ttydefchars
void set_comms_nonblocking();  // VMIN 0, VTIME 10

// Closes the device quietly if it is still open (end of the process).
void release_port();

}  // namespace kv3
