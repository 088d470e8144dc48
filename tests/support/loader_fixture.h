// The usual start of a loader test: quiet defaults, no prompt that waits for a
// person, no lost link left over from an earlier test. PortFixture adds the
// port opened on a scripted peer, and closed afterwards whatever the test left
// open.
#pragma once
#include <gtest/gtest.h>

#include "base/settings.h"
#include "serial/exchange.h"
#include "serial/port.h"
#include "support/scripted_peer.h"

namespace kv3test {

class LoaderFixture : public ::testing::Test {
protected:
    void SetUp() override {
        kv3::debug = 1;
        kv3::interactive = 0;
        kv3::link_lost = 0;
    }
};

class PortFixture : public LoaderFixture {
protected:
    void TearDown() override {
        if (kv3::port_open) kv3::close_comm_port();
    }
    // Opens the loader's port on the peer, as the loader names it.
    void open(const ScriptedPeer& peer) {
        kv3::commport = peer.path();
        ASSERT_EQ(kv3::open_comm_port(peer.path().c_str()), 1);
    }
};

}  // namespace kv3test
