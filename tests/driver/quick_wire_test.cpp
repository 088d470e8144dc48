// The quick reflash, byte for byte against a scripted ECU: the descent from
// blocks to pieces to sectors with its exact requests, the boundaries of the
// quick path, failed requests, and the monitor work that follows.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/settings.h"
#include "ecu/boot_phrase.h"
#include "ecu/firmware.h"
#include "image/flash_image.h"
#include "driver/quick_reflash.h"
#include "monitor/erase.h"
#include "monitor/program.h"
#include "monitor/write_blocks.h"
#include "serial/exchange.h"
#include "quick_fixture.h"
#include "support/frame_build.h"
#include "support/recording_peer.h"

using namespace kv3;
using namespace kv3test;

namespace {

const Bytes kGood = {0xE0, 0x00, 0x3E};

void append(Bytes& to, const Bytes& b) { to.insert(to.end(), b.begin(), b.end()); }

void put_be32(Bytes& to, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) to.push_back(static_cast<uint8_t>(v >> shift));
}

Bytes k_request(uint8_t table, uint8_t offset, uint8_t length) {
    return crc_frame({0x6B, 0x00, table, offset, length, 0x00, 0x08});
}

Bytes k_reply(uint32_t sum, uint8_t status = 0x00) {
    Bytes payload = {status};
    put_be32(payload, sum);
    return crc_frame(payload);
}

Bytes boot_frame() {
    return crc_frame(Bytes(BOOT_PHRASE, BOOT_PHRASE + BOOT_PHRASE_LEN));
}

Bytes addr3(uint32_t a) {
    return {static_cast<uint8_t>(a >> 16), static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a)};
}

// The image and what the scripted ECU holds, and the conversation so far.
class QuickWire : public kv3test::QuickFixture {
protected:
    void SetUp() override {
        QuickFixture::SetUp();
        canid = 0;
        ecu.assign(PFLASH_SIZE, 0xFF);
    }

    // Gives the image data in a sector; the ECU holds the same unless told.
    void image_sector(int s, uint8_t fill, bool ecu_differs = false) {
        for (int i = 0; i < 0x400; ++i) pflash[s * 0x400 + i] = static_cast<uint8_t>(fill + i);
        pf_1k[s] = 1;
        pf_64k[s / 64] = 1;
        for (int i = 0; i < 0x400; ++i)
            ecu[s * 0x400 + i] = static_cast<uint8_t>(ecu_differs ? fill + i + 1 : fill + i);
    }

    uint32_t ecu_sum(uint32_t start, uint32_t length) const {
        return static_cast<uint32_t>(crc32(0, ecu.data() + start, length));
    }

    // One 'k' exchange for a range of block b: the ECU answers with its sum.
    void ask(int b, uint32_t offset, uint32_t length) {
        append(sent, k_request(static_cast<uint8_t>(0x70 + b), static_cast<uint8_t>(offset >> 8),
                               static_cast<uint8_t>(length >> 8)));
        script.push_back({13, k_reply(ecu_sum(b * 0x10000 + offset, length))});
    }

    void fail_ask(int b, uint32_t offset, uint32_t length) {
        append(sent, k_request(static_cast<uint8_t>(0x70 + b), static_cast<uint8_t>(offset >> 8),
                               static_cast<uint8_t>(length >> 8)));
        Bytes bad = k_reply(ecu_sum(b * 0x10000 + offset, length));
        bad.back() ^= 0x01;  // the frame's CRC no longer fits
        script.push_back({13, bad});
    }

    void boot_and_wake() {
        append(sent, boot_frame());
        script.push_back({20, {}});
        sent.push_back(0x0D);
        script.push_back({1, kGood});
    }

    void rewrite(int s, bool first, uint32_t block = 16) {
        const uint32_t a = 0x700000 + s * 0x400;
        if (first) {
            // The lone command byte gets no answer: the monitor waits for an address.
            sent.push_back(0xC4);
            script.push_back({1, {}});
            append(sent, addr3(a));
            script.push_back({3, kGood});
        } else {
            sent.push_back(0xC4);
            append(sent, addr3(a));
            script.push_back({4, kGood});
        }
        for (uint32_t off = 0; off < 0x400; off += block) {
            const uint32_t n = std::min<uint32_t>(block, 0x400 - off);
            sent.push_back(0xC1);
            append(sent, addr3(a + off));
            sent.push_back(static_cast<uint8_t>(n - 1));
            sent.insert(sent.end(), &pflash[s * 0x400 + off], &pflash[s * 0x400 + off] + n);
            script.push_back({5 + n, kGood});
        }
    }

    struct Result {
        int value = -1;
        Outcome o;
        Bytes received;
    };

    Result run() {
        RecordingPeer peer(script);
        LoaderOnPeer on(peer);
        Result r;
        r.o = run_captured([&] { r.value = compare_s19(); });
        r.received = peer.wait_received(sent.size());
        return r;
    }

    std::vector<uint8_t> ecu;
    std::vector<PeerStep> script;
    Bytes sent;  // what the loader must send, in order
};

TEST_F(QuickWire, ThreeChangedSectorsAreFoundAndRewritten) {
    image_sector(0, 0x10);                 // block 0 unchanged
    image_sector(3 * 64 + 2, 0x20);        // block 3, piece 0: unchanged
    image_sector(3 * 64 + 17, 0x30, true); // block 3, piece 1: three changed
    image_sector(3 * 64 + 18, 0x40, true);
    image_sector(3 * 64 + 20, 0x50, true);
    image_sector(3 * 64 + 40, 0x60);       // piece 2 unchanged
    image_sector(15 * 64 + 10, 0x70);      // block 15 unchanged ...
    image_sector(15 * 64 + 63, 0x80, true);  // ... below the monitor's 4 KB, which no sum covers

    ask(0, 0, 0x10000);
    ask(3, 0, 0x10000);
    ask(3, 0x0000, 0x4000);
    ask(3, 0x4000, 0x4000);
    ask(3, 17 * 0x400, 0x400);
    ask(3, 18 * 0x400, 0x400);
    ask(3, 20 * 0x400, 0x400);
    ask(3, 0x8000, 0x4000);
    ask(3, 0xC000, 0x4000);
    ask(15, 0, 0xF000);
    boot_and_wake();
    rewrite(3 * 64 + 17, true);
    rewrite(3 * 64 + 18, false);
    rewrite(3 * 64 + 20, false);

    const Result r = run();
    EXPECT_EQ(r.o.status, -1) << r.o.err;
    EXPECT_EQ(r.value, 1);
    EXPECT_EQ(r.received, sent);
    // Spot checks of the request bytes themselves.
    EXPECT_EQ(Bytes(sent.begin() + 4, sent.begin() + 7), (Bytes{0x70, 0x00, 0x00}));
    EXPECT_EQ(Bytes(sent.begin() + 9 * 13 + 4, sent.begin() + 9 * 13 + 7), (Bytes{0x7F, 0x00, 0xF0}));

    EXPECT_TRUE(Contains(r.o.out, "CRC matched for block 0x70\n"));
    EXPECT_TRUE(Contains(r.o.out, "CRC DIFFERENT for block 0x73_4400\n"
                                   "CRC DIFFERENT for block 0x73_4800\n"
                                   "CRC DIFFERENT for block 0x73_5000\n"
                                   "CRC matched for block 0x7f\n"
                                   "\n3 x 1k pages to write.\n"));
    EXPECT_EQ(r.o.out.find("CRC matched for block 0x73"), std::string::npos);
    // Each sector says where the rewrite stands, before its erase.
    for (const char* line : {"Sector 1 of 3: 0x734400\nTrying 1k p-flash erase command.\n",
                             "Sector 2 of 3: 0x734800\nErasing 1k p-flash!\n", "Sector 3 of 3: 0x735000\nErasing 1k p-flash!\n"})
        EXPECT_TRUE(Contains(r.o.out, line)) << line << r.o.out;
    EXPECT_EQ(total_bytes, 3 * 1024);

    // Only the sectors that differ stay marked; only block 3 stays marked.
    for (int s = 0; s < 1024; ++s)
        EXPECT_EQ(pf_1k[s], s == 3 * 64 + 17 || s == 3 * 64 + 18 || s == 3 * 64 + 20) << s;
    for (int b = 0; b < 16; ++b) EXPECT_EQ(pf_64k[b], b == 3) << b;
}

TEST_F(QuickWire, NothingChangedEndsTheRunAfterOneRequestPerBlock) {
    image_sector(5, 0x01);
    image_sector(6, 0x02);
    image_sector(9 * 64 + 1, 0x03);
    ask(0, 0, 0x10000);
    ask(9, 0, 0x10000);
    const Result r = run();
    EXPECT_EQ(r.o.status, 0);
    EXPECT_EQ(r.received, sent);
    EXPECT_EQ(r.o.out, "CRC matched for block 0x70\nCRC matched for block 0x79\n\n"
                       "Nothing changed - nothing to do!\n");
    EXPECT_EQ(r.o.err, "");
}

TEST_F(QuickWire, NothingChangedIsQuietAtDebugZero) {
    debug = 0;
    image_sector(5, 0x01);
    ask(0, 0, 0x10000);
    const Result r = run();
    EXPECT_EQ(r.o.status, 0);
    EXPECT_EQ(r.o.out, "");
}

// The last block's top 4 KB hold the monitor: its block sum stops at
// 0x7FEFFF and its last piece is 12 KB long, yet the flagged sectors up
// there are still asked for one by one.
TEST_F(QuickWire, LastBlockRangesAndAFailedSectorRequest) {
    image_sector(15 * 64 + 50, 0x11, true);
    image_sector(15 * 64 + 63, 0x22);
    ask(15, 0, 0xF000);
    ask(15, 0x0000, 0x4000);
    ask(15, 0x4000, 0x4000);
    ask(15, 0x8000, 0x4000);
    ask(15, 0xC000, 0x3000);
    fail_ask(15, 50 * 0x400, 0x400);  // counts as different, after a 2 s pause
    ask(15, 63 * 0x400, 0x400);
    boot_and_wake();
    // A monitor without the single-sector erase answers the lone command byte.
    sent.push_back(0xC4);
    script.push_back({1, {0xE1, 0x00, 0x3E}});

    const Result r = run();
    EXPECT_EQ(r.o.status, -1) << r.o.err;
    EXPECT_EQ(r.value, 0);
    EXPECT_EQ(r.received, sent);
    EXPECT_EQ(Bytes(sent.begin() + 4 * 13 + 4, sent.begin() + 4 * 13 + 7), (Bytes{0x7F, 0xC0, 0x30}));
    EXPECT_TRUE(Contains(r.o.err, "crc does not match\n"
                                   "Fetching CRC failed. Perhaps you have rpm on the stim?\n"));
    EXPECT_TRUE(Contains(r.o.err, "Quick reflash not supported by your monitor, reverting to old method.\n"));
    EXPECT_TRUE(Contains(r.o.out, "CRC DIFFERENT for block 0x7f_c800\n\n1 x 1k pages to write.\n"));
    EXPECT_EQ(total_bytes, 0);
    EXPECT_EQ(pf_1k[15 * 64 + 50], 1);
    EXPECT_EQ(pf_1k[15 * 64 + 63], 0);
}

TEST_F(QuickWire, SixtyFiveChangedSectorsWantTheFullReflash) {
    for (int k = 0; k < 64; ++k) image_sector(2 * 64 + k, static_cast<uint8_t>(k), true);
    image_sector(4 * 64 + 7, 0x99, true);
    ask(2, 0, 0x10000);
    for (int q = 0; q < 4; ++q) {
        ask(2, q * 0x4000, 0x4000);
        for (int k = 0; k < 16; ++k) ask(2, (q * 16 + k) * 0x400, 0x400);
    }
    ask(4, 0, 0x10000);
    ask(4, 0x0000, 0x4000);
    ask(4, 7 * 0x400, 0x400);
    ask(4, 0x4000, 0x4000);
    ask(4, 0x8000, 0x4000);
    ask(4, 0xC000, 0x4000);

    const Result r = run();
    EXPECT_EQ(r.o.status, -1);
    EXPECT_EQ(r.value, 2);
    EXPECT_EQ(r.received, sent) << "nothing beyond the sums is sent";
    EXPECT_TRUE(Contains(r.o.out, "\nMore than 64k to write, using old method for speed\n"));
    EXPECT_EQ(preserve, PRESERVE_SENSORS | PRESERVE_TUNING);
    EXPECT_EQ(pf_64k[2], 1);
    EXPECT_EQ(pf_64k[4], 1);
}

TEST_F(QuickWire, SixtyFourChangedSectorsTakeTheQuickPath) {
    for (int k = 0; k < 64; ++k) image_sector(2 * 64 + k, static_cast<uint8_t>(k), true);
    ask(2, 0, 0x10000);
    for (int q = 0; q < 4; ++q) {
        ask(2, q * 0x4000, 0x4000);
        for (int k = 0; k < 16; ++k) ask(2, (q * 16 + k) * 0x400, 0x400);
    }
    boot_and_wake();
    sent.push_back(0xC4);
    script.push_back({1, {0xE1, 0x00, 0x3E}});

    const Result r = run();
    EXPECT_EQ(r.value, 0);
    EXPECT_EQ(r.received, sent);
    EXPECT_TRUE(Contains(r.o.out, "64 x 1k pages to write.\n"));
}

TEST_F(QuickWire, RewrittenSectorsGoOutInBlocksOfTheWriteSize) {
    for (uint32_t size : {256u, 100u}) {
        SCOPED_TRACE(size);
        sent.clear();
        script.clear();
        total_bytes = 0;
        pf_1k.fill(0);
        pf_64k.fill(0);
        image_sector(5 * 64 + 7, 0x33, true);
        ask(5, 0, 0x10000);
        ask(5, 0x0000, 0x4000);
        ask(5, 7 * 0x400, 0x400);
        for (uint32_t q = 1; q < 4; ++q) ask(5, q * 0x4000, 0x4000);
        boot_and_wake();
        // 100 does not divide the sector: its last block is the 24 bytes left.
        rewrite(5 * 64 + 7, true, size);
        write_size = static_cast<int>(size);
        const Result r = run();
        write_size = 0;
        EXPECT_EQ(r.o.status, -1) << r.o.err;
        EXPECT_EQ(r.value, 1);
        EXPECT_EQ(r.received, sent);
        EXPECT_EQ(total_bytes, 1024);
    }
}

}  // namespace
