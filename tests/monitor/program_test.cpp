// Programming through the monitor: the C_WRITEX blocks that the line store
// turns into (address fold, the block at address 0, the skipped low area),
// the data pages held back for preservation, and what happens when a block
// fails or is refused. A scripted monitor on a pty answers and records.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "base/settings.h"
#include "image/srecord.h"
#include "monitor/program.h"
#include "serial/exchange.h"
#include "serial/port.h"
#include "support/capture.h"
#include "support/loader_fixture.h"
#include "support/scripted_peer.h"
#include "support/srec_build.h"
#include "support/write_request.h"

using namespace kv3;
using kv3test::block;
using kv3test::Bytes;
using kv3test::capture;
using kv3test::concat;
using kv3test::hex;
using kv3test::ramp;
using kv3test::ScriptedPeer;
using kv3test::srec;

namespace {

const Bytes OK = {0xE0, 0x00, 0x3E};


// A monitor that takes n blocks and answers each with the given triple.
ScriptedPeer::Script accept_blocks(int n, Bytes reply = OK) {
    return [n, reply](ScriptedPeer& p) {
        for (int i = 0; i < n; ++i) {
            p.expect_block();
            p.send(reply);
        }
    };
}

class Programming : public kv3test::PortFixture {
protected:
    void SetUp() override {
        PortFixture::SetUp();
        preserve = 0;
        epage.fill(0);
        total_bytes = 0;
        failed_blocks = 0;
        load({});
    }
    void TearDown() override {
        PortFixture::TearDown();
        reply_wait_ms = REPLY_WAIT_MS;
        link_lost = 0;
        fileBuf.clear();
        count = 0;
    }
    void load(const std::vector<std::string>& lines) {
        fileBuf = lines;
        count = static_cast<int32_t>(lines.size());
        filesize = 0;
        for (const std::string& l : lines)
            if (!l.empty() && l[0] == 'S') filesize += static_cast<int32_t>(l.size());
    }
};

TEST_F(Programming, RecordsBecomeWriteBlocksAtTheirLoadAddress) {
    const Bytes name = {'k', 'v', '3', 'e', 'r', 'a', 's', 'e', 'r', 0};
    const Bytes d = ramp(16, 0x40);
    load({
        "Q1234567890abcdefghij",
        srec('0', 0x0000, name),   // the header goes to address 0 like any data
        srec('1', 0x8000, d),      // 0x8000-0xBFFF folds down by 0x4000
        srec('1', 0xBFF0, d),
        srec('1', 0xC000, d),      // not folded
        srec('1', 0x0200, d),      // low area: never written
        srec('2', 0x7F8000, d),    // the fold is for 16-bit addresses only
        srec('9', 0x0000, {}),     // no data, nothing sent
    });
    debug = 2;
    ScriptedPeer peer(accept_blocks(5));
    open(peer);
    const auto o = capture(send_s12x);
    EXPECT_EQ(o.status, -1);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(hex(peer.finish()), hex(concat({block(0x000000, name), block(0x004000, d), block(0x007FF0, d),
                                              block(0x00C000, d), block(0x7F8000, d)})));
    EXPECT_TRUE(peer.script_ok());
    EXPECT_EQ(hex(Bytes(peer.finish().begin(), peer.finish().begin() + 5)), "c1 00 00 00 09");
    EXPECT_EQ(total_bytes, 10 + 4 * 16);
    EXPECT_EQ(failed_blocks, 0);
    EXPECT_EQ(o.out.rfind("Sending firmware to controller...\n", 0), 0u) << o.out;
    EXPECT_NE(o.out.find("Skipping block 0200\n"), std::string::npos) << o.out;
    // Every line with data moves the bar, the skipped one too; only the end
    // record, which carries no data, leaves it short of the full mark.
    const float f = static_cast<float>(filesize - static_cast<int32_t>(fileBuf.back().size())) /
                    static_cast<float>(filesize);
    char last[16];
    std::snprintf(last, sizeof last, "%1.1f%%\r", static_cast<double>(f * 100.0f));
    EXPECT_NE(o.out.find(std::string(last) + "\n"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.back(), '\n');
}

TEST_F(Programming, TraceAtDebugThreeNamesEachRecordAndHeader) {
    const Bytes d = ramp(16);
    load({"P01", srec('1', 0x8000, d), srec('2', 0x7F8010, d)});
    debug = 3;
    ScriptedPeer peer(accept_blocks(2));
    open(peer);
    const auto o = capture(send_s12x);
    EXPECT_EQ(o.status, -1);
    EXPECT_NE(o.out.find("Sending record 1:  8000\nTX: c1 00 40 00\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("Sending record 2:7f8010\nTX: c1 7f 80 10\n"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find('%'), std::string::npos) << "no progress bar above debug 2";
    // No line end of its own after the last block at this level: the trace ends the output.
    ASSERT_GE(o.out.size(), 14u);
    EXPECT_EQ(o.out.substr(o.out.size() - 14), "\nRX: e0 00 3e\n");
}

TEST_F(Programming, NothingIsPrintedAtDebugZero) {
    load({srec('1', 0x4000, ramp(8))});
    debug = 0;
    ScriptedPeer peer(accept_blocks(1));
    open(peer);
    const auto o = capture(send_s12x);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(hex(peer.finish()), hex(block(0x4000, ramp(8))));
}

TEST_F(Programming, DataPagesAreHeldBackBySelection) {
    struct Case {
        const char* what;
        int page;        // page to mark, -1 for none
        uint8_t mark;
        uint8_t preserve;
        uint32_t address;
        bool written;
    };
    const Case cases[] = {
        {"kept page, sensors preserved", 1, EPAGE_KEEP, PRESERVE_SENSORS, 0x100400, false},
        {"kept page, nothing preserved", 1, EPAGE_KEEP, 0, 0x100400, true},
        {"kept page, only tuning preserved", 1, EPAGE_KEEP, PRESERVE_TUNING, 0x100400, true},
        {"tuning page, tuning preserved", 1, EPAGE_KEEP_IF_MATCH, PRESERVE_TUNING, 0x1007F0, false},
        {"tuning page, tuning cleared", 1, EPAGE_KEEP_IF_MATCH, PRESERVE_SENSORS, 0x100400, true},
        {"unmarked page", 2, EPAGE_KEEP, 3, 0x100400, true},
        {"straddling record, first page kept", 1, EPAGE_KEEP, 3, 0x1007F8, false},
        {"straddling record, second page kept", 2, EPAGE_KEEP, 3, 0x1007F8, true},
        {"page 31", 31, EPAGE_KEEP, 3, 0x107C00, false},
        {"outside the data pages", 1, EPAGE_KEEP, 3, 0x500400, true},
        // No page behind them: left out of the image, and not written either.
        {"0x108000 and up carry no mark", -1, 0, 3, 0x108400, false},
        {"top of the data-page bank", -1, 0, 3, 0x10FC00, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        epage.fill(0);
        if (c.page >= 0) epage[static_cast<size_t>(c.page)] = c.mark;
        if (c.page < 0) epage.fill(EPAGE_KEEP);  // every mark set: still nothing to hold back
        preserve = c.preserve;
        total_bytes = 0;
        const Bytes d = ramp(16, 0xA0);
        load({srec('2', c.address, d)});
        ScriptedPeer peer(accept_blocks(c.written ? 1 : 0));
        open(peer);
        const auto o = capture(send_s12x);
        EXPECT_EQ(o.status, -1);
        EXPECT_EQ(hex(peer.finish()), c.written ? hex(block(c.address, d)) : "");
        EXPECT_EQ(total_bytes, c.written ? 16 : 0);
        // A held-back block still counts towards the progress bar.
        EXPECT_NE(o.out.find("100.0%\r"), std::string::npos) << o.out;
        close_comm_port();
    }
}

TEST(PageSelected, OnlyMarkedPagesInsideTheTableCanBeSelected) {
    epage.fill(EPAGE_KEEP);
    preserve = PRESERVE_SENSORS | PRESERVE_TUNING;
    EXPECT_TRUE(page_selected(0));
    EXPECT_TRUE(page_selected(31));
    for (int page : {-1, 32, 63, INT_MAX, INT_MIN}) EXPECT_FALSE(page_selected(page)) << page;
    epage.fill(0);
}

TEST_F(Programming, ARefusedBlockStopsTheRunBeforeTheNextOne) {
    const Bytes d = ramp(16);
    load({srec('1', 0x4000, d), srec('1', 0x4010, d), srec('1', 0x4020, d)});
    ScriptedPeer peer([&](ScriptedPeer& p) {
        p.expect_block();
        p.send(OK);
        p.expect_block();
        p.send({0xE5, 0x00, 0x3E});
    });
    open(peer);
    const auto o = capture(send_s12x);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Error code 0xe5\nAborting - send_block()\nThe ECU refused the block written at 0x004010 (error code "
                     "0xe5, which the loader does not know); nothing more is written.\n");
    EXPECT_EQ(hex(peer.finish()), hex(concat({block(0x4000, d), block(0x4010, d)})));
    EXPECT_EQ(total_bytes, 32);  // the refused block's exchange did complete
}

// A line that goes away stops the writing once: one message for the block
// that failed, then every block left is counted without a word or a byte.
TEST_F(Programming, FailedBlocksAreCountedAndTheRunGoesOn) {
    const Bytes d = ramp(16);
    load({srec('1', 0x4000, d), srec('1', 0x4010, d)});
    ScriptedPeer peer([](ScriptedPeer&) {});
    open(peer);
    peer.finish();
    peer.hang_up();
    const auto o = capture(send_s12x);
    EXPECT_EQ(o.status, -1);
    EXPECT_EQ(o.err, "Error in send_block_s12x() with beginning of C_WRITEX command\n");
    EXPECT_EQ(failed_blocks, 2);
    EXPECT_EQ(total_bytes, 0);
}

TEST_F(Programming, ASilentUnitIsWaitedForOnceThenEveryBlockFailsAtOnce) {
    reply_wait_ms = 300;
    const Bytes d = ramp(16);
    load({srec('1', 0x4000, d), srec('1', 0x4010, d), srec('1', 0x4020, d)});
    ScriptedPeer peer([](ScriptedPeer& p) { p.expect_block(); });
    open(peer);
    const auto o = capture(send_s12x);
    EXPECT_EQ(o.status, -1);
    EXPECT_EQ(o.err,
              "No reply from the ECU within 0.3 seconds.\n"
              "Error in send_block_s12x() with data for C_WRITEX command\n");
    // Nothing at all, not even a header, follows the block that went unanswered.
    EXPECT_EQ(hex(peer.finish()), hex(block(0x4000, d)));
    EXPECT_EQ(failed_blocks, 3);
    EXPECT_EQ(total_bytes, 0);
}

TEST_F(Programming, SendBlockChecksItsLengthAndSkipsTheLowArea) {
    ScriptedPeer peer([](ScriptedPeer& p) {
        p.expect_block();
        p.send(OK);
    });
    open(peer);
    debug = 2;
    const Bytes big(257, 0x11);
    const Bytes full(256, 0x22);
    const auto o = capture([&] {
        send_block_s12x(0x3FF, full.data(), 16);
        send_block_s12x(0x1, full.data(), 16);
        send_block_s12x(0x7000, big.data(), 257);
        send_block_s12x(0x7000, big.data(), 0);
        send_block_s12x(0x7FEFFE, full.data(), 3);
        send_block_s12x(0x7FFFFE, full.data(), 2);
        send_block_s12x(0x107C00, full.data(), 256);
    });
    EXPECT_EQ(o.status, -1);
    EXPECT_EQ(o.out, "Skipping block 03ff\nSkipping block 0001\n");
    EXPECT_EQ(o.err,
              "Error in send_block_s12x(): block of 257 bytes at 0x007000 cannot be sent\n"
              "Error in send_block_s12x(): block of 0 bytes at 0x007000 cannot be sent\n"
              "Error in send_block_s12x(): block of 3 bytes at 0x7feffe reaches into the boot monitor's area "
              "0x7ff000-0x7fffff and is not sent\n"
              "Error in send_block_s12x(): block of 2 bytes at 0x7ffffe reaches into the boot monitor's area "
              "0x7ff000-0x7fffff and is not sent\n");
    EXPECT_EQ(failed_blocks, 4);
    EXPECT_EQ(total_bytes, 256);
    const Bytes& sent = peer.finish();
    ASSERT_EQ(sent.size(), 5u + 256u);
    EXPECT_EQ(hex(Bytes(sent.begin(), sent.begin() + 5)), "c1 10 7c 00 ff");
}

}  // namespace
