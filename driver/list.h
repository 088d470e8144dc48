// --list: the serial devices of the machine, and with --probe what answers on each.
#pragma once
#include <string>
#include <vector>

namespace kv3 {

// Where the kernel tells about devices; tests point these into a tree of their own.
struct ListRoots {
    std::string sysfs_tty = "/sys/class/tty";
    std::string by_id = "/dev/serial/by-id";
    std::string dev = "/dev";
    std::string proc = "/proc";
};

struct SerialDevice {
    std::string device;      // /dev/ttyUSB0
    std::string by_id;       // /dev/serial/by-id/usb-...; empty when none
    std::string usb_id;      // "0403:6001"; empty when not a USB adapter
    std::string product;     // the adapter's product string
    std::string driver;      // kernel driver, "ftdi_sio"
    int latency_ms = -1;     // the adapter's latency timer; -1 when it shows none
    std::vector<int> holders;  // PIDs that have the device open
};

// Every serial device the roots show, in name order.
std::vector<SerialDevice> list_serial_devices(const ListRoots& roots);

// One line for a device, without the probe's answer.
std::string describe_device(const SerialDevice& d);

// The whole --list run; returns the exit status.
int list_run(bool probe);

}  // namespace kv3
