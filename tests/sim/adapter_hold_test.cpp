// The adapter that --latency puts between the unit and the loader: bytes are
// held until the timer, started by the first held byte, runs out, or until a
// packet is full. Times are given, not waited for.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "sim/adapter_hold.h"
#include "sim_rig.h"

using kv3sim::ADAPTER_PACKET;
using kv3sim::AdapterHold;
using simtest::Bytes;
using std::chrono::milliseconds;

namespace {

Bytes numbered(size_t n, uint8_t from = 0) {
    Bytes b;
    for (size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(from + i));
    return b;
}

TEST(AdapterHold, SmallReplyWaitsForTheTimerFromItsFirstByte) {
    AdapterHold hold(16);
    const auto t0 = AdapterHold::Clock::now();
    Bytes out;
    hold.put(numbered(3).data(), 3, t0, out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(hold.wait_ms(t0), 16);
    // Later bytes join the packet but do not restart the timer.
    hold.put(numbered(2, 3).data(), 2, t0 + milliseconds(10), out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(hold.wait_ms(t0 + milliseconds(10)), 6);
    hold.due(t0 + milliseconds(15), out);
    EXPECT_TRUE(out.empty());
    hold.due(t0 + milliseconds(16), out);
    EXPECT_EQ(out, numbered(5));
    EXPECT_EQ(hold.held(), 0u);
    EXPECT_EQ(hold.wait_ms(t0 + milliseconds(16)), -1);
}

TEST(AdapterHold, FullPacketGoesAtOnceAndTheRestStartsANewTimer) {
    AdapterHold hold(16);
    const auto t0 = AdapterHold::Clock::now();
    Bytes out;
    const Bytes reply = numbered(ADAPTER_PACKET + 8);
    hold.put(reply.data(), reply.size(), t0 + milliseconds(5), out);
    EXPECT_EQ(out, numbered(ADAPTER_PACKET));
    EXPECT_EQ(hold.held(), 8u);
    EXPECT_EQ(hold.wait_ms(t0 + milliseconds(5)), 16);
    out.clear();
    hold.due(t0 + milliseconds(21), out);
    EXPECT_EQ(out, numbered(8, ADAPTER_PACKET));
    // Exactly one packet's worth leaves nothing behind.
    out.clear();
    hold.put(reply.data(), ADAPTER_PACKET, t0, out);
    EXPECT_EQ(out.size(), ADAPTER_PACKET);
    EXPECT_EQ(hold.wait_ms(t0), -1);
}

TEST(AdapterHold, HeldBytesDueBeforeNewOnesArePassedFirst) {
    AdapterHold hold(1);
    const auto t0 = AdapterHold::Clock::now();
    Bytes out;
    hold.put(numbered(3).data(), 3, t0, out);
    hold.put(numbered(3, 3).data(), 3, t0 + milliseconds(2), out);
    EXPECT_EQ(out, numbered(3));
    EXPECT_EQ(hold.held(), 3u);
}

TEST(AdapterHold, WithoutLatencyEverythingPasses) {
    AdapterHold hold;
    EXPECT_FALSE(hold.active());
    Bytes out;
    hold.put(numbered(3).data(), 3, AdapterHold::Clock::now(), out);
    EXPECT_EQ(out, numbered(3));
    EXPECT_EQ(hold.wait_ms(AdapterHold::Clock::now()), -1);
}

}  // namespace
