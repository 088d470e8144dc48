// The Win32 side of serial/conventions: COM ports, Ctrl-C, Ctrl-Break and
// the console.
#include "serial/conventions.h"

#include "serial/com_ports_win32.h"

namespace kv3 {

// Supplies the loader's Windows device names and help wording, holding no state. The registry's
// port list feeds both the default device and the scan; each call asks for it anew, so the two can
// differ when an adapter is plugged in between. The program name is fixed, whatever argv0 holds.
std::string usage_name(const char*) {
    return "kv3loader.exe";
}

std::string default_device() {
    const std::vector<std::string> ports = serial_comm_ports();
    // The empty test must come first, as front() on an empty vector is undefined.
    return ports.empty() ? "COM1" : ports.front();
}

// A COM name does not depend on the current folder, so there is nothing to add.
std::string absolute_device(const std::string& device) {
    return device;
}

std::vector<std::string> scan_devices() {
    // The ports Windows lists first, then the usual numbers it may not list.
    std::vector<std::string> devices = serial_comm_ports();
    // With COM3 and COM12 listed the result is COM3, COM12, COM1, COM2, then COM4 to COM9.
    for (int n = 1; n <= 9; ++n) {
        const std::string port = "COM" + std::to_string(n);
        bool listed = false;
        // The match is exact and case-sensitive; it keeps a listed port from being tried twice.
        for (const std::string& d : devices) listed = listed || d == port;
        if (!listed) devices.push_back(port);
    }
    return devices;
}

const char* const DEVICE_CHOICE_1 = "COM1";
const char* const DEVICE_CHOICE_2 = "COM3";
// The %s takes the default device, so a rewording has to keep exactly one.
const char* const DEVICE_PROMPT = "Or type a COM port (default: %s): ";

const char* const HINT_DEVICE_NAME =
    "\n- USB-serial cable on high COM port number, use Device Manager to re-assign\n it to say COM1.\n";

// States the same fallback as default_device, so both change together.
const char* const HELP_DEVICE =
    "  -c COMn         COM port (default: the first one Windows lists, else COM1)\n";
const char* const HELP_INTERRUPTS =
    "\nInterrupting: Ctrl-C, Ctrl-Break or closing the console window before the erase end the\n"
    "run at once (status 130, 143, 129); a unit already sent to its boot monitor by -j or -q is\n"
    "reset to run its firmware again. From the erase to the final reset the ECU has no\n"
    "firmware, so the run finishes: a first Ctrl-C or Ctrl-Break only warns, a second within\n"
    "10 s stops the programming at the next block (status 1, with the advice above), a\n"
    "further one ends at once. Windows ends a program a few seconds after its console window\n"
    "is closed: inside the window the backup and the --recover command are already on disk.\n";
const char* const HELP_INTERRUPT_STATUS =
    "  129, 130, 143  the console closed, Ctrl-C, Ctrl-Break before the erase, or one that ends a\n"
    "     run at once\n";
const char* const HELP_MANUAL = "\nThe manual: README.md, beside kv3loader.exe\n";

}  // namespace kv3
