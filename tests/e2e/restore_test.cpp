// --restore end to end: the settings a backup kept go back into a complete
// unit whose data pages are blank, on a unit in its monitor and, with -j, on
// one running its firmware; a restore cut short prints the command that
// finishes it, and that command works as printed against the unit as the
// restore left it.
#include <gtest/gtest.h>

#include "e2e/window_support.h"

using namespace kv3test;

namespace {

// A backup as a person gets one: the settings backup of a jumperless reflash
// of a unit with its own calibrations, tuning and port states.
struct Source {
    SimProcess sim;
    std::string fw, old_fw, backup;
    bool make() {
        if (!make_window_firmware(sim.dir(), fw, old_fw) || !sim.start(own_unit_args(old_fw))) return false;
        const auto r = run_loader({"-j", "-f", fw, "-c", sim.device(), "--backup-dir", sim.dir()}, "", 90);
        backup = written_backup(r.out);
        return r.status == 0 && !backup.empty();
    }
};

// A unit that holds the firmware whole and its data pages blank.
std::vector<std::string> blank_unit(const std::string& fw, bool in_monitor) {
    std::vector<std::string> args = {"--load", fw};
    for (int page = 0; page < 32; ++page) args.insert(args.end(), {"--fill-page", std::to_string(page) + "=ff"});
    if (in_monitor) args.insert(args.end(), {"--start", "monitor"});
    return args;
}

// Pages 2-5 and the port states as the source unit held them.
void expect_restored(const SimState& s) {
    int wrong = 0;
    for (uint32_t a = 0x100800; a < 0x101800; ++a) wrong += s.at(a) != own_setting(a);
    for (uint32_t a = PORTS; a < PORTS + 0x100; ++a) wrong += s.at(a) != own_setting(a);
    for (uint32_t a = 0x100000; a < 0x100800; ++a) wrong += s.at(a) != 0xFF;
    EXPECT_EQ(wrong, 0) << "bytes of the data pages that are not the backup's kept settings";
}

}  // namespace

TEST(Restore, PutsTheKeptSettingsIntoBlankPagesAndResetsTheUnit) {
    Source src;
    ASSERT_TRUE(src.make());
    for (const bool jumperless : {false, true}) {
        SCOPED_TRACE(jumperless ? "-j, the unit runs its firmware" : "the unit in its monitor");
        SimProcess unit;
        ASSERT_TRUE(unit.start(blank_unit(src.fw, !jumperless))) << unit.error();
        std::vector<std::string> args = {"--restore", src.backup, "-c", unit.device()};
        if (jumperless) args.push_back("-j");
        const auto r = run_loader(args, "", 60);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(contains(r.out, "Restored 4352 bytes from " + src.backup +
                                        ": 0x100800-0x1017FF, 0x107C00-0x107CFF\n"))
            << r.out;
        unit.stop();
        expect_restored(unit.state());
    }
}

// The link is lost in the middle of the restore: the unit waits in its
// monitor, and the printed command, run as printed, finishes the restore over
// the half it already holds. A -j restore prints it without -j.
TEST(Restore, ACutShortRestoreIsFinishedByThePrintedCommand) {
    Source src;
    ASSERT_TRUE(src.make());
    for (const bool jumperless : {false, true}) {
        SCOPED_TRACE(jumperless ? "-j" : "in its monitor");
        SimProcess unit;
        std::vector<std::string> sim_args = blank_unit(src.fw, !jumperless);
        sim_args.insert(sim_args.end(), {"--fault-on", "C1:100=cut"});
        ASSERT_TRUE(unit.start(sim_args)) << unit.error();
        std::vector<std::string> args = {"--restore", src.backup, "-c", unit.device()};
        if (jumperless) args.push_back("-j");
        const auto r = run_loader(args, "", 60);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_TRUE(contains(r.err, "Restore incomplete: 173 of 272 block(s) were not written: the link to the ECU "
                                    "is lost.\n"))
            << r.err;
        EXPECT_FALSE(contains(r.out, "Restored ")) << r.out;
        EXPECT_FALSE(contains(r.err, "Programming stopped")) << r.err;
        EXPECT_TRUE(contains(r.err, "Result: FAILED - the restore is incomplete: 173 block(s) not written (status 1)\n"))
            << r.err;
        unit.stop();
        const SimState half = unit.state();
        EXPECT_EQ(half.at(0x100800), 0xA2) << "the first blocks went in";
        EXPECT_EQ(half.at(PORTS + 0x80), 0xFF) << "the last did not";

        SimProcess again;
        ASSERT_TRUE(again.start({"--state", unit.state_path(), "--start", "monitor"})) << again.error();
        const auto command = advised(r.err, "--restore", again.device());
        ASSERT_FALSE(command.empty()) << r.err;
        EXPECT_EQ(std::count(command.begin(), command.end(), "-j"), 0) << "the unit is in its monitor now";
        const auto rr = run_loader(command, "", 60);
        EXPECT_EQ(rr.status, 0) << rr.out << rr.err;
        again.stop();
        expect_restored(again.state());
    }
}

// A page that holds other bytes cannot take the backup's: the monitor refuses
// the first such block, and no command is offered that would only be refused
// again. The blocks before it went in, and the unit, whose firmware is whole,
// is reset.
TEST(Restore, ABlockThePagesRefuseStopsItAndTheUnitIsReset) {
    Source src;
    ASSERT_TRUE(src.make());
    SimProcess unit;
    std::vector<std::string> sim_args = blank_unit(src.fw, true);
    sim_args.insert(sim_args.end(), {"--fill-page", "3=11", "--transcript", unit.file("t.log")});
    ASSERT_TRUE(unit.start(sim_args)) << unit.error();
    const auto r = run_loader({"--restore", src.backup, "-c", unit.device()}, "", 60);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "Restore stopped: the ECU refused a block. ")) << r.err;
    EXPECT_TRUE(contains(r.err, "The ECU was reset and runs its firmware.\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "Result: FAILED - the ECU refused a block of the restore (status 1)\n")) << r.err;
    EXPECT_TRUE(advised(r.err, "--restore", unit.device()).empty()) << r.err;
    unit.stop();
    const auto t = read_transcript(unit.file("t.log"));
    ASSERT_FALSE(t.rx.empty());
    EXPECT_EQ(t.rx.back(), std::vector<uint8_t>{0xB4}) << "the reset is the last command";
    const SimState s = unit.state();
    EXPECT_EQ(s.at(0x100800), 0xA2) << "page 2 went in before page 3 was refused";
    EXPECT_EQ(s.at(0x100C00), 0x11);
}
