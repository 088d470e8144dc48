// Low-latency mode of the serial driver. USB-serial adapters hold received
// bytes back for their latency timer (often 16 ms) before passing them on;
// the programming pass is stop-and-wait, so every block would pay that wait
// once. The driver is asked to hand bytes on at once for as long as the
// device is open, and the port's own flags are put back before it closes.
#pragma once
#include <string>

namespace kv3 {

// Where the kernel shows the tty devices and their adapters' settings.
extern const char* const SYSFS_TTY_ROOT;  // "/sys/class/tty"
// The latency timer above which the reflash is slow enough to warn about.
constexpr int LATENCY_WARN_MS = 2;

// Right after an open of device_path on fd: asks for low-latency mode and
// remembers the flags the port had; then reports the adapter's latency timer.
// Silent below debug 2 where the device has no such mode (a pty).
void request_low_latency(int fd, const char* device_path);

// Right before fd closes: puts back the flags found by request_low_latency.
void restore_serial_flags(int fd);

// The latency timer in ms of the adapter behind device_path (symlinks
// resolved, the device's name looked up under sysfs_root), or -1 when the
// adapter shows none.
int latency_timer_ms(const std::string& sysfs_root, const char* device_path);

// Reports the latency timer at debug >= 2 and, once per run at every level,
// warns when it is above LATENCY_WARN_MS. True when it warned this time.
bool check_latency_timer(const std::string& sysfs_root, const char* device_path);

// Whether the slow-adapter warning has been given in this run.
extern bool latency_warned;

}  // namespace kv3
