#include "support/scripted_peer.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace kv3test {

ScriptedPeer::ScriptedPeer(Script script) {
    char name[256] = {0};
    struct termios raw;
    cfmakeraw(&raw);
    if (openpty(&master_, &slave_, name, &raw, nullptr) != 0) {
        ok_ = false;
        return;
    }
    path_ = name;
    thread_ = std::thread([this, script = std::move(script)] { script(*this); });
}

ScriptedPeer::~ScriptedPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
}

bool ScriptedPeer::read_some(uint8_t* buf, size_t n, size_t& got, int timeout_ms) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    while (got < n && !stop_ && master_ >= 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) return false;
        struct pollfd p = {master_, POLLIN, 0};
        // Short slices keep the thread responsive to the destructor.
        const int r = poll(&p, 1, static_cast<int>(left < 50 ? left : 50));
        if (r <= 0 || !(p.revents & POLLIN)) continue;
        const ssize_t k = read(master_, buf + got, n - got);
        if (k > 0) {
            received_.insert(received_.end(), buf + got, buf + got + k);
            got += static_cast<size_t>(k);
        } else if (k < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        }
    }
    return got == n;
}

Bytes ScriptedPeer::expect(size_t n, int timeout_ms) {
    Bytes buf(n);
    size_t got = 0;
    if (!read_some(buf.data(), n, got, timeout_ms)) ok_ = false;
    buf.resize(got);
    return buf;
}

Bytes ScriptedPeer::expect_block(int timeout_ms) {
    Bytes block = expect(5, timeout_ms);
    if (block.size() != 5) return block;
    const Bytes data = expect(static_cast<size_t>(block[4]) + 1, timeout_ms);
    block.insert(block.end(), data.begin(), data.end());
    return block;
}

void ScriptedPeer::send(const Bytes& bytes) {
    size_t done = 0;
    while (done < bytes.size() && master_ >= 0) {
        const ssize_t k = write(master_, bytes.data() + done, bytes.size() - done);
        if (k > 0) {
            done += static_cast<size_t>(k);
        } else if (k < 0 && errno != EAGAIN && errno != EINTR) {
            ok_ = false;
            return;
        }
    }
}

void ScriptedPeer::hang_up() {
    if (master_ >= 0) close(master_);
    master_ = -1;
    if (slave_ >= 0) close(slave_);
    slave_ = -1;
}

const Bytes& ScriptedPeer::finish() {
    if (finished_) return received_;
    if (thread_.joinable()) thread_.join();
    finished_ = true;
    // The loader call has returned, so all it wrote is already on the master side.
    if (master_ >= 0) {
        uint8_t buf[256];
        for (;;) {
            struct pollfd p = {master_, POLLIN, 0};
            if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) break;
            const ssize_t k = read(master_, buf, sizeof buf);
            if (k <= 0) break;
            received_.insert(received_.end(), buf, buf + k);
        }
    }
    return received_;
}

std::string hex(const Bytes& bytes) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(b, sizeof b, i ? " %02x" : "%02x", bytes[i]);
        s += b;
    }
    return s;
}

}  // namespace kv3test
