// The Windows loader's waits on its COM port (tests/wine/probe: the Win32
// side of the serial device, built for Windows and run under Wine), on a
// pty this test holds the other end of: a silent line runs out its bound, a
// reply that comes long after the request ends the wait with its bytes in
// order, and the console handler's wake event ends a long wait, once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/pty_pair.h"
#include "wine/wine_support.h"

using namespace kv3test;

TEST(WindowsPort, WaitsEndOnTheReplyOrTheWakeAndOtherwiseRunOut) {
    PtyPair pty;
    ComPort port(pty.path);
    ASSERT_FALSE(port.name().empty());
    // The unit's side: "AB" 200 ms after each request byte 'R'.
    std::atomic<bool> done{false};
    std::thread unit([&] {
        while (!done) {
            const Bytes got = pty.take(1, 50);
            if (got.size() == 1 && got[0] == 'R') {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                pty.send({'A', 'B'});
            }
        }
    });
    const ProcessResult r = run_under_wine({windows_port_probe(), port.name()}, 60);
    done = true;
    unit.join();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out,
              "silent 0\n"
              "late 1 AB\n"
              "woken -1 EINTR\n"
              "after 0\n")
        << r.err;
}
