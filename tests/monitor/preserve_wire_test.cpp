// Reading settings back, byte for byte against a scripted monitor: the
// C_READX requests, the forced port byte, and every way a read-back can fail.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/settings.h"
#include "ecu/firmware.h"
#include "image/flash_image.h"
#include "image/srecord.h"
#include "monitor/preserve.h"
#include "serial/exchange.h"
#include "support/loader_fixture.h"
#include "support/recording_peer.h"

using namespace kv3;
using namespace kv3test;

namespace {

const Bytes kGood = {0xE0, 0x00, 0x3E};

// The request is the command, the address with its high byte first, and the block length less one.
// Address 0x107C10 gives c0 10 7c 10 0f, five bytes, which is the length the script steps wait
// for.
Bytes readx(uint32_t address) {
    return {0xC0, static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 8),
            static_cast<uint8_t>(address), 0x0F};
}

// The first byte is the low byte of address / 16, so neighbouring blocks differ and a block stored
// in its neighbour's place shows. For 0x107C20 it is 0xC2, and byte 2 is 0xC2 + 14 = 0xD0, so the
// forced 0xFF there cannot come from the data.
Bytes block_of(uint32_t address) {
    Bytes b(16);
    for (int i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>((address >> 4) + i * 7);
    return b;
}

// The monitor's answer to one 16-byte C_READX: data, then a triple.
PeerStep readx_answer(uint32_t address, const Bytes& triple = kGood) {
    Bytes r = block_of(address);
    r.insert(r.end(), triple.begin(), triple.end());
    return {5, r};
}

// The read-back of a file whose data format is the unit's own.
void fetch_same_format() { fetch_preserved(true); }

class PreserveWire : public kv3test::LoaderFixture {
protected:
    // Some tests call this again for each row to wipe what the row before left in the buffer. It
    // clears the page marks too, so those have to be set after it.
    void SetUp() override {
        LoaderFixture::SetUp();
        preserve = PRESERVE_SENSORS | PRESERVE_TUNING;
        epage.fill(0);
        save_flash.fill(0);
    }
};

TEST_F(PreserveWire, PortStatesAreReadInSixteenBlocks) {
    std::vector<PeerStep> script;
    Bytes expected;
    for (int k = 0; k < 16; ++k) {
        script.push_back(readx_answer(0x107C00 + 16 * k));
        const Bytes r = readx(0x107C00 + 16 * k);
        expected.insert(expected.end(), r.begin(), r.end());
    }
    RecordingPeer peer(script);
    LoaderOnPeer on(peer);
    const Outcome o = run_captured(fetch_ports);
    EXPECT_EQ(o.status, -1);
    EXPECT_EQ(peer.received(), expected);
    for (int k = 0; k < 16; ++k) {
        Bytes want = block_of(0x107C00 + 16 * k);
        if (k == 2) want[2] = 0xFF;  // 0x107C22, whatever the unit held
        // save_flash is indexed by address less 0x100000, so block k of the port states lies at
        // 0x7C00 + 16 * k.
        EXPECT_EQ(Bytes(&save_flash[0x7C00 + 16 * k], &save_flash[0x7C00 + 16 * k] + 16), want) << k;
    }
    EXPECT_EQ(o.out, "Fetching port states\nWorking - \\\r");
    EXPECT_EQ(o.err, "");
}

TEST_F(PreserveWire, PortStatesTraceAtDebugThree) {
    debug = 3;
    std::vector<PeerStep> script;
    for (int k = 0; k < 16; ++k) script.push_back(readx_answer(0x107C00 + 16 * k));
    RecordingPeer peer(script);
    LoaderOnPeer on(peer);
    const Outcome o = run_captured(fetch_ports);
    EXPECT_EQ(o.status, -1);
    const Bytes first = block_of(0x107C00);
    std::string rx = "RX: ";
    char hex[8];
    for (uint8_t b : first) {
        std::snprintf(hex, sizeof hex, "%02x ", b);
        rx += hex;
    }
    EXPECT_TRUE(Contains(o.out, rx + "\n"));
    // At this level the byte trace replaces the spinner.
    EXPECT_EQ(o.out.find("Working"), std::string::npos);
}

// Calibrations that were never read must not be erased: every failed
// read-back stops the run before the erase.
TEST_F(PreserveWire, FailedReadBackStopsTheRun) {
    epage[4] = EPAGE_KEEP;
    struct Case {
        const char* name;
        void (*call)();
        uint32_t base;
        bool triple_fails;  // false: the C_READX exchange itself fails
        std::string err;
    };
    const std::vector<Case> cases = {
        {"ports exchange", fetch_ports, 0x107C00, false,
         "Error: fetch_ports(): Error with C_READX command\n"
         "Could not read back the port states; stopping before anything is erased.\n"},
        {"ports triple", fetch_ports, 0x107C00, true,
         "Could not read back the port states; stopping before anything is erased.\n"},
        {"pages exchange", fetch_same_format, 0x101000, false,
         "Error: fetch_preserved(): Could not get data to preserve\n"
         "Could not read back the settings to preserve; stopping before anything is erased.\n"},
        {"pages triple", fetch_same_format, 0x101000, true,
         "Error: fetch_preserved(): Could not check status\n"
         "Could not read back the settings to preserve; stopping before anything is erased.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // SetUp has just cleared the marks. Page 4 starts at 0x100000 + 4 * 0x400 = 0x101000, the
        // base in the page rows.
        epage[4] = EPAGE_KEEP;
        // Two good blocks come first, so the failure falls in the middle of a read-back and not on
        // its first request.
        std::vector<PeerStep> script = {readx_answer(c.base), readx_answer(c.base + 16)};
        PeerStep last;
        last.expect = 5;
        if (c.triple_fails) last.reply = block_of(c.base + 32);  // data, then the line dies
        // The delay gives the loader time to take the sixteen data bytes, so that the triple is
        // what goes missing. With no delay and no reply the exchange itself fails.
        last.hang_up_ms = c.triple_fails ? 300 : 0;
        script.push_back(last);
        RecordingPeer peer(script);
        LoaderOnPeer on(peer);
        const Outcome o = run_captured(c.call);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, c.err);
        // Three requests of five bytes: two answered and the one that failed.
        EXPECT_EQ(peer.received().size(), 15u) << "nothing sent after the failed read";
        EXPECT_EQ(preserve, PRESERVE_SENSORS | PRESERVE_TUNING);
        // 0x7C22 lies in the third port block, the one that fails. It holds 0 from SetUp or 0xD0
        // from the data, so 0xFF could only come from the forcing.
        EXPECT_NE(save_flash[0x7C22], 0xFF) << "port byte forced only after a complete read";
    }
}

// A reply that stops short never passes for settings: zero-padded data would
// be written back into the unit as its calibrations.
TEST_F(PreserveWire, ShortReplyStopsBeforeTheEraseAndLeavesTheBufferAlone) {
    rest_wait_ms = 100;
    struct Case {
        const char* name;
        void (*call)();
        uint32_t base;
        size_t sent;  // bytes of data and triple that come for the second read
    };
    // Out of the 19 bytes of a full reply, 10 and 15 cut the data short, while 17 and 18 leave the
    // data whole and cut the triple after one or two bytes.
    const Case cases[] = {
        {"ports data", fetch_ports, 0x107C00, 10},
        {"ports triple", fetch_ports, 0x107C00, 17},
        {"pages data", fetch_same_format, 0x101000, 15},
        {"pages triple", fetch_same_format, 0x101000, 18},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        epage[4] = EPAGE_KEEP;
        // A filler other than zero makes zero-padding visible as well as stray data.
        save_flash.fill(0x77);
        Bytes cut = block_of(c.base + 16);
        cut.insert(cut.end(), kGood.begin(), kGood.end());
        cut.resize(c.sent);
        RecordingPeer peer({readx_answer(c.base), {5, cut}});
        LoaderOnPeer on(peer);
        const Outcome o = run_captured(c.call);
        EXPECT_EQ(o.status, 1);
        EXPECT_TRUE(Contains(o.err, "Short reply from the ECU: ")) << o.err;
        EXPECT_TRUE(Contains(o.err, "stopping before anything is erased.\n")) << o.err;
        const uint32_t second = c.base + 16 - 0x100000;
        // With 17 or 18 bytes the data is complete, so only the rows cut within the data say what
        // the buffer must hold.
        if (c.sent < 16) {
            EXPECT_EQ(Bytes(&save_flash[second], &save_flash[second] + 16), Bytes(16, 0x77)) << "short data kept out";
        }
    }
}

TEST_F(PreserveWire, PortTripleFailureNamesItselfAtDebugFive) {
    // The ports triple row above has the same failure without the line that names fetch_ports();
    // that line needs the higher debug level.
    debug = 5;
    std::vector<PeerStep> script = {{5, block_of(0x107C00), 0, 300}};
    RecordingPeer peer(script);
    LoaderOnPeer on(peer);
    const Outcome o = run_captured(fetch_ports);
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(Contains(o.err, "Error: fetch_ports(): Could not read status\n"
                                 "Could not read back the port states; stopping before anything is erased.\n"));
}

TEST_F(PreserveWire, BadTripleStopsTheRun) {
    epage[0] = EPAGE_KEEP;
    {
        // Here the reply is complete but its code is an error, so the data that came with it must
        // not be used. Ten bytes received means no third request followed.
        RecordingPeer peer({readx_answer(0x107C00), readx_answer(0x107C10, {0xE5, 0x00, 0x3E})});
        LoaderOnPeer on(peer);
        const Outcome o = run_captured(fetch_ports);
        EXPECT_EQ(o.status, 1);
        EXPECT_TRUE(Contains(o.err, "Aborting - fetch_ports() - check_status() = 0xe5\n"));
        EXPECT_EQ(peer.received().size(), 10u);
    }
    {
        RecordingPeer peer({readx_answer(0x100000, {0xEC, 0x00, 0x3E})});
        LoaderOnPeer on(peer);
        const Outcome o = run_captured(fetch_same_format);
        EXPECT_EQ(o.status, 1);
        EXPECT_TRUE(Contains(o.err, "Aborting - bad status in fetch_preserved()\n"));
        EXPECT_EQ(peer.received().size(), 5u);
    }
}

TEST_F(PreserveWire, PagesAreReadInOrderWithTheSpinnerPerPage) {
    epage[2] = EPAGE_KEEP;
    // This page is read only because fetch_same_format passes true; with a different data format
    // it would be left out.
    epage[5] = EPAGE_KEEP_IF_MATCH;
    epage[31] = EPAGE_KEEP;  // the port-state page is never read as a page
    std::vector<PeerStep> script;
    Bytes expected;
    for (uint32_t page : {2u, 5u})
        for (int j = 0; j < 64; ++j) {
            // A page takes 64 blocks of 16 bytes. Page 5 runs from 0x101400 to its last block at
            // 0x1017F0.
            const uint32_t a = 0x100000 + page * 0x400 + 16 * j;
            script.push_back(readx_answer(a));
            const Bytes r = readx(a);
            expected.insert(expected.end(), r.begin(), r.end());
        }
    RecordingPeer peer(script);
    LoaderOnPeer on(peer);
    const Outcome o = run_captured(fetch_same_format);
    EXPECT_EQ(o.status, -1);
    EXPECT_EQ(peer.received(), expected);
    std::string spin;
    // The spinner is printed for each block, but its character changes only with the page.
    for (int j = 0; j < 64; ++j) spin += "Working - -\r";   // page 2
    for (int j = 0; j < 64; ++j) spin += "Working - /\r";   // page 5
    EXPECT_EQ(o.out, "Fetching : sensor calibrations : tuning settings\n" + spin);
    EXPECT_EQ(preserve, PRESERVE_SENSORS | PRESERVE_TUNING);
    const uint32_t a = 0x100000 + 5 * 0x400 + 16 * 63;
    // The last block of the last page, at offset 0x17F0, shows that the data still lands at its
    // own address at the end of the run.
    EXPECT_EQ(Bytes(&save_flash[a - 0x100000], &save_flash[a - 0x100000] + 16), block_of(a));
}

}  // namespace
