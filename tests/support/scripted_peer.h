// The stand-in for the ECU on a pseudo-terminal, used by every serial test
// that needs one. A script runs on its own thread against the master side of
// a PtyPair: it waits for the request bytes the test expects, then answers
// (or stays silent, or hangs up). Every byte the loader sent is kept, so a
// test can assert the exact traffic. Two shapes are built on it: a list of
// steps (RecordingPeer, which goes on recording after its last step) and a
// single request and reply on a pty the test holds (OneShotPeer).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/pty_pair.h"

namespace kv3test {

using Bytes = std::vector<uint8_t>;

class ScriptedPeer {
public:
    using Script = std::function<void(ScriptedPeer&)>;

    // On a pty of its own.
    explicit ScriptedPeer(Script script);
    // On a pty the test holds, which must outlive the peer.
    ScriptedPeer(PtyPair& pty, Script script);
    virtual ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    // Device path for open_comm_port, or the loader's descriptor to use as it is.
    const std::string& path() const { return pty_->path; }
    int loader_fd() const { return pty_->slave; }

    // --- used by the script ---
    // Reads exactly n bytes, waiting at most timeout_ms overall. On a short
    // read the script is marked failed and the bytes read are returned.
    Bytes expect(size_t n, int timeout_ms = 5000);
    // Reads one C_WRITEX block (5 header bytes and length data bytes).
    Bytes expect_block(int timeout_ms = 5000);
    void send(const Bytes& bytes);
    // The common step: a request of n bytes, then its reply.
    void answer(size_t n, const Bytes& reply) {
        expect(n);
        send(reply);
    }
    // Hangs up the line: the loader's reads and writes fail from now on.
    void hang_up();
    // Takes in whatever comes until the peer is finished or destroyed.
    void record_until_stopped();

    // --- used by the test ---
    // Everything received so far (safe while the script runs).
    Bytes received();
    // Waits (at most a few seconds) until n bytes have come in, then returns
    // everything received.
    Bytes wait_received(size_t n);
    // Waits for the script to end, then collects whatever else the loader
    // sent. Returns everything the loader sent.
    const Bytes& finish();
    bool script_ok() const { return ok_; }

protected:
    void stop_and_join();

private:
    void start(Script script);
    bool read_some(uint8_t* buf, size_t n, size_t& got, int timeout_ms);
    void keep(const uint8_t* p, size_t n);

    std::unique_ptr<PtyPair> own_pty_;
    PtyPair* pty_ = nullptr;
    std::mutex mutex_;
    Bytes received_;
    std::atomic<bool> ok_{true};
    std::atomic<bool> stop_{false};
    bool finished_ = false;
    std::thread thread_;
};

// One step of a RecordingPeer's conversation.
struct PeerStep {
    size_t expect = 0;    // bytes to take in before answering
    Bytes reply;          // sent once they are in; empty: stay silent
    int delay_ms = 0;     // pause before the reply
    int hang_up_ms = -1;  // >= 0: close the line this long after the reply
};

// A peer that answers at fixed points of the conversation and records every
// byte. Byte-exact protocol tests use it where the virtual ECU would hide
// what was sent; the loader works on loader_fd() directly (LoaderOnPeer).
class RecordingPeer : public ScriptedPeer {
public:
    explicit RecordingPeer(std::vector<PeerStep> steps);
    ~RecordingPeer() override;
};

// A peer on a pty the test holds: reads a request of a known length, then
// answers it (an empty reply: stays silent).
class OneShotPeer : public ScriptedPeer {
public:
    OneShotPeer(PtyPair& pty, size_t request_len, Bytes reply)
        : OneShotPeer(pty, request_len, std::move(reply), std::make_shared<Bytes>()) {}
    ~OneShotPeer() override;
    // The request as the peer saw it; waits for the peer to be done.
    const Bytes& request();

private:
    // The script starts before this class's members exist: it writes into a
    // slot made before the peer.
    OneShotPeer(PtyPair& pty, size_t request_len, Bytes reply, std::shared_ptr<Bytes> slot);
    std::shared_ptr<Bytes> request_;
};

// Hex text of bytes, "c1 00 40 00 0f", for readable assertion messages.
std::string hex(const Bytes& bytes);

}  // namespace kv3test
