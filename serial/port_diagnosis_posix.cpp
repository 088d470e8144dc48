#include "serial/port_diagnosis.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <glob.h>
#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <vector>

namespace kv3 {

bool quiet_open_failures = false;

namespace {

std::vector<std::string> matching(const char* pattern) {
    std::vector<std::string> paths;
    glob_t g;
    if (glob(pattern, 0, nullptr, &g) == 0) {
        for (size_t i = 0; i < g.gl_pathc; ++i) paths.emplace_back(g.gl_pathv[i]);
    }
    globfree(&g);
    return paths;
}

std::string resolved(const std::string& path) {
    char target[PATH_MAX];
    if (realpath(path.c_str(), target) == nullptr) return path;
    return target;
}

// An advisory lock on the file (st_dev, st_ino) in /proc/locks:
// "1: FLOCK  ADVISORY  WRITE 1234 00:1a:5 0 EOF". Waiting requests ("->")
// hold nothing.
pid_t lock_holder(const struct stat& st) {
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        if (line.find("->") != std::string::npos) continue;
        std::istringstream fields(line);
        std::string id, kind, mode, access, id_text;
        long pid = 0;
        if (!(fields >> id >> kind >> mode >> access >> pid >> id_text)) continue;
        unsigned maj = 0, min = 0;
        unsigned long inode = 0;
        if (std::sscanf(id_text.c_str(), "%x:%x:%lu", &maj, &min, &inode) != 3) continue;
        if (maj == major(st.st_dev) && min == minor(st.st_dev) && inode == st.st_ino && pid > 0 &&
            pid != getpid())
            return static_cast<pid_t>(pid);
    }
    return 0;
}

// Unix 98 pseudo-terminal slaves (/dev/pts/N) have majors 136-143.
bool pty_slave(const struct stat& device) {
    return S_ISCHR(device.st_mode) && major(device.st_rdev) >= 136 && major(device.st_rdev) <= 143;
}

// A descriptor of the pseudo-terminal master (/dev/ptmx, /dev/pts/ptmx).
bool opens_ptmx(const std::string& fd) {
    char target[PATH_MAX];
    const ssize_t n = readlink(fd.c_str(), target, sizeof target - 1);
    if (n <= 0) return false;
    const std::string path(target, static_cast<size_t>(n));
    return path.size() >= 5 && path.compare(path.size() - 5, 5, "/ptmx") == 0;
}

// A process with the device open; only those this user may look into. The
// open file itself is compared, not the path it was opened by: a process in
// another mount namespace may hold a device of its own under the same name
// (a pseudo-terminal of another devpts instance, say), and is no holder.
// Nor is the other end of a pseudo-terminal (a terminal, a virtual ECU: a
// process with the master open), which may keep the slave open as well.
pid_t descriptor_holder(const struct stat& device) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return 0;
    pid_t found = 0;
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid == getpid()) continue;
        bool holds = false, pty_end = false;
        for (const std::string& fd : matching(("/proc/" + std::string(entry->d_name) + "/fd/*").c_str())) {
            if (pty_slave(device) && opens_ptmx(fd)) pty_end = true;
            struct stat open_file;
            if (stat(fd.c_str(), &open_file) != 0) continue;
            if (open_file.st_dev == device.st_dev && open_file.st_ino == device.st_ino) holds = true;
        }
        if (holds && !pty_end) {
            found = static_cast<pid_t>(pid);
            break;
        }
    }
    closedir(proc);
    return found;
}

std::string process_name(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

void print_serial_devices() {
    const std::string devices = list_serial_devices();
    if (devices.empty())
        std::fprintf(stderr,
                     "No serial devices found (/dev/serial/by-id/*, /dev/ttyUSB*, /dev/ttyACM*): "
                     "is the adapter plugged in?\n");
    else
        std::fprintf(stderr, "Serial devices on this machine:\n%s", devices.c_str());
}

std::string file_kind(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) return "not a device";
    if (S_ISDIR(st.st_mode)) return "a directory";
    if (S_ISREG(st.st_mode)) return "a regular file";
    return "not a terminal device";
}

// Joining the device's group is the usual cure, and safe only where that
// group is meant for serial devices: joining root is not, and a group without
// read and write access to the device gains nothing.
void explain_permission(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) {
        std::fprintf(stderr, "Permission denied: %s cannot be reached by this user.\n", path);
        return;
    }
    const struct group* owner = getgrgid(st.st_gid);
    const std::string group = owner ? owner->gr_name : std::to_string(st.st_gid);
    const unsigned mode = static_cast<unsigned>(st.st_mode & 0777);
    if (st.st_gid != 0 && (mode & 060) == 060) {
        std::fprintf(stderr,
                     "Permission denied: this user may not open %s (it belongs to group %s, mode %03o).\n"
                     "Add yourself to that group with\n"
                     "    sudo usermod -aG %s $USER\n"
                     "then log out and log in again for it to take effect.\n",
                     path, group.c_str(), mode, group.c_str());
        return;
    }
    const struct passwd* user = getpwuid(st.st_uid);
    const std::string user_name = user ? user->pw_name : std::to_string(st.st_uid);
    std::fprintf(stderr,
                 "Permission denied: this user may not open %s (owner %s, group %s, mode %03o).\n"
                 "Joining group %s would not help%s. Give the device to a group meant for serial\n"
                 "devices with a udev rule (for example GROUP=\"dialout\", MODE=\"0660\" in a file under\n"
                 "/etc/udev/rules.d/), or run the loader from a group that has read and write access to it.\n",
                 path, user_name.c_str(), group.c_str(), mode, group.c_str(),
                 st.st_gid == 0 ? " and is not safe: it is the system's own group" : ": it has no read and write access");
}

void explain_busy(const char* path) {
    const pid_t holder = find_port_holder(path);
    if (holder != 0) {
        const std::string name = process_name(holder);
        std::fprintf(stderr, "%s is in use by another program (PID %d%s%s): close it and try again.\n", path,
                     static_cast<int>(holder), name.empty() ? "" : ", ", name.c_str());
    } else {
        std::fprintf(stderr, "%s is in use by another program: close it and try again.\n", path);
    }
}

}  // namespace

pid_t find_port_holder(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) return 0;
    if (const pid_t pid = lock_holder(st)) return pid;
    return descriptor_holder(st);
}

std::string list_serial_devices() {
    std::string list;
    for (const std::string& link : matching("/dev/serial/by-id/*"))
        list += "    " + link + " -> " + resolved(link) + "\n";
    for (const char* pattern : {"/dev/ttyUSB*", "/dev/ttyACM*"}) {
        for (const std::string& device : matching(pattern)) list += "    " + device + "\n";
    }
    return list;
}

void explain_open_failure(const char* path, int err) {
    if (quiet_open_failures) return;
    // After a "Trying" line or a prompt, the explanation starts a line of its own.
    std::fflush(stdout);
    std::fprintf(stderr, "\n");
    switch (err) {
    case ENOENT:
    case ENOTDIR:
        std::fprintf(stderr, "%s does not exist.\n", path);
        print_serial_devices();
        break;
    case ENXIO:
    case ENODEV:
        std::fprintf(stderr, "%s is there, but no device answers behind it (%s).\n", path, std::strerror(err));
        print_serial_devices();
        break;
    case EACCES:
    case EPERM:
        explain_permission(path);
        break;
    case ENOTTY:
    case EISDIR:
        std::fprintf(stderr, "%s is not a terminal (it is %s): give the path of a serial device.\n", path,
                     file_kind(path).c_str());
        print_serial_devices();
        break;
    case EBUSY:
        explain_busy(path);
        break;
    default:
        std::fprintf(stderr, "Unable to open %s: %s.\n", path, std::strerror(err));
        break;
    }
}

}  // namespace kv3
