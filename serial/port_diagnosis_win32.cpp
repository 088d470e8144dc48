// The Win32 side of serial/port_diagnosis: why a COM port does not open, and
// the COM ports the registry's SERIALCOMM map names.
#include "serial/port_diagnosis.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/utf8_win32.h"
#include "serial/com_ports_win32.h"

namespace kv3 {

bool quiet_open_failures = false;

namespace {

// "COM10" after "COM9".
bool by_number(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() < b.size();
    return a < b;
}

}  // namespace

std::vector<std::string> serial_comm_ports() {
    std::vector<std::string> ports;
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return ports;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD name_len = 256;
        wchar_t value[256];
        DWORD value_size = sizeof value;
        DWORD type = 0;
        const LONG r = RegEnumValueW(key, i, name, &name_len, nullptr, &type, reinterpret_cast<BYTE*>(value),
                                     &value_size);
        if (r == ERROR_NO_MORE_ITEMS) break;
        if (r != ERROR_SUCCESS || type != REG_SZ) continue;
        std::wstring port(value, value_size / sizeof(wchar_t));
        while (!port.empty() && port.back() == L'\0') port.pop_back();
        if (!port.empty()) ports.push_back(utf8(port));
    }
    RegCloseKey(key);
    std::sort(ports.begin(), ports.end(), by_number);
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    return ports;
}

pid_t find_port_holder(const char*) {
    // Windows does not say which process holds a COM port.
    return 0;
}

std::string list_serial_devices() {
    std::string list;
    for (const std::string& port : serial_comm_ports()) list += "    " + port + "\n";
    return list;
}

namespace {

void print_serial_devices() {
    const std::string devices = list_serial_devices();
    if (devices.empty())
        std::fprintf(stderr, "No COM ports found (HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM): is the adapter plugged in?\n");
    else
        std::fprintf(stderr, "COM ports on this machine:\n%s", devices.c_str());
}

}  // namespace

void explain_open_failure(const char* path, int err) {
    if (quiet_open_failures) return;
    // After a "Trying" line or a prompt, the explanation starts a line of its own.
    std::fflush(stdout);
    std::fprintf(stderr, "\n");
    switch (err) {
    case ENOENT:
        std::fprintf(stderr, "%s does not exist.\n", path);
        print_serial_devices();
        break;
    case ENODEV:
        std::fprintf(stderr, "%s is there, but no device answers behind it.\n", path);
        print_serial_devices();
        break;
    case EBUSY:
        std::fprintf(stderr, "%s is in use by another program: close it and try again.\n", path);
        break;
    case ENOTTY:
        std::fprintf(stderr, "%s is not a serial port: give a COM port (COM1, COM3, ...).\n", path);
        print_serial_devices();
        break;
    default:
        std::fprintf(stderr, "Unable to open %s: %s.\n", path, std::strerror(err));
        break;
    }
}

}  // namespace kv3
