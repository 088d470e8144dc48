// Once the flash is erased the run finishes: a first signal only warns, a
// closed terminal is ignored, the quick reflash stops between sectors only; a
// stop before the erase gives the unit back to its firmware; a firmware link
// that keeps failing ends the quick reflash before anything is erased.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "e2e/background_run.h"
#include "e2e/window_support.h"

using namespace kv3test;

namespace {

// A unit running older firmware of the same family with its own settings.
struct Unit {
    SimProcess sim;
    std::string fw, old_fw;
    SimState before;
    bool start(const std::vector<std::string>& extra) {
        if (!make_window_firmware(sim.dir(), fw, old_fw)) return false;
        std::vector<std::string> args = own_unit_args(old_fw);
        args.insert(args.end(), {"--transcript", sim.file("t.log")});
        args.insert(args.end(), extra.begin(), extra.end());
        if (!sim.start(args)) return false;
        before = sim.state();
        return before.ok();
    }
    TranscriptLog transcript() const { return read_transcript(sim.file("t.log")); }
};

}  // namespace

// One Ctrl-C while the flash is being erased: a warning, and the run completes.
// The terminal hung up at the same point: no word, and the run completes; what
// it prints afterwards goes nowhere.
TEST(Finish, OneSignalOrAHangUpInsideTheWindowLetsTheRunComplete) {
    for (const bool hang_up : {false, true}) {
        SCOPED_TRACE(hang_up ? "terminal hung up" : "one SIGINT");
        Unit u;
        ASSERT_TRUE(u.start({"--slow-erase", "1000"})) << u.sim.error();
        Background b;
        ASSERT_TRUE(b.start({"-j", "-f", u.fw, "-c", u.sim.device()}, u.sim.dir(), hang_up));
        ASSERT_TRUE(unit_took(u.sim.file("t.log"), "b6"));
        if (hang_up) {
            b.hang_up();
        } else {
            kill(b.pid, SIGINT);
        }
        EXPECT_EQ(b.wait(), 0) << b.err() << b.terminal;
        if (!hang_up) {
            const std::string err = b.err();
            EXPECT_TRUE(contains(err, "\nSIGINT: stopping now would leave the ECU without firmware, so the "
                                      "programming goes on.\nA second SIGINT or SIGTERM within 10 s stops it at "
                                      "the next block.\n"))
                << err;
            EXPECT_FALSE(contains(err, "The ECU has no complete firmware")) << err;
            EXPECT_EQ(last_line(b.out()).rfind("Result: success - wrote ", 0), 0u) << b.out();
        }
        u.sim.stop();
        expect_image(u.sim.state(), u.fw);
        EXPECT_EQ(u.transcript().starting({0xB4}).size(), 1u) << "the final reset";
    }
}

// The quick reflash stopped by two signals: a sector it erased is written
// whole, no sector is erased after the stop, and the count of blocks not
// written covers every changed sector left.
TEST(Finish, QuickReflashStopsBetweenSectorsOnly) {
    const std::vector<std::string> fw_args = {"--extra-sectors", "4", "--main-kb", "16"};
    SimProcess sim;
    const std::string old_fw = make_firmware(sim.dir(), "old.s19", fw_args);
    std::vector<std::string> tweak = fw_args;
    tweak.insert(tweak.end(), {"--tweak", "4"});
    const std::string fw = make_firmware(sim.dir(), "fw.s19", tweak);
    ASSERT_FALSE(fw.empty() || old_fw.empty());
    // Each reply a little late: a sector's 64 writes take more than a second.
    ASSERT_TRUE(sim.start({"--load", old_fw, "--transcript", sim.file("t.log"), "--reply-delay", "20"}))
        << sim.error();
    const auto file = file_bytes(fw);
    const auto old_file = file_bytes(old_fw);
    std::set<uint32_t> changed;
    for (const auto& [a, byte] : file)
        if (a >= 0x700000 && old_file.count(a) && old_file.at(a) != byte) changed.insert(a & ~0x3FFu);
    ASSERT_EQ(changed.size(), 4u);

    Background b;
    // The records as they stand: the late replies would choose long blocks.
    ASSERT_TRUE(b.start({"-q", "-f", fw, "-c", sim.device(), "--write-size", "records"}, sim.dir()));
    ASSERT_TRUE(unit_took(sim.file("t.log"), "c4"));
    kill(b.pid, SIGINT);
    ASSERT_TRUE(b.err_shows("so the programming goes on.\n")) << b.err();
    kill(b.pid, SIGINT);
    EXPECT_EQ(b.wait(), 1) << b.err();
    sim.stop();

    const auto t = read_transcript(sim.file("t.log"));
    std::set<uint32_t> erased;
    for (const auto& u : t.starting({0xC4}))
        if (u.size() == 4) erased.insert(static_cast<uint32_t>(u[1]) << 16 | u[2] << 8 | u[3]);
    ASSERT_GE(erased.size(), 1u);
    ASSERT_LT(erased.size(), changed.size()) << "the stop came after the last sector";
    const std::string err = b.err();
    EXPECT_TRUE(contains(err, "Programming stopped: interrupted (SIGINT). " +
                                  std::to_string(64 * (changed.size() - erased.size())) +
                                  " block(s) were not written.\n"))
        << err;
    EXPECT_TRUE(contains(err, "The ECU has no complete firmware")) << err;
    EXPECT_TRUE(t.starting({0xB4}).empty()) << "an incomplete unit is not reset";
    // Every sector holds the new firmware or its old bytes, never a blank or half-written one.
    const SimState s = sim.state();
    for (const uint32_t sector : changed) {
        const bool rewritten = erased.count(sector) != 0;
        int wrong = 0;
        for (uint32_t a = sector; a < sector + 0x400; ++a) {
            const auto& want = rewritten ? file : old_file;
            if (want.count(a) && s.at(a) != want.at(a)) ++wrong;
        }
        EXPECT_EQ(wrong, 0) << std::hex << "sector 0x" << sector << (rewritten ? " (rewritten)" : " (left)");
    }
}

// A stop after the boot entry but before the erase: the unit gets its firmware
// back, or, when its monitor does not answer, the person is told how.
TEST(Finish, AStopBeforeTheEraseGivesTheUnitBack) {
    {
        SCOPED_TRACE("the monitor answers");
        Unit u;
        ASSERT_TRUE(u.start({"--error-on", "C0:3=E5"})) << u.sim.error();
        auto r = run_loader({"-j", "-f", u.fw, "-c", u.sim.device(), "--reply-timeout", "2"}, "", 60);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, "Nothing was erased: the ECU was reset and runs its firmware again.\n")) << r.err;
        EXPECT_FALSE(contains(r.err, "The ECU has no complete firmware")) << r.err;
        ASSERT_TRUE(unit_took(u.sim.file("t.log"), "b4"));
        // The reset, then only the probe that finds the firmware running again.
        const auto rx = u.transcript().rx;
        const auto reset = std::find(rx.rbegin(), rx.rend(), std::vector<uint8_t>{0xB4});
        ASSERT_NE(reset, rx.rend());
        for (auto after = rx.rbegin(); after != reset; ++after) EXPECT_EQ(*after, std::vector<uint8_t>{'Q'});
        // The next jumperless run finds the firmware running, as the first one did.
        r = run_loader({"-j", "--no-verify", "-f", u.fw, "-c", u.sim.device()}, "", 60);
        EXPECT_EQ(r.status, 0) << r.err;
        u.sim.stop();
        expect_image(u.sim.state(), u.fw);
    }
    {
        SCOPED_TRACE("the unit falls silent");
        Unit u;
        ASSERT_TRUE(u.start({"--fault-on", "C0:2=silent"})) << u.sim.error();
        const auto r = run_loader({"-j", "-f", u.fw, "-c", u.sim.device(), "--reply-timeout", "1"}, "", 60);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, "Nothing was erased, but the ECU does not answer: it may wait in its boot "
                                    "monitor.\nPower it off and on again to start its firmware.\n"))
            << r.err;
        u.sim.stop();
        EXPECT_TRUE(u.sim.state().bytes == u.before.bytes);
    }
}

// Firmware whose every CRC reply is garbled: three failed requests and the
// quick reflash ends, long before the pauses of a retry for every block would.
TEST(Finish, GarbledCrcRepliesEndTheQuickReflashBeforeAnythingIsErased) {
    Unit u;
    ASSERT_TRUE(u.start({"--fault-on", "6B=garble"})) << u.sim.error();
    const auto r = run_loader({"-q", "-f", u.fw, "-c", u.sim.device()}, "", 20);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "The link to the running firmware is unreliable: 3 CRC requests in a row failed; "
                                "stopping before anything is erased.\n"))
        << r.err;
    EXPECT_TRUE(contains(last_line(r.err), "Result: FAILED - ")) << r.err;
    u.sim.stop();
    const auto t = u.transcript();
    EXPECT_EQ(t.starting({0x00, 0x07, 0x6B}).size(), 3u);
    EXPECT_TRUE(t.starting({0xC4}).empty() && t.starting({0xB6}).empty());
    EXPECT_TRUE(u.sim.state().bytes == u.before.bytes);
}

// One byte too many in the answer to 'F' stays in the input: drained before
// each request, it shifts no reply.
TEST(Finish, AStrayByteBeforeTheCrcRequestsShiftsNoReply) {
    Unit u;
    ASSERT_TRUE(u.start({"--serial-reply", "0010"})) << u.sim.error();
    const auto r = run_loader({"-q", "-f", u.fw, "-c", u.sim.device()}, "", 60);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(contains(r.err, "invalid length")) << r.err;
    EXPECT_FALSE(contains(r.err, "Fetching CRC failed")) << r.err;
    u.sim.stop();
    expect_image(u.sim.state(), u.fw);
}

// The link is lost while the new firmware is being checked after the reset:
// everything was written, the unit runs, but nothing proves its flash. The run
// fails without claiming either way, and both commands it prints work as
// printed: the quick reflash against the unit as it was left (it finds every
// sector as the file has it), and, for the unit had it come back in its boot
// monitor, the recovery from the backup, or without one (--backup-optional)
// a reflash that keeps the calibrations and port states it wrote back.
TEST(Finish, ALinkLostDuringTheCheckAfterTheResetLeavesCommandsThatWorkAsPrinted) {
    for (const bool backup : {true, false}) {
        SCOPED_TRACE(backup ? "with a backup" : "without a backup");
        Unit u;
        // The first 'k' is the wait for the new firmware, the second asks for a block.
        ASSERT_TRUE(u.start({"--fault-on", "6B:2=cut"})) << u.sim.error();
        std::vector<std::string> args = {"-j", "-f", u.fw, "-c", u.sim.device(), "--backup-dir"};
        if (backup)
            args.push_back(u.sim.dir());
        else
            args.insert(args.end(), {u.sim.dir() + "/no/such/dir", "--backup-optional"});
        const auto r = backup ? run_loader(args, "", 90) : run_loader_without_state_folder(args, "", 90);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_TRUE(contains(r.err, "Could not check the ECU against " + u.fw +
                                        ": the link to the ECU was lost during the check.\n"))
            << r.err;
        EXPECT_FALSE(contains(r.err, "Verify failed")) << r.err;
        EXPECT_FALSE(contains(r.err, "The ECU has no complete firmware")) << r.err;
        EXPECT_FALSE(contains(r.out, "Verified")) << r.out;
        EXPECT_EQ(last_line(r.err),
                  "Result: FAILED - could not be checked: the link to the ECU was lost during the check (status 1)");
        EXPECT_EQ(advised_backup(r.err), written_backup(r.out)) << r.err;
        EXPECT_EQ(written_backup(r.out).empty(), !backup) << r.out;
        u.sim.stop();
        const SimState left = u.sim.state();
        expect_image(left, u.fw);
        expect_data_pages(left, u.before, u.fw, 0x3C, true);

        {
            SimProcess again;
            ASSERT_TRUE(again.start({"--state", u.sim.state_path()})) << again.error();
            const auto check = advised(r.err, "-q", again.device());
            ASSERT_FALSE(check.empty()) << r.err;
            // Without a backup the next run cannot write one either.
            EXPECT_EQ(std::count(check.begin(), check.end(), "--backup-optional"), backup ? 0 : 1) << r.err;
            // Where a person would run it: here a folder nobody else uses.
            const auto c = run_process(KV3LOADER_PATH, check, "", 90, again.dir());
            EXPECT_EQ(c.status, 0) << c.out << c.err;
            EXPECT_TRUE(
                contains(c.out, "Result: nothing to do - the ECU's program flash already holds this firmware\n"))
                << c.out;
            again.stop();
            EXPECT_TRUE(again.state().bytes == left.bytes) << "a check of a unit that holds the file changes nothing";
        }
        // The second command stands after the words for a unit in its monitor.
        const std::string monitor_part = r.err.substr(r.err.find("If it answers only in its boot monitor"));
        SimProcess in_monitor;
        ASSERT_TRUE(in_monitor.start({"--state", u.sim.state_path(), "--start", "monitor"})) << in_monitor.error();
        const auto second = advised(monitor_part, "-f", in_monitor.device());
        ASSERT_FALSE(second.empty()) << r.err;
        EXPECT_EQ(second[0], backup ? "--recover" : "-f") << r.err;
        EXPECT_EQ(std::count(second.begin(), second.end(), "--backup-optional"), backup ? 0 : 1) << r.err;
        const auto rr = run_process(KV3LOADER_PATH, second, "", 90, in_monitor.dir());
        EXPECT_EQ(rr.status, 0) << rr.out << rr.err;
        in_monitor.stop();
        const SimState recovered = in_monitor.state();
        expect_image(recovered, u.fw);
        // Without a backup, the monitor road keeps calibrations and ports only.
        expect_data_pages(recovered, u.before, u.fw, backup ? 0x3C : 0x0C, true);
    }
}
