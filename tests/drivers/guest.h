// A virtual machine with real serial drivers for the loader: Debian's kernel
// under QEMU with the guest that tools/guest_image.sh builds, its USB-serial
// adapters (ftdi_sio, /dev/ttyUSBn) and UARTs (8250, /dev/ttyS1 on) wired to
// host pseudo-terminals, such as a kv3sim's device.
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace kv3test {

// One serial device of the guest. host_pty empty: nothing is behind it (an
// adapter plugged in with no unit on its cable: a host pty nobody answers on).
struct GuestDevice {
    enum Kind { Ftdi, Uart } kind = Ftdi;
    std::string host_pty;
};

class GuestMonitor;

struct GuestJob {
    std::vector<GuestDevice> devices;
    // Guest paths the command needs before it starts (each waited for up to 10 s).
    std::vector<std::string> wait_for;
    // Host files copied into /job, the guest's working folder, by their own names.
    std::vector<std::string> files;
    int timeout_s = 120;
    // Called with each whole line of the command's output as it comes, while
    // it runs: to pull an adapter out or plug it in again (GuestMonitor).
    std::function<void(const std::string& line, GuestMonitor& monitor)> on_line;
};

struct GuestResult {
    int status = -1;     // the command's exit status; -1: it did not end within the bound
    std::string output;  // its standard output and standard error, as the console got them
    std::string console; // the whole console, boot included, for the failure messages
};

// The QEMU monitor of a running guest.
class GuestMonitor {
public:
    // usb_chardevs: the host end of each adapter's cable, in the job's order.
    GuestMonitor(std::string socket, std::vector<std::string> usb_chardevs)
        : socket_(std::move(socket)), usb_chardevs_(std::move(usb_chardevs)) {}
    // One command (e.g. "device_del usb0"); what QEMU answered.
    std::string command(const std::string& line);
    // The usb_index-th adapter of the job, out and back in; with host_pty, its
    // cable now leads there (a unit powered again is a new kv3sim).
    void unplug(int usb_index);
    void plug(int usb_index, const std::string& host_pty = "");

private:
    std::string socket_;
    std::vector<std::string> usb_chardevs_;
};

// Boots a guest with job's devices, runs command (a shell command line) in its
// /job folder as root, and powers it off. Ends within job.timeout_s, the guest
// killed if it runs over.
GuestResult run_in_guest(const GuestJob& job, const std::string& command);

// Why no guest can run here ("" when one can): no QEMU, no guest image.
std::string guest_unavailable();

// "kvm" or "tcg": how the guests run here.
std::string guest_accel();

}  // namespace kv3test
