// Settings preservation against the virtual ECU: the snapshot read before the
// erase, what the unit holds after the write-back and its check, and the stop
// when the snapshot cannot be read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/run_end.h"
#include "base/settings.h"
#include "ecu/firmware.h"
#include "image/flash_image.h"
#include "image/srecord.h"
#include "monitor/backup.h"
#include "monitor/erase.h"
#include "monitor/preserve.h"
#include "monitor/program.h"
#include "monitor/snapshot.h"
#include "monitor/window.h"
#include "serial/exchange.h"
#include "serial/port.h"
#include "sim/simulator.h"
#include "support/loader_fixture.h"
#include "support/recording_peer.h"
#include "support/sim_process.h"
#include "support/sim_transcript.h"

using namespace kv3;
using kv3test::Bytes;
using kv3test::Contains;

namespace {

constexpr uint32_t PAGE = 0x400;
constexpr uint32_t PORTS = 0x107C00;

uint32_t page_address(int n) { return 0x100000 + n * PAGE; }

// What the unit holds in a data page before the run: never all 0xFF.
Bytes unit_page(int n) {
    Bytes b(PAGE);
    for (uint32_t i = 0; i < PAGE; ++i) b[i] = static_cast<uint8_t>(n * 13 + i * 3);
    return b;
}

Bytes unit_ports() {
    Bytes b(0x100);
    for (int i = 0; i < 0x100; ++i) b[i] = static_cast<uint8_t>(0x40 + i);
    return b;
}

// The firmware file's own bytes for the data pages, as the image builder
// leaves them in save_flash.
constexpr uint8_t FILE_BYTE = 0x11;

struct SimRun {
    kv3test::Outcome o;
    kv3test::TranscriptLog log;
    std::vector<uint8_t> data;  // the unit's data pages afterwards
};

class PreserveSim : public kv3test::LoaderFixture {
protected:
    bool formats_match = true;  // the file's data format is the unit's own

    void SetUp() override {
        LoaderFixture::SetUp();
        total_bytes = 0;
        erase_1k_supported = 0;
        preserve = PRESERVE_SENSORS | PRESERVE_TUNING;
        epage.fill(0);
        pf_1k.fill(0);
        pf_64k.fill(0);
        save_flash.fill(0);
        for (int n = 0; n < 31; ++n) std::fill_n(&save_flash[n * PAGE], PAGE, FILE_BYTE);
        options.start = kv3sim::StartMode::Monitor;
        options.transcript_path = dir.file("transcript");
        start_window_state(nullptr);
        backup_dir = dir.path();
    }
    void TearDown() override {
        start_window_state(nullptr);
        backup_dir.clear();
    }

    void unit_holds_pages(std::initializer_list<int> pages) {
        for (int n : pages) options.pokes.push_back({page_address(n), unit_page(n)});
        options.pokes.push_back({PORTS, unit_ports()});
        // Beyond the port states, page 31 holds something nobody may restore.
        options.pokes.push_back({0x107E00, Bytes(16, 0x77)});
    }

    // Runs the steps of a reflash that concern the data pages: read back,
    // erase everything, write back.
    SimRun reflash_data_pages(bool write_back = true) {
        SimRun r;
        const auto steps = [&] {
            take_snapshot();
            forget_fetches();
            fetch_ports();
            fetch_preserved(formats_match);
            keep_what_was_fetched();
            erase_s12x();
            if (write_back) {
                forget_data_page_writes();
                send_ports();
                send_preserved();
                check_data_pages(false);
            }
        };
        kv3test::run_loader_on_sim_thread(options, steps, r.o, [&](kv3test::SimThread& sim) {
            r.log = kv3test::read_transcript(options.transcript_path);
            r.data = sim.simulator().memories().data();
        });
        return r;
    }

    Bytes unit_range(const SimRun& r, uint32_t address, size_t n) {
        const size_t at = address - 0x100000;
        return Bytes(r.data.begin() + at, r.data.begin() + at + n);
    }

    kv3test::TempDir dir;
    kv3sim::SimOptions options;
};

// Read-request addresses of a run, in order.
std::vector<uint32_t> addresses(const std::vector<Bytes>& units) {
    std::vector<uint32_t> a;
    for (const Bytes& u : units) a.push_back(static_cast<uint32_t>(u[1]) << 16 | u[2] << 8 | u[3]);
    return a;
}

std::vector<uint32_t> blocks_of(std::initializer_list<uint32_t> bases, int count_each, uint32_t size = 16) {
    std::vector<uint32_t> a;
    for (uint32_t base : bases)
        for (int j = 0; j < count_each; ++j) a.push_back(base + size * static_cast<uint32_t>(j));
    return a;
}

// The snapshot's reads (the whole area, 256 bytes each), then the check's
// reads of what was written back.
std::vector<uint32_t> snapshot_then_check(std::initializer_list<uint32_t> pages, bool ports) {
    std::vector<uint32_t> a = blocks_of({0x100000}, 128, 256);
    const auto back = blocks_of(pages, 4, 256);
    a.insert(a.end(), back.begin(), back.end());
    if (ports) a.push_back(PORTS);
    return a;
}

TEST_F(PreserveSim, MarkedPagesAndPortStatesSurviveTheReflash) {
    epage[2] = EPAGE_KEEP;
    epage[3] = EPAGE_KEEP;
    epage[6] = EPAGE_KEEP_IF_MATCH;
    epage[30] = EPAGE_KEEP;  // the last page that is kept as a page
    epage[31] = EPAGE_KEEP;  // never read or written back as a page
    unit_holds_pages({2, 3, 4, 6, 30});
    const SimRun r = reflash_data_pages();
    ASSERT_EQ(r.o.status, -1) << r.o.err;
    EXPECT_EQ(preserve, PRESERVE_SENSORS | PRESERVE_TUNING);

    const auto reads = r.log.starting({0xC0});
    EXPECT_EQ(addresses(reads),
              snapshot_then_check({page_address(2), page_address(3), page_address(6), page_address(30)}, true));
    for (const Bytes& u : reads) EXPECT_EQ(u.at(4), 0xFF) << "256 bytes a read";

    std::vector<uint32_t> want_writes = blocks_of({PORTS}, 16);
    const auto pages = blocks_of({page_address(2), page_address(3), page_address(6), page_address(30)}, 64);
    want_writes.insert(want_writes.end(), pages.begin(), pages.end());
    const auto writes = r.log.starting({0xC1});
    EXPECT_EQ(addresses(writes), want_writes) << "the port states, then the pages in order";
    EXPECT_EQ(settings_mismatch, 0);
    EXPECT_EQ(total_bytes, (16 + 256) * 16);

    // In the unit: the kept pages as they were, the port states as they were
    // but for the one byte that always comes back as 0xFF.
    for (int n : {2, 3, 6, 30}) EXPECT_EQ(unit_range(r, page_address(n), PAGE), unit_page(n)) << n;
    Bytes ports = unit_ports();
    ports[0x22] = 0xFF;
    EXPECT_EQ(unit_range(r, PORTS, 0x100), ports);
    EXPECT_EQ(unit_range(r, page_address(4), PAGE), Bytes(PAGE, 0xFF)) << "not marked: not kept";
    EXPECT_EQ(unit_range(r, 0x107E00, 16), Bytes(16, 0xFF)) << "page 31 is no page to keep";

    EXPECT_TRUE(Contains(r.o.out, "Fetching port states\n"));
    EXPECT_TRUE(Contains(r.o.out, "Fetching : sensor calibrations : tuning settings\n"));
    EXPECT_TRUE(Contains(r.o.out, "Sending port states...\n"));
    EXPECT_TRUE(Contains(r.o.out, "Sending : sensor calibrations : tuning settings \n"));
}

TEST_F(PreserveSim, DifferentDataFormatKeepsOnlyTheSensorPages) {
    formats_match = false;
    epage[2] = EPAGE_KEEP;
    epage[6] = EPAGE_KEEP_IF_MATCH;
    unit_holds_pages({2, 6});
    const SimRun r = reflash_data_pages();
    ASSERT_EQ(r.o.status, -1) << r.o.err;
    EXPECT_EQ(preserve, PRESERVE_SENSORS);
    std::vector<uint32_t> want = blocks_of({PORTS}, 16);
    const auto page2 = blocks_of({page_address(2)}, 64);
    want.insert(want.end(), page2.begin(), page2.end());
    EXPECT_EQ(addresses(r.log.starting({0xC0})), snapshot_then_check({page_address(2)}, true))
        << "the tuning page is not checked";
    EXPECT_EQ(addresses(r.log.starting({0xC1})), want) << "nor written back";
    EXPECT_EQ(unit_range(r, page_address(2), PAGE), unit_page(2));
    EXPECT_EQ(unit_range(r, page_address(6), PAGE), Bytes(PAGE, 0xFF));
    EXPECT_TRUE(Contains(r.o.out, "Fetching : sensor calibrations \n"));
    EXPECT_TRUE(Contains(r.o.out, "Sending : sensor calibrations \n"));
}

// Blank pages, or none marked: the file's bytes go into the pages, and port
// states of the unit's own are written back all the same; blank ones are
// nothing to keep.
TEST_F(PreserveSim, NothingWorthKeepingInThePagesButThePortStatesAreKept) {
    struct Case {
        const char* name;
        bool marked;       // the file marks page 2
        bool own_pages;    // the unit holds page 2 (and port states)
        bool own_ports;    // the unit holds port states
    };
    const std::vector<Case> cases = {
        {"blank unit", true, false, false},
        {"blank pages, own port states", true, false, true},
        {"file without P or M lines", false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        options.pokes.clear();
        if (c.marked) epage[2] = EPAGE_KEEP;
        if (c.own_pages) unit_holds_pages({2});
        if (c.own_ports && !c.own_pages) options.pokes.push_back({PORTS, unit_ports()});
        const SimRun r = reflash_data_pages();
        ASSERT_EQ(r.o.status, -1) << r.o.err;
        EXPECT_EQ(preserve, 0);
        EXPECT_EQ(kept_pages, 0u);
        EXPECT_EQ(kept_ports, c.own_ports ? 1 : 0);
        EXPECT_EQ(addresses(r.log.starting({0xC0})), snapshot_then_check({}, c.own_ports));
        EXPECT_EQ(addresses(r.log.starting({0xC1})), c.own_ports ? blocks_of({PORTS}, 16) : std::vector<uint32_t>{})
            << "only the port states go back";
        Bytes ports = c.own_ports ? unit_ports() : Bytes(0x100, 0xFF);
        ports[0x22] = 0xFF;
        EXPECT_EQ(unit_range(r, PORTS, 0x100), ports);
        // The file's bytes stand for what is not kept.
        EXPECT_EQ(save_flash[page_address(5) - 0x100000], FILE_BYTE);
    }
}

// A unit that stops answering halfway through the snapshot: the run stops
// with the calibrations still in the unit, untouched.
TEST_F(PreserveSim, FailedSnapshotStopsBeforeTheErase) {
    epage[2] = EPAGE_KEEP;
    unit_holds_pages({2});
    options.line.silent_from = 10 * 5 + 1;  // the eleventh read
    reply_wait_ms = 300;
    const SimRun r = reflash_data_pages();
    reply_wait_ms = REPLY_WAIT_MS;
    link_lost = 0;
    EXPECT_EQ(r.o.status, 1);
    EXPECT_TRUE(Contains(r.o.err, "Could not read the data pages at 0x100A00 for the settings snapshot; "
                                  "stopping before anything is erased.\n"))
        << r.o.err;
    EXPECT_TRUE(r.log.starting({0xB6}).empty()) << "no erase was sent";
    EXPECT_TRUE(r.log.starting({0xC2}).empty());
    EXPECT_EQ(unit_range(r, page_address(2), PAGE), unit_page(2));
    EXPECT_EQ(unit_range(r, PORTS, 0x100), unit_ports());
}

}  // namespace
