// The quick reflash against the virtual ECU: its own CRCs of its own flash
// decide, and its memory shows what was rewritten.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/settings.h"
#include "ecu/boot_phrase.h"
#include "ecu/firmware.h"
#include "image/flash_image.h"
#include "driver/quick_reflash.h"
#include "monitor/erase.h"
#include "monitor/program.h"
#include "serial/exchange.h"
#include "serial/port.h"
#include "sim/simulator.h"
#include "quick_fixture.h"
#include "support/recording_peer.h"
#include "support/sim_process.h"
#include "support/sim_transcript.h"

using namespace kv3;
using kv3test::Bytes;
using kv3test::Contains;

namespace {

// Runs compare_s19 against a simulated ECU and judges it by the requests sent and the flash left
// behind. Each test first calls sector() to fill the image, set its marks and queue the unit's own
// data, then calls run(), which collects the exit status, return value, transcript and flash. The
// image and its marks are globals that the fixture resets before each test, so sectors must be set
// up anew every time.
constexpr uint32_t SECTOR = 0x400;

uint32_t sector_address(int s) { return 0x700000 + s * SECTOR; }

// The factor 5 makes neighbouring sectors differ, so data written to the wrong one shows up. A
// nonzero salt shifts every byte, so the whole sector differs from its unsalted form.
Bytes content(int s, uint8_t salt) {
    Bytes b(SECTOR);
    for (uint32_t i = 0; i < SECTOR; ++i) b[i] = static_cast<uint8_t>(s * 5 + i + salt);
    return b;
}

// result keeps its -1 unless compare_s19 returns. The tests expect o.status to be -1 when it does
// return, and 0 when the run ends inside the call.
struct SimRun {
    int result = -1;
    kv3test::Outcome o;
    kv3test::TranscriptLog log;
    std::vector<uint8_t> flash;
};

class QuickSim : public kv3test::QuickFixture {
protected:
    void SetUp() override {
        QuickFixture::SetUp();
        options.start = kv3sim::StartMode::Firmware;
        options.transcript_path = dir.file("transcript");
    }

    // The image has data in sector s; the unit holds the same or older data.
    void sector(int s, bool changed) {
        const Bytes now = content(s, 0);
        std::copy(now.begin(), now.end(), pflash.begin() + s * SECTOR);
        pf_1k[s] = 1;
        // A 64 KB block has 64 sectors: sector 5 * 64 + 40 = 360 marks block 5.
        pf_64k[s / 64] = 1;
        options.pokes.push_back({sector_address(s), changed ? content(s, 0x5A) : now});
    }

    SimRun run() {
        SimRun r;
        kv3test::run_loader_on_sim_thread(options, [&] { r.result = compare_s19(); }, r.o, [&](kv3test::SimThread& sim) {
            // Transcript and flash are gathered in this callback because it is where the simulator
            // is handed over; the tests see only what is put into r.
            r.log = kv3test::read_transcript(options.transcript_path);
            r.flash = sim.simulator().memories().pflash();
        });
        return r;
    }

    kv3test::TempDir dir;
    kv3sim::SimOptions options;
};

// The (table, offset, length) of every 'k' request, in order.
std::vector<Bytes> k_ranges(const kv3test::TranscriptLog& log) {
    std::vector<Bytes> out;
    // Bytes 0 and 1 hold the payload size, 7, and the table, offset and length sit at 4 to 6.
    // Offset and length are in units of 256 bytes: {0x73, 0x44, 0x04} asks for 0x400 bytes at
    // 0x734400, and a length of 0x00 stands for the full 0x10000.
    for (const Bytes& u : log.starting({0x00, 0x07, 'k'})) out.push_back(Bytes(u.begin() + 4, u.begin() + 7));
    return out;
}

bool took_phrase(const kv3test::TranscriptLog& log) {
    // The phrase travels inside a frame, so it is searched for within each received unit and not
    // compared with the whole.
    for (const Bytes& u : log.rx)
        if (std::search(u.begin(), u.end(), BOOT_PHRASE, BOOT_PHRASE + BOOT_PHRASE_LEN) != u.end()) return true;
    return false;
}

TEST_F(QuickSim, NothingChangedEndsTheRunWithoutTheMonitor) {
    sector(3, false);
    sector(4, false);
    sector(5 * 64 + 40, false);
    sector(15 * 64 + 2, false);
    const SimRun r = run();
    EXPECT_EQ(r.o.status, 0);
    // Sectors 3 and 4 share block 0, so four sectors need only three sums. The last one covers
    // 0xF000 bytes, leaving out the top 4 KB of the flash.
    EXPECT_EQ(k_ranges(r.log), (std::vector<Bytes>{{0x70, 0x00, 0x00}, {0x75, 0x00, 0x00}, {0x7F, 0x00, 0xF0}}));
    EXPECT_EQ(r.log.rx.size(), 3u) << "nothing but one request per touched block";
    EXPECT_FALSE(took_phrase(r.log));
    EXPECT_TRUE(Contains(r.o.out, "CRC matched for block 0x75\n"));
    EXPECT_TRUE(Contains(r.o.out, "\nNothing changed - nothing to do!\n"));
}

TEST_F(QuickSim, ThreeChangedSectorsOfOnePieceAreRewritten) {
    sector(3 * 64 + 1, false);
    sector(3 * 64 + 17, true);
    sector(3 * 64 + 18, true);
    sector(3 * 64 + 20, true);
    sector(3 * 64 + 50, false);
    const SimRun r = run();
    ASSERT_EQ(r.o.status, -1) << r.o.err;
    EXPECT_EQ(r.result, 1);
    // The block sum differs, so its four 16 KB pieces are asked for in turn. Only the second
    // differs, and its marked sectors 17, 18 and 20 follow at once, before the third piece: 17 * 4
    // = 0x44. The third piece is asked for although the image has no data there.
    EXPECT_EQ(k_ranges(r.log), (std::vector<Bytes>{{0x73, 0x00, 0x00},
                                                   {0x73, 0x00, 0x40},
                                                   {0x73, 0x40, 0x40},
                                                   {0x73, 0x44, 0x04},
                                                   {0x73, 0x48, 0x04},
                                                   {0x73, 0x50, 0x04},
                                                   {0x73, 0x80, 0x40},
                                                   {0x73, 0xC0, 0x40}}));
    EXPECT_TRUE(took_phrase(r.log));
    const auto erases = r.log.starting({0xC4});
    ASSERT_EQ(erases.size(), 3u);
    EXPECT_EQ(erases[0], (Bytes{0xC4, 0x73, 0x44, 0x00}));
    EXPECT_EQ(erases[2], (Bytes{0xC4, 0x73, 0x50, 0x00}));
    const auto writes = r.log.starting({0xC1});
    // Three sectors of 1024 bytes in blocks of 16 make 3 * 64 = 192 writes. Each carries its
    // length less one, hence 0x0F, and the last starts at 0x735000 + 0x3F0.
    ASSERT_EQ(writes.size(), 192u);
    EXPECT_EQ(Bytes(writes[0].begin(), writes[0].begin() + 5), (Bytes{0xC1, 0x73, 0x44, 0x00, 0x0F}));
    EXPECT_EQ(Bytes(writes[191].begin(), writes[191].begin() + 5), (Bytes{0xC1, 0x73, 0x53, 0xF0, 0x0F}));
    EXPECT_EQ(total_bytes, 3 * 1024);
    // Includes the two unchanged sectors, which must come through the rewrite of their neighbours
    // intact.
    for (int s : {3 * 64 + 1, 3 * 64 + 17, 3 * 64 + 18, 3 * 64 + 20, 3 * 64 + 50})
        EXPECT_EQ(Bytes(r.flash.begin() + s * SECTOR, r.flash.begin() + (s + 1) * SECTOR), content(s, 0)) << s;
    EXPECT_TRUE(Contains(r.o.out, "3 x 1k pages to write.\n"));
}

TEST_F(QuickSim, MoreThanSixtyFourChangedSectorsWantTheFullReflash) {
    // These fill the 64-sector limit of the quick path exactly; the one in block 9 goes over it.
    for (int k = 0; k < 64; ++k) sector(6 * 64 + k, true);
    sector(9 * 64 + 3, true);
    const SimRun r = run();
    ASSERT_EQ(r.o.status, -1) << r.o.err;
    EXPECT_EQ(r.result, 2);
    EXPECT_EQ(preserve, PRESERVE_SENSORS | PRESERVE_TUNING);
    EXPECT_FALSE(took_phrase(r.log)) << "the unit is left running its firmware";
    EXPECT_EQ(r.log.rx.size(), k_ranges(r.log).size());
    // Block 6 takes its own sum, 4 pieces and 64 sectors; block 9 takes its own sum, 4 pieces and
    // 1 sector: 75 in all.
    EXPECT_EQ(k_ranges(r.log).size(), 1u + 4 + 64 + 1 + 4 + 1);
    EXPECT_EQ(Bytes(r.flash.begin() + 6 * 64 * SECTOR, r.flash.begin() + 6 * 64 * SECTOR + SECTOR),
              content(6 * 64, 0x5A))
        << "nothing written";
}

TEST_F(QuickSim, MonitorWithoutSectorEraseHandsBack) {
    options.ecu.erase_1k = kv3sim::Erase1kMode::Absent;
    sector(2 * 64 + 9, true);
    const SimRun r = run();
    ASSERT_EQ(r.o.status, -1) << r.o.err;
    // Unlike the 2 for too many sectors, this comes after the boot phrase was sent, so the unit
    // has already been asked to leave its firmware.
    EXPECT_EQ(r.result, 0);
    EXPECT_TRUE(took_phrase(r.log));
    // The single erase command is the attempt that shows the monitor lacks it; no second one may
    // follow.
    EXPECT_EQ(r.log.starting({0xC4}).size(), 1u);
    EXPECT_TRUE(r.log.starting({0xC1}).empty()) << "no sector written";
    EXPECT_EQ(erase_1k_supported, 0xFF);
    EXPECT_EQ(total_bytes, 0);
    EXPECT_TRUE(Contains(r.o.err, "Quick reflash not supported by your monitor, reverting to old method.\n"));
}

}  // namespace
