// The erase conversation byte for byte, against a scripted monitor on a pty:
// the erase-all with its second attempt, the sector-erase probe, the switch
// to read-back checking, and the results 0, 1 and 2.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/snapshot_done.h"
#include "base/settings.h"
#include "image/flash_image.h"
#include "monitor/erase.h"
#include "monitor/link.h"
#include "serial/exchange.h"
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

// A reply ends in three bytes, and the first is the code the erase goes by: 0xE0 lets it carry on,
// and other values turn up in its messages, as 0xE5 does in "Error code 0xe5".
const Bytes OK = {0xE0, 0x00, 0x3E};
const Bytes REFUSED = {0xE5, 0x00, 0x3E};
const Bytes NOT_AVAILABLE = {0xE1, 0x00, 0x3E};
// What a failed first erase-all attempt may leave behind; enough of it that
// the line drain before the second attempt finds bytes at once.
const Bytes TRAILING = {0x00, 0x00, 0x00, 0x00, 0x00};

// Takes the left side by value, so appending works on a copy and the shared constants stay as they
// are.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes readx(uint32_t a) {
    return {0xC0, static_cast<uint8_t>(a >> 16), static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a), 0xFF};
}

// The blank check of one sector: its whole 1 KB, in four reads of 256 bytes.
Bytes sector_read(uint32_t a) {
    return readx(a) + readx(a + 0x100) + readx(a + 0x200) + readx(a + 0x300);
}

// The whole sector-erase command, address high byte first: 0x7BFC00 becomes c4 7b fc 00. The probe
// sends these same four bytes, but pauses after the first.
Bytes erase_1k(uint32_t a) {
    return {0xC4, static_cast<uint8_t>(a >> 16), static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a)};
}

const Bytes BLANK(256, 0xFF);

// The monitor's side of the blank check of one blank sector.
void sector_blank(ScriptedPeer& p) {
    for (int k = 0; k < 4; ++k) p.answer(5, BLANK + OK);
}

// The monitor's side of a clean erase-all.
void erase_all_ok(ScriptedPeer& p) {
    // The first reply answers the status query 0xC2, the second the erase-all 0xB6. Scripts must
    // keep this order, because each reply goes out after the next single byte, whatever that byte
    // is.
    p.answer(1, OK);
    p.answer(1, OK);
}

// The erase keeps its state in globals that outlive a test: the used-sector flags, what was learnt
// about the sector erase, the reply bound and the lost-link flag. The fixture resets them so that
// one test's lesson or timeout cannot change the next one's bytes.
class Erase : public kv3test::PortFixture {
protected:
    void SetUp() override {
        PortFixture::SetUp();
        // One flag per 1 KiB sector counted from 0x700000, so index 5 stands for 0x700000 + 5 *
        // 0x400 = 0x701400, and index 768 for 0x7C0000.
        pf_1k.fill(0);
        // 0 means not yet known, so the first used sector triggers the probe. 1 means the command
        // works, and 0xFF that the monitor lacks it.
        erase_1k_supported = 0;
        kv3test::snapshot_and_backup_done();
    }
    void TearDown() override {
        PortFixture::TearDown();
        kv3test::snapshot_forgotten();
        reply_wait_ms = REPLY_WAIT_MS;
        link_lost = 0;
        pf_1k.fill(0);
    }
    int run(ScriptedPeer& peer, kv3test::Outcome& o) {
        // Stays -1 when the erase ends the run instead of returning. In that case o.status holds
        // the exit status; it is -1 when the call returned normally.
        int result = -1;
        o = capture([&] { result = erase_s12x(); });
        // Ends the script before the test looks at the results. Tests call finish() again to get
        // the received bytes.
        peer.finish();
        return result;
    }
};

const char* const ERASE_ALL_OUT = "Checking flash status.\nStatus ok.\nErasing main flash!\nMain flash erased.\n";

// Both marked sectors lie at or above 0x7C0000, so neither a probe nor a read-back may follow the
// two erase-all bytes, and the support flag stays at 0.
TEST_F(Erase, WithoutExtraFlashOnlyTheEraseAllRuns) {
    pf_1k[768] = 1;  // from 0x7C0000 on the erase-all is trusted
    pf_1k[1023] = 1;
    ScriptedPeer peer(erase_all_ok);
    open(peer);
    kv3test::Outcome o;
    EXPECT_EQ(run(peer, o), 0);
    EXPECT_EQ(o.status, -1);
    EXPECT_EQ(o.out, ERASE_ALL_OUT);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(hex(peer.finish()), "c2 b6");
    EXPECT_EQ(erase_1k_supported, 0);
}

TEST_F(Erase, SectorEraseFoundByItsSilenceThenUsedForEveryUsedSector) {
    pf_1k[0] = 1;
    pf_1k[5] = 1;
    pf_1k[767] = 1;
    pf_1k[768] = 1;
    ScriptedPeer peer([](ScriptedPeer& p) {
        erase_all_ok(p);
        p.expect(1);  // the lone command byte: stay silent, wait for the address
        // The three address bytes complete the probe for sector 0. The two sectors after it get
        // the full four-byte command at once.
        p.answer(3, OK);
        p.answer(4, OK);
        p.answer(4, OK);
    });
    open(peer);
    kv3test::Outcome o;
    EXPECT_EQ(run(peer, o), 0);
    EXPECT_EQ(o.status, -1);
    EXPECT_EQ(o.out, std::string(ERASE_ALL_OUT) +
                         "Trying 1k p-flash erase command.\nErasing 1k p-flash!\nErased.\n"
                         "Erasing 1k p-flash!\nErased.\nErasing 1k p-flash!\nErased.\n");
    EXPECT_EQ(o.err, "");
    // Sector 767 is the last one erased singly, at 0x7BFC00. Sector 768 is marked too but must not
    // appear here.
    EXPECT_EQ(hex(peer.finish()),
              hex(Bytes{0xC2, 0xB6, 0xC4, 0x70, 0x00, 0x00} + erase_1k(0x701400) + erase_1k(0x7BFC00)));
    EXPECT_TRUE(peer.script_ok());
    EXPECT_EQ(erase_1k_supported, 1);
}

TEST_F(Erase, WithoutSectorEraseUsedSectorsAreReadBackAndTheLessonIsKept) {
    pf_1k[0] = 1;
    pf_1k[5] = 1;
    ScriptedPeer peer([](ScriptedPeer& p) {
        erase_all_ok(p);
        p.answer(1, NOT_AVAILABLE);  // answered at once: no sector erase
        for (int run = 0; run < 2; ++run) {
            if (run == 1) erase_all_ok(p);
            p.answer(1, OK);  // wake-up
            sector_blank(p);
            sector_blank(p);
        }
    });
    open(peer);
    kv3test::Outcome first, second;
    int r1 = -1, r2 = -1;
    first = capture([&] { r1 = erase_s12x(); });
    second = capture([&] { r2 = erase_s12x(); });
    EXPECT_EQ(r1, 1);
    EXPECT_EQ(r2, 1);
    EXPECT_EQ(erase_1k_supported, 0xFF);
    EXPECT_EQ(first.out, std::string(ERASE_ALL_OUT) + "Trying 1k p-flash erase command.\nAttempting Wakeup...\n");
    EXPECT_EQ(first.err, "Checking if extra flash is erased.\n..done.\n");
    // The second run sends nothing for the sector before switching to read-back.
    EXPECT_EQ(second.out, std::string(ERASE_ALL_OUT) + "Attempting Wakeup...\n");
    EXPECT_EQ(second.err, "Checking if extra flash is erased.\n..done.\n");
    const Bytes readback = Bytes{0x0D} + sector_read(0x700000) + sector_read(0x701400);
    EXPECT_EQ(hex(peer.finish()), hex(Bytes{0xC2, 0xB6, 0xC4} + readback + Bytes{0xC2, 0xB6} + readback));
    EXPECT_TRUE(peer.script_ok());
}

TEST_F(Erase, SectorEraseRefusedMidwaySwitchesToReadBackForTheRest) {
    erase_1k_supported = 1;
    pf_1k[0] = 1;
    pf_1k[5] = 1;
    pf_1k[9] = 1;
    ScriptedPeer peer([](ScriptedPeer& p) {
        erase_all_ok(p);
        p.answer(4, OK);
        p.answer(4, NOT_AVAILABLE);
        p.answer(1, OK);
        sector_blank(p);
        sector_blank(p);
    });
    open(peer);
    kv3test::Outcome o;
    EXPECT_EQ(run(peer, o), 1);
    EXPECT_EQ(o.status, -1);
    EXPECT_EQ(o.err, "Error code 0xe1\nChecking if extra flash is erased.\n..done.\n");
    EXPECT_EQ(hex(peer.finish()), hex(Bytes{0xC2, 0xB6} + erase_1k(0x700000) + erase_1k(0x701400) +
                                      Bytes{0x0D} + sector_read(0x701400) + sector_read(0x702400)));
    EXPECT_EQ(erase_1k_supported, 1);  // a later erase tries the command again
}

// The last byte of a sector counts as much as its first: a sector dirty
// only at its end is found, and no later sector is read.
TEST_F(Erase, FirstDirtySectorEndsAllSendingWithResultTwo) {
    erase_1k_supported = 0xFF;
    pf_1k[0] = 1;
    pf_1k[5] = 1;
    pf_1k[9] = 1;
    Bytes dirty = BLANK;
    dirty[255] = 0x7E;
    ScriptedPeer peer([&](ScriptedPeer& p) {
        erase_all_ok(p);
        p.answer(1, OK);
        sector_blank(p);
        for (int k = 0; k < 3; ++k) p.answer(5, BLANK + OK);
        p.answer(5, dirty + OK);
    });
    open(peer);
    debug = 3;
    kv3test::Outcome o;
    EXPECT_EQ(run(peer, o), 2);
    EXPECT_EQ(o.status, -1);
    EXPECT_NE(o.out.find("Sector 0x00700000 already erased.\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("Sector 0x00701400 is not erased!! (0x7017ff is not blank)\n"), std::string::npos) << o.out;
    EXPECT_NE(o.err.find("ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff 7e \n"
                         "Your KV3 needs fully erasing. Proceeding to load eraser.s19\n"),
              std::string::npos)
        << o.err;
    EXPECT_EQ(o.err.find("..done."), std::string::npos);
    EXPECT_EQ(hex(peer.finish()), hex(Bytes{0xC2, 0xB6, 0x0D} + sector_read(0x700000) + sector_read(0x701400)));
}

TEST_F(Erase, BadTripleAfterAReadBackStopsTheRun) {
    erase_1k_supported = 0xFF;
    pf_1k[3] = 1;
    ScriptedPeer peer([](ScriptedPeer& p) {
        erase_all_ok(p);
        p.answer(1, OK);
        // The data is blank, so only the code 0xEC can stop the run: good data does not make up
        // for a bad status.
        p.answer(5, BLANK + Bytes{0xEC, 0x04, 0x10});
    });
    open(peer);
    kv3test::Outcome o;
    run(peer, o);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err,
              "Checking if extra flash is erased.\nError code 0xec\n"
              "Aborting - erase_s12x() - check_status() = 0xec\n");
}

TEST_F(Erase, AMissingTripleAfterAReadBackStopsTheRunAtEveryLevel) {
    // The lowest level used here: the timeout and the error must still be printed.
    debug = 0;
    // Shortens the wait for a reply that never comes, and gives the "0.3 seconds" in the expected
    // message.
    reply_wait_ms = 300;
    erase_1k_supported = 0xFF;
    pf_1k[3] = 1;
    ScriptedPeer peer([](ScriptedPeer& p) {
        erase_all_ok(p);
        p.answer(1, OK);
        p.expect(5);
        p.send(BLANK);  // and then nothing
    });
    open(peer);
    kv3test::Outcome o;
    run(peer, o);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err,
              "Checking if extra flash is erased.\n"
              "No reply from the ECU within 0.3 seconds.\nError: erase_s12x(): Could not read status\n");
}

TEST_F(Erase, EraseAllGetsOneMoreAttempt) {
    struct Case {
        const char* what;
        std::vector<Bytes> replies;  // one per command, C_QUERY and C_ERASE_ALL alternating
        int status;
        int result;
        const char* err;
    };
    // A refused query alone does not stop the first attempt: in the first row the erase-all is
    // still sent and succeeds. On the second attempt a refused query is final, so the third row
    // ends after three commands, without a second erase-all.
    const Case cases[] = {
        {"bad query status is ignored the first time", {REFUSED, OK}, -1, 0, "Error code 0xe5\n"},
        {"bad erase-all status, then both good", {OK, REFUSED + TRAILING, OK, OK}, -1, 0, "Error code 0xe5\n"},
        {"bad query status on the second attempt",
         {REFUSED, REFUSED + TRAILING, REFUSED},
         1,
         -1,
         "Error code 0xe5\nError code 0xe5\nError code 0xe5\nAborting - bad status erase_s12x() 1\n"},
        {"bad erase-all status twice",
         {OK, REFUSED + TRAILING, OK, {0xE6, 0x00, 0x3E}},
         1,
         -1,
         "Error code 0xe5\nError code 0xe6\nAborting - bad status erase_S12() 2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedPeer peer([&](ScriptedPeer& p) {
            for (const Bytes& r : c.replies) {
                p.answer(1, r);
            }
        });
        open(peer);
        kv3test::Outcome o;
        const int result = run(peer, o);
        EXPECT_EQ(o.status, c.status);
        // The result means something only if the erase returned; the rows that stop the run carry
        // -1 as a filler.
        if (c.status == -1) {
            EXPECT_EQ(result, c.result);
        }
        EXPECT_EQ(o.err, c.err);
        Bytes expected;
        // Even positions are queries and odd ones erase-alls, so three replies give c2 b6 c2.
        for (size_t i = 0; i < c.replies.size(); ++i) expected.push_back(i % 2 ? 0xB6 : 0xC2);
        EXPECT_EQ(hex(peer.finish()), hex(expected));
        EXPECT_TRUE(peer.script_ok());
        // TearDown runs once, after the loop, so each case must close its own port before the next
        // peer is opened.
        close_comm_port();
    }
}

TEST_F(Erase, SectorEraseRefusalOtherThanNotAvailableStopsTheRun) {
    struct Case {
        uint8_t learnt;
        Bytes reply;
        const char* err;
    };
    const Case cases[] = {
        {1, {0xE4, 0x00, 0x3E},
         "Error code 0xe4\nError: erase_1k_s12x(): the monitor could not erase the sector at 0x701000 "
         "(error code 0xe4). Nothing will be programmed over it.\n"},
        {0, {0xEC, 0x04, 0x10},
         "Error code 0xec\nError: erase_1k_s12x(): the monitor could not erase the sector at 0x701000 "
         "(error code 0xec). Nothing will be programmed over it.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(hex(c.reply));
        erase_1k_supported = c.learnt;
        ScriptedPeer peer([&](ScriptedPeer& p) {
            // With support unknown the command byte comes alone and must meet silence before the
            // address follows. With support known all four bytes come together. The peer receives
            // c4 70 10 00 either way.
            if (c.learnt == 0) p.expect(1);
            p.expect(c.learnt == 0 ? 3 : 4);
            p.send(c.reply);
        });
        open(peer);
        // Calls the sector erase directly, so no erase-all bytes come before it in the script or
        // the expected bytes.
        const auto o = capture([] { erase_1k_s12x(0x701000); });
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(hex(peer.finish()), "c4 70 10 00");
        close_comm_port();
    }
}

TEST_F(Erase, ASilentMonitorEndsTheRunWithAMessage) {
    struct Case {
        const char* what;
        std::vector<Bytes> replies;  // then silence
        const char* sent;
    };
    const Case cases[] = {
        {"silent on the status query", {}, "c2"},
        // The erase-all's answer is waited for with a wake-up each silent
        // second of the late wait (the first at once), and a unit that answers none
        // is not waited for twice: the second attempt's query fails at once.
        {"silent on the erase-all", {OK}, "c2 b6 0d"},
    };
    reply_wait_ms = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedPeer peer([&](ScriptedPeer& p) {
            for (const Bytes& r : c.replies) {
                p.answer(1, r);
            }
            p.expect(1);
        });
        open(peer);
        kv3test::Outcome o;
        run(peer, o);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err,
                  "No reply from the ECU within 0.3 seconds.\n"
                  "Error: erase_s12x(): error with command C_QUERY\n");
        EXPECT_EQ(hex(peer.finish()), c.sent);
        close_comm_port();
    }
}

// Nothing goes on from a failed wake-up: it is asked once more on a cleared
// line, and then the run stops before any erase command.
TEST_F(Erase, AFailedWakeupIsAskedAgainAndThenStopsTheRun) {
    reply_wait_ms = 300;
    ScriptedPeer peer([](ScriptedPeer& p) { p.expect(2); });
    open(peer);
    const auto wake = capture(wakeup_s12);
    EXPECT_EQ(wake.status, 1);
    EXPECT_EQ(wake.err,
              "No reply from the ECU within 0.3 seconds.\nError: wakeup_s12() C_WAKE_UP failed\n"
              "No reply from the ECU within 0.3 seconds.\nError: wakeup_s12() C_WAKE_UP failed\n"
              "The ECU does not answer in its boot monitor: the wake-up was tried twice.\n");
    EXPECT_EQ(hex(peer.finish()), "0d 0d");
}

// A unit that lost one wake-up (a power dip) answers the second.
TEST_F(Erase, AWakeupLostOnceIsAnsweredTheSecondTime) {
    reply_wait_ms = 300;
    ScriptedPeer peer([](ScriptedPeer& p) {
        p.expect(1);
        p.answer(1, OK);
    });
    open(peer);
    const auto wake = capture(wakeup_s12);
    EXPECT_EQ(wake.status, -1);
    EXPECT_EQ(wake.out, "Attempting Wakeup...\nAttempting Wakeup...\n");
    EXPECT_EQ(wake.err, "No reply from the ECU within 0.3 seconds.\nError: wakeup_s12() C_WAKE_UP failed\n");
    EXPECT_EQ(kv3::link_lost, 0);
    EXPECT_EQ(hex(peer.finish()), "0d 0d");
}

}  // namespace
