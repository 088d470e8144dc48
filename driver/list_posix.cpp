// The POSIX side of driver/list: the serial devices as sysfs, /dev/serial/by-id
// and /proc show them.
#include "driver/list.h"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>

#include "serial/low_latency.h"

namespace kv3 {

namespace {

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string link_target(const std::string& path) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<size_t>(n));
}

std::string real_path(const std::string& path) {
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

std::string first_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string base_name(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "a/b/../c" -> "a/c" for a link target made absolute.
std::string normal(const std::string& path) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= path.size()) {
        const size_t j = std::min(path.find('/', i), path.size());
        const std::string part = path.substr(i, j - i);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out;
    for (const auto& p : parts) out += "/" + p;
    return out.empty() ? "/" : out;
}

// The USB device above a tty in sysfs: the nearest folder with idVendor.
void usb_facts(const std::string& device_dir, SerialDevice& d) {
    std::string dir = real_path(device_dir);
    for (int up = 0; up < 6 && dir.size() > 1; ++up) {
        const std::string vendor = first_line(dir + "/idVendor");
        if (!vendor.empty()) {
            d.usb_id = vendor + ":" + first_line(dir + "/idProduct");
            d.product = first_line(dir + "/product");
            return;
        }
        dir = dir.substr(0, dir.rfind('/'));
    }
}

// The kernel driver behind a tty. Newer kernels put the serial core's own
// "port" and "ctrl" layers in between: the driver wanted is above them.
std::string driver_of(const std::string& device_dir) {
    std::string dir = real_path(device_dir);
    for (int up = 0; up < 4 && dir.size() > 1; ++up) {
        const std::string driver = link_target(dir + "/driver");
        if (!driver.empty() && driver.find("/serial-base/") == std::string::npos) return base_name(driver);
        dir = dir.substr(0, dir.rfind('/'));
    }
    return {};
}

// A tty of the 8250 driver names a port whether or not a UART is there; the
// kernel's type 0 says there is none.
bool no_uart_there(const std::string& tty_dir) {
    const std::string type = first_line(tty_dir + "/type");
    return !type.empty() && std::atoi(type.c_str()) == 0;
}

}  // namespace

std::vector<SerialDevice> list_serial_devices(const ListRoots& roots) {
    std::map<std::string, SerialDevice> found;
    for (const std::string& name : entries(roots.sysfs_tty)) {
        const std::string tty = roots.sysfs_tty + "/" + name;
        struct stat st;
        if (::stat((tty + "/device").c_str(), &st) != 0) continue;  // consoles, ptmx: no device behind
        if (no_uart_there(tty)) continue;
        SerialDevice d;
        d.device = roots.dev + "/" + name;
        d.driver = driver_of(tty + "/device");
        usb_facts(tty + "/device", d);
        d.latency_ms = latency_timer_ms(roots.sysfs_tty, d.device.c_str());
        found[d.device] = d;
    }
    for (const std::string& name : entries(roots.by_id)) {
        const std::string link = roots.by_id + "/" + name;
        std::string target = link_target(link);
        if (target.empty()) continue;
        if (target[0] != '/') target = normal(roots.by_id + "/" + target);
        SerialDevice& d = found[target];
        if (d.device.empty()) {
            d.device = target;
            d.latency_ms = latency_timer_ms(roots.sysfs_tty, target.c_str());
        }
        d.by_id = link;
    }
    // Who has each device open: every descriptor of every process, told by
    // the file it leads to rather than by its path, which another mount of
    // /dev (a container's) may share.
    std::map<std::pair<dev_t, ino_t>, SerialDevice*> by_file;
    for (auto& [path, d] : found) {
        struct stat st;
        if (::stat(path.c_str(), &st) == 0) by_file[{st.st_dev, st.st_ino}] = &d;
    }
    const std::string self = std::to_string(::getpid());
    for (const std::string& pid : entries(roots.proc)) {
        if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
        const std::string fds = roots.proc + "/" + pid + "/fd/";
        std::vector<std::string> open = entries(fds);
        // A process with the pseudo-terminal master open is the other end of
        // its ptys (a terminal, a virtual ECU), not a program using them.
        const bool pty_end = std::any_of(open.begin(), open.end(),
                                         [&](const std::string& fd) { return base_name(link_target(fds + fd)) == "ptmx"; });
        for (const std::string& fd : open) {
            struct stat st;
            if (::stat((fds + fd).c_str(), &st) != 0) continue;
            const auto it = by_file.find({st.st_dev, st.st_ino});
            if (it == by_file.end()) continue;
            if (pty_end && it->second->device.find("/pts/") != std::string::npos) continue;
            auto& holders = it->second->holders;
            const int p = std::atoi(pid.c_str());
            if (std::find(holders.begin(), holders.end(), p) == holders.end()) holders.push_back(p);
        }
    }
    std::vector<SerialDevice> list;
    for (auto& entry : found) list.push_back(entry.second);
    return list;
}

}  // namespace kv3
