#include "support/recording_peer.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <stdio_ext.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/run_end.h"
#include "serial/port.h"

namespace kv3test {

Bytes bytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

RecordingPeer::RecordingPeer(std::vector<PeerStep> script) : script_(std::move(script)) {
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    struct termios t;
    tcgetattr(slave_, &t);
    cfmakeraw(&t);
    cfsetspeed(&t, B115200);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(slave_, TCSANOW, &t);
    thread_ = std::thread([this] { run(); });
}

RecordingPeer::~RecordingPeer() {
    stop_ = true;
    thread_.join();
    close(slave_);
    if (master_ >= 0) close(master_);
}

void RecordingPeer::run() {
    size_t step = 0;
    size_t due = script_.empty() ? 0 : script_[0].expect;
    size_t total = 0;
    unsigned char chunk[512];
    while (!stop_) {
        struct pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, 5) <= 0) continue;
        const ssize_t n = read(master_, chunk, sizeof chunk);
        if (n <= 0) {
            if (n < 0 && errno != EAGAIN && errno != EINTR) return;
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            received_.insert(received_.end(), chunk, chunk + n);
        }
        total += static_cast<size_t>(n);
        while (step < script_.size() && total >= due) {
            const PeerStep& s = script_[step];
            if (s.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(s.delay_ms));
            size_t off = 0;
            while (off < s.reply.size()) {
                const ssize_t w = write(master_, s.reply.data() + off, s.reply.size() - off);
                if (w < 0 && errno != EAGAIN && errno != EINTR) return;
                if (w > 0) off += static_cast<size_t>(w);
            }
            if (s.hang_up_ms >= 0) {
                // A hang-up discards what the loader has not read yet, so a
                // reply that should arrive whole gets time to be read first.
                std::this_thread::sleep_for(std::chrono::milliseconds(s.hang_up_ms));
                close(master_);
                master_ = -1;
                return;
            }
            ++step;
            if (step < script_.size()) due += script_[step].expect;
        }
    }
}

Bytes RecordingPeer::received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

Bytes RecordingPeer::wait_received(size_t n) {
    for (int i = 0; i < 300; ++i) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (received_.size() >= n) return received_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return received();
}

LoaderOnPeer::LoaderOnPeer(const RecordingPeer& peer)
    : saved_fd_(kv3::commsfd), saved_open_(kv3::port_open) {
    kv3::commsfd = peer.loader_fd();
    kv3::port_open = 1;
}

LoaderOnPeer::~LoaderOnPeer() {
    kv3::commsfd = saved_fd_;
    kv3::port_open = saved_open_;
}

Outcome run_captured(const std::function<void()>& call) {
    return capture(call);
}

StdinText::StdinText(const std::string& text) {
    __fpurge(stdin);
    saved_ = dup(0);
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    // Answers are short; the pipe holds them all before anyone reads.
    if (!text.empty() && write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("stdin text too long");
    close(fds[1]);
    dup2(fds[0], 0);
    close(fds[0]);
    clearerr(stdin);
}

StdinText::~StdinText() {
    __fpurge(stdin);
    dup2(saved_, 0);
    close(saved_);
    clearerr(stdin);
}

}  // namespace kv3test
