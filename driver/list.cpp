#include "driver/list.h"

#include <cstdio>

#include "base/settings.h"
#include "driver/unit_access.h"
#include "ecu/identify.h"
#include "serial/port.h"

namespace kv3 {

std::string describe_device(const SerialDevice& d) {
    std::string line = d.device;
    if (!d.by_id.empty()) line += "  " + d.by_id;
    if (!d.usb_id.empty()) line += "  USB " + d.usb_id;
    if (!d.product.empty()) line += " \"" + d.product + "\"";
    if (!d.driver.empty()) line += "  driver " + d.driver;
    if (d.latency_ms >= 0) line += "  latency timer " + std::to_string(d.latency_ms) + " ms";
    if (!d.holders.empty()) {
        line += "  in use by PID";
        for (size_t i = 0; i < d.holders.size(); ++i) line += (i ? ", " : " ") + std::to_string(d.holders[i]);
    }
    return line;
}

namespace {

// Probes one free device as the unattended checks do, quietly, and closes it.
std::string probe_answer(const std::string& device) {
    commport = device;
    const int level = debug;
    debug = 0;
    const int r = query_port(device.c_str());
    const bool opened = port_open != 0;
    if (port_open) close_comm_port();
    debug = level;
    if (!opened) return "did not open";
    switch (r) {
    case ECU_KV3: return "running firmware \"" + signature_from_probe() + "\"";
    case ECU_MONITOR: return "a boot monitor";
    case ECU_KV2: return "second-generation firmware \"" + signature_from_probe() + "\"";
    case ECU_KVII: return "legacy firmware \"" + signature_from_probe() + "\"";
    default: return "nothing";
    }
}

}  // namespace

int list_run(bool probe) {
    const std::vector<SerialDevice> devices = list_serial_devices(ListRoots());
    if (devices.empty()) std::printf("No serial devices found.\n");
    for (const SerialDevice& d : devices) {
        std::string line = describe_device(d);
        if (probe) line += d.holders.empty() ? "  answer: " + probe_answer(d.device) : "  not probed (in use)";
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace kv3
