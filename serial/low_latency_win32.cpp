// The Win32 side of serial/low_latency. Windows gives a program no way to ask
// a USB-serial driver for low latency or to read its latency timer (it sits in
// the driver's advanced settings, in the Device Manager): nothing is asked,
// nothing is reported.
#include "serial/low_latency.h"

namespace kv3 {

const char* const SYSFS_TTY_ROOT = "";
bool latency_warned = false;

void request_low_latency(int, const char*) {}

void restore_serial_flags(int) {}

int latency_timer_ms(const std::string&, const char*) {
    return -1;
}

bool check_latency_timer(const std::string&, const char*) {
    return false;
}

}  // namespace kv3
