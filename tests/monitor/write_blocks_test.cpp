// Records joined into long C_WRITEX blocks (--write-size): the blocks on the
// wire, where joining must stop (a gap, the size, a 1 KB sector or page edge,
// the low area), and the preserved pages held back as record by record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/settings.h"
#include "image/srecord.h"
#include "monitor/program.h"
#include "monitor/write_blocks.h"
#include "serial/port.h"
#include "support/capture.h"
#include "support/loader_fixture.h"
#include "support/scripted_peer.h"
#include "support/srec_build.h"
#include "support/write_request.h"

using namespace kv3;
using kv3test::Bytes;
using kv3test::capture;
using kv3test::concat;
using kv3test::hex;
using kv3test::ramp;
using kv3test::ScriptedPeer;
using kv3test::srec;

namespace {

struct Block {
    uint32_t address;
    Bytes data;
};

Bytes wire(const std::vector<Block>& blocks) {
    Bytes all;
    for (const Block& b : blocks) all = concat({all, kv3test::block(b.address, b.data)});
    return all;
}

class JoinedBlocks : public kv3test::PortFixture {
protected:
    void SetUp() override {
        PortFixture::SetUp();
        preserve = 0;
        epage.fill(0);
        total_bytes = 0;
        failed_blocks = 0;
    }
    void TearDown() override {
        PortFixture::TearDown();
        write_size = 0;
        epage.fill(0);
        fileBuf.clear();
        count = 0;
    }
    // Programs lines with the given write size against a monitor that takes
    // every block; checks the bytes on the wire and the totals.
    void expect_blocks(int size, const std::vector<std::string>& lines, const std::vector<Block>& blocks) {
        fileBuf = lines;
        count = static_cast<int32_t>(lines.size());
        filesize = 0;
        for (const std::string& l : lines)
            if (!l.empty() && l[0] == 'S') filesize += static_cast<int32_t>(l.size());
        write_size = size;
        total_bytes = 0;
        const int n = static_cast<int>(blocks.size());
        ScriptedPeer peer([n](ScriptedPeer& p) {
            for (int i = 0; i < n; ++i) {
                p.expect_block();
                p.send({0xE0, 0x00, 0x3E});
            }
        });
        open(peer);
        const auto o = capture(send_s12x);
        EXPECT_EQ(o.status, -1);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(hex(peer.finish()), hex(wire(blocks)));
        EXPECT_TRUE(peer.script_ok());
        int sent = 0;
        for (const Block& b : blocks)
            if (b.address < 1 || b.address > 0x3FF) sent += static_cast<int>(b.data.size());
        EXPECT_EQ(total_bytes, sent);
        // Every record line moves the bar, held back or joined.
        EXPECT_NE(o.out.find("100.0%\r"), std::string::npos) << o.out;
        close_comm_port();
    }
};

TEST_F(JoinedBlocks, ContinuingRecordsBecomeOneBlockUpToTheSize) {
    const Bytes a = ramp(32, 0x00), b = ramp(32, 0x20), c = ramp(32, 0x40), d = ramp(32, 0x60);
    const std::vector<std::string> four = {srec('2', 0x7C0000, a), srec('2', 0x7C0020, b), srec('2', 0x7C0040, c),
                                           srec('2', 0x7C0060, d)};
    expect_blocks(256, four, {{0x7C0000, concat({a, b, c, d})}});
    expect_blocks(64, four, {{0x7C0000, concat({a, b})}, {0x7C0040, concat({c, d})}});
    // 100 bytes take three records; the fourth starts the next block.
    expect_blocks(100, four, {{0x7C0000, concat({a, b, c})}, {0x7C0060, d}});
    // Without the option each record goes out as it stands.
    expect_blocks(0, four, {{0x7C0000, a}, {0x7C0020, b}, {0x7C0040, c}, {0x7C0060, d}});
    // A record longer than the size is not cut.
    expect_blocks(16, {srec('2', 0x7C0000, a), srec('2', 0x7C0020, b)}, {{0x7C0000, a}, {0x7C0020, b}});
}

TEST_F(JoinedBlocks, JoiningStopsAtGapsAndAtEverySectorEdge) {
    const Bytes a = ramp(32, 0x00), b = ramp(32, 0x20), c = ramp(32, 0x40), d = ramp(32, 0x60);
    // A gap of 16 bytes; a directive line between two records that continue
    // one another does not break the run.
    expect_blocks(256,
                  {"Q1234567890abcdefghij", srec('2', 0x7C0000, a), srec('2', 0x7C0030, b), "P01",
                   srec('2', 0x7C0050, c)},
                  {{0x7C0000, a}, {0x7C0030, concat({b, c})}});
    // The block before a sector edge ends on it; the next sector starts afresh.
    expect_blocks(256,
                  {srec('2', 0x7C03C0, a), srec('2', 0x7C03E0, b), srec('2', 0x7C0400, c), srec('2', 0x7C0420, d)},
                  {{0x7C03C0, concat({a, b})}, {0x7C0400, concat({c, d})}});
    // 16-bit records fold into the same place as before: 0xBFE0.. -> 0x7FE0.., 0xC000 is not folded,
    // so 0x7FE0+0x20 = 0x8000 and 0xC000 do not continue one another.
    expect_blocks(256, {srec('1', 0xBFC0, a), srec('1', 0xBFE0, b), srec('1', 0xC000, c)},
                  {{0x7FC0, concat({a, b})}, {0xC000, c}});
}

TEST_F(JoinedBlocks, LowAreaIsNeverJoined) {
    const Bytes name = ramp(16, 0x41), x = ramp(16, 0x61);
    // The block at 0 is written; the one right after it lies in the skipped
    // area and must not ride along.
    expect_blocks(256, {srec('0', 0x0000, name), srec('1', 0x0010, x), srec('1', 0x0400, x), srec('1', 0x0410, name)},
                  {{0x0000, name}, {0x0400, concat({x, name})}});
}

TEST_F(JoinedBlocks, PreservedPagesAreHeldBackAsRecordByRecord) {
    const Bytes a = ramp(16, 0x00), b = ramp(16, 0x10), c = ramp(16, 0x20), d = ramp(16, 0x30);
    epage[1] = EPAGE_KEEP;
    preserve = PRESERVE_SENSORS;
    // Page 0's tail is written, page 1 (0x100400-0x1007FF) is held back whole,
    // page 2 is written.
    expect_blocks(256,
                  {srec('2', 0x1003E0, a), srec('2', 0x1003F0, b), srec('2', 0x100400, c), srec('2', 0x100410, d),
                   srec('2', 0x100800, a), srec('2', 0x100810, b)},
                  {{0x1003E0, concat({a, b})}, {0x100800, concat({a, b})}});
    // A record that straddles into page 2 goes with page 1, and nothing of
    // page 2 joins it.
    expect_blocks(256, {srec('2', 0x1007F8, a), srec('2', 0x100808, b), srec('2', 0x100818, c)},
                  {{0x100808, concat({b, c})}});
}

}  // namespace
