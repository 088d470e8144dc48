// Framed packets: the CRC-32 against zlib, the frame check rule by rule, and
// framed requests against a scripted unit on a pty.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "serial/packet.h"
#include "serial_fixture.h"
#include "support/frame_build.h"

using namespace kv3;
using kv3test::Bytes;
using kv3test::capture;
using kv3test::crc_frame;

namespace {

// Checks framing from the bottom up: first the checksum, then validate_response on frames copied
// into g_buf, then wrap_send_reply over a pty. A frame is a two-byte length, high byte first, the
// payload, and the CRC-32 of the payload alone, also high byte first, so it is six bytes longer
// than its payload. Request and reply share g_buf: the caller puts the payload at g_buf[2], the
// frame is built around it, and the reply then overwrites it. Payload and debug level therefore
// have to be set before each call.
Bytes with(Bytes b, size_t at, uint8_t value) {
    b.at(at) = value;
    return b;
}

// Takes a copy, as the next exchange overwrites g_buf; n must not exceed the buffer's size.
Bytes from_g_buf(size_t n) {
    return Bytes(g_buf, g_buf + n);
}

TEST(Crc32Test, CheckValueAndTheStandardTable) {
    // The same four bytes, da 6f d2 a0, end the 'M' request used further down.
    EXPECT_EQ(Crc32_ComputeBuf(0, "M", 1), 0xDA6FD2A0u);
    EXPECT_EQ(Crc32_ComputeBuf(0, "123456789", 9), 0xCBF43926u);
    const z_crc_t* zlib_table = get_crc_table();
    for (int n = 0; n < 256; ++n) EXPECT_EQ(crcTable[n], zlib_table[n]) << "entry " << n;
}

TEST(Crc32Test, AgreesWithZlibOnRandomDataAndChainedPieces) {
    // The fixed seed gives the same bytes and piece lengths on every run, so a failure can be
    // repeated.
    std::mt19937 rng(20170514);
    std::vector<uint8_t> data(70000);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    // The lengths include none of a word's size, such as 1, 3 and 255, and two that no longer fit
    // in 16 bits.
    for (size_t len : {0u, 1u, 3u, 255u, 1024u, 65536u, 70000u}) {
        EXPECT_EQ(Crc32_ComputeBuf(0, data.data(), len), crc32(0L, data.data(), static_cast<uInt>(len)))
            << len << " bytes";
    }
    // Consecutive pieces chained through the running value equal one sum.
    const uint32_t whole = static_cast<uint32_t>(crc32(0L, data.data(), static_cast<uInt>(data.size())));
    for (int trial = 0; trial < 20; ++trial) {
        size_t at = 0;
        uint32_t crc = 0;
        while (at < data.size()) {
            // The minimum makes the last piece end exactly at the end of the data. A piece may be
            // 0 bytes long, which must leave the running value as it is.
            const size_t piece = std::min<size_t>(rng() % 5000, data.size() - at);
            crc = Crc32_ComputeBuf(crc, data.data() + at, piece);
            at += piece;
        }
        EXPECT_EQ(crc, whole);
    }
    // Zero bytes change nothing.
    EXPECT_EQ(Crc32_ComputeBuf(0, data.data(), 0), 0u);
    EXPECT_EQ(Crc32_ComputeBuf(0x12345678u, data.data(), 0), 0x12345678u);
}

struct FrameCase {
    const char* name;
    Bytes bytes;  // placed at g_buf[0]
    // The byte count handed to validate_response, set apart from the size of bytes so that the two
    // can disagree.
    int count;
    int level;
    int result;
    const char* out;
    const char* err;
};

class ValidateTest : public kv3test::SerialTest {};

TEST_F(ValidateTest, RulesInOrder) {
    const Bytes good = crc_frame({0x00, 0xD1, 0xD2, 0xD3, 0xD4});
    Bytes largest_payload(MAX_REQUEST_LEN, 0x5A);
    largest_payload[0] = 0x00;
    // Most bad cases change one thing in an 11-byte frame (5 of payload + 6). The length field is
    // judged before the count: 2055 is refused outright, while 2054 passes and then fails because
    // 2054 + 6 is not 11. With a count of 2060 those two agree, and only the buffer's size stops
    // the CRC from running past its end.
    const FrameCase cases[] = {
        {"good reply", good, 11, 0, 0, "", ""},
        {"version reply", crc_frame({0x00, 0x03, 0x85}), 9, 0, 0, "", ""},
        {"status 0x7f is no error", crc_frame({0x7F, 1, 2, 3, 4}), 11, 1, 0, "", ""},
        {"largest frame the buffer holds", crc_frame(largest_payload), G_BUF_SIZE, 1, 0, "", ""},
        {"error code", crc_frame({0x81, 0xD1, 0xD2, 0xD3, 0xD4}), 11, 0, 1, "",
         "Packet contains error code 0x81\n"},
        {"length 0", with(good, 1, 0x00), 11, 0, 1, "gbuf[0]=00, gbuf[1]=00\n",
         "Packet shows an invalid length.\n"},
        {"length 2055", with(with(good, 0, 0x08), 1, 0x07), 11, 0, 1, "gbuf[0]=08, gbuf[1]=07\n",
         "Packet shows an invalid length.\n"},
        {"length 2054 passes the length rule", with(with(good, 0, 0x08), 1, 0x06), 11, 3, 1, "",
         "Buffer length does not match size indicated in packet.\n"},
        {"length 3 in 11 bytes", with(good, 1, 0x03), 11, 3, 1, "",
         "Buffer length does not match size indicated in packet.\n"},
        {"length mismatch is quiet below 3", with(good, 1, 0x03), 11, 2, 1, "", ""},
        {"failed exchange", good, -1, 3, 1, "", "Buffer length does not match size indicated in packet.\n"},
        {"time-out", good, 0, 2, 1, "", ""},
        {"corrupted payload", with(good, 4, 0xD0), 11, 0, 1, "", "crc does not match\n"},
        {"corrupted crc", with(good, 10, good[10] ^ 0x01), 11, 0, 1, "", "crc does not match\n"},
        {"short reply, rest zero", {0x00, 0x05, 0x00, 0xD1, 0xD2, 0, 0, 0, 0, 0, 0}, 11, 0, 1, "",
         "crc does not match\n"},
        // Length field and count agree on more than the buffer holds: nothing
        // past g_buf is read.
        {"frame longer than the buffer", with(with(good, 0, 0x08), 1, 0x06), 2060, 0, 1, "",
         "Packet does not fit the packet buffer.\n"},
        {"count larger than the buffer", good, 5000, 3, 1, "",
         "Buffer length does not match size indicated in packet.\n"},
    };
    for (const auto& c : cases) {
        // Clearing first keeps the tail of a longer earlier case from standing behind a shorter
        // one.
        std::memset(g_buf, 0, sizeof g_buf);
        ASSERT_LE(c.bytes.size(), sizeof g_buf) << c.name;
        std::memcpy(g_buf, c.bytes.data(), c.bytes.size());
        debug = c.level;
        int result = -1;
        const auto printed = capture([&] { result = validate_response(c.count); });
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(printed.out, c.out) << c.name;
        EXPECT_EQ(printed.err, c.err) << c.name;
    }
}

class WrapSendReplyTest : public kv3test::SerialTest {
protected:
    void SetUp() override {
        SerialTest::SetUp();
        // wrap_send_reply takes no descriptor and works on the global commsfd, so the port must be
        // open before any test body runs.
        open_loader_side();
    }
    int send_m(int level, kv3test::Printed* printed) {
        // Written anew for each call, because a reply leaves its own status byte in this place.
        g_buf[2] = 'M';
        debug = level;
        int result = -1;
        *printed = capture([&] { result = wrap_send_reply(1); });
        return result;
    }
    // Length 1, the payload 'M' (0x4D), then its CRC: 7 bytes in all.
    const Bytes m_request = {0x00, 0x01, 0x4D, 0xDA, 0x6F, 0xD2, 0xA0};
};

TEST_F(WrapSendReplyTest, ValidReplyFromTheUnit) {
    const Bytes reply = {0x00, 0x05, 0x00, 0x12, 0x34, 0x56, 0x78, 0xAD, 0x6F, 0x26, 0x99};
    // Ties the spelled-out bytes to the frame builder, so the dump expected below rests on a frame
    // known to be valid.
    ASSERT_EQ(reply, crc_frame({0x00, 0x12, 0x34, 0x56, 0x78}));
    // The peer has to be in place before the send: it takes the 7 request bytes and then answers
    // with the reply.
    kv3test::OneShotPeer peer(pty, m_request.size(), reply);
    kv3test::Printed printed;
    EXPECT_EQ(send_m(3, &printed), 0);
    EXPECT_EQ(peer.request(), m_request);
    EXPECT_EQ(from_g_buf(11), reply);
    EXPECT_EQ(printed.out,
              "TX: 00 01 4d da 6f d2 a0\n"
              "RX: 00 05 00 12 34 56 78 ad 6f 26 99 .. .. .. .. ..   ....4Vx.o&.\n"
              " (11 bytes)\n");
    EXPECT_EQ(printed.err, "");
}

TEST_F(WrapSendReplyTest, ErrorCodeFromTheUnit) {
    // The CRC of this frame is right, so the status byte 0x81 alone makes the exchange fail.
    kv3test::OneShotPeer peer(pty, m_request.size(), crc_frame({0x81, 0x12, 0x34, 0x56, 0x78}));
    kv3test::Printed printed;
    EXPECT_EQ(send_m(1, &printed), 1);
    EXPECT_EQ(printed.err, "Packet contains error code 0x81\n");
    EXPECT_EQ(printed.out, "");
}

TEST_F(WrapSendReplyTest, ReplyThatStopsShortFailsTheCrc) {
    // Shortens the wait for the 5 bytes that never come. They read as zero and the count is still
    // 11, so the length rule passes and the CRC has to catch the cut.
    rest_wait_ms = 100;
    kv3test::OneShotPeer peer(pty, m_request.size(), {0x00, 0x05, 0x00, 0x12, 0x34, 0x56});
    kv3test::Printed printed;
    EXPECT_EQ(send_m(1, &printed), 1);
    EXPECT_EQ(from_g_buf(11), (Bytes{0x00, 0x05, 0x00, 0x12, 0x34, 0x56, 0, 0, 0, 0, 0}));
    EXPECT_EQ(printed.err, "crc does not match\n");
    EXPECT_FALSE(link_lost);
}

TEST_F(WrapSendReplyTest, SilentUnitFailsTheExchange) {
    reply_wait_ms = 150;
    {
        // An empty reply makes a unit that takes the request and stays silent. The block ends this
        // peer before the next one uses the same pty.
        kv3test::OneShotPeer peer(pty, m_request.size(), {});
        kv3test::Printed printed;
        EXPECT_EQ(send_m(0, &printed), 1);
        EXPECT_EQ(peer.request(), m_request);
        EXPECT_EQ(printed.err, "No reply from the ECU within 0.15 seconds.\n");
        EXPECT_EQ(printed.out, "");
    }
    // The first silence marked the link as lost. Left set, it would make the second exchange fail
    // at once without sending, and the TX line expected below would be missing.
    link_lost = 0;
    {
        kv3test::OneShotPeer peer(pty, m_request.size(), {});
        kv3test::Printed printed;
        EXPECT_EQ(send_m(3, &printed), 1);
        // The failed exchange still goes through the dump and the frame check with its count of
        // -1, hence the third line here and the "(-1 bytes)" in the output.
        EXPECT_EQ(printed.err,
                  "No reply from the ECU within 0.15 seconds.\n"
                  "Error: bad command or response in wrap_send_reply()\n"
                  "Buffer length does not match size indicated in packet.\n");
        EXPECT_EQ(printed.out, "TX: 00 01 4d da 6f d2 a0\nRX:  (-1 bytes)\n");
    }
}

TEST_F(WrapSendReplyTest, RefusedLengthsSendNothing) {
    struct Case {
        int len;
        const char* err;
    };
    // Two separate limits: a length outside 1 to 2054 is invalid, and a valid one must also leave
    // room for the 6 framing bytes. 2043 + 6 = 2049 is one byte more than the 2048 of g_buf.
    const Case cases[] = {
        {0, "Invalid length requested\n"},
        {-1, "Invalid length requested\n"},
        {MAX_PACKET_LEN + 1, "Invalid length requested\n"},
        {MAX_PACKET_LEN, "Request of 2054 bytes does not fit the packet buffer\n"},
        {MAX_REQUEST_LEN + 1, "Request of 2043 bytes does not fit the packet buffer\n"},
    };
    for (const auto& c : cases) {
        debug = 0;
        int result = -1;
        const auto printed = capture([&] { result = wrap_send_reply(c.len); });
        EXPECT_EQ(result, 1) << c.len;
        EXPECT_EQ(printed.err, c.err) << c.len;
        EXPECT_EQ(printed.out, "");
        // Waits 100 ms for a byte on the unit's side, so a refusal that came only after sending
        // would show.
        EXPECT_EQ(pty.take(1, 100), Bytes{}) << c.len;
    }
}

TEST_F(WrapSendReplyTest, LargestRequestFillsTheBuffer) {
    Bytes payload(MAX_REQUEST_LEN);
    // Steps of 7 make neighbouring bytes differ and repeat only after 256, so a shifted or dropped
    // byte shows in the comparison.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
    // Starts behind the two length bytes; 2 + 2042 + 4 fills the 2048 bytes exactly.
    std::memcpy(g_buf + 2, payload.data(), payload.size());
    const Bytes reply = crc_frame({0x00, 1, 2, 3, 4});
    kv3test::OneShotPeer peer(pty, G_BUF_SIZE, reply);
    debug = 1;
    int result = -1;
    const auto printed = capture([&] { result = wrap_send_reply(MAX_REQUEST_LEN); });
    EXPECT_EQ(result, 0);
    // Compared with the separate payload copy, since the reply has by now replaced the start of
    // g_buf.
    EXPECT_EQ(peer.request(), crc_frame(payload));
    EXPECT_EQ(from_g_buf(11), reply);
    EXPECT_EQ(printed.err, "");
}

}  // namespace
