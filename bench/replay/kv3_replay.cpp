// kv3replay: the least a client can do for a recorded loader run. It reads a
// kv3sim transcript, then sends each request the unit took, exactly as it
// took it, and reads exactly the bytes the unit answered, nothing else: no
// file to read, no image to build, no pause, no check. Timed against a fresh
// kv3sim with the same options, it is the floor the loader is measured
// against.
//
//   kv3replay TRANSCRIPT DEVICE
//
// Prints one line: "replay: STEPS steps, SENT bytes sent, READ bytes read,
// SECONDS s". Exit status 1 when the transcript or the device cannot be used,
// or a reply does not come whole within 30 s.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int REPLY_WAIT_MS = 30000;

struct Step {
    std::vector<uint8_t> request;  // empty: bytes the unit sent unasked
    size_t reply = 0;              // bytes it answered
};

bool read_steps(const std::string& path, std::vector<Step>& steps) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string time, kind, hex;
        words >> time >> kind;
        if (kind != "RX" && kind != "TX") continue;
        std::vector<uint8_t> bytes;
        while (words >> hex) bytes.push_back(static_cast<uint8_t>(std::stoul(hex, nullptr, 16)));
        if (kind == "RX") {
            steps.push_back({bytes, 0});
        } else {
            if (steps.empty()) steps.push_back({});
            steps.back().reply += bytes.size();
        }
    }
    return true;
}

bool write_all(int fd, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t w = write(fd, bytes.data() + done, bytes.size() - done);
        if (w < 0) return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

bool read_exactly(int fd, size_t n) {
    uint8_t buf[4096];
    while (n > 0) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, REPLY_WAIT_MS) <= 0) return false;
        const ssize_t r = read(fd, buf, n < sizeof buf ? n : sizeof buf);
        if (r <= 0) return false;
        n -= static_cast<size_t>(r);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "Usage: kv3replay TRANSCRIPT DEVICE\n");
        return 1;
    }
    std::vector<Step> steps;
    if (!read_steps(argv[1], steps)) {
        std::fprintf(stderr, "kv3replay: cannot read %s\n", argv[1]);
        return 1;
    }
    const int fd = open(argv[2], O_RDWR | O_NOCTTY);
    if (fd < 0) {
        std::perror(argv[2]);
        return 1;
    }
    struct termios tio;
    if (tcgetattr(fd, &tio) == 0) {
        cfmakeraw(&tio);
        cfsetspeed(&tio, B115200);
        tcsetattr(fd, TCSANOW, &tio);
    }

    size_t sent = 0, read = 0;
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < steps.size(); ++i) {
        if (!write_all(fd, steps[i].request) || !read_exactly(fd, steps[i].reply)) {
            std::fprintf(stderr, "kv3replay: step %zu of %zu failed\n", i + 1, steps.size());
            return 1;
        }
        sent += steps[i].request.size();
        read += steps[i].reply;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(fd);
    std::printf("replay: %zu steps, %zu bytes sent, %zu bytes read, %.3f s\n", steps.size(), sent, read, seconds);
    return 0;
}
