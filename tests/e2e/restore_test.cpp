// --restore end to end: the settings a backup kept go back into a complete
// unit whose data pages are blank, on a unit in its monitor and, with -j, on
// one running its firmware; a restore cut short prints the command that
// finishes it, and that command works as printed against the unit as the
// restore left it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "e2e/background_run.h"
#include "e2e/window_support.h"
#include "support/child_process.h"
#include "support/srec_build.h"

using namespace kv3test;

namespace {

// A backup as a person gets one: the settings backup of a jumperless reflash
// of a unit with its own calibrations, tuning and port states.
struct Source {
    SimProcess sim;
    std::string fw, old_fw, backup;
    // extra: more of the unit's own bytes (pages the run does not keep).
    bool make(const std::vector<std::string>& extra = {}) {
        if (!make_window_firmware(sim.dir(), fw, old_fw)) return false;
        std::vector<std::string> args = own_unit_args(old_fw);
        args.insert(args.end(), extra.begin(), extra.end());
        if (!sim.start(args)) return false;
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

// Pages 2-5 and the port states as the source unit held them, the port
// byte every reflash forces as that reflash writes it; pages 0-1 blank
// unless a reflash wrote them from its file (rest_blank false).
void expect_restored(const SimState& s, bool rest_blank = true) {
    int wrong = 0;
    for (uint32_t a = 0x100800; a < 0x101800; ++a) wrong += s.at(a) != own_setting(a);
    for (uint32_t a = PORTS; a < PORTS + 0x100; ++a) wrong += s.at(a) != kept_setting(a);
    for (uint32_t a = 0x100000; a < 0x100800 && rest_blank; ++a) wrong += s.at(a) != 0xFF;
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

// A page that holds other bytes cannot take the backup's: the pages are read
// first, nothing is written, the page is named, and the unit, whose firmware
// is whole, is reset. The next step it gives, the recovery from the backup,
// works as printed once the boot jumper is fitted.
TEST(Restore, PagesHoldingOtherBytesAreRefusedBeforeTheFirstWrite) {
    Source src;
    ASSERT_TRUE(src.make());
    SimProcess unit;
    std::vector<std::string> sim_args = blank_unit(src.fw, true);
    sim_args.insert(sim_args.end(), {"--fill-page", "3=11", "--transcript", unit.file("t.log")});
    ASSERT_TRUE(unit.start(sim_args)) << unit.error();
    const auto r = run_loader({"--restore", src.backup, "-c", unit.device()}, "", 60);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "Restore refused: the ECU's page 3 holds other bytes than " + src.backup +
                                    " where it is not blank (the first at 0x100C00: 0x11, the backup has 0xA3).\n"
                                    "Nothing was written: a restore writes only into blank pages, or pages that "
                                    "already hold the backup's bytes.\n"))
        << r.err;
    EXPECT_TRUE(contains(r.err, "The ECU was reset to start its firmware. If the boot jumper is fitted, it stays in its "
                                "boot\nmonitor: remove the jumper and power the ECU off and on.\n"))
        << r.err;
    EXPECT_TRUE(contains(r.err, "Result: FAILED - the ECU's pages hold other settings: nothing was restored (status 1)\n"))
        << r.err;
    EXPECT_FALSE(contains(r.out, "Restored ")) << r.out;
    EXPECT_TRUE(advised(r.err, "--restore", unit.device()).empty()) << r.err;
    unit.stop();
    const auto t = read_transcript(unit.file("t.log"));
    ASSERT_FALSE(t.rx.empty());
    EXPECT_TRUE(t.starting({0xC1}).empty()) << "a block was written";
    EXPECT_FALSE(t.starting({0xC0}).empty()) << "the pages were not read";
    EXPECT_EQ(t.rx.back(), std::vector<uint8_t>{0xB4}) << "the reset is the last command";
    const SimState s = unit.state();
    EXPECT_EQ(s.at(0x100800), 0xFF) << "page 2 was written before page 3 was found to hold other bytes";
    EXPECT_EQ(s.at(0x100C00), 0x11);

    SimProcess again;
    ASSERT_TRUE(again.start({"--state", unit.state_path(), "--jumper"})) << again.error();
    const auto command = advised(r.err, "--recover", again.device());
    ASSERT_FALSE(command.empty()) << r.err;
    const auto rr = run_loader(command, "", 90);
    EXPECT_EQ(rr.status, 0) << rr.out << rr.err;
    again.stop();
    expect_restored(again.state(), false);
}

// A byte the unit acknowledged but did not store is found by the read-back
// of every byte written: a failure, never "Restored". The command it prints
// finishes the restore as printed.
TEST(Restore, ABlockNotStoredIsFoundByTheReadBack) {
    Source src;
    ASSERT_TRUE(src.make());
    SimProcess unit;
    std::vector<std::string> sim_args = blank_unit(src.fw, true);
    sim_args.insert(sim_args.end(), {"--fault-on", "C1:5=unstored"});
    ASSERT_TRUE(unit.start(sim_args)) << unit.error();
    const auto r = run_loader({"--restore", src.backup, "-c", unit.device()}, "", 60);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "Restore failed: the ECU did not store 16 byte(s) of the settings written, the first "
                                "at 0x100840.\n"))
        << r.err;
    EXPECT_TRUE(contains(r.err, "Result: FAILED - the ECU did not store 16 byte(s) of the restore (status 1)\n")) << r.err;
    EXPECT_FALSE(contains(r.out, "Restored ")) << r.out;
    unit.stop();

    SimProcess again;
    ASSERT_TRUE(again.start({"--state", unit.state_path()})) << again.error();
    const auto command = advised(r.err, "--restore", again.device());
    ASSERT_FALSE(command.empty()) << r.err;
    EXPECT_EQ(std::count(command.begin(), command.end(), "-j"), 1) << "the unit was reset and runs its firmware";
    const auto rr = run_loader(command, "", 60);
    EXPECT_EQ(rr.status, 0) << rr.out << rr.err;
    again.stop();
    expect_restored(again.state());
}

// Pages the run did not keep are in the backup too: --pages puts them back
// into the unit the run erased them on.
TEST(Restore, AnyPageTheBackupHoldsGoesBackWithPages) {
    Source src;
    ASSERT_TRUE(src.make({"--fill-page", "9=a9", "--fill-page", "12=ac"}));
    const SimState erased = src.sim.state();
    EXPECT_EQ(erased.at(0x102400), 0xFF) << "the reflash wrote page 9 from nothing";
    const auto r = run_loader({"--restore", src.backup, "--pages", "9,12", "-c", src.sim.device(), "-j"}, "", 60);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Restored 2048 bytes from " + src.backup + ": 0x102400-0x1027FF, 0x103000-0x1033FF\n"))
        << r.out;
    src.sim.stop();
    const SimState s = src.sim.state();
    int wrong = 0;
    for (uint32_t a = 0x102400; a < 0x102800; ++a) wrong += s.at(a) != 0xA9;
    for (uint32_t a = 0x103000; a < 0x103400; ++a) wrong += s.at(a) != 0xAC;
    for (uint32_t a = 0x100800; a < 0x101800; ++a) wrong += s.at(a) != own_setting(a);
    EXPECT_EQ(wrong, 0) << "pages 9 and 12 as the backup holds them, the kept pages as they were";

    const auto bad = run_loader({"--restore", src.backup, "--pages", "9,31", "-c", src.sim.device()}, "", 10);
    EXPECT_EQ(bad.status, 1);
    EXPECT_TRUE(contains(bad.err, "--pages takes data page numbers from 0 to 30 and \"ports\", separated by commas: "
                                  "\"31\" is none of them\n"))
        << bad.err;
}

// A reflash erases the unit's own bytes on pages it does not keep (9 and 12
// here, on a -q run that old-serial firmware turns into a full one): the run
// names them with the backup that holds them, the backup's header names
// every page it holds, and the command printed for them puts them back as
// printed.
TEST(Restore, PagesAReflashDidNotKeepComeBackWithTheCommandItPrinted) {
    SimProcess unit;
    std::string fw, old_fw;
    ASSERT_TRUE(make_window_firmware(unit.dir(), fw, old_fw));
    std::vector<std::string> args = own_unit_args(old_fw);
    args.insert(args.end(), {"--serial", "old", "--fill-page", "9=a9", "--fill-page", "12=ac"});
    ASSERT_TRUE(unit.start(args)) << unit.error();
    const auto r = run_loader({"-q", "-f", fw, "-c", unit.device(), "--backup-dir", unit.dir()}, "", 90);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string backup = written_backup(r.out);
    ASSERT_FALSE(backup.empty()) << r.out;
    EXPECT_TRUE(contains(r.out, "Written from the file over the ECU's own bytes, and held in the backup: pages 0-1,6-7\n"
                                "Not kept, and held in the backup: pages 9,12; after the reflash this puts them back:\n")) << r.out;
    unit.stop();
    SimState s = unit.state();
    EXPECT_EQ(s.at(0x102400), 0xFF) << "page 9 was erased";

    std::vector<kv3sim::SRecord> recs;
    std::string error;
    ASSERT_TRUE(kv3sim::read_srecord_file(backup, recs, error)) << error;
    std::vector<std::string> header;
    for (const auto& rec : recs)
        if (rec.type == '0') header.emplace_back(rec.data.begin(), rec.data.end());
    ASSERT_GE(header.size(), 3u);
    EXPECT_EQ(header[1], "held-pages=0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31");
    EXPECT_EQ(header[2], "kept-pages=2,3,4,5");

    SimProcess again;
    ASSERT_TRUE(again.start({"--state", unit.state_path(), "--serial", "old"})) << again.error();
    const auto command = advised(r.out, "--pages", again.device());
    ASSERT_FALSE(command.empty()) << r.out;
    const auto rr = run_loader(command, "", 60);
    EXPECT_EQ(rr.status, 0) << rr.out << rr.err;
    again.stop();
    s = again.state();
    int wrong = 0;
    for (uint32_t a = 0x102400; a < 0x102800; ++a) wrong += s.at(a) != 0xA9;
    for (uint32_t a = 0x103000; a < 0x103400; ++a) wrong += s.at(a) != 0xAC;
    for (uint32_t a = 0x100800; a < 0x101800; ++a) wrong += s.at(a) != own_setting(a);
    EXPECT_EQ(wrong, 0) << "pages 9 and 12 back, the kept pages as they were";
}

// A record across the edge of two pages marked alike (8 and 9, neither kept)
// writes into both: page 9 then holds the file's bytes beside the unit's
// own, and the run says so instead of printing a --pages command for it that
// would refuse as a whole. The command for the page left blank works as printed.
TEST(Restore, APageARecordReachesAcrossItsEdgeIsWrittenFromTheFile) {
    SimProcess unit;
    std::string fw, old_fw;
    ASSERT_TRUE(make_window_firmware(unit.dir(), fw, old_fw));
    {
        std::ofstream out(fw, std::ios::app);
        out << srec('2', 0x1023F8, std::vector<uint8_t>(16, 0x5C)) << "\n";
    }
    std::vector<std::string> args = own_unit_args(old_fw);
    args.insert(args.end(), {"--fill-page", "9=a9", "--fill-page", "12=ac"});
    ASSERT_TRUE(unit.start(args)) << unit.error();
    const auto r = run_loader({"-j", "-f", fw, "-c", unit.device(), "--backup-dir", unit.dir()}, "", 90);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Written from the file over the ECU's own bytes, and held in the backup: pages 0-1,6-7,9\n"
                                "Not kept, and held in the backup: pages 12; after the reflash this puts them back:\n"))
        << r.out;
    unit.stop();

    SimProcess again;
    ASSERT_TRUE(again.start({"--state", unit.state_path()})) << again.error();
    const auto command = advised(r.out, "--pages", again.device());
    ASSERT_FALSE(command.empty()) << r.out;
    const auto rr = run_loader(command, "", 60);
    EXPECT_EQ(rr.status, 0) << rr.out << rr.err;
    again.stop();
    const SimState s = again.state();
    int wrong = 0;
    for (uint32_t a = 0x103000; a < 0x103400; ++a) wrong += s.at(a) != 0xAC;
    for (uint32_t a = 0x1023F8; a < 0x102408; ++a) wrong += s.at(a) != 0x5C;
    for (uint32_t a = 0x102408; a < 0x102800; ++a) wrong += s.at(a) != 0xFF;
    EXPECT_EQ(wrong, 0) << "page 12 back; page 9 holds the file's bytes and is blank after them";
}

// A reflash through the monitor with the boot jumper fitted leaves the unit
// in its monitor until the jumper comes off; the --pages command it printed
// for the pages it did not keep carries -j (for the unit once it runs its
// firmware), and works as printed while the unit still waits in its monitor.
TEST(Restore, CommandWithJumperlessWorksOnAUnitStillInItsMonitor) {
    SimProcess unit;
    std::string fw, old_fw;
    ASSERT_TRUE(make_window_firmware(unit.dir(), fw, old_fw));
    std::vector<std::string> args = own_unit_args(old_fw);
    args.insert(args.end(), {"--jumper", "--fill-page", "9=a9"});
    ASSERT_TRUE(unit.start(args)) << unit.error();
    const auto r = run_loader({"-f", fw, "-c", unit.device(), "--backup-dir", unit.dir()}, "", 90);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Not kept, and held in the backup: pages 9; after the reflash this puts them back:\n"))
        << r.out;
    unit.stop();

    SimProcess again;
    ASSERT_TRUE(again.start({"--state", unit.state_path(), "--jumper"})) << again.error();
    const auto command = advised(r.out, "--pages", again.device());
    ASSERT_FALSE(command.empty()) << r.out;
    EXPECT_EQ(command.back(), "-j");
    const auto rr = run_loader(command, "", 60);
    EXPECT_EQ(rr.status, 0) << rr.out << rr.err;
    EXPECT_TRUE(contains(rr.out, "The ECU waits in its boot monitor already: no boot entry is needed.\n")) << rr.out;
    again.stop();
    const SimState s = again.state();
    int wrong = 0;
    for (uint32_t a = 0x102400; a < 0x102800; ++a) wrong += s.at(a) != 0xA9;
    EXPECT_EQ(wrong, 0) << "page 9 back";
}

// The monitor road writes the tuning pages from its file (the monitor cannot
// say the unit's data format). The restore of those pages is refused, since
// flash takes no other bytes over them without an erase, and its advice is
// the restore over the file's bytes, which, run as printed, reflashes the
// file, says what it replaces and leaves every other page as the unit held it.
TEST(Restore, PagesTheFileWroteGoBackWithTheAdvisedOverFile) {
    SimProcess sim;
    std::string fw, old_fw;
    ASSERT_TRUE(make_window_firmware(sim.dir(), fw, old_fw));
    std::vector<std::string> unit_args = own_unit_args(old_fw);
    unit_args.insert(unit_args.end(), {"--jumper", "--fill-page", "9=c9"});
    ASSERT_TRUE(sim.start(unit_args)) << sim.error();
    const auto r = run_loader({"-f", fw, "-c", sim.device(), "--backup-dir", sim.dir()}, "", 90);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string backup = written_backup(r.out);
    ASSERT_FALSE(backup.empty()) << r.out;
    sim.stop();
    const SimState flashed = sim.state();

    SimProcess unit;  // powered again without the jumper: it runs the new firmware
    ASSERT_TRUE(unit.start({"--state", sim.state_path()})) << unit.error();
    const auto refused = run_loader({"--restore", backup, "--pages", "4,5", "-c", unit.device(), "-j"}, "", 90);
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(contains(refused.err, "Restore refused: the ECU's pages 4 and 5 hold other bytes than ")) << refused.err;
    EXPECT_TRUE(contains(refused.err, "Those bytes are what " + fw + ", the firmware file the backup names, writes "
                                      "there. To put the backup's\nin their place, this reflashes that file and keeps "
                                      "every other page and the port states as the ECU\nholds them:\n"))
        << refused.err;
    const std::vector<std::string> over = advised(refused.err, "--over-file", unit.device());
    ASSERT_FALSE(over.empty()) << refused.err;
    EXPECT_TRUE(unit.state().bytes == flashed.bytes) << "a refused restore changes nothing";

    const auto done = run_loader(over, "", 90);
    EXPECT_EQ(done.status, 0) << done.out << done.err;
    EXPECT_TRUE(contains(done.out, "Restoring " + backup + " over the firmware file's bytes: the ECU is reflashed with " +
                                       fw + ", and keeps every data\npage and the port states as it holds them, but "
                                            "pages 4-5 from the backup\n"))
        << done.out;
    EXPECT_TRUE(contains(done.out, "Replacing what " + fw + " wrote into pages 4-5 (2048 bytes) with the backup's "
                                   "bytes\n"))
        << done.out;
    unit.stop();
    const SimState s = unit.state();
    expect_image(s, fw);
    // The tuning pages as the unit held them before the first reflash; every
    // other byte as that reflash left it.
    int wrong = 0;
    for (uint32_t a = 0x100000; a < 0x107D00; ++a) {
        const uint32_t page = (a - 0x100000) >> 10;
        const uint8_t want = page == 4 || page == 5 ? own_setting(a) : flashed.at(a);
        wrong += s.at(a) != want;
    }
    EXPECT_EQ(wrong, 0);
    for (uint32_t a = 0x102400; a < 0x102800; ++a) ASSERT_EQ(s.at(a), 0xFF) << "page 9, not kept, stays as it was";
}

// A restore with -j stopped while it reads the pages it would write, before
// it writes anything: the unit it took into its boot monitor is reset into
// its firmware again, and answers as it.
TEST(Restore, StoppedDuringItsFirstReadGivesTheUnitBackToItsFirmware) {
    Source src;
    ASSERT_TRUE(src.make());
    SimProcess unit;
    std::vector<std::string> args = blank_unit(src.fw, false);
    // Paced like the real line, the read takes long enough to be interrupted.
    args.insert(args.end(), {"--baud", "115200", "--transcript", unit.file("t.log")});
    ASSERT_TRUE(unit.start(args)) << unit.error();
    const SimState before = unit.state();
    ChildProcess loader;
    ASSERT_TRUE(loader.start(KV3LOADER_PATH, {"--restore", src.backup, "-j", "-c", unit.device()}, unit.dir()));
    ASSERT_TRUE(unit_took(unit.file("t.log"), "c0 ")) << "the read never began";
    kill(loader.pid(), SIGINT);
    const ProcessResult r = loader.finish(60);
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_TRUE(contains(r.err, "Interrupted by SIGINT")) << r.err;
    EXPECT_TRUE(contains(r.err, "The ECU was reset into its firmware.\n")) << r.err;
    unit.stop();
    const TranscriptLog t = read_transcript(unit.file("t.log"));
    EXPECT_EQ(t.starting({0xB4}).size(), 1u) << "the unit was not reset into its firmware";
    EXPECT_TRUE(t.starting({0xC1}).empty()) << "a block was written";
    // After the reset the firmware was asked for its signature: the last
    // unit the unit took, which the loader's "reset into its firmware" says
    // it answered.
    ASSERT_FALSE(t.rx.empty());
    EXPECT_EQ(t.rx.back(), std::vector<uint8_t>{0x51});
    EXPECT_TRUE(unit.state().bytes == before.bytes);
}
