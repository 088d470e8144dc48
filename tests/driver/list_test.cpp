// The device list read from a tree laid out as the kernel lays out sysfs,
// /dev/serial/by-id and /proc, built in a scratch folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "driver/list.h"
#include "support/sim_process.h"

using namespace kv3;
using kv3test::TempDir;

namespace {

// Builds a scratch copy of the kernel's device trees and checks which serial devices are read from
// it. The helpers create parent folders as they go, so Tree can lay out its entries by full path
// in nearly any order. Each Tree then hands its four root folders to list_serial_devices, and the
// test compares the described devices as whole lines.
void dir(const std::string& path) {
    std::string part;
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
    }
}

// Ends the text with a newline, so an empty text still leaves a one-byte file.
void file(const std::string& path, const std::string& text) {
    dir(path.substr(0, path.rfind('/')));
    std::ofstream(path) << text << "\n";
}

// The target is stored as written and need not exist. A relative one resolves from the folder that
// holds the link, so the number of "../" steps must match that folder's depth.
void link(const std::string& target, const std::string& path) {
    dir(path.substr(0, path.rfind('/')));
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
}

// An FTDI adapter at ttyUSB0 with its by-id name, an 8250 port with a UART
// (ttyS1) and one without (ttyS0), a console without a device behind it, and
// processes holding devices.
struct Tree {
    TempDir t;
    ListRoots roots;
    Tree() {
        const std::string r = t.path();
        roots = {r + "/sys/class/tty", r + "/dev/serial/by-id", r + "/dev", r + "/proc"};
        const std::string usb = r + "/sys/devices/pci0000:00/usb1/1-1";
        file(usb + "/idVendor", "0403");
        file(usb + "/idProduct", "6001");
        file(usb + "/product", "FT232R USB UART");
        const std::string port = usb + "/1-1:1.0/ttyUSB0";
        file(port + "/latency_timer", "16");
        dir(r + "/sys/bus/usb-serial/drivers/ftdi_sio");
        link("../../../../../bus/usb-serial/drivers/ftdi_sio", port + "/driver");
        dir(port + "/tty/ttyUSB0");
        link("../../../ttyUSB0", port + "/tty/ttyUSB0/device");
        link("../../devices/pci0000:00/usb1/1-1/1-1:1.0/ttyUSB0/tty/ttyUSB0", r + "/sys/class/tty/ttyUSB0");

        for (const std::string n : {"0", "1"}) {
            const std::string uart = r + "/sys/devices/pnp0/00:0" + n;
            dir(r + "/sys/bus/pnp/drivers/serial");
            link("../../../bus/pnp/drivers/serial", uart + "/driver");
            // Type "0" keeps ttyS0 out of the expected list, while "4" lets ttyS1 in. Neither port
            // gets an entry under dev, so ttyS1 must be found from sysfs alone.
            file(r + "/sys/class/tty/ttyS" + n + "/type", n == "0" ? "0" : "4");
            link("../../../devices/pnp0/00:0" + n, r + "/sys/class/tty/ttyS" + n + "/device");
        }
        dir(r + "/sys/class/tty/tty0");

        file(r + "/dev/ttyUSB0", "");
        file(r + "/dev/pts/7", "");
        file(r + "/dev/ptmx", "");
        link("../../ttyUSB0", r + "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A9X1-if00-port0");
        // pts/7 has no entry under sys/class/tty; this by-id link is what brings it into the list.
        link(r + "/dev/pts/7", r + "/dev/serial/by-id/usb-Kavrel_virtual-if00");
        // 4242 uses the adapter; 77 is the far end of pts/7 and uses nothing.
        link(r + "/dev/ttyUSB0", r + "/proc/4242/fd/3");
        link(r + "/dev/ptmx", r + "/proc/77/fd/5");
        link(r + "/dev/pts/7", r + "/proc/77/fd/6");
        // A proc entry whose name is not a number; no expected line shows it as a holder.
        link(r + "/dev/null", r + "/proc/self/fd/0");
    }
};

}  // namespace

TEST(ListDevices, NamesAdapterDriverLatencyAndHolderFromTheKernelsTrees) {
    Tree tree;
    const std::string r = tree.t.path();
    const auto devices = list_serial_devices(tree.roots);
    std::vector<std::string> lines;
    for (const auto& d : devices) lines.push_back(describe_device(d));
    // The vectors are compared whole, so the order counts too, and an extra line for ttyS0 or tty0
    // would fail.
    const std::vector<std::string> expected = {
        r + "/dev/pts/7  " + r + "/dev/serial/by-id/usb-Kavrel_virtual-if00",
        r + "/dev/ttyS1  driver serial",
        r + "/dev/ttyUSB0  " + r + "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A9X1-if00-port0  USB 0403:6001 " +
            "\"FT232R USB UART\"  driver ftdi_sio  latency timer 16 ms  in use by PID 4242",
    };
    EXPECT_EQ(lines, expected);
}

// Nothing is built under the four roots here, and the result must be an empty list.
TEST(ListDevices, AnEmptyMachineListsNothing) {
    TempDir t;
    EXPECT_TRUE(list_serial_devices({t.file("sys"), t.file("by-id"), t.file("dev"), t.file("proc")}).empty());
}
