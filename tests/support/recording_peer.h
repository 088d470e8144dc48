// Helpers of the byte-exact protocol tests around RecordingPeer: pointing the
// loader's device at a peer, capturing output, feeding standard input.
#pragma once
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/capture.h"
#include "support/scripted_peer.h"

namespace kv3test {

Bytes bytes(const std::string& text);

// Points the loader's serial device at a peer for the lifetime of the object.
class LoaderOnPeer {
public:
    explicit LoaderOnPeer(const ScriptedPeer& peer);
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
