// The wait for the monitor after the reset that starts the eraser: its bound
// against the eraser's longest run on the processor model, and the wait itself
// against the virtual ECU, in-process, while the eraser keeps the unit deaf.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/settings.h"
#include "image/eraser.h"
#include "image/flash_image.h"
#include "monitor/erase.h"
#include "monitor/link.h"
#include "serial/exchange.h"
#include "serial/port.h"
#include "sim/mcu.h"
#include "sim/memory.h"
#include "sim/options.h"
#include "sim/simulator.h"
#include "sim/srec.h"
#include "support/capture.h"
#include "support/eraser_records.h"
#include "support/loader_fixture.h"
#include "support/sim_process.h"
#include "support/sim_transcript.h"

using kv3test::eraser_records;

namespace {

constexpr uint32_t EXTRA_FLASH = 0x700000, EXTRA_FLASH_END = 0x7C0000;

TEST(EraserBound, CoversEverySectorDirtyAtTheSlowestFlashClock) {
    // Every sector the eraser may erase holds old firmware, and the monitor
    // left the flash clock at 0.8 MHz (its 8:1 divider on a 6.4 MHz crystal,
    // the bus at half of that): nothing the eraser meets runs it longer.
    kv3sim::Memories m;
    for (uint32_t a = kv3sim::PFLASH_BASE; a < kv3sim::MONITOR_BASE; a += 0x400) m.poke(a + 0x3FF, 0x00);
    for (const auto& r : eraser_records())
        for (size_t k = 0; k < r.data.size(); ++k) m.poke(r.address + static_cast<uint32_t>(k), r.data[k]);
    kv3sim::McuSetup setup;
    setup.clock.oscclk_hz = 6400000;
    setup.clock.bus_hz = 3200000;
    const kv3sim::ProgramRun run = kv3sim::run_user_program(m, setup);
    ASSERT_EQ(run.end, kv3sim::RunEnd::Monitor) << kv3sim::describe(run);
    int erases = 0;
    for (const auto& c : run.commands) erases += c.command == 0x0A;
    EXPECT_EQ(erases, 1020);
    const double ms = static_cast<double>(run.cycles) * 1000.0 / setup.clock.bus_hz;
    std::printf("every sector dirty at a 0.8 MHz flash clock: %.1f s\n", ms / 1000);
    // The bound leaves half as much again.
    EXPECT_LE(ms * 1.5, kv3::ERASER_DONE_MS);
}

// A unit in its monitor whose erase-all left the whole extra flash dirty,
// with the eraser written: the reset starts it, and it keeps the unit busy
// some 16 s of a unit's time, times the scale.
class AwaitMonitor : public kv3test::LoaderFixture {
protected:
    void TearDown() override {
        if (kv3::port_open) kv3::close_comm_port();
        kv3::reply_wait_ms = kv3::REPLY_WAIT_MS;
        kv3::pf_1k.fill(0);
    }
    std::unique_ptr<kv3test::SimThread> start_unit(double time_scale) {
        kv3sim::SimOptions o;
        o.start = kv3sim::StartMode::Monitor;
        o.transcript_path = dir_.file("t.log");
        for (uint32_t a = EXTRA_FLASH; a < EXTRA_FLASH_END; a += 0x400) o.pokes.push_back({a + 0x155, {0x5A}});
        for (const auto& r : eraser_records()) o.pokes.push_back({r.address, r.data});
        o.ecu.cpu_time_scale = time_scale;
        auto unit = std::make_unique<kv3test::SimThread>(o);
        std::string error;
        EXPECT_TRUE(unit->start(&error)) << error;
        EXPECT_EQ(kv3::open_comm_port(unit->device().c_str()), 1);
        return unit;
    }
    kv3test::TranscriptLog transcript() const { return kv3test::read_transcript(dir_.file("t.log")); }

    kv3test::TempDir dir_;
};

bool extra_flash_blank(const kv3sim::Memories& m) {
    for (uint32_t a = EXTRA_FLASH; a < EXTRA_FLASH_END; ++a)
        if (m.read(a) != 0xFF) return false;
    return true;
}

TEST_F(AwaitMonitor, AsksUntilTheEraserIsDoneThenTheMonitorAnswers) {
    auto unit = start_unit(0.1);  // some 1.6 s deaf
    ASSERT_TRUE(kv3::port_open);
    ASSERT_TRUE(kv3::send_reset());
    bool back = false;
    const auto out = kv3test::capture([&] {
        back = kv3::await_monitor(10000);
        if (back) kv3::wakeup_s12();
    });
    EXPECT_TRUE(back) << out.err;
    EXPECT_EQ(out.status, -1) << out.err;
    kv3::close_comm_port();
    unit->stop();
    EXPECT_TRUE(extra_flash_blank(unit->simulator().memories()));

    const auto log = transcript();
    // Carriage returns went unanswered while the program ran, and nothing but
    // carriage returns followed the reset.
    long lost = -1;
    for (const auto& e : log.events) std::sscanf(e.c_str(), " the program's time is over: %ld bytes", &lost);
    EXPECT_GE(lost, 1);
    bool after_reset = false;
    for (const auto& u : log.rx) {
        if (after_reset) {
            EXPECT_EQ(u, std::vector<uint8_t>{0x0D});
        }
        after_reset = after_reset || u == std::vector<uint8_t>{0xB4};
    }
    EXPECT_TRUE(after_reset);
}

TEST_F(AwaitMonitor, AUnitStillBusyAtTheBoundFailsTheRoadAsBefore) {
    auto unit = start_unit(1);  // some 16 s deaf, far beyond the bound below
    ASSERT_TRUE(kv3::port_open);
    ASSERT_TRUE(kv3::send_reset());
    kv3::reply_wait_ms = 300;
    kv3::pf_1k.fill(0);
    const auto start = std::chrono::steady_clock::now();
    bool back = true;
    const auto out = kv3test::capture([&] {
        back = kv3::await_monitor(1200);
        // The wake-up gets no answer within the reply bound, twice, and
        // stops the run: no erase follows it.
        kv3::wakeup_s12();
        kv3::erase_s12x();
    });
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(back);
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(kv3::link_lost, 1);
    EXPECT_NE(out.err.find("The ECU does not answer in its boot monitor: the wake-up was tried twice.\n"),
              std::string::npos)
        << out.err;
    EXPECT_EQ(out.err.find("erase_s12x()"), std::string::npos) << out.err;
    EXPECT_LT(took, std::chrono::seconds(8));  // bounded, not the program's 16 s
    kv3::close_comm_port();
    unit->stop();
    const auto log = transcript();
    bool still_running = false;
    for (const auto& e : log.events)
        still_running = still_running || e.find("the program runs for ") != std::string::npos;
    EXPECT_TRUE(still_running);
    for (const auto& e : log.events) EXPECT_EQ(e.find("the program's time is over"), std::string::npos) << e;
}

}  // namespace
