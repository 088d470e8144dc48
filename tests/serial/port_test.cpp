// The serial device: the line setting an open leaves behind, the two read
// settings, and the open/close state with its messages.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>

#include <cstring>

#include "base/run_end.h"
#include "serial/port_diagnosis.h"
#include "serial_fixture.h"

using namespace kv3;
using kv3test::capture;

namespace {

// Opens the slave side of a pseudo-terminal with the loader's own port code, then reads back
// through tcgetattr and fcntl how the device was left. The port state is process-wide: port_open,
// commsfd and the debug level, which decides much of what is printed. Tests set debug first, run
// the call inside capture, and then compare return value, state and text. A test may end with the
// port open, because the fixture's TearDown releases it and restores debug.
class PortTest : public kv3test::SerialTest {};

// Goes field by field because a memcmp of the whole struct would also compare padding bytes, whose
// values mean nothing.
bool same_attributes(const struct termios& a, const struct termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && a.c_line == b.c_line &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && cfgetispeed(&a) == cfgetispeed(&b) &&
           cfgetospeed(&a) == cfgetospeed(&b);
}

TEST_F(PortTest, OpenLeavesTheLineSettingAndBlockingFlags) {
    // A local flag the open must leave alone, and some input processing it must clear.
    struct termios before;
    // The attributes belong to the terminal, not to one descriptor, so what is set through
    // pty.slave is what open_comm_port finds under the path.
    tcgetattr(pty.slave, &before);
    before.c_lflag |= IEXTEN | ECHO | ICANON;
    before.c_iflag |= ICRNL | IXON;
    before.c_oflag |= OPOST;
    tcsetattr(pty.slave, TCSANOW, &before);

    debug = 1;
    int opened = 0;
    const auto printed = capture([&] { opened = open_comm_port(pty.path.c_str()); });
    ASSERT_EQ(opened, 1);
    EXPECT_EQ(port_open, 1);
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(printed.err, "");

    struct termios t;
    ASSERT_EQ(tcgetattr(commsfd, &t), 0);
    EXPECT_EQ(t.c_cflag, static_cast<tcflag_t>(B115200 | CS8 | CREAD | CLOCAL));
    // The Linux values add up: 0x1002 (B115200) + 0x30 (CS8) + 0x80 (CREAD) + 0x800 (CLOCAL) =
    // 0x18B2. Equality also rules out parity and a second stop bit.
    EXPECT_EQ(t.c_cflag, 0x18B2u);
    EXPECT_EQ(t.c_iflag, 0u);
    EXPECT_EQ(t.c_oflag, 0u);
    EXPECT_EQ(t.c_lflag & (ISIG | ICANON | ECHO | ECHOE), 0u);
    EXPECT_NE(t.c_lflag & IEXTEN, 0u);
    // With VMIN above zero, VTIME times only the gaps between bytes, in tenths of a second: a read
    // waits without limit for its first byte, then gives up after 2.1 s of silence.
    EXPECT_EQ(t.c_cc[VMIN], 18);
    EXPECT_EQ(t.c_cc[VTIME], 21);
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B115200));
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
    // The kernel keeps the first 17 positions; each holds its table byte.
    for (int k = 0; k < 17; ++k) EXPECT_EQ(t.c_cc[k], ttydefchars[k]) << "position " << k;
    // With O_NONBLOCK set, a read would return at once and VMIN and VTIME would have no effect.
    EXPECT_EQ(fcntl(commsfd, F_GETFL) & O_NONBLOCK, 0);
}

TEST_F(PortTest, ReadSettingsChangeOnlyVminAndVtime) {
    open_loader_side();
    struct termios opened, t;
    tcgetattr(commsfd, &opened);

    set_comms_nonblocking();
    tcgetattr(commsfd, &t);
    // Despite the name, a read may still wait: it returns with the first bytes to arrive, or with
    // zero after one second.
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 10);
    t.c_cc[VMIN] = opened.c_cc[VMIN];
    t.c_cc[VTIME] = opened.c_cc[VTIME];
    EXPECT_TRUE(same_attributes(t, opened)) << "something besides VMIN/VTIME changed";

    set_comms_blocking();
    tcgetattr(commsfd, &t);
    EXPECT_EQ(t.c_cc[VMIN], 18);
    EXPECT_EQ(t.c_cc[VTIME], 21);
    EXPECT_TRUE(same_attributes(t, opened));
    EXPECT_EQ(fcntl(commsfd, F_GETFL) & O_NONBLOCK, 0);
}

TEST_F(PortTest, MissingDeviceReturnsZeroAndSaysWhyAtEveryLevel) {
    const char* path = "/nonexistent/ttyKV3";
    const std::string why = "\n/nonexistent/ttyKV3 does not exist.\n";
    struct Case {
        int level;
        const char* out;
        const char* system_text;
    };
    const Case cases[] = {
        {0, "", ""},
        {1, "", ""},
        {2, "#Opening comm port /nonexistent/ttyKV3\n", ""},
        {5, "#Opening comm port /nonexistent/ttyKV3\n", "/nonexistent/ttyKV3: No such file or directory\n"},
    };
    for (const auto& c : cases) {
        debug = c.level;
        int opened = -1;
        const auto printed = capture([&] { opened = open_comm_port(path); });
        EXPECT_EQ(opened, 0) << "debug " << c.level;
        EXPECT_EQ(port_open, 0);
        EXPECT_LT(commsfd, 0);
        EXPECT_EQ(printed.out, c.out) << "debug " << c.level;
        // rfind at position 0 tests the start only, so more text may follow. At level 5 the
        // system's error line comes before the sentence in why; below that, why comes first.
        EXPECT_EQ(printed.err.rfind(c.system_text + why, 0), 0u) << "debug " << c.level << ": " << printed.err;
    }

    // The scan of many paths keeps them quiet.
    debug = 1;
    quiet_open_failures = true;
    const auto printed = capture([&] { EXPECT_EQ(open_comm_port(path), 0); });
    // TearDown does not reset this flag; left set, it would silence failures that later tests in
    // the same process expect to see.
    quiet_open_failures = false;
    EXPECT_EQ(printed.err, "");
}

TEST_F(PortTest, SecondOpenStopsTheRun) {
    open_loader_side();
    const int fd = commsfd;
    debug = 0;  // the message does not depend on the level
    int status = -1;
    // RunEnd is caught inside the captured call, because an exception leaving capture would skip
    // the end of both captures and make the next capture abort.
    const auto printed = capture([&] {
        try {
            open_comm_port(pty.path.c_str());
        } catch (const RunEnd& end) {
            status = end.status;
        }
    });
    EXPECT_EQ(status, 1);
    EXPECT_EQ(printed.out, "Code error, trying to open port " + pty.path + " that is already open\n\n");
    EXPECT_EQ(printed.err, "");
    EXPECT_EQ(port_open, 1);
    EXPECT_EQ(commsfd, fd);
}

TEST_F(PortTest, CloseMessagesAndState) {
    debug = 2;
    auto printed = capture([&] { open_comm_port(pty.path.c_str()); });
    // Then what the low-latency request got (a pty has no such mode).
    EXPECT_EQ(printed.out.rfind("#Opening comm port " + pty.path + "\n", 0), 0u) << printed.out;
    const int fd = commsfd;

    printed = capture([] { close_comm_port(); });
    EXPECT_EQ(printed.out, "#Closing comm port\n");
    EXPECT_EQ(port_open, 0);
    EXPECT_EQ(commsfd, fd);  // a close leaves the number behind
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "descriptor still open";

    printed = capture([] { close_comm_port(); });
    EXPECT_EQ(printed.out, "#Comm port already closed\n");
    EXPECT_EQ(port_open, 0);

    debug = 1;
    printed = capture([] { close_comm_port(); });
    EXPECT_EQ(printed.out, "");

    // Closed, the device can be opened again.
    EXPECT_EQ(capture([&] { EXPECT_EQ(open_comm_port(pty.path.c_str()), 1); }).out, "");
}

TEST_F(PortTest, ReleaseClosesQuietly) {
    open_loader_side();
    const int fd = commsfd;
    // close_comm_port prints from level 2 on, so silence at level 5 shows that release_port stays
    // quiet, also when nothing is open any more.
    debug = 5;
    const auto printed = capture([] {
        release_port();
        release_port();
    });
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(printed.err, "");
    EXPECT_EQ(port_open, 0);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

}  // namespace
