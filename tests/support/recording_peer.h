// A scripted partner on the far side of a pty pair: it records every byte the
// loader sends and answers at fixed points of the conversation. Byte-exact
// protocol tests use it where the virtual ECU would hide what was sent.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/capture.h"

namespace kv3test {

using Bytes = std::vector<uint8_t>;

Bytes bytes(const std::string& text);

struct PeerStep {
    size_t expect = 0;  // bytes to take in before answering
    Bytes reply;        // sent once they are in; empty: stay silent
    int delay_ms = 0;   // pause before the reply
    int hang_up_ms = -1;  // >= 0: close the line this long after the reply
};

class RecordingPeer {
public:
    explicit RecordingPeer(std::vector<PeerStep> script);
    ~RecordingPeer();
    RecordingPeer(const RecordingPeer&) = delete;
    RecordingPeer& operator=(const RecordingPeer&) = delete;

    // The loader's end: raw, blocking, 8N1.
    int loader_fd() const { return slave_; }

    // Everything received so far.
    Bytes received();
    // Waits (at most a few seconds) until n bytes have come in, then returns
    // everything received.
    Bytes wait_received(size_t n);

private:
    void run();

    int master_ = -1;
    int slave_ = -1;
    std::vector<PeerStep> script_;
    std::mutex mutex_;
    Bytes received_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Points the loader's serial device at a peer for the lifetime of the object.
class LoaderOnPeer {
public:
    explicit LoaderOnPeer(const RecordingPeer& peer);
    ~LoaderOnPeer();

private:
    int saved_fd_;
    uint8_t saved_open_;
};

Outcome run_captured(const std::function<void()>& call);

// text holds part somewhere; the failure shows both.
inline testing::AssertionResult Contains(const std::string& text, const std::string& part) {
    if (text.find(part) != std::string::npos) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "\"" << part << "\"\nnot found in\n\"" << text << "\"";
}

// Feeds standard input from a string for the lifetime of the object; the
// input ends after the text.
class StdinText {
public:
    explicit StdinText(const std::string& text);
    ~StdinText();

private:
    int saved_ = -1;
};

}  // namespace kv3test
