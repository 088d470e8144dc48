// The POSIX side of base/files.
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace kv3 {

std::string current_folder() {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return {};
    return cwd;
}

int folder_writable(const std::string& folder) {
    return access(folder.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
}

int is_folder(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return -1;
    return S_ISDIR(st.st_mode) ? 1 : 0;
}

std::string full_path(const std::string& path) {
    char* real = realpath(path.c_str(), nullptr);
    if (!real) return path;
    const std::string r = real;
    std::free(real);
    return r;
}

std::string absolute_file_path(const std::string& path) {
    const std::string full = full_path(path);
    if (full != path || path.empty() || path[0] == '/') return full;
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string where = full_path(folder);
    return where == folder ? path : in_folder(where, path.substr(slash == std::string::npos ? 0 : slash + 1));
}

namespace {

bool same_identity(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string folder_part(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_part(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    const bool a_there = stat(a.c_str(), &sa) == 0, b_there = stat(b.c_str(), &sb) == 0;
    if (a_there || b_there) return a_there && b_there && same_identity(sa, sb);
    // Neither is there yet: one name in one folder.
    if (name_part(a) != name_part(b) || name_part(a).empty()) return false;
    const std::string fa = folder_part(a), fb = folder_part(b);
    if (stat(fa.c_str(), &sa) == 0 && stat(fb.c_str(), &sb) == 0) return same_identity(sa, sb);
    return fa == fb;
}

bool names_a_folder(const std::string& path) {
    return path.find('/') != std::string::npos;
}

std::string in_folder(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
}

std::tm local_time(std::time_t t) {
    std::tm local{};
    localtime_r(&t, &local);
    return local;
}

long process_id() {
    return static_cast<long>(getpid());
}

// Without O_NONBLOCK the open of a FIFO would wait for a writer.
int open_for_reading(const char* path) {
    return open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

void reads_wait(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
}

const char* file_kind_name(unsigned mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "no regular file";
}

}  // namespace kv3
