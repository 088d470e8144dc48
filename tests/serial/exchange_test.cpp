// Byte exchange over a real pty: counted reads, the request/reply exchange
// with and without a time-out record, the loader's own bounds, probes, the
// line drain and the hex dump.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "serial_fixture.h"

using namespace kv3;
using kv3test::Bytes;
using kv3test::capture;

namespace {

class ExchangeTest : public kv3test::SerialTest {
protected:
    // The slave side as a plain blocking descriptor whose reads wait for a
    // first byte without limit (VMIN 18), with a short gap between bytes so
    // that a reply cut short shows quickly.
    void make_slave_blocking_vmin18() {
        struct termios t;
        tcgetattr(pty.slave, &t);
        t.c_cc[VMIN] = 18;
        t.c_cc[VTIME] = 2;
        tcsetattr(pty.slave, TCSANOW, &t);
    }
    static Bytes bytes_of(const unsigned char* p, size_t n) { return Bytes(p, p + n); }
};

TEST_F(ExchangeTest, ReadOfZeroBytesReadsNothing) {
    debug = 1;
    pty.send({'A', 'B'});
    unsigned char buf[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    EXPECT_EQ(read_serial(pty.slave, buf, 0), 0);
    EXPECT_EQ(buf[0], 0xAA);
    EXPECT_TRUE(pty.slave_input_pending());
}

TEST_F(ExchangeTest, ShortReplyOnNonBlockingDescriptorKeepsWhatCame) {
    debug = 1;
    fcntl(pty.slave, F_SETFL, O_NONBLOCK);
    pty.send({0x12, 0x34});
    unsigned char buf[5] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    EXPECT_EQ(read_serial(pty.slave, buf, 5), 5);
    EXPECT_EQ(bytes_of(buf, 5), (Bytes{0x12, 0x34, 0xAA, 0xAA, 0xAA}));
}

// Monitor replies the loader acts on must come whole: short is a failure.
TEST_F(ExchangeTest, MonitorExchangeFailsOnAShortReply) {
    rest_wait_ms = 100;
    make_slave_blocking_vmin18();
    pty.send({0xE0, 0x00});
    unsigned char reply[3] = {0xAA, 0xAA, 0xAA};
    const auto o = capture([&] { EXPECT_EQ(monitor_exchange(pty.slave, nullptr, 0, reply, 3), -1); });
    EXPECT_EQ(o.err, "Short reply from the ECU: 2 of 3 bytes.\n");
    EXPECT_FALSE(link_lost) << "a short reply is no lost link";

    pty.send({0xE0, 0x00, 0x3E});
    EXPECT_EQ(monitor_exchange(pty.slave, nullptr, 0, reply, 3), 3);
    EXPECT_EQ(bytes_of(reply, 3), (Bytes{0xE0, 0x00, 0x3E}));
}

TEST_F(ExchangeTest, RestOfAReplyWithinTheAllowanceIsReadWhole) {
    // On a non-blocking descriptor a reply has about 200 ms to complete once
    // it has begun. A unit that pauses mid-reply (a USB adapter
    // holding its buffer, a busy monitor) must still be read whole.
    debug = 1;
    fcntl(pty.slave, F_SETFL, O_NONBLOCK);
    pty.send({0x12, 0x34});
    int arrived = 0;
    for (int i = 0; i < 2000 && arrived < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(ioctl(pty.slave, FIONREAD, &arrived), 0);
    }
    ASSERT_EQ(arrived, 2);
    // The rest follows once the reader has taken the first bytes and found no
    // more (its pause has begun), not at a time that load could stretch.
    std::thread late([&] {
        int waiting = 1;
        for (int i = 0; i < 2000 && waiting > 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (ioctl(pty.slave, FIONREAD, &waiting) != 0) waiting = 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pty.send({0x56, 0x78, 0x9A});
    });
    unsigned char buf[5] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    EXPECT_EQ(read_serial(pty.slave, buf, 5), 5);
    late.join();
    EXPECT_EQ(bytes_of(buf, 5), (Bytes{0x12, 0x34, 0x56, 0x78, 0x9A}));
}

TEST_F(ExchangeTest, ShortReplyOnBlockingDescriptorEndsAtTheRestBound) {
    debug = 1;
    rest_wait_ms = 100;
    make_slave_blocking_vmin18();

    // Through the exchange: missing bytes read as zero.
    pty.send({0xE0, 0x00, 0x3E});
    unsigned char reply[6] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    EXPECT_EQ(command_response(pty.slave, nullptr, 0, reply, 6, nullptr), 6);
    EXPECT_EQ(bytes_of(reply, 6), (Bytes{0xE0, 0x00, 0x3E, 0x00, 0x00, 0x00}));

    // A direct read of a reply's tail that never comes (the monitor's triple
    // after read-back data): it ends too, leaving the buffer as it was.
    unsigned char triple[3] = {0xAA, 0xAA, 0xAA};
    EXPECT_EQ(read_serial(pty.slave, triple, 3), 3);
    EXPECT_EQ(bytes_of(triple, 3), (Bytes{0xAA, 0xAA, 0xAA}));
    EXPECT_FALSE(link_lost);
}

TEST_F(ExchangeTest, ExchangeWithReplyTracesTheCommandAtDebugThree) {
    for (int level : {2, 3}) {
        debug = level;
        pty.send({0xE0, 0x00, 0x3E});  // waiting input counts as the reply
        unsigned char buf[3] = {0xC0, 0x01, 0xFF};
        int got = 0;
        const auto printed = capture([&] { got = command_response(pty.slave, buf, 3, buf, 3, nullptr); });
        EXPECT_EQ(got, 3);
        EXPECT_EQ(bytes_of(buf, 3), (Bytes{0xE0, 0x00, 0x3E}));
        EXPECT_EQ(pty.take(16, 200), (Bytes{0xC0, 0x01, 0xFF}));
        EXPECT_EQ(printed.out, level >= 3 ? "TX: c0 01 ff\n" : "") << "debug " << level;
        EXPECT_EQ(printed.err, "");
    }
}

TEST_F(ExchangeTest, NoCommandWritesNothingAndTracesNothing) {
    debug = 3;
    pty.send({0x41, 0x42});
    unsigned char reply[2] = {0, 0};
    int got = 0;
    const auto printed = capture([&] { got = command_response(pty.slave, reply, 0, reply, 2, nullptr); });
    EXPECT_EQ(got, 2);
    EXPECT_EQ(bytes_of(reply, 2), (Bytes{0x41, 0x42}));
    EXPECT_EQ(printed.out, "");
    EXPECT_FALSE(pty.master_input_pending());
}

TEST_F(ExchangeTest, RecordTimeOutReturnsZeroAndLeavesTheReplyAlone) {
    debug = 5;
    struct timeval record = {0, 200000};
    const unsigned char command = 'F';
    unsigned char reply[3] = {0xAA, 0xAA, 0xAA};
    int got = -2;
    const auto printed = capture([&] { got = command_response(pty.slave, &command, 1, reply, 3, &record); });
    EXPECT_EQ(got, 0);
    EXPECT_EQ(bytes_of(reply, 3), (Bytes{0xAA, 0xAA, 0xAA}));
    EXPECT_EQ(pty.take(4, 200), Bytes{'F'});
    EXPECT_EQ(printed.err, "");
    // The record is handed to select as it is, which uses it up: a caller that
    // passes it again gets only what is left.
    EXPECT_EQ(record.tv_sec, 0);
    EXPECT_EQ(record.tv_usec, 0);
    EXPECT_FALSE(link_lost);  // a caller's own time-out says nothing about the link
}

TEST_F(ExchangeTest, SilentUnitEndsTheWaitAndLaterExchangesFailAtOnce) {
    debug = 3;
    reply_wait_ms = 150;
    const unsigned char erase_all = 0xB6;
    unsigned char reply[3] = {0xAA, 0xAA, 0xAA};
    int got = 0;
    auto printed = capture([&] { got = command_response(pty.slave, &erase_all, 1, reply, 3, nullptr); });
    EXPECT_EQ(got, -1);
    EXPECT_EQ(printed.err, "No reply from the ECU within 0.15 seconds.\n");
    EXPECT_EQ(bytes_of(reply, 3), (Bytes{0xAA, 0xAA, 0xAA}));
    EXPECT_TRUE(link_lost);

    EXPECT_EQ(pty.take(4, 200), Bytes{0xB6});

    // The unit's reply shows up late: an exchange without a record no longer
    // sends, waits or reads, whatever is there.
    pty.send({0xE0, 0x00, 0x3E});
    reply_wait_ms = REPLY_WAIT_MS;  // a wait would now be long enough to hang the test
    printed = capture([&] { got = command_response(pty.slave, &erase_all, 1, reply, 3, nullptr); });
    EXPECT_EQ(got, -1);
    EXPECT_EQ(printed.err, "No reply awaited: the link to the ECU is lost.\n");
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(bytes_of(reply, 3), (Bytes{0xAA, 0xAA, 0xAA}));
    EXPECT_FALSE(pty.master_input_pending());
    debug = 2;
    printed = capture([&] { got = command_response(pty.slave, nullptr, 0, reply, 3, nullptr); });
    EXPECT_EQ(got, -1);
    EXPECT_EQ(printed.err, "");

    // An exchange with its own record still looks.
    struct timeval record = {1, 0};
    EXPECT_EQ(command_response(pty.slave, nullptr, 0, reply, 3, &record), 3);
    EXPECT_EQ(bytes_of(reply, 3), (Bytes{0xE0, 0x00, 0x3E}));

    // Opening the device again gives the unit a fresh chance.
    open_loader_side();
    EXPECT_FALSE(link_lost);
    pty.send({0xE0, 0x00, 0x3E});
    EXPECT_EQ(command_response(commsfd, nullptr, 0, reply, 3, nullptr), 3);
}

TEST_F(ExchangeTest, SystemErrorsGiveMinusOneWithTextsOnlyAtDebugFive) {
    const unsigned char ab[2] = {'A', 'B'};  // no terminating zero: the text stops at command_len
    unsigned char buf[3];
    struct Case {
        const char* what;
        int level;
        const char* err;
        const char* out;
    };
    const Case cases[] = {
        {"read", 5, "read_serial(): Bad file descriptor\n", ""},
        {"read", 4, "", ""},
        {"write", 5, "write_serial(): Bad file descriptor\n", ""},
        {"write", 4, "", ""},
        {"exchange", 5, "write_serial(): Bad file descriptor\nError: could not write command \"AB\"\n",
         "TX: 41 42\n"},
        {"exchange", 4, "", "TX: 41 42\n"},
        {"exchange", 2, "", ""},
    };
    for (const auto& c : cases) {
        debug = c.level;
        int got = 0;
        const auto printed = capture([&] {
            const std::string what = c.what;
            if (what == "read") got = read_serial(-1, buf, 3);
            if (what == "write") got = write_serial(-1, ab, 2);
            if (what == "exchange") got = command_response(-1, ab, 2, buf, 3, nullptr);
        });
        EXPECT_EQ(got, -1) << c.what << " at debug " << c.level;
        EXPECT_EQ(printed.err, c.err) << c.what << " at debug " << c.level;
        EXPECT_EQ(printed.out, c.out) << c.what << " at debug " << c.level;
    }
    EXPECT_FALSE(link_lost);
}

TEST_F(ExchangeTest, ReadFailureAfterTheUnitHungUp) {
    debug = 5;
    close(pty.master);  // the other end goes away: the slave reads EIO
    pty.master = -1;
    unsigned char reply[3];
    struct timeval record = {1, 0};
    int got = 0;
    const auto printed = capture([&] { got = command_response(pty.slave, nullptr, 0, reply, 3, &record); });
    EXPECT_EQ(got, -1);
    // The slave reads end-of-file once the master is gone (a system error
    // text would come first where the kernel reports EIO instead).
    const std::string last = "Error: could not read response to command \"\"\n";
    ASSERT_GE(printed.err.size(), last.size());
    EXPECT_EQ(printed.err.substr(printed.err.size() - last.size()), last);
}

TEST_F(ExchangeTest, FullOutputQueueEndsAtTheWriteBound) {
    debug = 5;
    write_wait_ms = 100;
    fcntl(pty.slave, F_SETFL, O_NONBLOCK);
    static unsigned char lots[1 << 20];  // far more than a pty queue holds; nobody reads it
    int got = 0;
    const auto printed = capture([&] { got = write_serial(pty.slave, lots, sizeof lots); });
    EXPECT_EQ(got, -1);
    EXPECT_EQ(printed.err, "write_serial(): Connection timed out\n");
}

TEST_F(ExchangeTest, ProbeThatTimesOutKeepsTheCommandByte) {
    open_loader_side();
    debug = 3;
    std::memset(temp_string, 0x55, sizeof temp_string);
    int got = -2;
    const auto printed = capture([&] { got = probe_port('Q', 20); });
    EXPECT_EQ(got, 0);
    EXPECT_EQ(temp_string[0], 'Q');
    EXPECT_EQ(temp_string[1], 0x55);
    EXPECT_EQ(pty.take(4, 200), Bytes{'Q'});
    EXPECT_EQ(fcntl(commsfd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(printed.out, "TX: 51\n");
    EXPECT_EQ(printed.err, "");
}

TEST_F(ExchangeTest, ProbeWithReplyDumpsItAtDebugThree) {
    open_loader_side();
    debug = 3;
    pty.send({'K', 'V', '3', 0x00, 0x7F});  // a reply that stops short
    int got = 0;
    const auto printed = capture([&] { got = probe_port(0x0D, 6); });
    EXPECT_EQ(got, 6);
    EXPECT_EQ(bytes_of(temp_string, 6), (Bytes{'K', 'V', '3', 0x00, 0x7F, 0x00}));
    EXPECT_EQ(printed.out,
              "TX: 0d\n"
              "4b 56 33 00 7f 00 .. .. .. .. .. .. .. .. .. ..   KV3...\n"
              " (6 bytes)\n");
    EXPECT_EQ(fcntl(commsfd, F_GETFL) & O_NONBLOCK, 0);

    debug = 2;
    pty.send({'K', 'V', '3'});
    EXPECT_EQ(capture([&] { probe_port('Q', 3); }).out, "");
}

TEST_F(ExchangeTest, FailedProbeIsReportedAtEveryLevel) {
    debug = 0;
    commsfd = -1;  // no device open
    int got = 0;
    const auto printed = capture([&] { got = probe_port('Q', 20); });
    EXPECT_EQ(got, -1);
    EXPECT_EQ(printed.err, "Error: probe_port(): Could not execute command Q\n");
    EXPECT_EQ(printed.out, "");
}

TEST_F(ExchangeTest, ClearLineDrainsAndRestoresTheBlockingSetting) {
    open_loader_side();
    debug = 1;
    pty.send({1, 2, 3, 4, 5, 6, 7, 8});
    clear_line();
    EXPECT_FALSE(kv3test::PtyPair::readable(commsfd));
    struct termios t;
    tcgetattr(commsfd, &t);
    EXPECT_EQ(t.c_cc[VMIN], 18);
    EXPECT_EQ(t.c_cc[VTIME], 21);

    // On a silent line the drain ends after the 1.0 s of the non-blocking
    // read setting instead of waiting for bytes.
    clear_line();
    EXPECT_FALSE(kv3test::PtyPair::readable(commsfd));
}

// A reply of an earlier run still coming in when the device opens (bytes
// every 10 ms for some 130 ms, as a cut 256-byte read goes on): the open
// waits until the line is quiet, so the first request finds nothing before
// its own reply. And bytes nobody asked for (a reply sent twice) are
// discarded before a monitor command, said at debug 2.
TEST_F(ExchangeTest, TheLineIsCleanBeforeTheFirstRequestAndBeforeEachMonitorCommand) {
    std::thread stream([this] {
        for (int i = 0; i < 13; ++i) {
            pty.send(Bytes(20, static_cast<uint8_t>(i)));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(15));  // the stream has begun
    open_loader_side();
    stream.join();
    EXPECT_FALSE(kv3test::PtyPair::readable(commsfd)) << "the rest of the stream waits for the first request";

    debug = 2;
    pty.send({0xE0, 0x00, 0x3E});
    while (!kv3test::PtyPair::readable(commsfd)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::thread monitor([this] {
        const Bytes request = pty.take(1, 2000);
        if (request == Bytes{0xB7}) pty.send({0xE0, 0x05, 0x3E});
    });
    unsigned char reply[3] = {0, 0, 0};
    const unsigned char query = 0xB7;
    int n = 0;
    const auto printed = capture([&] { n = monitor_exchange(commsfd, &query, 1, reply, 3); });
    monitor.join();
    EXPECT_EQ(n, 3);
    EXPECT_EQ(bytes_of(reply, 3), (Bytes{0xE0, 0x05, 0x3E}));
    EXPECT_EQ(printed.out, "#Discarded 3 byte(s) waiting before command 0xB7\n");
}

struct DumpCase {
    const char* name;
    Bytes data;
    int count;
    const char* text;
};

TEST_F(ExchangeTest, DumpLayout) {
    Bytes sixteen;
    for (int i = 0; i < 16; ++i) sixteen.push_back(static_cast<uint8_t>(0x30 + i));
    Bytes mixed = {0x1F, 0x20, 0x41, 0x7E, 0x7F, 0x80, 0xFF, 0x00, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68};
    Bytes seventeen = sixteen;
    seventeen.push_back(0x40);
    const DumpCase cases[] = {
        {"empty", {}, 0, " (0 bytes)\n"},
        {"three", {0x41, 0x00, 0x3E}, 3,
         "41 00 3e .. .. .. .. .. .. .. .. .. .. .. .. ..   A.>\n (3 bytes)\n"},
        {"sixteen", sixteen, 16,
         "30 31 32 33 34 35 36 37 38 39 3a 3b 3c 3d 3e 3f   0123456789:;<=>?\n (16 bytes)\n"},
        {"printable bounds", mixed, 16,
         "1f 20 41 7e 7f 80 ff 00 61 62 63 64 65 66 67 68   . A~....abcdefgh\n (16 bytes)\n"},
        {"seventeen", seventeen, 17,
         "30 31 32 33 34 35 36 37 38 39 3a 3b 3c 3d 3e 3f   0123456789:;<=>?\n"
         "40 .. .. .. .. .. .. .. .. .. .. .. .. .. .. ..   @\n (17 bytes)\n"},
        // A failed exchange's -1: only the count, nothing read from the buffer.
        {"failed exchange", {}, -1, " (-1 bytes)\n"},
    };
    open_loader_side();
    debug = 3;
    for (const auto& c : cases) {
        pty.send({0x99, 0x98});
        const auto printed = capture([&] { show_buffer(c.data.data(), c.count); });
        EXPECT_EQ(printed.out, c.text) << c.name;
        EXPECT_FALSE(kv3test::PtyPair::readable(commsfd)) << c.name << ": input queue not discarded";
    }
}

}  // namespace
