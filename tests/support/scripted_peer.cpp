/*
 * Plays a script against a pty's master side on a separate thread and keeps the bytes read there
 * in received_. The script works through expect(), send() and hang_up(), while the test looks in
 * through received() and wait_received() or joins the thread with finish(). The mutex guards
 * received_ while both threads run; stop_ asks the script's reads to give up, and ok_ records that
 * a step failed. The derived peers only supply ready-made scripts.
 */
#include "support/scripted_peer.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <poll.h>
#include <unistd.h>

namespace kv3test {

ScriptedPeer::ScriptedPeer(Script script) : own_pty_(std::make_unique<PtyPair>()), pty_(own_pty_.get()) {
    start(std::move(script));
}

ScriptedPeer::ScriptedPeer(PtyPair& pty, Script script) : pty_(&pty) {
    start(std::move(script));
}

// Called from the constructor bodies, when the members of this class exist but those of a derived
// class do not, so a script may use only the base and its own captures.
void ScriptedPeer::start(Script script) {
    thread_ = std::thread([this, script = std::move(script)] { script(*this); });
}

ScriptedPeer::~ScriptedPeer() {
    stop_and_join();
}

// Can run twice, first from a derived destructor and then from the base one: after the first join
// the thread is no longer joinable.
void ScriptedPeer::stop_and_join() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

void ScriptedPeer::keep(const uint8_t* p, size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.insert(received_.end(), p, p + n);
}

bool ScriptedPeer::read_some(uint8_t* buf, size_t n, size_t& got, int timeout_ms) {
    using clock = std::chrono::steady_clock;
    // One deadline covers all n bytes, however many reads they take.
    const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
    while (got < n && !stop_ && pty_->master >= 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) return false;
        struct pollfd p = {pty_->master, POLLIN, 0};
        // Short slices keep the thread responsive to the destructor.
        const int r = poll(&p, 1, static_cast<int>(left < 50 ? left : 50));
        if (r <= 0 || !(p.revents & POLLIN)) continue;
        const ssize_t k = read(pty_->master, buf + got, n - got);
        if (k > 0) {
            keep(buf + got, static_cast<size_t>(k));
            got += static_cast<size_t>(k);
        } else if (k < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        }
    }
    // Leaving the loop through stop_ or a closed master counts as a short read; n = 0 succeeds at
    // once.
    return got == n;
}

// Nothing sets ok_ back to true, so one short read marks the whole script as failed, even if later
// steps succeed.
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
    // The fifth byte gives the length, and one byte more than that is read: 0x0F there means 16
    // further bytes, 21 in all. Each of the two reads has its own timeout_ms.
    const Bytes data = expect(static_cast<size_t>(block[4]) + 1, timeout_ms);
    block.insert(block.end(), data.begin(), data.end());
    return block;
}

void ScriptedPeer::send(const Bytes& bytes) {
    // A write may take only part of the bytes, so the loop goes on from done.
    size_t done = 0;
    while (done < bytes.size() && pty_->master >= 0) {
        const ssize_t k = write(pty_->master, bytes.data() + done, bytes.size() - done);
        if (k > 0) {
            done += static_cast<size_t>(k);
        } else if (k < 0 && errno != EAGAIN && errno != EINTR) {
            ok_ = false;
            return;
        }
    }
}

void ScriptedPeer::hang_up() {
    pty_->close_master();
}

void ScriptedPeer::record_until_stopped() {
    uint8_t chunk[512];
    while (!stop_ && pty_->master >= 0) {
        struct pollfd p = {pty_->master, POLLIN, 0};
        // The 5 ms limit bounds how long a quiet line delays the next look at stop_.
        if (poll(&p, 1, 5) <= 0 || !(p.revents & POLLIN)) continue;
        const ssize_t k = read(pty_->master, chunk, sizeof chunk);
        if (k > 0)
            keep(chunk, static_cast<size_t>(k));
        else if (k < 0 && errno != EAGAIN && errno != EINTR)
            return;
    }
}

Bytes ScriptedPeer::received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

Bytes ScriptedPeer::wait_received(size_t n) {
    // 300 rounds of 10 ms make about three seconds. The lock is released before each sleep so the
    // script can add bytes. After the last round the result may hold fewer than n bytes, so the
    // caller must check its size.
    for (int i = 0; i < 300; ++i) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (received_.size() >= n) return received_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return received();
}

const Bytes& ScriptedPeer::finish() {
    if (finished_) return received_;
    // Joins without setting stop_, so the script runs to its own end. After that no other thread
    // touches received_, which is why it can be returned by reference without the lock.
    if (thread_.joinable()) thread_.join();
    finished_ = true;
    // The loader call has returned, so all it wrote is already on the master side.
    if (pty_->master >= 0) {
        const Bytes rest = PtyPair::take_from(pty_->master, SIZE_MAX, 0);
        keep(rest.data(), rest.size());
    }
    return received_;
}

RecordingPeer::RecordingPeer(std::vector<PeerStep> steps)
    : ScriptedPeer([steps = std::move(steps)](ScriptedPeer& p) {
          for (const PeerStep& s : steps) {
              // No step of a conversation waits longer than the loader would.
              p.expect(s.expect, 60000);
              // Leaves the steps but not the script: recording goes on below, so bytes that follow
              // a failed step are kept too.
              if (!p.script_ok()) break;
              if (s.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(s.delay_ms));
              p.send(s.reply);
              if (s.hang_up_ms >= 0) {
                  // A hang-up discards what the loader has not read yet, so a
                  // reply that should arrive whole gets time to be read first.
                  std::this_thread::sleep_for(std::chrono::milliseconds(s.hang_up_ms));
                  p.hang_up();
                  return;
              }
          }
          p.record_until_stopped();
      }) {}

RecordingPeer::~RecordingPeer() {
    stop_and_join();
}

// The script shares ownership of the slot, so it can store the request before request_ is set.
OneShotPeer::OneShotPeer(PtyPair& pty, size_t request_len, Bytes reply, std::shared_ptr<Bytes> slot)
    : ScriptedPeer(pty,
                   [slot, request_len, reply = std::move(reply)](ScriptedPeer& p) {
                       *slot = p.expect(request_len);
                       if (slot->size() == request_len && !reply.empty()) p.send(reply);
                   }),
      request_(std::move(slot)) {}

OneShotPeer::~OneShotPeer() {
    stop_and_join();
}

const Bytes& OneShotPeer::request() {
    // Joining first makes the script's write to the slot complete before it is read here.
    finish();
    return *request_;
}

std::string hex(const Bytes& bytes) {
    std::string s;
    // Room for a space, two digits and the terminator.
    char b[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(b, sizeof b, i ? " %02x" : "%02x", bytes[i]);
        s += b;
    }
    return s;
}

}  // namespace kv3test
