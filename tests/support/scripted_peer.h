// A scripted stand-in for the ECU on a pseudo-terminal. The script runs on its
// own thread against the master side: it waits for the request bytes the test
// expects, then answers (or stays silent). Every byte the loader sent is kept,
// so a test can assert the exact traffic after the loader call returned.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace kv3test {

using Bytes = std::vector<uint8_t>;

class ScriptedPeer {
public:
    using Script = std::function<void(ScriptedPeer&)>;

    explicit ScriptedPeer(Script script);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    // Device path for open_comm_port.
    const std::string& path() const { return path_; }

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
    // Hangs up the line: the loader's writes fail from now on.
    void hang_up();

    // --- used by the test, after the loader call returned ---
    // Waits for the script to end, then collects whatever else the loader
    // sent. Returns everything the loader sent.
    const Bytes& finish();
    bool script_ok() const { return ok_; }

private:
    bool read_some(uint8_t* buf, size_t n, size_t& got, int timeout_ms);

    int master_ = -1;
    int slave_ = -1;
    std::string path_;
    Bytes received_;
    std::atomic<bool> ok_{true};
    std::atomic<bool> stop_{false};
    bool finished_ = false;
    std::thread thread_;
};

// Hex text of bytes, "c1 00 40 00 0f", for readable assertion messages.
std::string hex(const Bytes& bytes);

}  // namespace kv3test
