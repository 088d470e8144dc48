#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/run_log_side.h"

namespace kv3 {
namespace log_side {

namespace {

void (*taker)(int, const char*, unsigned long) = nullptr;
volatile int raw_fd = -1;

void write_fd(int fd, const char* text, unsigned long n) {
    while (fd >= 0 && n > 0) {
        const ssize_t put = ::write(fd, text, n);
        if (put < 0 && errno == EINTR) continue;
        // Output that cannot be written is dropped and the run goes on.
        if (put <= 0) return;
        text += put;
        n -= static_cast<unsigned long>(put);
    }
}

ssize_t tee_write(void* cookie, const char* data, size_t n) {
    const int stream = static_cast<int>(reinterpret_cast<intptr_t>(cookie));
    write_fd(stream, data, n);
    if (taker) taker(stream, data, n);
    return static_cast<ssize_t>(n);
}

std::FILE* tee_stream(int stream, int mode) {
    cookie_io_functions_t io = {nullptr, tee_write, nullptr, nullptr};
    std::FILE* f = fopencookie(reinterpret_cast<void*>(static_cast<intptr_t>(stream)), "w", io);
    if (f) std::setvbuf(f, nullptr, mode, BUFSIZ);
    return f;
}

}  // namespace

bool tee_console(void (*take)(int stream, const char* data, unsigned long n)) {
    taker = take;
    // Line by line to a pipe or file as to a terminal: the two streams keep
    // their order in what is captured of them, and in the log.
    std::FILE* out = tee_stream(STDOUT_FILENO, _IOLBF);
    std::FILE* err = tee_stream(STDERR_FILENO, _IONBF);
    if (!out || !err) {
        if (out) std::fclose(out);
        if (err) std::fclose(err);
        return false;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    stdout = out;
    stderr = err;
    return true;
}

void set_raw(std::FILE* log) {
    raw_fd = log ? fileno(log) : -1;
}

void raw_write(const char* text, unsigned long n) {
    write_fd(raw_fd, text, n);
}

void write_stderr(const char* text, unsigned long n) {
    write_fd(STDERR_FILENO, text, n);
}

bool sync(std::FILE* f) {
    return std::fflush(f) == 0 && fsync(fileno(f)) == 0;
}

double monotonic_seconds() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

std::vector<LogFile> list_files(const std::string& folder, bool (*is_log)(const std::string& name)) {
    std::vector<LogFile> files;
    DIR* d = opendir(folder.c_str());
    if (!d) return files;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (!is_log(name)) continue;
        struct stat st;
        if (lstat((folder + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        files.push_back({name, static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtime)});
    }
    closedir(d);
    return files;
}

bool remove_file(const std::string& path) {
    return unlink(path.c_str()) == 0;
}

std::string first_line(const std::string& path, size_t max) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text(max, '\0');
    const ssize_t n = ::read(fd, &text[0], max);
    ::close(fd);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return text.substr(0, text.find('\n'));
}

}  // namespace log_side
}  // namespace kv3
