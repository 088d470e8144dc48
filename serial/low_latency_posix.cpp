#include "serial/low_latency.h"

#include <linux/serial.h>
#include <sys/ioctl.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "base/settings.h"

namespace kv3 {

const char* const SYSFS_TTY_ROOT = "/sys/class/tty";
bool latency_warned = false;

namespace {

// The flags the port had before this run changed them, for the close.
bool saved_valid = false;
int saved_flags = 0;

const char* on_off(int flags) { return (flags & ASYNC_LOW_LATENCY) ? "on" : "off"; }

// The kernel's name of the device: the last part of the path after every
// symlink is resolved (/dev/kv3 -> /dev/ttyUSB0 gives "ttyUSB0").
std::string device_name(const char* device_path) {
    char resolved[PATH_MAX];
    const std::string path = realpath(device_path, resolved) ? resolved : device_path;
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int latency_timer_ms(const std::string& sysfs_root, const char* device_path) {
    const std::string name = device_name(device_path);
    if (name.empty() || name == "." || name == "..") return -1;
    std::ifstream in(sysfs_root + "/" + name + "/device/latency_timer");
    long ms = -1;
    if (!(in >> ms) || ms < 0 || ms > INT_MAX) return -1;
    return static_cast<int>(ms);
}

bool check_latency_timer(const std::string& sysfs_root, const char* device_path) {
    const int ms = latency_timer_ms(sysfs_root, device_path);
    if (ms < 0) return false;
    if (debug >= 2) std::printf("#Latency timer of the adapter: %d ms\n", ms);
    if (ms <= LATENCY_WARN_MS || latency_warned) return false;
    latency_warned = true;
    const std::string name = device_name(device_path);
    std::fprintf(stderr,
                 "Warning: the USB adapter of %s holds received bytes for %d ms (its latency timer), "
                 "so the reflash will be slow.\n"
                 "Lower it to 1 ms with: echo 1 | sudo tee %s/%s/device/latency_timer\n",
                 device_path, ms, sysfs_root.c_str(), name.c_str());
    return true;
}

void request_low_latency(int fd, const char* device_path) {
    saved_valid = false;
    struct serial_struct serial;
    if (ioctl(fd, TIOCGSERIAL, &serial) != 0) {
        // Pseudo-terminals and many drivers have no serial settings at all.
        if (debug >= 2) std::printf("#Low-latency mode not supported by %s\n", device_path);
    } else {
        saved_flags = serial.flags;
        saved_valid = true;
        serial.flags |= ASYNC_LOW_LATENCY;
        const bool set = ioctl(fd, TIOCSSERIAL, &serial) == 0;
        struct serial_struct now;
        const bool read_back = ioctl(fd, TIOCGSERIAL, &now) == 0;
        if (debug >= 2) {
            std::printf("#Low-latency mode asked for on %s (was %s): %s\n", device_path, on_off(saved_flags),
                        !set         ? "refused by the driver"
                        : !read_back ? "result unknown"
                                     : on_off(now.flags));
        }
    }
    check_latency_timer(SYSFS_TTY_ROOT, device_path);
}

void restore_serial_flags(int fd) {
    if (!saved_valid) return;
    saved_valid = false;
    struct serial_struct serial;
    if (ioctl(fd, TIOCGSERIAL, &serial) != 0 || serial.flags == saved_flags) return;
    serial.flags = saved_flags;
    if (ioctl(fd, TIOCSSERIAL, &serial) != 0 && debug >= 2)
        std::printf("#Could not restore the serial flags of the port\n");
}

}  // namespace kv3
