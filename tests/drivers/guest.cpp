/*
 * Boots a QEMU guest to run one shell command and collects its console text and exit status.
 * run_in_guest packs the command, its wait list and its files into an archive placed ahead of the
 * image's initrd, has qemu_args build the command line and forks QEMU. It then polls the console
 * log and hands whole lines to the job's callback, which can drive the running guest through
 * GuestMonitor. Chardev names, USB ids and the socket path are built separately in these places
 * and must stay in step.
 */
#include "drivers/guest.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "support/sim_process.h"

#ifndef KV3_GUEST_DIR
#define KV3_GUEST_DIR ""
#endif

namespace kv3test {

namespace {

using Clock = std::chrono::steady_clock;

// A file that can't be opened reads as "", which lets run_in_guest poll the console log before
// QEMU has created it.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    return bool(out);
}

std::string guest_file(const std::string& name) {
    return std::string(KV3_GUEST_DIR) + "/" + name;
}

std::string qemu_path() {
    for (const char* p : {"/usr/bin/qemu-system-x86_64", "/usr/local/bin/qemu-system-x86_64"})
        if (access(p, X_OK) == 0) return p;
    return "";
}

// Gives -1 when the shell did not exit normally, so callers can treat anything but 0 as failure.
int run_shell(const std::string& line) {
    const int status = std::system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A line with nothing on its far end: a host pseudo-terminal that nobody
// reads or answers (QEMU's null backend would not plug the adapter in at all).
struct SilentLine {
    int master = -1, slave = -1;
    std::string path;
    SilentLine() {
        char name[128];
        if (openpty(&master, &slave, name, nullptr, nullptr) == 0) path = name;
    }
    ~SilentLine() {
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
    }
};

std::vector<std::string> qemu_args(const GuestJob& job, const std::string& dir, const std::string& initrd,
                                   std::vector<std::unique_ptr<SilentLine>>& silent) {
    // With panic=-1 a panicking kernel reboots at once, and -no-reboot turns that into QEMU's
    // exit, so a crashed guest ends the run without waiting for the timeout. "nowait" lets the
    // guest boot with no monitor client connected.
    std::vector<std::string> a = {qemu_path(), "-accel", guest_accel(), "-m", "256", "-smp", "1",
                                  "-display", "none", "-no-reboot", "-nic", "none",
                                  "-kernel", guest_file("vmlinuz"), "-initrd", initrd,
                                  "-append", "console=ttyS0 loglevel=1 panic=-1",
                                  "-monitor", "unix:" + dir + "/monitor.sock,server,nowait",
                                  // ttyS0, the console: the first serial port.
                                  "-chardev", "file,id=console,path=" + dir + "/console.log",
                                  "-serial", "chardev:console"};
    bool usb = false;
    int usb_index = 0;
    for (size_t i = 0; i < job.devices.size(); ++i) {
        const GuestDevice& d = job.devices[i];
        // Numbered over all devices, while usb_index counts adapters alone: a Uart followed by an
        // Ftdi gives line0 and line1, but the adapter is usb0.
        const std::string id = "line" + std::to_string(i);
        std::string path = d.host_pty;
        if (path.empty()) {
            // Held by pointer so that a growing vector never copies a SilentLine, whose destructor
            // closes its descriptors.
            silent.push_back(std::make_unique<SilentLine>());
            path = silent.back()->path;
        }
        a.insert(a.end(), {"-chardev", "serial,id=" + id + ",path=" + path});
        if (d.kind == GuestDevice::Uart) {
            a.insert(a.end(), {"-serial", "chardev:" + id});
            continue;
        }
        // One controller serves all adapters and has to come before the first of them, which names
        // its bus xhci.0.
        if (!usb) a.insert(a.end(), {"-device", "qemu-xhci,id=xhci"});
        usb = true;
        a.insert(a.end(), {"-device", "usb-serial,bus=xhci.0,chardev=" + id + ",id=usb" + std::to_string(usb_index++)});
    }
    return a;
}

}  // namespace

// Opens a new connection for each command. The answer includes the greeting and the echo; it is
// empty if the connection fails and may be partial after five seconds.
std::string GuestMonitor::command(const std::string& line) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_.c_str());
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string text = line + "\n";
        if (write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
            // The monitor greets with a prompt, echoes the command and prompts
            // again once it is done.
            const auto end = Clock::now() + std::chrono::seconds(5);
            const std::string prompt = "(qemu) ";
            char buf[512];
            while (Clock::now() < end) {
                // The short receive timeout brings a silent monitor back to the deadline check; a
                // timed-out read gives -1 and just loops.
                struct timeval tv = {0, 100000};
                setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                const ssize_t n = read(fd, buf, sizeof buf);
                if (n > 0) answer.append(buf, static_cast<size_t>(n));
                if (n == 0) break;
                const size_t first = answer.find(prompt);
                const bool prompts_again = answer.size() >= prompt.size() &&
                                           answer.compare(answer.size() - prompt.size(), prompt.size(), prompt) == 0;
                // The greeting alone also ends in a prompt, so a second one is required before the
                // answer counts as complete.
                if (first != std::string::npos && answer.find(prompt, first + 1) != std::string::npos && prompts_again)
                    break;
            }
        }
    }
    close(fd);
    return answer;
}

// Removes the device but leaves its chardev, which plug can then use again.
void GuestMonitor::unplug(int usb_index) {
    command("device_del usb" + std::to_string(usb_index));
}

void GuestMonitor::plug(int usb_index, const std::string& host_pty) {
    // A reference, so a new name is remembered for the next plug: line1 becomes line1r, then
    // line1rr. An index outside the job's adapters throws.
    std::string& chardev = usb_chardevs_.at(static_cast<size_t>(usb_index));
    if (!host_pty.empty()) {
        // A new name: the old backend may still be on its way out.
        command("chardev-remove " + chardev);
        chardev += "r";
        command("chardev-add serial,id=" + chardev + ",path=" + host_pty);
    }
    command("device_add usb-serial,bus=xhci.0,chardev=" + chardev + ",id=usb" + std::to_string(usb_index));
}

std::string guest_unavailable() {
    if (qemu_path().empty()) return "qemu-system-x86_64 is not installed (tools/install-deps.sh drivers)";
    if (access(guest_file("initrd.gz").c_str(), R_OK) != 0 || access(guest_file("vmlinuz").c_str(), R_OK) != 0)
        return std::string("no guest image in ") + KV3_GUEST_DIR + " (make test-drivers builds it)";
    return "";
}

std::string guest_accel() {
    // tools/guest_image.sh boots a guest under KVM once and writes what worked.
    const std::string accel = read_file(guest_file("accel"));
    // Compares the prefix only, so a trailing newline does no harm; a missing file means tcg.
    return accel.rfind("kvm", 0) == 0 ? "kvm" : "tcg";
}

GuestResult run_in_guest(const GuestJob& job, const std::string& command) {
    GuestResult r;
    TempDir dir;
    const std::string job_dir = dir.file("job");
    mkdir(job_dir.c_str(), 0755);
    std::string devices;
    for (const std::string& d : job.wait_for) devices += d + "\n";
    write_file(job_dir + "/devices", devices);
    write_file(job_dir + "/cmd", command + "\n");
    for (const std::string& f : job.files) {
        // Without a slash rfind gives npos, and adding 1 wraps to 0, which keeps the whole name.
        const std::string name = f.substr(f.rfind('/') + 1);
        write_file(job_dir + "/" + name, read_file(f));
    }
    // The job's archive goes first: the kernel unpacks an uncompressed archive
    // and then the compressed one behind it.
    const std::string initrd = dir.file("initrd");
    // Runs from the temporary folder so that archive entries start with "job".
    if (run_shell("cd '" + dir.path() + "' && find job | busybox cpio -o -H newc > job.cpio 2> /dev/null") != 0 ||
        !write_file(initrd, read_file(dir.file("job.cpio")) + read_file(guest_file("initrd.gz")))) {
        r.output = "the guest's job archive could not be made";
        return r;
    }
    std::vector<std::string> usb_chardevs;
    // Must yield the same names as qemu_args, with UARTs skipped but still counted in i.
    for (size_t i = 0; i < job.devices.size(); ++i)
        if (job.devices[i].kind == GuestDevice::Ftdi) usb_chardevs.push_back("line" + std::to_string(i));

    // Lives until the function returns, keeping the silent terminals open for as long as the guest
    // runs.
    std::vector<std::unique_ptr<SilentLine>> silent;
    const std::vector<std::string> args = qemu_args(job, dir.path(), initrd, silent);
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        // The guest ends with the test, whatever ends the test.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int log = open(dir.file("qemu.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(log, 1);
        dup2(log, 2);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only if execv fails; _exit avoids running the test process's exit handlers in
        // the child.
        _exit(127);
    }
    GuestMonitor monitor(dir.file("monitor.sock"), usb_chardevs);
    const std::string begin = "kv3-guest: begin\n", end = "kv3-guest: status ";
    size_t seen = std::string::npos;  // how far the command's output was handed to on_line
    int wait_status = 0;
    bool ended = false;
    const auto bound = start + std::chrono::seconds(job.timeout_s);
    while (!ended) {
        // Checked before the console is read: once QEMU has ended the log is final, so this last
        // pass misses no lines.
        ended = waitpid(pid, &wait_status, WNOHANG) == pid;
        r.console = read_file(dir.file("console.log"));
        const size_t at = r.console.find(begin);
        if (at != std::string::npos && seen == std::string::npos) seen = at + begin.size();
        // An unfinished line stays unread until a later pass finds its newline.
        for (size_t nl; seen != std::string::npos && (nl = r.console.find('\n', seen)) != std::string::npos;) {
            const std::string line = r.console.substr(seen, nl - seen);
            seen = nl + 1;
            // The callback runs inside this loop, so the timeout is not checked until it returns.
            if (job.on_line && line.rfind(end, 0) != 0) job.on_line(line, monitor);
        }
        if (ended) break;
        if (Clock::now() > bound) {
            kill(pid, SIGKILL);
            waitpid(pid, &wait_status, 0);
            r.console = read_file(dir.file("console.log"));
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const size_t at = r.console.find(begin);
    const size_t tail = r.console.rfind("\n" + end);
    if (at != std::string::npos) {
        const size_t from = at + begin.size();
        // The status line comes after a line end of its own.
        const bool done = tail != std::string::npos && tail + 1 >= from;
        r.output = r.console.substr(from, done ? tail - std::min(tail, from) : std::string::npos);
        if (done) r.status = std::atoi(r.console.c_str() + tail + 1 + end.size());
    }
    // No status was found, so QEMU's own messages are added to help explain why.
    if (r.status < 0) r.console += "\n[qemu] " + read_file(dir.file("qemu.log"));
    return r;
}

}  // namespace kv3test
