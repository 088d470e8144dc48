// Shared by the serial tests: restores the process-wide state that the serial
// link and its callers share, and captures what a call prints.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/settings.h"
#include "serial/exchange.h"
#include "serial/port.h"
#include "support/pty_pair.h"
#include "support/scripted_peer.h"

namespace kv3test {

struct Printed {
    std::string out, err;
};

// Runs f with standard output and standard error captured.
template <class F>
Printed capture(F f) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    f();
    Printed p;
    p.out = testing::internal::GetCapturedStdout();
    p.err = testing::internal::GetCapturedStderr();
    return p;
}

class SerialTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_debug_ = kv3::debug;
        saved_interactive_ = kv3::interactive;
        kv3::interactive = 0;  // press_enter must not wait for a person
    }
    void TearDown() override {
        kv3::release_port();
        kv3::commsfd = -1;
        kv3::debug = saved_debug_;
        kv3::interactive = saved_interactive_;
        kv3::reply_wait_ms = kv3::REPLY_WAIT_MS;
        kv3::rest_wait_ms = kv3::REST_WAIT_MS;
        kv3::write_wait_ms = kv3::WRITE_WAIT_MS;
        kv3::link_lost = 0;
    }

    // Opens the slave side as the loader does; fails the test if it does not open.
    void open_loader_side() {
        const int saved = kv3::debug;
        kv3::debug = 0;
        ASSERT_EQ(kv3::open_comm_port(pty.path.c_str()), 1);
        kv3::debug = saved;
    }

    PtyPair pty;

private:
    int saved_debug_ = 1;
    int saved_interactive_ = 0;
};

}  // namespace kv3test
