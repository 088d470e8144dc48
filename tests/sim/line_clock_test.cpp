// The virtual line's timing: when bytes have crossed follows from the line
// alone, so a host that wakes late makes bytes late without adding it up.
#include <gtest/gtest.h>

#include "sim/line_clock.h"

using kv3sim::LineClock;
using std::chrono::nanoseconds;

namespace {

nanoseconds ns(long long n) { return nanoseconds(n); }

}  // namespace

TEST(LineClock, RequestAndSlicedReplyFollowTheLineNotTheHost) {
    LineClock line(115200);
    ASSERT_TRUE(line.paced());
    EXPECT_EQ(line.wire_time(259), ns(22'482'639));  // 2590 bits, rounded up: never early
    const LineClock::Clock::time_point t0{std::chrono::seconds(100)};

    // A 5-byte request seen at t0 has crossed 5 byte times later.
    const auto request = line.take(5, t0);
    EXPECT_EQ(request, t0 + line.wire_time(5));
    EXPECT_EQ(line.taken(), request);

    // The reply in slices of 23 bytes: each slice's time is the line's,
    // however late the host asks for it, so the last byte crosses exactly
    // 259 byte times after the request did.
    LineClock::Clock::time_point last{};
    for (size_t done = 0; done < 259; done += 23) last = line.put(std::min<size_t>(23, 259 - done), line.taken());
    EXPECT_EQ(last, request + line.wire_time(259));
    // A long stream in small pieces: no rounding adds up either.
    LineClock stream(115200);
    LineClock::Clock::time_point end{};
    for (int i = 0; i < 100000; ++i) end = stream.put(3, t0);
    EXPECT_EQ(end, t0 + stream.wire_time(300000));
    EXPECT_EQ(stream.wire_time(300000), std::chrono::seconds(26) + std::chrono::milliseconds(41) + ns(666'667));

    // The next request, seen well after the reply crossed (the loader took
    // its time): the line was idle, so it starts when it was seen.
    const auto t1 = last + std::chrono::milliseconds(3);
    EXPECT_EQ(line.take(5, t1), t1 + line.wire_time(5));
    // Bytes seen while the wire is still busy with earlier ones queue behind them.
    EXPECT_EQ(line.take(5, t1), t1 + line.wire_time(10));
    // A reply that was ready before its wire was free waits for it.
    const auto free_at = line.put(10, t1);
    EXPECT_EQ(free_at, t1 + line.wire_time(10));
    EXPECT_EQ(line.put(3, t0), free_at + line.wire_time(3));
}

TEST(LineClock, UnpacedLineTakesNoTime) {
    LineClock line(0);
    EXPECT_FALSE(line.paced());
    const LineClock::Clock::time_point t0{std::chrono::seconds(5)};
    EXPECT_EQ(line.take(1000, t0), t0);
    EXPECT_EQ(line.put(1000, t0), t0);
}
