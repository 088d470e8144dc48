// Erasing and programming against the virtual ECU: what the unit's flash holds
// afterwards, and the commands it took in as its transcript shows them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/snapshot_done.h"
#include "base/settings.h"
#include "image/flash_image.h"
#include "image/srecord.h"
#include "monitor/erase.h"
#include "monitor/link.h"
#include "monitor/program.h"
#include "serial/port.h"
#include "sim/memory.h"
#include "sim/options.h"
#include "sim/simulator.h"
#include "support/capture.h"
#include "support/scripted_peer.h"
#include "support/sim_process.h"
#include "support/sim_transcript.h"
#include "support/srec_build.h"

using namespace kv3;
using kv3test::capture;
using kv3test::ramp;
using kv3test::srec;

namespace {

// A unit in monitor mode served from a thread, with a transcript.
class SimUnit {
public:
    explicit SimUnit(kv3sim::SimOptions options) {
        options.start = kv3sim::StartMode::Monitor;
        options.transcript_path = dir_.file("transcript.log");
        transcript_ = options.transcript_path;
        sim_ = std::make_unique<kv3test::SimThread>(options);
    }
    bool start() {
        std::string error;
        const bool ok = sim_->start(&error);
        EXPECT_TRUE(ok) << error;
        return ok && open_comm_port(sim_->device().c_str()) == 1;
    }
    // Closes the device and stops the unit; memories and transcript are final then.
    void stop() {
        if (port_open) close_comm_port();
        sim_->stop();
    }
    const kv3sim::Memories& memories() { return sim_->simulator().memories(); }
    // Every command the unit took in, as "c4 70 14 00".
    std::vector<std::string> commands() const {
        std::vector<std::string> rx;
        for (const auto& unit : kv3test::read_transcript(transcript_).rx) rx.push_back(kv3test::hex(unit));
        return rx;
    }
    // The commands that start with the given byte, in order.
    std::vector<std::string> commands_of(const std::string& first) const {
        std::vector<std::string> r;
        for (const std::string& c : commands())
            if (c.compare(0, first.size(), first) == 0) r.push_back(c);
        return r;
    }

private:
    kv3test::TempDir dir_;
    std::string transcript_;
    std::unique_ptr<kv3test::SimThread> sim_;
};

bool sector_blank(const kv3sim::Memories& m, uint32_t sector_address) {
    for (uint32_t i = 0; i < 0x400; ++i)
        if (m.read(sector_address + i) != 0xFF) return false;
    return true;
}

using Strings = std::vector<std::string>;

// Runs an erase against the unit with the output captured, then stops the
// unit so that its memories and transcript are final.
kv3test::Outcome erase_and_stop(SimUnit& unit, int& result) {
    const auto out = capture([&] { result = erase_s12x(); });
    unit.stop();
    return out;
}

class SimRun : public ::testing::Test {
protected:
    void SetUp() override {
        debug = 1;
        interactive = 0;
        preserve = 0;
        epage.fill(0);
        pf_1k.fill(0);
        erase_1k_supported = 0;
        total_bytes = 0;
        failed_blocks = 0;
        kv3test::snapshot_and_backup_done();
    }
    void TearDown() override {
        if (port_open) close_comm_port();
        kv3test::snapshot_forgotten();
        fileBuf.clear();
        count = 0;
        pf_1k.fill(0);
    }
    // Dirty bytes in sectors 0, 5, 8 (unused) and 767 of the extra flash and in
    // the main flash.
    static kv3sim::SimOptions dirty_unit() {
        kv3sim::SimOptions o;
        for (uint32_t a : {0x700010u, 0x701405u, 0x702000u, 0x7BFC20u, 0x7C0100u}) o.pokes.push_back({a, {0x12}});
        return o;
    }
};

TEST_F(SimRun, SectorEraseClearsEachUsedExtraSectorOnceInOrder) {
    kv3sim::SimOptions o = dirty_unit();
    o.ecu.erase_1k = kv3sim::Erase1kMode::Supported;
    o.ecu.erase_all_keeps_extra = true;
    pf_1k[0] = pf_1k[5] = pf_1k[767] = pf_1k[768] = 1;
    SimUnit unit(o);
    ASSERT_TRUE(unit.start());
    int result = -1;
    const auto out = erase_and_stop(unit, result);
    EXPECT_EQ(out.status, -1);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(erase_1k_supported, 1);
    EXPECT_EQ(unit.commands_of("c4"), (Strings{"c4 70 00 00", "c4 70 14 00", "c4 7b fc 00"}));
    EXPECT_EQ(unit.commands_of("c0"), Strings{});
    const auto& m = unit.memories();
    EXPECT_TRUE(sector_blank(m, 0x700000));
    EXPECT_TRUE(sector_blank(m, 0x701400));
    EXPECT_TRUE(sector_blank(m, 0x7BFC00));
    EXPECT_TRUE(sector_blank(m, 0x7C0000));
    EXPECT_EQ(m.read(0x702000), 0x12) << "a sector the firmware does not use is left alone";
}

TEST_F(SimRun, SectorEraseRefusedMidwayIsFollowedByReadBack) {
    kv3sim::SimOptions o;
    o.ecu.erase_1k = kv3sim::Erase1kMode::E1After;
    o.ecu.erase_1k_limit = 1;
    pf_1k[0] = pf_1k[5] = pf_1k[9] = 1;
    SimUnit unit(o);
    ASSERT_TRUE(unit.start());
    int result = -1;
    const auto out = erase_and_stop(unit, result);
    EXPECT_EQ(out.status, -1);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(out.err, "Error code 0xe1\nChecking if extra flash is erased.\n..done.\n");
    EXPECT_EQ(unit.commands(), (Strings{"c2", "b6", "c4 70 00 00", "c4 70 14 00", "0d", "c0 70 14 00 ff",
                                        "c0 70 15 00 ff", "c0 70 16 00 ff", "c0 70 17 00 ff", "c0 70 24 00 ff",
                                        "c0 70 25 00 ff", "c0 70 26 00 ff", "c0 70 27 00 ff"}));
}

TEST_F(SimRun, WithoutSectorEraseTheResultFollowsTheReadBack) {
    struct Case {
        const char* what;
        bool keeps_extra;
        int result;
        Strings readbacks;
    };
    const Case cases[] = {
        // Each used sector is read whole, 256 bytes a request.
        {"the erase-all blanked the extra flash", false, 1,
         {"c0 70 00 00 ff", "c0 70 01 00 ff", "c0 70 02 00 ff", "c0 70 03 00 ff", "c0 70 14 00 ff",
          "c0 70 15 00 ff", "c0 70 16 00 ff", "c0 70 17 00 ff", "c0 70 24 00 ff", "c0 70 25 00 ff",
          "c0 70 26 00 ff", "c0 70 27 00 ff"}},
        // Sector 0's dirty byte at 0x700010 lies past its first 16 bytes and
        // is found all the same, in the first read; nothing more is asked.
        {"the erase-all kept a dirty sector", true, 2, {"c0 70 00 00 ff"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kv3sim::SimOptions o = dirty_unit();
        o.ecu.erase_1k = kv3sim::Erase1kMode::Absent;
        o.ecu.erase_all_keeps_extra = c.keeps_extra;
        pf_1k.fill(0);
        pf_1k[0] = pf_1k[5] = pf_1k[9] = 1;
        erase_1k_supported = 0;
        SimUnit unit(o);
        ASSERT_TRUE(unit.start());
        int result = -1;
        const auto out = erase_and_stop(unit, result);
        EXPECT_EQ(out.status, -1);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(erase_1k_supported, 0xFF);
        EXPECT_EQ(unit.commands_of("c4"), Strings{"c4"});
        EXPECT_EQ(unit.commands_of("c0"), c.readbacks);
        if (c.result == 2)
            EXPECT_NE(out.err.find("Your KV3 needs fully erasing. Proceeding to load eraser.s19\n"), std::string::npos);
        else
            EXPECT_EQ(out.err, "Checking if extra flash is erased.\n..done.\n");
    }
}

// A small firmware: header, extra flash, main flash, a folded 16-bit record and
// a data page.
std::vector<std::string> small_image() {
    return {
        srec('0', 0x0000, {'s', 'm', 'a', 'l', 'l'}),
        srec('2', 0x700400, ramp(32, 0x10)),
        srec('2', 0x700420, ramp(32, 0x30)),
        srec('2', 0x7C0000, ramp(64, 0x80)),
        srec('2', 0x7FEFF0, ramp(16, 0xC0)),
        srec('1', 0x8000, ramp(16, 0xE0)),
        srec('2', 0x100800, ramp(16, 0x55)),
        srec('8', 0x7C0000, {}),
    };
}

TEST_F(SimRun, ProgrammedFlashEqualsTheImage) {
    fileBuf = small_image();
    count = static_cast<int32_t>(fileBuf.size());
    filesize = 0;
    for (const std::string_view l : fileBuf) filesize += static_cast<int32_t>(l.size());
    readin_s19();  // the expected flash contents, and the used sectors for the erase

    kv3sim::SimOptions o = dirty_unit();
    SimUnit unit(o);
    ASSERT_TRUE(unit.start());
    const auto out = capture([] {
        wakeup_s12();
        if (erase_s12x() == 0) send_s12x();
    });
    unit.stop();
    EXPECT_EQ(out.status, -1) << out.err;
    EXPECT_EQ(failed_blocks, 0);
    EXPECT_EQ(total_bytes, 5 + 32 + 32 + 64 + 16 + 16 + 16);
    const auto& m = unit.memories();
    size_t differing = 0;
    for (uint32_t a = kv3sim::PFLASH_BASE; a < kv3sim::MONITOR_BASE; ++a)
        if (m.read(a) != pflash[a - PFLASH_BASE]) ++differing;
    EXPECT_EQ(differing, 0u);
    EXPECT_EQ(m.read(0x700400), 0x10);
    EXPECT_EQ(m.read(0x7FEFFF), 0xCF);
    for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(m.read(0x100800 + i), 0x55 + i);
}

TEST_F(SimRun, ARefusedBlockEndsProgrammingThere) {
    fileBuf = small_image();
    count = static_cast<int32_t>(fileBuf.size());
    filesize = 1000;
    kv3sim::SimOptions o;
    kv3sim::ErrorOn refuse;
    refuse.command = C_WRITEX;
    refuse.occurrence = 3;
    refuse.code = 0xE5;
    o.ecu.error_on.push_back(refuse);
    SimUnit unit(o);
    ASSERT_TRUE(unit.start());
    const auto out = capture(send_s12x);
    unit.stop();
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.err, "Error code 0xe5\nAborting - send_block()\nThe ECU refused the block written at 0x700420 (error "
                       "code 0xe5, which the loader does not know); nothing more is written.\n");
    const Strings writes = unit.commands_of("c1");
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[2].substr(0, 14), "c1 70 04 20 1f");
    // The refused block was not carried out, and nothing after it arrived.
    EXPECT_EQ(unit.memories().read(0x700420), 0xFF);
    EXPECT_EQ(unit.memories().read(0x7C0000), 0xFF);
}

}  // namespace
