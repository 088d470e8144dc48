// A pseudo-terminal pair for serial tests: the loader works on the slave side
// (by its path, or by the descriptor), the test plays the ECU on the master.
// The one pty under every peer of the tests (support/scripted_peer.h).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kv3test {

using Bytes = std::vector<uint8_t>;

struct PtyPair {
    int master = -1;
    int slave = -1;
    std::string path;

    PtyPair() {
        char name[256];
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
        path = name;
        // Raw 8N1 at the loader's speed, reads waiting for one byte.
        struct termios t;
        tcgetattr(master, &t);
        cfmakeraw(&t);
        tcsetattr(master, TCSANOW, &t);
        tcgetattr(slave, &t);
        cfmakeraw(&t);
        cfsetspeed(&t, B115200);
        tcsetattr(slave, TCSANOW, &t);
    }
    ~PtyPair() {
        close_master();
        if (slave >= 0) close(slave);
    }

    // Hangs up the ECU's side: the loader's reads and writes fail from now on.
    void close_master() {
        if (master >= 0) close(master);
        master = -1;
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    // The ECU's side speaks.
    void send(const Bytes& bytes) const {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = write(master, bytes.data() + done, bytes.size() - done);
            if (n <= 0) throw std::runtime_error("write to pty master");
            done += static_cast<size_t>(n);
        }
    }

    // What the loader sent: up to max bytes, waiting at most wait_ms for each
    // next byte (0: only what is already there).
    Bytes take(size_t max, int wait_ms = 0) const { return take_from(master, max, wait_ms); }

    // True when the loader's side still has unread input.
    bool slave_input_pending() const { return readable(slave); }
    bool master_input_pending() const { return readable(master); }

    static bool readable(int fd) {
        struct pollfd p = {fd, POLLIN, 0};
        return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
    }

    static Bytes take_from(int fd, size_t max, int wait_ms) {
        Bytes got;
        while (got.size() < max) {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, wait_ms) != 1 || !(p.revents & POLLIN)) break;
            uint8_t buf[4096];
            const size_t want = std::min(max - got.size(), sizeof buf);
            const ssize_t n = read(fd, buf, want);
            if (n <= 0) break;
            got.insert(got.end(), buf, buf + n);
        }
        return got;
    }
};

}  // namespace kv3test
