// The check after a reflash, on by default, end to end: on the CRC road (the
// unit restarts into new-serial firmware) only block-CRC requests follow the
// reset; on the read-back road the used sectors are read through the monitor
// before it. A unit that acknowledges writes it never stores fails the check.
#include <gtest/gtest.h>

#include <algorithm>

#include "e2e/window_support.h"

using namespace kv3test;

namespace {

const std::vector<std::string> kFirmware = {"--extra-sectors", "4", "--main-kb", "80"};
// kFirmware uses 4 extra-flash sectors, 80 of main flash and the vectors' one.
constexpr int kSectors = 85;
// The blocks kFirmware touches: 0x70, 0x73, 0x76, 0x79, 0x7C, 0x7D and 0x7F.
constexpr size_t kBlocks = 7;

// What the unit took in after the last reset.
std::vector<std::vector<uint8_t>> after_reset(const TranscriptLog& t) {
    const auto reset = std::find(t.rx.rbegin(), t.rx.rend(), std::vector<uint8_t>{0xB4});
    if (reset == t.rx.rend()) return {};
    return std::vector<std::vector<uint8_t>>(reset.base(), t.rx.end());
}

bool all_block_crc_requests(const std::vector<std::vector<uint8_t>>& units) {
    return std::all_of(units.begin(), units.end(), [](const std::vector<uint8_t>& u) {
        return u.size() == 13 && u[0] == 0x00 && u[1] == 0x07 && u[2] == 0x6B;
    });
}

struct Unit {
    SimProcess sim;
    std::string fw;

    // A unit running older firmware of the same family, or the file itself.
    bool start(const std::vector<std::string>& sim_args, const std::vector<std::string>& fw_args = kFirmware,
               bool holds_file = false) {
        fw = make_firmware(sim.dir(), "fw.s19", fw_args);
        std::vector<std::string> old_args = fw_args;
        if (!holds_file) old_args.insert(old_args.end(), {"--seed", "2"});
        const std::string old_fw = make_firmware(sim.dir(), "old.s19", old_args);
        std::vector<std::string> args = {"--load", old_fw, "--transcript", sim.file("t.log")};
        args.insert(args.end(), sim_args.begin(), sim_args.end());
        return !fw.empty() && !old_fw.empty() && sim.start(args);
    }
    TranscriptLog transcript() const { return read_transcript(sim.file("t.log")); }
};

std::string verified(const std::string& file, int sectors) {
    return "Verified: the ECU holds " + file + " (" + std::to_string(sectors) + " sectors)\n";
}

}  // namespace

// A whole flash: all 16 blocks are touched, and a good reflash costs one
// request a block.
TEST(Verify, JumperlessReflashComparesBlockCrcsAfterTheReset) {
    Unit u;
    ASSERT_TRUE(u.start({}, {})) << u.sim.error();
    const auto r = run_loader({"-j", "--verify", "-f", u.fw, "-c", u.sim.device()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(contains(r.out, "Verifying: comparing the CRCs of")) << r.out;
    EXPECT_TRUE(contains(r.out, "\nVerified: the ECU holds " + u.fw + " (")) << r.out;
    EXPECT_EQ(last_line(r.out).rfind("Result: success - wrote ", 0), 0u) << r.out;
    EXPECT_TRUE(contains(last_line(r.out), " s, verified")) << r.out;
    u.sim.stop();
    const auto t = u.transcript();
    EXPECT_TRUE(t.starting({0xC0, 0x70}).empty() && t.starting({0xC0, 0x7C}).empty()) << "no flash read-back";
    const auto after = after_reset(t);
    EXPECT_EQ(after.size(), 16u);
    EXPECT_TRUE(all_block_crc_requests(after));
    for (size_t i = 0; i < after.size() && i < 16; ++i) EXPECT_EQ(after[i][4], 0x70 + i);
}

TEST(Verify, MonitorReflashReadsTheUsedSectorsBackBeforeTheReset) {
    for (int level : {1, 0}) {
        SCOPED_TRACE(level);
        Unit u;
        ASSERT_TRUE(u.start({"--start", "monitor"})) << u.sim.error();
        const auto r = run_loader({"-d", std::to_string(level), "-f", u.fw, "-c", u.sim.device()});
        EXPECT_EQ(r.status, 0) << r.err;
        // The result line at every level; the rest only from level 1.
        EXPECT_TRUE(contains(r.out, verified(u.fw, kSectors))) << r.out;
        EXPECT_EQ(contains(r.out, "Verifying: reading back 85 sectors\n["), level == 1) << r.out;
        EXPECT_EQ(contains(r.out, "] 100.0%\n" + verified(u.fw, kSectors)), level == 1) << r.out;
        u.sim.stop();
        const auto t = u.transcript();
        // Four reads of 256 bytes a sector of program flash, all before the
        // reset; nothing after it. (The others read the settings to preserve.)
        size_t reads = 0;
        for (const auto& unit : t.starting({0xC0})) {
            if (unit.size() != 5 || unit[1] < 0x70) continue;
            ++reads;
            EXPECT_EQ(unit[4], 0xFF);
        }
        EXPECT_EQ(reads, 4u * kSectors);
        EXPECT_EQ(t.rx.back(), std::vector<uint8_t>{0xB4});
    }
}

// The unit holds the file; the quick reflash changes three sectors.
TEST(Verify, QuickReflashIsComparedWithTheNewFirmwareAfterItsReset) {
    Unit u;
    ASSERT_TRUE(u.start({}, kFirmware, true)) << u.sim.error();
    std::vector<std::string> tweak = kFirmware;
    tweak.insert(tweak.end(), {"--tweak", "3"});
    const std::string tweaked = make_firmware(u.sim.dir(), "tweaked.s19", tweak);
    const auto r = run_loader({"-q", "--verify", "-f", tweaked, "-c", u.sim.device()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "3 x 1k pages to write.\n")) << r.out;
    EXPECT_TRUE(contains(r.out, verified(tweaked, kSectors) + "Wrote 3072 bytes\n")) << r.out;
    u.sim.stop();
    const auto after = after_reset(u.transcript());
    EXPECT_EQ(after.size(), kBlocks);
    EXPECT_TRUE(all_block_crc_requests(after));
}

// The check proves itself: one sector keeps its old bytes while every write
// to it is acknowledged. Both roads find it and name it.
TEST(Verify, ASectorThatKeptItsOldBytesFailsTheRunAndIsNamed) {
    for (bool jumperless : {true, false}) {
        SCOPED_TRACE(jumperless ? "CRC road" : "read-back road");
        forget_unfinished_runs();  // a unit of its own: the first one's record does not name it
        Unit u;
        std::vector<std::string> args = {"--stuck-sector", "7c4400"};
        if (!jumperless) args.insert(args.end(), {"--start", "monitor"});
        ASSERT_TRUE(u.start(args)) << u.sim.error();
        std::vector<std::string> loader = {"-f", u.fw, "-c", u.sim.device()};
        if (jumperless) loader.push_back("-j");
        const auto r = run_loader(loader);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, "Verify failed: 1 of 85 sectors differ from " + u.fw + ": 0x7c4400\n")) << r.err;
        EXPECT_EQ(last_line(r.err), "Result: FAILED - the ECU does not hold the file in 1 sector(s) (status 1)");
        EXPECT_FALSE(contains(r.out, "Verified")) << r.out;
        EXPECT_FALSE(contains(r.out, "Result:")) << r.out;
        // What the advice says of the reset is what happened: the CRC road
        // checks after the reset and sends the unit back; the read-back road
        // checks before it and keeps the unit in its monitor.
        const std::string reset_then_back = "every block was written and the ECU was reset,\n"
                                            "but the check after the reset did not show that the flash holds the "
                                            "file, and it waits in its boot\nmonitor.\n";
        EXPECT_EQ(contains(r.err, reset_then_back), jumperless) << r.err;
        EXPECT_EQ(contains(r.err, "so the ECU was not reset into it"), !jumperless) << r.err;
        EXPECT_EQ(!read_transcript(u.sim.file("t.log")).starting({0xB4}).empty(), jumperless);
    }
}

// An unanswered request is no finding: the sector is asked again. The unit
// keeps its old bytes in 0x7d1000; the first sector request after the reset
// (0x7d0000, which holds the file; the 8th 'k': 6 blocks, then the piece of
// 0x7d) gets a garbled reply. Only the stuck sector is named.
TEST(Verify, AnUnansweredSectorRequestIsAskedAgainNotCountedAsADifference) {
    Unit u;
    ASSERT_TRUE(u.start({"--stuck-sector", "7d1000", "--fault-on", "6B:8=garble"})) << u.sim.error();
    const auto r = run_loader({"-j", "-f", u.fw, "-c", u.sim.device(), "--backup-dir", u.sim.dir()});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Fetching CRC failed")) << r.err;
    EXPECT_TRUE(contains(r.err, "Verify failed: 1 of 85 sectors differ from " + u.fw + ": 0x7d1000\n")) << r.err;
    u.sim.stop();
    size_t asked = 0;
    for (const auto& unit : after_reset(u.transcript()))
        if (unit.size() == 13 && unit[4] == 0x7D && unit[5] == 0x00 && unit[6] == 0x04) ++asked;
    EXPECT_EQ(asked, 2u) << "the sector at 0x7d0000 asked twice";
}

// The third answer on the read-back road: one reply of the check's reads
// comes back garbled (the first after the 128 of the snapshot: the file's
// page 0). Nothing is claimed either way, the unit is not reset, and the
// recovery advised, run as printed, reads it all back and ends "holds the file".
TEST(Verify, AReadBackThatFailsIsCouldNotBeCheckedAndTheRecoverySettlesIt) {
    Unit u;
    ASSERT_TRUE(u.start({"--start", "monitor", "--fault-on", "C0:129=garble"})) << u.sim.error();
    const auto r = run_loader({"-f", u.fw, "-c", u.sim.device(), "--backup-dir", u.sim.dir()});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Could not check the ECU against " + u.fw +
                                    ": the data pages at 0x100000 could not be read back.\n"))
        << r.err;
    EXPECT_FALSE(contains(r.err, "Verify failed")) << r.err;
    EXPECT_FALSE(contains(r.out, "Verified")) << r.out;
    EXPECT_EQ(last_line(r.err),
              "Result: FAILED - could not be checked: the data pages at 0x100000 could not be read back (status 1)");
    u.sim.stop();
    EXPECT_TRUE(u.transcript().starting({0xB4}).empty()) << "a unit not known to hold the file is not reset";

    SimProcess again;
    ASSERT_TRUE(again.start({"--state", u.sim.state_path(), "--start", "monitor"})) << again.error();
    const auto rr = run_process(KV3LOADER_PATH, advised(r.err, "--recover", again.device()), "", 90, again.dir());
    EXPECT_EQ(rr.status, 0) << rr.out << rr.err;
    EXPECT_TRUE(contains(rr.out, verified(u.fw, kSectors))) << rr.out;
    again.stop();
    expect_image(again.state(), u.fw);
}

// Every advised command carries the check: after a -j run whose check found
// a sector that keeps its old bytes, the recovery it prints, run as printed
// against the same unit (the sector still stuck), fails on the same sector
// instead of ending "success ... not verified".
TEST(Verify, TheAdvisedRecoveryOfAFailedCheckFailsItsOwnCheckToo) {
    Unit u;
    ASSERT_TRUE(u.start({"--stuck-sector", "7d1000"})) << u.sim.error();
    const auto r = run_loader({"-j", "-f", u.fw, "-c", u.sim.device(), "--backup-dir", u.sim.dir()});
    EXPECT_EQ(r.status, 1);
    const std::string differs = "Verify failed: 1 of 85 sectors differ from " + u.fw + ": 0x7d1000\n";
    EXPECT_TRUE(contains(r.err, differs)) << r.err;
    u.sim.stop();
    const auto recover = advised(r.err, "--recover", "");
    ASSERT_FALSE(recover.empty()) << r.err;
    EXPECT_EQ(std::count(recover.begin(), recover.end(), "--no-verify"), 0) << r.err;

    SimProcess again;
    ASSERT_TRUE(again.start({"--state", u.sim.state_path(), "--start", "monitor", "--stuck-sector", "7d1000",
                             "--transcript", again.file("t.log")}))
        << again.error();
    const auto rr = run_process(KV3LOADER_PATH, advised(r.err, "--recover", again.device()), "", 90, again.dir());
    EXPECT_EQ(rr.status, 1) << rr.out << rr.err;
    EXPECT_TRUE(contains(rr.err, differs)) << rr.err;
    EXPECT_FALSE(contains(rr.out, "Result: success")) << rr.out;
    EXPECT_EQ(last_line(rr.err), "Result: FAILED - the ECU does not hold the file in 1 sector(s) (status 1)");
    // Not reset into the firmware that failed: it waits in its monitor, and
    // the advice gives the same recovery again.
    EXPECT_EQ(advised(rr.err, "--recover", ""), recover) << rr.err;
    again.stop();
    EXPECT_TRUE(read_transcript(again.file("t.log")).starting({0xB4}).empty());
}

// Records shorter than 16 bytes: the image holds a zero fill after each one
// that the programming pass never writes, while the quick reflash writes
// whole sectors, fill included. Either way a good reflash verifies.
TEST(Verify, ShortRecordsVerifyAfterAFullAndAfterAQuickReflash) {
    std::vector<std::string> fw_args = kFirmware;
    fw_args.insert(fw_args.end(), {"--record-bytes", "12"});
    Unit u;
    ASSERT_TRUE(u.start({}, fw_args)) << u.sim.error();
    // The last record of each extra sector and of the main flash is short and
    // its fill reaches into the next sector, which the file thus uses too.
    const int sectors = kSectors + 5;
    const auto full = run_loader({"-j", "--verify", "-f", u.fw, "-c", u.sim.device()});
    EXPECT_EQ(full.status, 0) << full.err;
    EXPECT_TRUE(contains(full.out, verified(u.fw, sectors))) << full.out;
    const auto quick = run_loader({"-q", "--verify", "-f", u.fw, "-c", u.sim.device()});
    EXPECT_EQ(quick.status, 0) << quick.err;
    EXPECT_TRUE(contains(quick.out, "5 x 1k pages to write.\n")) << quick.out;
    EXPECT_TRUE(contains(quick.out, verified(u.fw, sectors))) << quick.out;
    u.sim.stop();
    EXPECT_EQ(after_reset(u.transcript()).size(), kBlocks);
}

// New firmware that never gives a valid answer: the wait ends after its
// bound, one wake-up exchange finds no monitor in its place, and no claim is
// made about the flash: the run fails as "could not be checked" and says how
// to settle it, through the boot monitor. Run as printed with the jumper
// fitted, that command reads the flash back and ends "holds the file".
TEST(Verify, FirmwareThatNeverAnswersAfterTheResetIsNoProof) {
    Unit u;
    ASSERT_TRUE(u.start({"--error-on", "6B=85"})) << u.sim.error();
    const auto r = run_loader({"-j", "-f", u.fw, "-c", u.sim.device(), "--backup-dir", u.sim.dir()});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Could not check the ECU against " + u.fw +
                                    ": the new firmware did not answer the CRC request after the reset.\n"))
        << r.err;
    EXPECT_EQ(last_line(r.err), "Result: FAILED - could not be checked: the new firmware did not answer the CRC "
                                "request after the reset (status 1)");
    EXPECT_FALSE(contains(r.out, "Verified")) << r.out;
    EXPECT_FALSE(contains(r.err, "Verify failed")) << r.err;
    EXPECT_FALSE(contains(r.err, "The ECU has no complete firmware")) << r.err;
    EXPECT_TRUE(contains(r.err, "fit the boot jumper and power it on.\nThen recover it with this command")) << r.err;
    u.sim.stop();
    auto after = after_reset(u.transcript());
    ASSERT_EQ(after.size(), 11u) << "one block's request, asked again up to the bound, then a wake-up";
    EXPECT_EQ(after.back(), std::vector<uint8_t>{0x0D});
    after.pop_back();
    EXPECT_TRUE(all_block_crc_requests(after));

    SimProcess jumper;
    ASSERT_TRUE(jumper.start({"--state", u.sim.state_path(), "--jumper"})) << jumper.error();
    const auto settle = advised(r.err, "--recover", jumper.device());
    ASSERT_FALSE(settle.empty()) << r.err;
    const auto s = run_process(KV3LOADER_PATH, settle, "", 90, jumper.dir());
    EXPECT_EQ(s.status, 0) << s.out << s.err;
    EXPECT_TRUE(contains(s.out, verified(u.fw, kSectors))) << s.out;
    EXPECT_TRUE(contains(last_line(s.out), " s, verified")) << s.out;
}
