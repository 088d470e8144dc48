// The POSIX side of serial/conventions.
#include "serial/conventions.h"

#include "base/files.h"

namespace kv3 {

// Supplies the loader's POSIX device names and help wording, holding no state. The default, the
// scan list and the menu choices are separate literals, not checked against the devices present;
// only absolute_device consults the system, for the current folder. A null argv0 gets a fixed
// name, since a std::string cannot be built from null.
std::string usage_name(const char* argv0) {
    return argv0 ? argv0 : "kv3loader";
}

std::string default_device() {
    return "/dev/ttyUSB0";
}

// Joins text and resolves nothing, so with /dev as the current folder ttyUSB0 becomes
// /dev/ttyUSB0.
std::string absolute_device(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    const std::string cwd = current_folder();
    // Without a known folder the path stays as typed rather than gaining a wrong leading slash.
    if (cwd.empty()) return path;
    return cwd + "/" + path;
}

std::vector<std::string> scan_devices() {
    // For each number, in this order.
    static const char* const prefixes[] = {"/dev/ttyUSB", "/dev/ttyS", "/dev/ttyACM"};
    std::vector<std::string> devices;
    // The number is the outer loop: ttyUSB0, ttyS0, ttyACM0, then ttyUSB1, up to ttyACM8.
    for (int n = 0; n < 9; ++n)
        for (const char* prefix : prefixes) devices.push_back(prefix + std::to_string(n));
    return devices;
}

const char* const DEVICE_CHOICE_1 = "/dev/ttyS0";
const char* const DEVICE_CHOICE_2 = "/dev/ttyUSB0";
const char* const DEVICE_PROMPT = "Or type a device path (default: %s): ";

const char* const HINT_DEVICE_NAME =
    "\n- USB-serial adapter on a device the scan does not try: kv3loader --list shows the\n"
    " serial devices there; type its path at the device menu.\n";

// Repeats the literal in default_device, so both change together.
const char* const HELP_DEVICE = "  -c DEV          serial device (default /dev/ttyUSB0)\n";
const char* const HELP_INTERRUPTS =
    "\nInterrupting: Ctrl-C, SIGTERM or a closed terminal before the erase end the run at\n"
    "once (status 130, 143, 129); a unit already sent to its boot monitor by -j or -q is\n"
    "reset to run its firmware again. From the erase to the final reset the ECU has no\n"
    "firmware, so the run finishes: a first Ctrl-C or SIGTERM only warns, a second within\n"
    "10 s stops the programming at the next block (status 1, with the advice above), a\n"
    "further one ends at once; a closed terminal is ignored. A closed output pipe never\n"
    "stops a run.\n";
const char* const HELP_INTERRUPT_STATUS =
    "  129, 130, 143  SIGHUP, SIGINT, SIGTERM before the erase, or one that ends a run at once\n";
const char* const HELP_MANUAL = "\nThe manual page: man kv3loader\n";

}  // namespace kv3
