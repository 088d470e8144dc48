// The settings snapshot byte for byte against a scripted monitor: the whole
// data-page area in C_READX requests of 256 bytes, every way a read can fail
// (all stop the run before the erase), the kept settings taken from it with
// the forced port byte, and the read-back check after the write-back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/settings.h"
#include "image/flash_image.h"
#include "image/srecord.h"
#include "monitor/preserve.h"
#include "monitor/program.h"
#include "monitor/snapshot.h"
#include "serial/exchange.h"
#include "support/loader_fixture.h"
#include "support/recording_peer.h"
#include "support/snapshot_done.h"

using namespace kv3;
using namespace kv3test;

namespace {

const Bytes kGood = {0xE0, 0x00, 0x3E};
constexpr uint32_t AREA = 0x100000;

Bytes readx(uint32_t address, int n) {
    return {0xC0, static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 8),
            static_cast<uint8_t>(address), static_cast<uint8_t>(n - 1)};
}

uint8_t unit_byte(uint32_t address) {
    return static_cast<uint8_t>((address >> 4) + (address & 0xF) * 7);
}

Bytes chunk_of(uint32_t address, int n) {
    Bytes b(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) b[static_cast<size_t>(i)] = unit_byte(address + static_cast<uint32_t>(i));
    return b;
}

PeerStep readx_answer(uint32_t address, int n = 256, const Bytes& triple = kGood) {
    Bytes r = chunk_of(address, n);
    r.insert(r.end(), triple.begin(), triple.end());
    return {5, r};
}

class SnapshotWire : public kv3test::LoaderFixture {
protected:
    void SetUp() override {
        LoaderFixture::SetUp();
        snapshot_forgotten();
        preserve = PRESERVE_SENSORS | PRESERVE_TUNING;
        epage.fill(0);
        save_flash.fill(0);
    }
    void TearDown() override { snapshot_forgotten(); }
    // The unit's bytes, as a snapshot read them.
    static void unit_snapshot() {
        std::vector<uint8_t> bytes(DFLASH_SIZE);
        for (uint32_t k = 0; k < DFLASH_SIZE; ++k) bytes[k] = unit_byte(AREA + k);
        use_snapshot(bytes.data());
    }
};

TEST_F(SnapshotWire, ReadsTheWholeAreaInRequestsOf256BytesOnce) {
    debug = 2;
    std::vector<PeerStep> script;
    Bytes expected;
    for (uint32_t a = AREA; a < AREA + DFLASH_SIZE; a += 256) {
        script.push_back(readx_answer(a));
        const Bytes r = readx(a, 256);
        expected.insert(expected.end(), r.begin(), r.end());
    }
    RecordingPeer peer(script);
    LoaderOnPeer on(peer);
    const Outcome o = run_captured([] {
        take_snapshot();
        take_snapshot();  // once per run
    });
    EXPECT_EQ(o.status, -1) << o.err;
    EXPECT_EQ(peer.received(), expected);
    EXPECT_EQ(snapshot_taken, 1);
    int wrong = 0;
    for (uint32_t k = 0; k < DFLASH_SIZE; ++k) wrong += snapshot[k] != unit_byte(AREA + k);
    EXPECT_EQ(wrong, 0);
    EXPECT_TRUE(Contains(o.out, "Reading all data pages (settings snapshot)\n"));
    EXPECT_TRUE(Contains(o.out, "Settings snapshot: 32768 bytes read in "));
    EXPECT_EQ(o.err, "");
}

// Nothing may be erased without the snapshot: any read that fails stops the
// run at once, and nothing more is sent.
TEST_F(SnapshotWire, AnyFailedReadStopsBeforeTheErase) {
    rest_wait_ms = 100;
    const uint32_t third = AREA + 2 * 256;
    struct Case {
        const char* name;
        PeerStep last;
        const char* also;  // a message before the stop, or ""
    };
    Bytes short_data = chunk_of(third, 100);
    Bytes short_triple = chunk_of(third, 256);
    short_triple.push_back(0xE0);
    const Case cases[] = {
        {"line dies", {5, {}, 0, 0}, ""},
        {"short data", {5, short_data}, "Short reply from the ECU: 100 of 259 bytes.\n"},
        {"short triple", {5, short_triple}, "Short reply from the ECU: 257 of 259 bytes.\n"},
        {"refused", readx_answer(third, 256, {0xE5, 0x00, 0x3E}), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        RecordingPeer peer({readx_answer(AREA), readx_answer(AREA + 256), c.last});
        LoaderOnPeer on(peer);
        const Outcome o = run_captured(take_snapshot);
        EXPECT_EQ(o.status, 1);
        EXPECT_TRUE(Contains(o.err, c.also));
        EXPECT_TRUE(Contains(o.err, "Could not read the data pages at 0x100200 for the settings snapshot; "
                                    "stopping before anything is erased.\n"));
        EXPECT_EQ(peer.received().size(), 15u) << "nothing sent after the failed read";
        EXPECT_EQ(snapshot_taken, 0);
    }
}

TEST_F(SnapshotWire, KeptSettingsComeFromTheSnapshotWithThePortByteForced) {
    unit_snapshot();
    epage[2] = EPAGE_KEEP;
    epage[5] = EPAGE_KEEP_IF_MATCH;
    epage[31] = EPAGE_KEEP;  // the port-state page is never kept as a page
    const Outcome o = run_captured([] {
        forget_fetches();
        fetch_ports();
        fetch_preserved(true);
        keep_what_was_fetched();
    });
    EXPECT_EQ(o.status, -1);
    EXPECT_EQ(o.out, "Fetching port states\nWorking - \\\rFetching : sensor calibrations : tuning settings\n"
                     "Working - -\rWorking - /\r");
    for (uint32_t k = 0; k < DFLASH_SIZE; ++k) {
        const int page = static_cast<int>(k >> 10);
        const bool port = k >= 0x7C00 && k < 0x7D00;
        const uint8_t want = k == 0x7C22 ? 0xFF : (page == 2 || page == 5 || port) ? unit_byte(AREA + k) : 0;
        ASSERT_EQ(save_flash[k], want) << std::hex << k;
    }
    EXPECT_EQ(kept_pages, (1u << 2) | (1u << 5));
    EXPECT_EQ(kept_ports, 1);
    EXPECT_EQ(kept_text(kept_pages, kept_ports), "pages 2,5, port states");
}

// Blank pages are not worth keeping, but the port states asked for are kept
// whatever the pages hold; with another data format the tuning pages go.
TEST_F(SnapshotWire, WhatIsKeptFollowsTheFormatAndBlankPagesButPortsStay) {
    struct Case {
        const char* name;
        bool blank;
        bool formats_match;
        uint32_t pages;
    };
    const Case cases[] = {
        {"own pages, formats agree", false, true, 0x3Cu},
        {"own pages, formats differ", false, false, 0x0Cu},
        {"blank pages, own port states", true, true, 0u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        std::vector<uint8_t> bytes(DFLASH_SIZE, c.blank ? 0xFF : 0x42);
        std::fill_n(bytes.begin() + 0x7C00, 0x100, 0x5A);  // the unit's own port states
        use_snapshot(bytes.data());
        for (int n : {2, 3}) epage[static_cast<size_t>(n)] = EPAGE_KEEP;
        for (int n : {4, 5}) epage[static_cast<size_t>(n)] = EPAGE_KEEP_IF_MATCH;
        run_captured([&c] {
            forget_fetches();
            fetch_ports();
            fetch_preserved(c.formats_match);
            keep_what_was_fetched();
        });
        EXPECT_EQ(kept_pages, c.pages);
        EXPECT_EQ(kept_ports, 1);
        for (int n = 0; n < 32; ++n) EXPECT_EQ(page_selected(n), (c.pages >> n & 1) != 0) << n;
    }
}

// Blank port states are not kept: the file's go in.
TEST_F(SnapshotWire, BlankPortStatesAreNotKept) {
    std::vector<uint8_t> bytes(DFLASH_SIZE, 0xFF);
    use_snapshot(bytes.data());
    epage[2] = EPAGE_KEEP;
    save_flash.fill(0x11);
    run_captured([] {
        forget_fetches();
        fetch_ports();
        fetch_preserved(true);
        keep_what_was_fetched();
    });
    EXPECT_EQ(kept_ports, 0);
    EXPECT_EQ(kept_pages, 0u);
    EXPECT_EQ(save_flash[0x7C00], 0x11) << "the file's bytes stay";
}

// What the unit stored of the write-back is read back in 256-byte requests
// and compared: one byte it acknowledged but did not keep is a failure.
TEST_F(SnapshotWire, ReadBackOfTheKeptSettingsFindsAByteNotStored) {
    for (bool lost_byte : {false, true}) {
        SCOPED_TRACE(lost_byte ? "a byte not stored" : "all stored");
        SetUp();
        for (uint32_t k = 0; k < DFLASH_SIZE; ++k) save_flash[k] = unit_byte(AREA + k);
        decide_kept(1u << 3, true);
        // What the write-back sent: page 3 and the port states.
        forget_data_page_writes();
        std::fill_n(&data_written_mask[0xC00], 0x400, 1);
        std::fill_n(&data_written_mask[0x7C00], 0x100, 1);
        std::vector<PeerStep> script;
        Bytes expected;
        for (uint32_t a : {0x100C00u, 0x100D00u, 0x100E00u, 0x100F00u, 0x107C00u}) {
            PeerStep s = readx_answer(a);
            if (lost_byte && a == 0x100E00u) s.reply[0x11] = 0xFF;
            script.push_back(s);
            const Bytes r = readx(a, 256);
            expected.insert(expected.end(), r.begin(), r.end());
        }
        RecordingPeer peer(script);
        LoaderOnPeer on(peer);
        const Outcome o = run_captured([] { check_data_pages(false); });
        EXPECT_EQ(o.status, -1);
        EXPECT_EQ(peer.received(), expected);
        EXPECT_EQ(settings_mismatch, lost_byte ? 1 : 0);
        EXPECT_EQ(o.err, lost_byte ? "Error: the ECU did not store the settings written back: 1 byte(s) differ, "
                                     "the first at 0x100E11.\n"
                                   : "");
    }
}

}  // namespace
