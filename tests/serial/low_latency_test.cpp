// Low-latency mode and the adapter's latency timer: what a pty (which has
// neither) makes the open and close print at each level, and the timer read
// from a stand-in for the kernel's tty directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "serial/low_latency.h"
#include "serial_fixture.h"

using namespace kv3;
using kv3test::capture;

namespace {

// Compares the exact text and result of each call while the fixtures control what the code sees.
// The port tests open and close a pty, which refuses the mode, yet the open must still succeed and
// carry data. The timer tests build a small directory tree, write a timer value into it and pass
// its root to the lookup and to the check. The once-only warning hangs on the global
// latency_warned, so it is cleared before and after each test; otherwise one test's warning would
// silence the next.
class LowLatencyTest : public kv3test::SerialTest {
protected:
    void SetUp() override {
        SerialTest::SetUp();
        latency_warned = false;
    }
    void TearDown() override {
        latency_warned = false;
        SerialTest::TearDown();
    }
};

TEST_F(LowLatencyTest, PtyOpenAndCloseAreSilentBelowDebugTwo) {
    for (int level : {0, 1}) {
        debug = level;
        const auto printed = capture([&] {
            // A failed ASSERT here returns from the lambda only: the close is skipped, but the
            // text checks below still run.
            ASSERT_EQ(open_comm_port(pty.path.c_str()), 1);
            close_comm_port();
        });
        EXPECT_EQ(printed.out, "") << "debug " << level;
        EXPECT_EQ(printed.err, "") << "debug " << level;
    }
}

TEST_F(LowLatencyTest, PtyOpenSaysTheModeIsNotSupportedAtDebugTwo) {
    debug = 2;
    const auto printed = capture([&] {
        ASSERT_EQ(open_comm_port(pty.path.c_str()), 1);
        close_comm_port();
    });
    EXPECT_EQ(printed.out, "#Opening comm port " + pty.path + "\n#Low-latency mode not supported by " + pty.path +
                               "\n#Closing comm port\n");
    EXPECT_EQ(printed.err, "");
    // The line itself still works after the refused request.
    ASSERT_EQ(open_comm_port(pty.path.c_str()), 1);
    // A single byte must come out of the master side unchanged, which shows that the refusal left
    // the descriptor usable.
    const unsigned char b = 0x5A;
    ASSERT_EQ(write_serial(commsfd, &b, 1), 1);
    unsigned char got = 0;
    ASSERT_EQ(read(pty.master, &got, 1), 1);
    EXPECT_EQ(got, 0x5A);
}

// A tty directory as the kernel shows one for a USB adapter, with the device
// reached through a symlink as a udev rule would name it.
class LatencyTimer : public LowLatencyTest {
protected:
    std::string dir, root, device, link;

    std::string file(const char* name) const { return dir + "/" + name; }
    void SetUp() override {
        LowLatencyTest::SetUp();
        // mkdtemp writes the final name over the X's, so this has to be a writable array.
        char pattern[] = "/tmp/kv3-latency-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        root = file("class-tty");
        device = file("ttyUSB7");
        link = file("kv3");
        // A plain file is enough here, as these tests only resolve its name.
        std::ofstream(device).put('\n');
        ASSERT_EQ(symlink(device.c_str(), link.c_str()), 0);
        // Parents come first, since mkdir makes one level at a time. The latency_timer file is
        // left out, so each test starts with no timer.
        mkdir(root.c_str(), 0700);
        mkdir((root + "/ttyUSB7").c_str(), 0700);
        mkdir((root + "/ttyUSB7/device").c_str(), 0700);
    }
    void TearDown() override {
        // Files go before directories and the deepest directory goes first, because rmdir takes
        // only empty ones. Where a test wrote no timer, that unlink just fails.
        for (const std::string& f : {root + "/ttyUSB7/device/latency_timer", link, device}) unlink(f.c_str());
        for (const std::string& d : {root + "/ttyUSB7/device", root + "/ttyUSB7", root, dir}) rmdir(d.c_str());
        LowLatencyTest::TearDown();
    }
    // The temporary stream truncates the old text and closes at the end of the statement, so the
    // value is on disk before the next lookup.
    void set_timer(const std::string& text) { std::ofstream(root + "/ttyUSB7/device/latency_timer") << text; }
};

TEST_F(LatencyTimer, ReadThroughTheResolvedDeviceName) {
    EXPECT_EQ(latency_timer_ms(root, link.c_str()), -1);  // no timer shown
    set_timer("16\n");
    EXPECT_EQ(latency_timer_ms(root, link.c_str()), 16);
    // Link and device must agree: the tree has an entry for ttyUSB7 and none for kv3, so the
    // symlink has to be resolved before the lookup.
    EXPECT_EQ(latency_timer_ms(root, device.c_str()), 16);
    set_timer("garbage\n");
    EXPECT_EQ(latency_timer_ms(root, link.c_str()), -1);
    EXPECT_EQ(latency_timer_ms(root, file("ttyUSB8").c_str()), -1);
}

TEST_F(LatencyTimer, SlowTimerWarnsOnceAtEveryLevel) {
    set_timer("16\n");
    // The text names the port as the caller gave it, but the command needs the resolved name,
    // ttyUSB7.
    const std::string warning = "Warning: the USB adapter of " + link +
                                " holds received bytes for 16 ms (its latency timer), so the reflash will be "
                                "slow.\nLower it to 1 ms with: echo 1 | sudo tee " +
                                root + "/ttyUSB7/device/latency_timer\n";
    debug = 0;
    // True means that this call printed the warning, not merely that the timer is slow: the second
    // call below returns false for the same 16 ms.
    auto printed = capture([&] { EXPECT_TRUE(check_latency_timer(root, link.c_str())); });
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(printed.err, warning);
    // The device is opened again for every phase: the warning is not repeated.
    debug = 2;
    printed = capture([&] { EXPECT_FALSE(check_latency_timer(root, link.c_str())); });
    EXPECT_EQ(printed.out, "#Latency timer of the adapter: 16 ms\n");
    EXPECT_EQ(printed.err, "");
}

TEST_F(LatencyTimer, LowTimerIsOnlyReportedAtDebugTwo) {
    for (const char* ms : {"1", "2"}) {
        set_timer(ms);
        debug = 1;
        auto printed = capture([&] { EXPECT_FALSE(check_latency_timer(root, link.c_str())); });
        EXPECT_EQ(printed.out + printed.err, "") << ms;
        debug = 2;
        printed = capture([&] { EXPECT_FALSE(check_latency_timer(root, link.c_str())); });
        EXPECT_EQ(printed.out, std::string("#Latency timer of the adapter: ") + ms + " ms\n");
        EXPECT_EQ(printed.err, "");
    }
    // A low timer must not use up the one warning, or a slow adapter opened later would go
    // unmentioned.
    EXPECT_FALSE(latency_warned);
}

}  // namespace
