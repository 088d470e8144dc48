// The platform's names for the things a person types and reads: the
// program's name in the usage texts, the serial devices the loader uses when
// none is given, and the help texts that differ. One side of the platform
// seam: conventions_posix.cpp (/dev/tty*, signals), conventions_win32.cpp
// (COM ports, Ctrl-C and the console).
#pragma once
#include <string>
#include <vector>

namespace kv3 {

// The program as the usage texts name it: argv0 on POSIX, "kv3loader.exe"
// on Windows.
std::string usage_name(const char* argv0);

// The device when -c is not given: /dev/ttyUSB0; on Windows the first COM
// port of the registry's list, COM1 when it lists none.
std::string default_device();

// The device as the advice names it, valid from any folder: on POSIX a
// relative path made absolute without following links (a name under
// /dev/serial/by-id stays the name of the adapter, whichever tty it gets);
// a COM port stays as it is.
std::string absolute_device(const std::string& device);

// The devices the interactive scan tries, in order.
std::vector<std::string> scan_devices();

// The set-up's device menu: its two choices and the prompt after them.
extern const char* const DEVICE_CHOICE_1;
extern const char* const DEVICE_CHOICE_2;
extern const char* const DEVICE_PROMPT;  // "Or type a device path (default: %s): "

// The set-up's common problem with the device an adapter got, after its
// scan found nothing: the platform's own remedy.
extern const char* const HINT_DEVICE_NAME;

// Lines of --help: the -c option, the interrupting paragraph, the exit
// statuses of an interrupt, and where the manual is.
extern const char* const HELP_DEVICE;
extern const char* const HELP_INTERRUPTS;
extern const char* const HELP_INTERRUPT_STATUS;
extern const char* const HELP_MANUAL;

}  // namespace kv3
