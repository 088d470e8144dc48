// Identification: what query_port makes of each kind of answer (against a
// scripted responder on a pty), the framed monitor-version request, and the
// version-to-model table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/settings.h"
#include "ecu/identify.h"
#include "serial/port.h"
#include "support/capture.h"
#include "support/frame_build.h"
#include "support/loader_fixture.h"
#include "support/scripted_peer.h"

using namespace kv3;
using kv3test::Bytes;
using kv3test::capture;
using kv3test::crc_frame;
using kv3test::hex;
using kv3test::ScriptedPeer;

namespace {

// A 20-byte answer to 'Q' that starts with text.
Bytes signature(const std::string& text) {
    Bytes b(text.begin(), text.end());
    // Shorter text is padded with spaces to 20 bytes, and longer text would be cut, so the length
    // of the answer is the same whatever the case says. "KV3" becomes three letters and 17 spaces.
    b.resize(20, ' ');
    return b;
}

class Identify : public kv3test::PortFixture {
protected:
    // The base class sets up first. ecutype is a global that outlives a test, so a model recorded
    // by one test would otherwise be seen by the next.
    void SetUp() override {
        PortFixture::SetUp();
        ecutype = 0;
    }
};

// One step of a responder: the request it waits for, then its answer (empty:
// it stays silent, and the loader's probe times out).
struct Step {
    // Also the byte the loader is expected to have sent at this step; the requests of a case,
    // joined in order, are compared with what the peer received.
    uint8_t request;
    Bytes answer;
};

struct QueryCase {
    const char* what;
    std::vector<Step> steps;
    // As the table has it: 2 for third generation, 1 for second, 8 for the legacy names, 4 for a
    // monitor, 0 when nothing was recognised.
    int result;
    const char* out;  // after the "\rTrying: <path> .." line
};

TEST_F(Identify, QueryPortClassifiesWhatAnswers) {
    const Bytes garbage = signature("#@!x garbled answer");
    // A monitor's three bytes filled up with zeros to the 20 of an ordinary answer to 'Q', so the
    // case turns on content and not on a short read.
    Bytes triple_q = {0xE1, 0x00, 0x3E};
    triple_q.resize(20, 0x00);
    // The steps pin down the retry rules as well as the result. Silence after 'Q' leads to a
    // carriage return, while a garbled answer leads to one more 'Q' and no carriage return. An
    // echoed 'Q' ends the query after a single request.
    const QueryCase cases[] = {
        {"third generation", {{'Q', signature("KV3 firmware 1.0.5")}}, 2, ""},
        {"KV3 then anything", {{'Q', signature("KV3\xff\x01")}}, 2, ""},
        {"second generation", {{'Q', signature("KV2Plus 2.1")}}, 1, ""},
        {"second generation, older", {{'Q', signature("Transit 1.7")}}, 1, ""},
        {"legacy KVII", {{'Q', signature("KVII 3.3")}}, 8, ""},
        {"legacy IOBX", {{'Q', signature("IOBX 1.2")}}, 8, ""},
        {"echoed request, no retry", {{'Q', signature("Q")}}, 0, ""},
        {"monitor answering Q", {{'Q', triple_q}}, 4, ""},
        {"garbled twice", {{'Q', garbage}, {'Q', garbage}}, 0, " ..Garbled reply..  ..Garbled reply.. "},
        {"garbled, then KV3", {{'Q', garbage}, {'Q', signature("KV3")}}, 2, " ..Garbled reply.. "},
        {"monitor woken by CR", {{'Q', {}}, {'\r', {0xE0, 0x05, 0x3E}}}, 4, ""},
        {"CR echoed", {{'Q', {}}, {'\r', {0x0D, 0x0A, 0x3E}}}, 0, ""},
        {"CR answered with nonsense",
         {{'Q', {}}, {'\r', {0x41, 0x42, 0x43}}},
         0,
         "Got an answer on @, but still don't understand it\nstart of string in hex was 41 42 43\n"},
        {"silence", {{'Q', {}}, {'\r', {}}}, 0, ""},
    };
    for (const QueryCase& c : cases) {
        SCOPED_TRACE(c.what);
        ecutype = 0;
        // The responder answers only after the request byte has come in, so no answer can be
        // waiting before the loader asks. It refers to c, which stays valid because finish() is
        // called within the same turn of the loop.
        ScriptedPeer peer([&](ScriptedPeer& p) {
            for (const Step& s : c.steps) {
                p.expect(1);
                if (!s.answer.empty()) p.send(s.answer);
            }
        });
        commport = peer.path();
        // No case expects -1, so a call that ends before it assigns a result cannot pass as
        // "nothing recognised", which is 0.
        int result = -1;
        const auto o = capture([&] { result = query_port(peer.path().c_str()); });
        EXPECT_EQ(o.status, -1);
        EXPECT_EQ(result, c.result);
        std::string out = c.out;
        // The pty's path is known only once the peer exists, so the table writes '@' for it. Only
        // the first one is replaced; expected text with two would need a loop here.
        if (out.find('@') != std::string::npos) out.replace(out.find('@'), 1, peer.path());
        EXPECT_EQ(o.out, "\rTrying: " + peer.path() + " .." + out);
        EXPECT_EQ(o.err, "");
        // Comparing the whole byte sequence catches an extra retry as well as a missing one:
        // "garbled twice" must give exactly two 'Q's, and "silence" a 'Q' and a carriage return.
        Bytes requests;
        for (const Step& s : c.steps) requests.push_back(s.request);
        EXPECT_EQ(hex(peer.finish()), hex(requests));
        EXPECT_TRUE(peer.script_ok());
        EXPECT_EQ(port_open, 1) << "the device stays open for the caller";
        EXPECT_EQ(ecutype, 0) << "the caller records the result, not query_port";
        // query_port leaves the device open, so it is closed here; otherwise the next case would
        // start with port_open at 1 and the check above would prove nothing.
        close_comm_port();
    }
}

TEST_F(Identify, QueryPortAnnouncesTheMonitorAtDebugThree) {
    debug = 3;
    ScriptedPeer peer([](ScriptedPeer& p) {
        // Takes the 'Q' and leaves it unanswered, which drives the loader on to the carriage
        // return that the next line answers.
        p.expect(1);
        p.answer(1, {0xE0, 0x05, 0x3E});
    });
    commport = peer.path();
    int result = -1;
    const auto o = capture([&] { result = query_port(peer.path().c_str()); });
    EXPECT_EQ(result, 4);
    EXPECT_EQ(o.err, "Monitor found\n");
    // Only fragments are looked for, since standard output also carries the "Trying" line and
    // other text at this level.
    EXPECT_NE(o.out.find("Sent Q and got 0 bytes back.\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("Sent 0d and got 3 bytes back "), std::string::npos) << o.out;
}

TEST_F(Identify, QueryPortOnADeviceThatDoesNotOpen) {
    debug = 2;
    commport = "/nonexistent/ttyKV3";
    int result = -1;
    const auto o = capture([&] { result = query_port(commport.c_str()); });
    EXPECT_EQ(result, 0);
    // rfind with position 0 can match only at the start, so this tests for a prefix: the path is
    // announced before the open is tried.
    EXPECT_EQ(o.out.rfind("\rTrying: /nonexistent/ttyKV3 ..", 0), 0u) << o.out;
    EXPECT_NE(o.out.find("couldn't open port\n"), std::string::npos) << o.out;
    EXPECT_EQ(port_open, 0);
}

TEST_F(Identify, MonitorVersionFromFramedRequest) {
    ScriptedPeer peer([](ScriptedPeer& p) {
        // A zero status byte, then the version with its high byte first: 0x03 and 0x85 are read as
        // 0x0385.
        p.answer(7, crc_frame({0x00, 0x03, 0x85}));
    });
    ASSERT_EQ(open_comm_port(peer.path().c_str()), 1);  // the caller's device stays the caller's
    uint16_t version = 0;
    const auto o = capture([&] { version = fetch_monver2(peer.path().c_str()); });
    EXPECT_EQ(version, 0x0385);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(hex(peer.finish()), "00 01 4d da 6f d2 a0");
    EXPECT_EQ(port_open, 1);
    close_comm_port();

    // 0x0385 lies in the table's range 0x0380 to 0x038F, so the version just fetched gives the
    // KV3-Max bits.
    const auto m = capture([&] { monver2ecutype(version); });
    EXPECT_EQ(ecutype, ECU_KV3 | ECU_KV3_MAX);
    EXPECT_EQ(m.out, "KV3-Max hardware found.\n");
}

TEST_F(Identify, MonitorVersionRejectsEveryFlawedReply) {
    struct Case {
        const char* what;
        Bytes reply;  // empty: no answer within the second
        const char* err;
    };
    Bytes bad_crc = crc_frame({0x00, 0x03, 0x85});
    // Flipping one bit of the last byte spoils the check while status and version stay good, so
    // only the CRC comparison can reject this frame.
    bad_crc.back() ^= 0x01;
    const Case cases[] = {
        {"status 0x01", crc_frame({0x01, 0x03, 0x85}), ""},
        {"error status", crc_frame({0x81, 0x03, 0x85}), "Packet contains error code 0x81\n"},
        {"crc", bad_crc, "crc does not match\n"},
        {"silence", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedPeer peer([&](ScriptedPeer& p) {
            p.expect(7);
            if (!c.reply.empty()) p.send(c.reply);
        });
        // Starts at a value other than 0xFFFF, so the rejection has to come from the call. No port
        // is opened beforehand, unlike in the accepted case, which is why port_open must be back
        // at 0.
        uint16_t version = 0;
        const auto o = capture([&] { version = fetch_monver2(peer.path().c_str()); });
        EXPECT_EQ(version, 0xFFFF);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(port_open, 0);  // opened here, so closed here
        peer.finish();
    }
}

TEST_F(Identify, MonitorVersionOnADeviceThatDoesNotOpen) {
    // A device that cannot be opened gives 0, distinct from the 0xFFFF of a reply that was missing
    // or rejected.
    EXPECT_EQ(fetch_monver2("/nonexistent/ttyKV3"), 0);
}

TEST_F(Identify, VersionTableNamesEveryModel) {
    struct Row {
        unsigned low, high;
        // The bits build on each other: the KV2 rows share 0x0001 and the KV3 rows 0x0002. KV3-Max
        // is 0x0022, and Neo and Summit add 0x2000 and 0x4000 to it.
        int bits;
        const char* message;
    };
    const Row rows[] = {
        {0x0201, 0x0201, 0x0001, "KV2/Nimlet/IOBX hardware found."},
        {0x3102, 0x3102, 0x0001, "KV2/Nimlet/IOBX hardware found."},
        {0x0210, 0x021F, 0x0281, "Nimlet(cased) hardware found."},
        {0x0220, 0x022F, 0x0241, "Kavrel-2 hardware found."},
        {0x0230, 0x023F, 0x0601, "Nimlet-module hardware found."},
        {0x0240, 0x024F, 0x0201, "IOBX hardware found."},
        {0x0250, 0x025F, 0x0301, "KVFIT2 hardware found."},
        {0x0000, 0x0000, 0x0002, "KV3-family hardware found."},
        {0x0300, 0x030F, 0x0012, "Kavrel-3 hardware found."},
        {0x0380, 0x038F, 0x0022, "KV3-Max hardware found."},
        {0x0390, 0x039F, 0x1012, "KV3-Sable hardware found."},
        {0x03A0, 0x03AF, 0x2022, "KV3-Max Neo hardware found."},
        {0x03B0, 0x03BF, 0x4022, "KV3-Max Summit hardware found."},
    };
    for (const Row& r : rows) {
        // Both ends of a range are tried, so a bound that is off by one shows up; a row for a
        // single version just runs twice.
        for (unsigned v : {r.low, r.high}) {
            SCOPED_TRACE(v);
            ecutype = 0;
            const auto o = capture([&] { monver2ecutype(v); });
            EXPECT_EQ(ecutype, r.bits);
            EXPECT_EQ(o.out, std::string(r.message) + "\n");
        }
    }
    // Bits are added to what is there; nothing is announced at debug 0.
    debug = 0;
    ecutype = ECU_MONITOR;
    // 0x03A5 is inside the Neo range rather than at an end. ECU_MONITOR must survive beside the
    // new 0x2022, and debug 0 silences the message without stopping the update.
    const auto quiet = capture([] { monver2ecutype(0x03A5); });
    EXPECT_EQ(ecutype, ECU_MONITOR | 0x2022);
    EXPECT_EQ(quiet.out, "");
}

TEST_F(Identify, VersionsOutsideTheTableChangeNothing) {
    // Mostly values next to a table entry or in the gaps between ranges, such as 0x3101 and 0x3103
    // around the lone 0x3102. 0xFFFF is what fetch_monver2 returns for a rejected reply, so
    // passing that on must leave ecutype as it was.
    for (unsigned v : {0x0001u, 0x0200u, 0x0202u, 0x020Fu, 0x0260u, 0x02FFu, 0x0310u, 0x037Fu, 0x03C0u,
                       0x3101u, 0x3103u, 0xFFFFu}) {
        SCOPED_TRACE(v);
        ecutype = 0;
        const auto o = capture([&] { monver2ecutype(v); });
        EXPECT_EQ(ecutype, 0);
        EXPECT_EQ(o.out, "");
    }
}

}  // namespace
