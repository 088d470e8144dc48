// The monitor link: decoding reply triples, the wake-up handshake with its
// realignment and abort rules, the device-info request and the reset, each
// against a scripted monitor on a pty so that the exact bytes can be checked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/settings.h"
#include "monitor/link.h"
#include "serial/port.h"
#include "support/capture.h"
#include "support/loader_fixture.h"
#include "support/scripted_peer.h"

using namespace kv3;
using kv3test::Bytes;
using kv3test::capture;
using kv3test::hex;
using kv3test::ScriptedPeer;

namespace {

std::string repeat(const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
}

// Adds nothing to the port fixture it derives from. Tests that open a scripted peer use it, while
// CheckStatus is a plain TEST because check_status() works on a buffer handed to it and needs no
// port.
class MonitorLink : public kv3test::PortFixture {};

// ---------------------------------------------------------------- check_status

struct StatusCase {
    Bytes reply;
    // Copied into the global debug before the call. The same triple can expect different text at
    // different levels: E0 05 3E prints "Status code 0x5" at 2 and nothing at 1.
    int level;
    // 0 stands for success, so a reply whose code byte is itself 0x00 must come back as 0xFF.
    // Other failing codes come back unchanged, even at level 0 where nothing is printed. An
    // unexpected prompt does not change the result: 0x41 is reported as "A" at level 1 and still
    // gives 0.
    uint8_t result;
    const char* out;
    const char* err;
};

TEST(CheckStatus, DecodesAndReportsTriples) {
    const StatusCase cases[] = {
        {{0xE0, 0x00, 0x3E}, 5, 0, "RX: e0 00 3e\n", ""},
        {{0x00, 0x00, 0x3E}, 1, 0xFF, "", "Error code 0x0\n"},
        {{0xE0, 0x05, 0x3E}, 2, 0, "Status code 0x5\n", ""},
        {{0xE0, 0x05, 0x3E}, 1, 0, "", ""},
        {{0xE0, 0x00, 0x41}, 1, 0, "Prompt was A\n", ""},
        {{0xE0, 0x00, 0x41}, 0, 0, "", ""},
        {{0xE5, 0x01, 0x3E}, 0, 0xE5, "", ""},
        {{0xE1, 0x00, 0x3E}, 1, 0xE1, "", "Error code 0xe1\n"},
        {{0xEC, 0x04, 0x10}, 1, 0xEC, "", "Error code 0xec\n"},
        {{0xEC, 0x04, 0x10}, 2, 0xEC, "\nAdditional bytes FSTAT=0x04 FERSTAT=0x10\nRX ", "Error code 0xec\n"},
        // Status and prompt of a 0xEC reply were never read: shown as "--".
        {{0xEC, 0x04, 0x10}, 3, 0xEC, "RX: ec\nAdditional bytes FSTAT=0x04 FERSTAT=0x10\nRX  -- --\n",
         "Error code 0xec\n"},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(hex(c.reply) + " at debug " + std::to_string(c.level));
        debug = c.level;
        // Heap copy of exactly three bytes: a read past the triple shows under ASan.
        std::vector<unsigned char> reply(c.reply.begin(), c.reply.end());
        uint8_t result = 0;
        const auto o = capture([&] { result = check_status(reply.data()); });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, c.err);
    }
}

// ------------------------------------------------------------------ wakeup_s12

TEST_F(MonitorLink, WakeupAcceptsPromptWithAnyLiveCode) {
    struct Case {
        Bytes reply;
        int level;
        const char* out;
        const char* err;
    };
    const Case cases[] = {
        {{0xE0, 0x00, 0x3E}, 2, "Attempting Wakeup...\nResponse e0 00 3e\n", "Got Prompt, continuing...\n"},
        {{0xE1, 0x00, 0x3E}, 1, "Attempting Wakeup...\n", ""},
        {{0xE5, 0x00, 0x3E}, 1, "Attempting Wakeup...\n", "Error code 0xe5\n"},
        {{0xE0, 0x03, 0x3E}, 3, "Attempting Wakeup...\nTX: 0d\nResponse e0 03 3e\nRX: e0 03 3e\nStatus code 0x03\n",
         "Got Prompt, continuing...\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(hex(c.reply) + " at debug " + std::to_string(c.level));
        debug = c.level;
        ScriptedPeer peer([&](ScriptedPeer& p) {
            p.answer(1, c.reply);
        });
        open(peer);
        const auto o = capture(wakeup_s12);
        EXPECT_EQ(o.status, -1);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, c.err);
        // A single carriage return on the wire shows that the reply was accepted at the first
        // attempt, with no retry.
        EXPECT_EQ(hex(peer.finish()), "0d");
        EXPECT_TRUE(peer.script_ok());
        // The next round opens a new peer, so the port of this one is closed first.
        close_comm_port();
    }
}

// An aligned triple is code, status, prompt. Here the first byte is 0x00 and the code turns up one
// or two places later, which must lead to a second wake-up instead of an abort. The third case
// shows that the code is still judged after realignment, since 0xE5 found in the last place is
// reported.
TEST_F(MonitorLink, WakeupRetriesAMisalignedReply) {
    struct Case {
        Bytes reply;
        const char* err;
    };
    const Case cases[] = {
        {{0x00, 0x3E, 0xE0}, "Prompt was 0x00\n"},                    // first shape: code in b2
        {{0x00, 0xE0, 0x00}, "Prompt was 0x00\n"},                    // second shape: code in b1
        {{0x00, 0x3E, 0xE5}, "Error code 0xe5\nPrompt was 0x00\n"},   // realigned code is judged
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(hex(c.reply));
        ScriptedPeer peer([&](ScriptedPeer& p) {
            p.expect(1);
            // Eight bytes go out in all: three are taken as the reply and five stay behind.
            // Without the drain, the second attempt would take 00 3E 00 from those leftovers as
            // its answer and never see the good triple in its place.
            Bytes late = c.reply;
            // The rest of the late reply trails behind; the retry must drain it.
            late.insert(late.end(), {0x00, 0x3E, 0x00, 0x3E, 0x00});
            p.send(late);
            p.answer(1, {0xE0, 0x00, 0x3E});
        });
        open(peer);
        const auto o = capture(wakeup_s12);
        EXPECT_EQ(o.status, -1);
        EXPECT_EQ(o.out,
                  "Attempting Wakeup...\nResponse to C_WAKE_UP looks misaligned, retrying\n"
                  "Attempting Wakeup...\n");
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(hex(peer.finish()), "0d 0d");
        EXPECT_TRUE(peer.script_ok());
        close_comm_port();
    }
}

TEST_F(MonitorLink, WakeupStopsWhenNewSerialFirmwareAnswers) {
    ScriptedPeer peer([](ScriptedPeer& p) {
        // Starts with 0x00 like the misaligned replies, but neither later byte is a monitor code
        // such as 0xE0 or 0xE5. The run must therefore stop after one wake-up, not retry.
        p.answer(1, {0x00, 0x01, 0x80});
    });
    open(peer);
    const auto o = capture(wakeup_s12);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "Attempting Wakeup...\n");
    EXPECT_EQ(o.err,
              "Error code 0x00\nPrompt was 0x80\n"
              "Looks like this was really new serial... Try again.  Aborting.\n");
    EXPECT_EQ(hex(peer.finish()), "0d");
}

// The code 0xE0 is good each time but the prompt is 0x00, so the unit is answering without being
// ready. The limit of ten belongs to this case; a unit that stays silent is given up after two
// attempts.
TEST_F(MonitorLink, WakeupGivesUpAfterTenAttemptsWithoutPrompt) {
    ScriptedPeer peer([](ScriptedPeer& p) {
        for (int i = 0; i < 10; ++i) {
            p.expect(1);
            // Trailing bytes let each retry's line drain finish at once.
            p.send({0xE0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
        }
    });
    open(peer);
    const auto o = capture(wakeup_s12);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, repeat("Attempting Wakeup...\n", 10));
    EXPECT_EQ(o.err, repeat("Prompt was 0x00\n", 10) + "Could not wake up processor, exiting...\n");
    // The parentheses matter: they build ten copies of 0x0D, where braces would build a list of
    // two bytes, 0x0A and 0x0D.
    EXPECT_EQ(hex(peer.finish()), hex(Bytes(10, 0x0D)));
    EXPECT_TRUE(peer.script_ok());
}

// A device that failed is not asked again, and the run does not go on.
TEST_F(MonitorLink, WakeupOnAFailedDeviceStopsTheRunNamingTheLostLink) {
    ScriptedPeer peer([](ScriptedPeer&) {});
    open(peer);
    // The order counts: the port is opened while the peer is alive, the empty script is finished,
    // and then the device is hung up. The wake-up thus meets a failed device and not a silent one,
    // so no "No reply" line is expected and "Attempting Wakeup..." appears once.
    peer.finish();
    peer.hang_up();
    const auto o = capture(wakeup_s12);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "Attempting Wakeup...\n");
    EXPECT_EQ(o.err,
              "Error: wakeup_s12() C_WAKE_UP failed\n"
              "The link to the ECU is lost: the serial device failed during the wake-up.\n");
}

// --------------------------------------------------------------- fetch_monver1

TEST_F(MonitorLink, DeviceInfoGivesTheVersion) {
    debug = 3;
    ScriptedPeer peer([](ScriptedPeer& p) {
        // Six bytes answer one command: the marker 0xDC, the version with its high byte first (03
        // 90 gives 0x0390), then an ordinary status triple that goes through the same decoding as
        // other replies.
        p.answer(1, {0xDC, 0x03, 0x90, 0xE0, 0x00, 0x3E});
    });
    open(peer);
    int version = -1;
    const auto o = capture([&] { version = fetch_monver1(); });
    EXPECT_EQ(o.status, -1);
    EXPECT_EQ(version, 0x0390);
    // rfind with position 0 can match at the very start and nowhere else, so this is a starts-with
    // test. The trace lines between the heading and the final triple are left unchecked.
    EXPECT_EQ(o.out.rfind("Fetching chip version.\n", 0), 0u) << o.out;
    EXPECT_NE(o.out.find("RX: e0 00 3e\nver = 0x0390\n"), std::string::npos) << o.out;
    EXPECT_EQ(hex(peer.finish()), "b7");
}

TEST_F(MonitorLink, DeviceInfoStopsOnABadReply) {
    struct Case {
        Bytes reply;
        const char* err;
    };
    // Each case breaks one half of the reply. The first has a wrong marker before a good triple
    // and stops without an error line; the second has the right marker but a bad triple, whose
    // code is reported before the same closing text.
    const Case cases[] = {
        {{0xDD, 0x03, 0x90, 0xE0, 0x00, 0x3E}, ""},
        {{0xDC, 0x03, 0x90, 0xE5, 0x00, 0x3E}, "Error code 0xe5\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(hex(c.reply));
        ScriptedPeer peer([&](ScriptedPeer& p) {
            p.answer(1, c.reply);
        });
        open(peer);
        const auto o = capture(fetch_monver1);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out,
                  "Fetching chip version.\n"
                  "\n\nfetch_monver1 returned an error code!\n\nReflashing failed - please try again.\n\n");
        EXPECT_EQ(o.err, c.err);
        close_comm_port();
    }
}

// A version that never came must name no board: MONVER_NONE is outside every
// row of the model table, where 0 would name the third generation.
TEST_F(MonitorLink, DeviceInfoNamesNoVersionWhenTheExchangeFails) {
    ScriptedPeer peer([](ScriptedPeer&) {});
    open(peer);
    peer.finish();
    peer.hang_up();
    int version = -1;
    const auto o = capture([&] { version = fetch_monver1(); });
    // Unlike a bad reply, a failed exchange does not stop the run: the function returns, and the
    // caller has to recognise MONVER_NONE.
    EXPECT_EQ(o.status, -1);
    EXPECT_EQ(version, MONVER_NONE);
    EXPECT_EQ(o.err, "Error: Problem with C_DEVICE_INFO\n");
}

// ------------------------------------------------------------------ reset_proc

TEST_F(MonitorLink, ResetSendsOneByteAndReadsNothing) {
    // The empty script never answers. If reset_proc() waited for a reply, the wait would run out
    // and leave a message, so the empty error text below backs up the claim that nothing is read.
    ScriptedPeer peer([](ScriptedPeer&) {});
    open(peer);
    const auto o = capture(reset_proc);
    EXPECT_EQ(o.status, -1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(hex(peer.finish()), "b4");
}

TEST_F(MonitorLink, ResetStopsWhenTheByteCannotBeWritten) {
    ScriptedPeer peer([](ScriptedPeer&) {});
    open(peer);
    peer.finish();
    peer.hang_up();
    const auto o = capture(reset_proc);
    // A reset that cannot be sent ends the run, whereas the device-info request returns to its
    // caller on the same kind of dead device.
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Error: Could not reset processor\n");
}

}  // namespace
