// Why a serial device does not open, told so that the person at the bench can
// act on it: the device that is not there (and the ones that are), the group
// to join, the program that holds it.
#pragma once
#include <string>
#include <sys/types.h>

namespace kv3 {

// The interactive scan tries many paths that are not there: it sets this while
// it probes, so that only a device someone chose is explained.
extern bool quiet_open_failures;

// On standard error at every debug level, unless quiet_open_failures is set.
// err is why the open failed, as an errno value (EBUSY: another process holds
// the device; ENOTTY: the path is no terminal).
void explain_open_failure(const char* path, int err);

// The process holding the device at path (its advisory lock, else an open
// descriptor), other than this one and other than the other end of a
// pseudo-terminal; 0 when none can be found.
pid_t find_port_holder(const char* path);

// The serial devices present, one per line ("/dev/serial/by-id/NAME -> TARGET"
// first, then /dev/ttyUSB* and /dev/ttyACM*; on Windows the COM ports); empty
// when there are none.
std::string list_serial_devices();

}  // namespace kv3
