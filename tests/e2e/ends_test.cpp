// The table of ends, run as printed: a run that ends where the issue of the
// day left people stuck, its exact closing line and the advice it gives, and
// then every advised command run exactly as printed against the unit in the
// state that run left it, until the unit holds the file and the settings it
// held before (or, where nothing was erased, is untouched).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "e2e/background_run.h"
#include "e2e/window_support.h"

using namespace kv3test;

namespace {

struct EndRow {
    const char* name;
    std::vector<std::string> unit;    // kv3sim options of the first run (besides the old firmware and settings)
    std::vector<std::string> road;    // the loader's options besides -f, -c and --reply-timeout 1
    bool state_folder;                // false: the state folder cannot be made either
    std::string closing;              // the last line the run prints
    std::vector<std::string> says;    // on standard error, in this order
    std::vector<std::string> never;   // nowhere in its output
    bool untouched;                   // nothing in the unit changed
    std::string marker;               // a word of the advised command to run; empty: none
    std::vector<std::string> after;   // kv3sim options for it, on the state the run left
    uint32_t pages;                   // what the unit holds of its own settings at the end
    bool ports;
};

void PrintTo(const EndRow& row, std::ostream* os) {
    *os << row.name;
}

bool in_order(const std::string& text, const std::vector<std::string>& parts, std::string& missing) {
    size_t at = 0;
    for (const std::string& p : parts) {
        const size_t found = text.find(p, at);
        if (found == std::string::npos) {
            missing = p;
            return false;
        }
        at = found + p.size();
    }
    return true;
}

const std::string kMissing = "/no/such/dir";

class Ends : public testing::TestWithParam<EndRow> {};

TEST_P(Ends, EveryAdvisedCommandWorksAsPrinted) {
    const EndRow& row = GetParam();
    SimProcess sim;
    std::string fw, old_fw;
    ASSERT_TRUE(make_window_firmware(sim.dir(), fw, old_fw));
    std::vector<std::string> unit = own_unit_args(old_fw);
    unit.insert(unit.end(), {"--transcript", sim.file("t.log")});
    unit.insert(unit.end(), row.unit.begin(), row.unit.end());
    ASSERT_TRUE(sim.start(unit)) << sim.error();
    const SimState before = sim.state();
    ASSERT_TRUE(before.ok());

    std::vector<std::string> args = row.road;
    for (std::string& a : args)
        if (a == kMissing) a = sim.dir() + kMissing;
    args.insert(args.end(), {"-f", fw, "-c", sim.device(), "--reply-timeout", "1"});
    const auto r = row.state_folder ? run_loader(args, "", 90) : run_loader_without_state_folder(args, "", 90);
    EXPECT_EQ(last_line(r.err), row.closing) << r.out << r.err;
    std::string missing;
    EXPECT_TRUE(in_order(r.err, row.says, missing)) << "lacks: " << missing << "\n" << r.err;
    for (const std::string& n : row.never) EXPECT_FALSE(contains(r.out + r.err, n)) << n << "\n" << r.out << r.err;
    usleep(400000);  // a unit cut off mid-command has finished it
    sim.stop();
    const SimState left = sim.state();
    ASSERT_TRUE(left.ok());
    if (row.untouched) {
        EXPECT_TRUE(left.bytes == before.bytes) << "the unit changed";
        // Nothing may restart a unit that never left its firmware.
        for (const auto& got : read_transcript(sim.file("t.log")).rx)
            EXPECT_NE(got, std::vector<uint8_t>{0xB4}) << "C_RESET sent to the running firmware";
    }
    if (row.marker.empty()) return;

    SimProcess next;
    std::vector<std::string> again = {"--state", sim.state_path()};
    again.insert(again.end(), row.after.begin(), row.after.end());
    ASSERT_TRUE(next.start(again)) << next.error();
    const auto command = advised(r.err, row.marker, next.device());
    ASSERT_FALSE(command.empty()) << r.err;
    // The run's own reply bound goes with every command.
    EXPECT_NE(std::search(command.begin(), command.end(), args.end() - 2, args.end()), command.end()) << r.err;
    // Where a person would run it: a folder of its own.
    const auto c = run_process(KV3LOADER_PATH, command, "", 90, next.dir());
    EXPECT_EQ(c.status, 0) << c.out << c.err;
    EXPECT_EQ(last_line(c.out).rfind("Result: success - wrote ", 0), 0u) << c.out << c.err;
    next.stop();
    const SimState done = next.state();
    expect_image(done, fw);
    expect_data_pages(done, before, fw, row.pages, row.ports);
}

const EndRow kRows[] = {
    {"QuickNoBackupAnywhereSectorEraseCut",
     {"--fault-on", "C4:2=cut"},
     {"-q", "--backup-dir", kMissing, "--backup-optional"},
     false,
     "Result: FAILED - stopped during the boot entry or the quick reflash (status 1)",
     {"Warning: going on without a settings backup (--backup-optional).\n",
      "The ECU has no complete firmware: the run ended after erasing up to 2 of its 1 KB program-flash sectors.\n",
      "but no data page was touched: every setting is still in the ECU.\n"},
     {"are lost", " -n "},
     false,
     "--backup-optional",
     {"--start", "monitor"},
     0x0C,
     true},
    {"QuickBackupInTheStateFolderSectorEraseCut",
     {"--fault-on", "C4:2=cut"},
     {"-q", "--backup-dir", kMissing, "--backup-optional"},
     true,
     "Result: FAILED - stopped during the boot entry or the quick reflash (status 1)",
     {"The settings backup goes to the state folder ", "Recover it with this command"},
     {"are lost"},
     false,
     "--recover",
     {"--start", "monitor"},
     0xFFFFFFFFu,
     false},
    {"JumperlessFirmwareIgnoresTheBootEntry",
     {"--no-boot-entry"},
     {"-j"},
     true,
     "Result: FAILED - the ECU's firmware did not take the boot-entry phrase; nothing was erased (status 1)",
     {"it did not take the boot-entry phrase.\n", "Nothing was erased: the ECU still runs its firmware.\n",
      "fit the boot jumper, power it on and reflash it through its boot monitor",
      "Then remove the boot jumper and power the ECU off and on.\n"},
     {"does not answer"},
     true,
     "-f",
     {"--jumper"},
     0x0C,
     true},
    {"QuickFirmwareIgnoresTheBootEntry",
     {"--no-boot-entry"},
     {"-q"},
     true,
     "Result: FAILED - the ECU's firmware did not take the boot-entry phrase; nothing was erased (status 1)",
     {"it did not take the boot-entry phrase.\n", "fit the boot jumper"},
     {"were not written", "could not be written"},
     true,
     "-f",
     {"--jumper"},
     0x0C,
     true},
    {"MonitorEraserNeededWithTheJumperFitted",
     {"--jumper", "--erase-1k", "absent", "--erase-all-keeps-extra"},
     {},
     true,
     "Result: FAILED - the eraser did not erase the extra flash (status 1)",
     {"with the boot jumper fitted the ECU stays in its boot monitor instead.\n",
      "If the boot jumper is fitted, remove it: the eraser runs only after a reset without it",
      "Recover it with this command"},
     {"no boot jumper is needed"},
     false,
     "--recover",
     {"--erase-1k", "absent", "--erase-all-keeps-extra"},
     0x0C,
     true},
    {"MonitorJumperCutBeforeTheErase",
     {"--jumper", "--fault-on", "C0:5=cut"},
     {},
     true,
     "Result: FAILED - stopped during the read-back of the settings to preserve (status 1)",
     {"for the settings snapshot; stopping before anything is erased.\n"},
     {"no complete firmware", "are lost"},
     true,
     "",
     {},
     0,
     false},
    {"MonitorJumperCutAtTheEraseAll",
     {"--jumper", "--fault-on", "B6:1=cut"},
     {},
     true,
     "Result: FAILED - the link to the ECU was lost during the erase of the main flash (status 1)",
     {"The link to the ECU was lost before the erase of the main flash was answered: its flash may be\n"
      "erased in part or whole, so it may have no complete firmware.\n",
      "The link to it is lost (the serial device failed), so whether its boot monitor answers is not known.\n",
      "fit the boot jumper, power it on and run them again.\n", "Recover it with this command"},
     {"are lost", "after its flash was erased", "does not answer in its boot monitor"},
     false,
     "--recover",
     {"--jumper"},
     0x0C,
     true},
    // A power cut at every erase-all: the command is never carried out, the
    // monitor answers again at once. No erase is claimed, the wait ends when
    // the monitor answers, and both ways on work as printed: the recovery
    // through the monitor, and the same command once the unit runs its
    // firmware again.
    {"JumperlessPowerCutAtEveryEraseAllRecovered",
     {"--fault-on", "B6=die"},
     {"-j"},
     true,
     "Result: FAILED - the ECU did not answer the erase of the main flash, though its boot monitor answers (status 1)",
     {"The ECU did not answer the erase of the main flash, but its boot monitor answers again",
      "A read shows its data pages as they were: the erase did not reach them.\n",
      "The ECU did not answer the erase of the main flash, and a read shows its data pages as they were: the\n"
      "erase did not reach them.",
      "Its boot monitor still answers, so no boot jumper is needed to recover it.\n", "Recover it with this command",
      "If, powered off and on, it runs its firmware again, the erase did not happen: run this run's command\n"},
     {"after its flash was erased", "has no complete firmware", "does not answer", "If the ECU is only slow"},
     true,
     "--recover",
     {"--start", "monitor"},
     0x3C,
     true},
    {"JumperlessPowerCutAtEveryEraseAllRunAgain",
     {"--fault-on", "B6=die"},
     {"-j"},
     true,
     "Result: FAILED - the ECU did not answer the erase of the main flash, though its boot monitor answers (status 1)",
     {"If, powered off and on, it runs its firmware again, the erase did not happen: run this run's command\n"
      "again instead:\n"},
     {"after its flash was erased"},
     true,
     "-j",
     {},
     0x3C,
     true},
    // The link goes with the final reset: named as a lost link, asked
    // once, not taken for new firmware that ignores the CRC request.
    {"JumperlessLinkCutAtTheFinalReset",
     {"--fault-on", "B4=cut"},
     {"-j"},
     true,
     "Result: FAILED - could not be checked: the link to the ECU was lost at the final reset (status 1)",
     {"The link to the ECU was lost at the final reset (the serial device failed): whether the\n"
      "ECU restarted into its new firmware is not known.\n",
      "The link to the ECU is lost: check the cable and power the ECU off and on first.\n",
      "If it answers only in its boot monitor, recover it"},
     {"does not answer the CRC request", "did not answer the CRC request",
      "Error: bad command or response in wrap_send_reply()\nError: bad command"},
     false,
     "--recover",
     {"--start", "monitor"},
     0x3C,
     true},
    {"MonitorJumperNoBackupAnywhereCutMidProgramming",
     {"--jumper", "--fault-on", "C1:20=cut"},
     {"--backup-dir", kMissing, "--backup-optional"},
     false,
     "Result: FAILED - 702 block(s) could not be written (status 1)",
     {"Warning: going on without a settings backup (--backup-optional).\n",
      "Programming stopped: the link to the ECU is lost. 702 block(s) were not written.\n",
      "keeping (pages 2-3, port states) are lost.\n", "Reflash it with the file's defaults for every setting:\n"},
     {"Recover it"},
     false,
     "-n",
     {"--jumper"},
     0,
     false},
};

INSTANTIATE_TEST_SUITE_P(Table, Ends, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<EndRow>& info) { return std::string(info.param.name); });

// A recovery against a unit that does not answer is not told "Try
// jumperless" (it refuses -j): the same command works once the unit answers
// in its monitor; it ends telling to remove a jumper that may be fitted.
TEST(EndsRecover, ASilentUnitGetsAWayOutThatTheSameCommandTakes) {
    SimProcess sim;
    std::string fw, old_fw;
    ASSERT_TRUE(make_window_firmware(sim.dir(), fw, old_fw));
    std::vector<std::string> unit = own_unit_args(old_fw);
    unit.insert(unit.end(), {"--fault-on", "C1:20=die=300"});
    ASSERT_TRUE(sim.start(unit)) << sim.error();
    const SimState before = sim.state();
    const auto r = run_loader({"-j", "-f", fw, "-c", sim.device(), "--reply-timeout", "1"}, "", 90);
    usleep(400000);
    sim.stop();

    SimProcess silent;
    ASSERT_TRUE(silent.start({"--state", sim.state_path(), "--silent"})) << silent.error();
    auto command = advised(r.err, "--recover", silent.device());
    ASSERT_FALSE(command.empty()) << r.err;
    const auto s = run_process(KV3LOADER_PATH, command, "", 90, silent.dir());
    EXPECT_EQ(s.status, 1);
    EXPECT_FALSE(contains(s.err, "Try jumperless")) << s.err;
    EXPECT_TRUE(contains(s.err, "The ECU does not answer in its boot monitor. Power it off and on again and run the "
                                "same command;\n"))
        << s.err;
    EXPECT_EQ(last_line(s.err), "Result: FAILED - the ECU does not answer in its boot monitor; nothing was done (status 1)");
    silent.stop();

    SimProcess back;
    ASSERT_TRUE(back.start({"--state", sim.state_path(), "--start", "monitor"})) << back.error();
    command = advised(r.err, "--recover", back.device());
    const auto c = run_process(KV3LOADER_PATH, command, "", 90, back.dir());
    EXPECT_EQ(c.status, 0) << c.out << c.err;
    EXPECT_TRUE(contains(c.out, "If the boot jumper is fitted, remove it and power the ECU off and on")) << c.out;
    // It reads no data page and writes no backup of its own.
    EXPECT_FALSE(contains(c.out, "All data pages are read and backed up")) << c.out;
    EXPECT_FALSE(contains(c.out, "Settings backed up to")) << c.out;
    back.stop();
    expect_image(back.state(), fw);
    expect_data_pages(back.state(), before, fw, 0x3C, true);
}

// A restore refused after a fresh reflash (-n wrote the file's defaults over
// the pages) names the next step: the recovery from the same backup through
// the boot monitor, which puts the settings back.
TEST(EndsRestore, ARefusedRestoreNamesTheRecoveryThatPutsTheSettingsBack) {
    SimProcess sim;
    std::string fw, old_fw;
    ASSERT_TRUE(make_window_firmware(sim.dir(), fw, old_fw));
    ASSERT_TRUE(sim.start(own_unit_args(old_fw))) << sim.error();
    const SimState before = sim.state();
    const auto first = run_loader({"-j", "-f", fw, "-c", sim.device(), "--backup-dir", sim.dir()}, "", 90);
    ASSERT_EQ(first.status, 0) << first.err;
    const std::string backup = written_backup(first.out);
    ASSERT_FALSE(backup.empty()) << first.out;
    const auto fresh = run_loader({"-j", "-n", "-f", fw, "-c", sim.device(), "--backup-dir", sim.dir()}, "", 90);
    ASSERT_EQ(fresh.status, 0) << fresh.err;
    const auto r = run_loader({"-j", "--restore", backup, "-c", sim.device(), "--reply-timeout", "1"}, "", 90);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(last_line(r.err), "Result: FAILED - the ECU's pages hold other settings: nothing was restored (status 1)");
    EXPECT_TRUE(contains(r.err, "To put the backup's settings in place of the ECU's")) << r.err;
    sim.stop();

    SimProcess jumper;
    ASSERT_TRUE(jumper.start({"--state", sim.state_path(), "--jumper"})) << jumper.error();
    const auto command = advised(r.err, "--recover", jumper.device());
    ASSERT_FALSE(command.empty()) << r.err;
    const auto c = run_process(KV3LOADER_PATH, command, "", 90, jumper.dir());
    EXPECT_EQ(c.status, 0) << c.out << c.err;
    jumper.stop();
    expect_image(jumper.state(), fw);
    expect_data_pages(jumper.state(), before, fw, 0x3C, true);
}

// A backup that cannot be opened is refused before the unit is reached, and
// the closing line says that nothing was done, for the restore and the recovery.
TEST(EndsRestore, ABackupThatCannotBeOpenedEndsSayingNothingWasDone) {
    for (const std::vector<std::string>& road :
         {std::vector<std::string>{"-j", "--restore"}, std::vector<std::string>{"-f", "fw.s19", "--recover"}}) {
        std::vector<std::string> args = road;
        args.insert(args.end(), {"/no/such/backup.s19", "-c", "/dev/null"});
        const auto r = run_loader(args, "", 30);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(last_line(r.err), "Result: FAILED - cannot open /no/such/backup.s19; nothing was done (status 1)")
            << r.err;
    }
}

// The set-up's run cut off mid-programming: the advice comes before its last
// "Press enter" (a terminal closed at that prompt keeps the command), and the
// command works as printed.
// The set-up's bench: the unit in its monitor with settings of its own, and
// the firmware as kv3.s19 in the folder the set-up runs in.
struct SetUpBench {
    SimProcess sim;
    TempDir work;
    std::string fw;
    SimState before;

    bool start(const std::vector<std::string>& extra) {
        std::string made, old_fw;
        if (!make_window_firmware(sim.dir(), made, old_fw)) return false;
        fw = work.file("kv3.s19");
        if (std::rename(made.c_str(), fw.c_str()) != 0) return false;
        std::vector<std::string> unit = own_unit_args(old_fw);
        unit.insert(unit.end(), {"--start", "monitor"});
        unit.insert(unit.end(), extra.begin(), extra.end());
        if (!sim.start(unit)) return false;
        before = sim.state();
        return before.ok();
    }
    // Safety notes, debug level, no scan, the device, then Enter to every question.
    std::string answers() const { return "\n\n\n\nn\n" + sim.device() + "\n" + std::string(14, '\n'); }
};

TEST(EndsInteractive, TheAdviceComesBeforeTheLastPressEnter) {
    SetUpBench b;
    ASSERT_TRUE(b.start({"--fault-on", "C1:20=cut"})) << b.sim.error();
    SimProcess& sim = b.sim;
    const std::string& fw = b.fw;
    const SimState& before = b.before;
    const std::string answers = b.answers();
    TempDir& work = b.work;
    const auto r = run_process("/bin/sh", {"-c", std::string("exec '") + KV3LOADER_PATH + "' 2>&1"}, answers, 120,
                               work.path());
    EXPECT_EQ(r.status, 1) << r.out;
    const size_t advice = r.out.find("Recover it with this command");
    ASSERT_NE(advice, std::string::npos) << r.out;
    EXPECT_LT(advice, r.out.rfind("Press enter to continue...")) << r.out;
    const std::string closing = last_line(r.out);
    EXPECT_EQ(closing.rfind("Result: FAILED - ", 0), 0u) << r.out;
    EXPECT_TRUE(contains(closing, " block(s) could not be written (status 1)")) << r.out;
    usleep(400000);
    sim.stop();

    SimProcess next;
    ASSERT_TRUE(next.start({"--state", sim.state_path(), "--start", "monitor"})) << next.error();
    const auto command = advised(r.out, "--recover", next.device());
    ASSERT_FALSE(command.empty()) << r.out;
    const auto c = run_process(KV3LOADER_PATH, command, "", 90, next.dir());
    EXPECT_EQ(c.status, 0) << c.out << c.err;
    next.stop();
    expect_image(next.state(), fw);
    expect_data_pages(next.state(), before, fw, 0x0C, true);
}

// Where the eraser must run, the set-up waits for the boot jumper to come off
// before the reset that starts it, and the run then completes.
TEST(EndsInteractive, TheEraserWaitsForTheJumperToComeOff) {
    SetUpBench b;
    ASSERT_TRUE(b.start({"--erase-1k", "absent", "--erase-all-keeps-extra"})) << b.sim.error();
    SimProcess& sim = b.sim;
    const std::string& fw = b.fw;
    const SimState& before = b.before;
    const auto r = run_process(KV3LOADER_PATH, {}, b.answers(), 120, b.work.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "\nRemove boot-jumper if fitted.\nPress enter to continue...")) << r.out;
    EXPECT_LT(r.out.find("Remove boot-jumper if fitted."), r.out.find("Please wait.")) << r.out;
    sim.stop();
    expect_image(sim.state(), fw);
    expect_data_pages(sim.state(), before, fw, 0x0C, true);
}

// Interrupted during the check after the final reset: the unit was written
// whole and only the check is missing. The run says so, and the check it
// advises, run as printed, finds the unit holding the file.
TEST(EndsCheck, AStopDuringTheCheckAfterTheResetAdvisesTheCheck) {
    SimProcess sim;
    std::string fw, old_fw;
    ASSERT_TRUE(make_window_firmware(sim.dir(), fw, old_fw));
    std::vector<std::string> unit = own_unit_args(old_fw);
    // The new firmware never answers the first block-CRC request: the check waits.
    unit.insert(unit.end(), {"--transcript", sim.file("t.log"), "--fault-on", "6B:1=silent"});
    ASSERT_TRUE(sim.start(unit)) << sim.error();
    const SimState before = sim.state();
    Background run;
    ASSERT_TRUE(run.start({"-j", "-f", fw, "-c", sim.device(), "--backup-dir", sim.dir()}, sim.dir()));
    // The final reset: the check follows at once and waits at least 1.5 s.
    ASSERT_TRUE(unit_took(sim.file("t.log"), "b4")) << run.err();
    usleep(200000);
    kill(run.pid, SIGINT);
    run.wait(30);
    const std::string err = run.err();
    EXPECT_TRUE(contains(last_line(err), "the check after the final reset did not finish: the ECU was written whole"))
        << err;
    EXPECT_FALSE(contains(err, "The ECU has no complete firmware")) << err;
    sim.stop();

    SimProcess next;
    ASSERT_TRUE(next.start({"--state", sim.state_path()})) << next.error();
    const auto check = advised(err, "-q", next.device());
    ASSERT_FALSE(check.empty()) << err;
    const auto c = run_process(KV3LOADER_PATH, check, "", 90, next.dir());
    EXPECT_EQ(c.status, 0) << c.out << c.err;
    EXPECT_TRUE(contains(c.out, "Result: nothing to do - the ECU's program flash already holds this firmware\n"))
        << c.out;
    next.stop();
    expect_image(next.state(), fw);
    expect_data_pages(next.state(), before, fw, 0x3C, true);
}

// The quick reflash falls back to the full erase after erasing 1 KB sectors,
// and its second backup cannot be written (the named folder is gone by
// then): it stops before the full erase, says so, and the recovery it gives
// names the first backup with what that one keeps.
TEST(EndsQuick, AFallBackWhoseSecondBackupFailsRecoversFromTheFirst) {
    SimProcess sim;
    std::string fw, old_fw;
    ASSERT_TRUE(make_window_firmware(sim.dir(), fw, old_fw));
    std::vector<std::string> unit = own_unit_args(old_fw);
    // Two sectors erase, the third is refused as by a monitor without the
    // sector erase; every reply a little late, so that the folder can go
    // while the sectors are written.
    unit.insert(unit.end(), {"--transcript", sim.file("t.log"), "--erase-1k", "e1-after=2", "--reply-delay", "20"});
    ASSERT_TRUE(sim.start(unit)) << sim.error();
    const SimState before = sim.state();
    TempDir folder;
    const std::string link = sim.file("backups");
    ASSERT_EQ(symlink(folder.path().c_str(), link.c_str()), 0);
    Background run;
    ASSERT_TRUE(run.start({"-q", "-f", fw, "-c", sim.device(), "--backup-dir", link, "--reply-timeout", "5"},
                          sim.dir()));
    // The first backup is written before the first sector erase.
    ASSERT_TRUE(unit_took(sim.file("t.log"), "c4")) << run.err();
    ASSERT_EQ(unlink(link.c_str()), 0);
    std::ofstream(link) << "not a folder\n";
    EXPECT_EQ(run.wait(60), 1);
    const std::string err = run.err();
    EXPECT_TRUE(contains(err, "Stopping before the full erase")) << err;
    EXPECT_FALSE(contains(err, "Stopping before anything is erased")) << err;
    EXPECT_EQ(last_line(err),
              "Result: FAILED - the settings backup for the full erase could not be written (status 1)");
    EXPECT_TRUE(contains(err, "the settings this run was keeping: pages 0-31):\n")) << err;
    sim.stop();

    SimProcess next;
    ASSERT_TRUE(next.start({"--state", sim.state_path(), "--start", "monitor"})) << next.error();
    const auto command = advised(err, "--recover", next.device());
    ASSERT_FALSE(command.empty()) << err;
    EXPECT_EQ(command[1].rfind(folder.path() + "/kv3-backup-", 0), 0u) << err;
    const auto c = run_process(KV3LOADER_PATH, command, "", 90, next.dir());
    EXPECT_EQ(c.status, 0) << c.out << c.err;
    next.stop();
    expect_image(next.state(), fw);
    expect_data_pages(next.state(), before, fw, 0xFFFFFFFFu, false);
}

// A folder that is gone by the time the backup is written. The current folder
// (the default): the snapshot the loader holds goes to the state folder, not
// nowhere, and the run cut off mid-programming recovers from it as printed. A
// folder named by --backup-dir: the run stops before anything is erased and
// names the state folder, and the run with it completes.
struct FolderGoneRow {
    const char* name;
    bool named;                  // --backup-dir names the folder; else it is the current one
    std::string closing;
    std::string says;            // the state folder's line (STATE: the folder)
};

void PrintTo(const FolderGoneRow& row, std::ostream* os) {
    *os << row.name;
}

class EndsFolderGone : public testing::TestWithParam<FolderGoneRow> {};

TEST_P(EndsFolderGone, TheStateFolderIsTheWayOn) {
    const FolderGoneRow& row = GetParam();
    SimProcess sim;
    std::string fw, old_fw;
    ASSERT_TRUE(make_window_firmware(sim.dir(), fw, old_fw));
    std::vector<std::string> unit = own_unit_args(old_fw);
    unit.insert(unit.end(), {"--transcript", sim.file("t.log"), "--fault-on", "C1:20=die=300"});
    ASSERT_TRUE(sim.start(unit)) << sim.error();
    const SimState before = sim.state();
    const std::string folder = sim.file("here");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    // The loader starts in the folder (checked then), which goes when the
    // unit is first probed: the boot entry and the wake-up (half a second at
    // least) and the snapshot come before the backup is written.
    const std::string script =
        std::string("cd \"$1\" || exit 9; \"$2\" -j ") + (row.named ? "--backup-dir \"$1\"" : "--backup-optional") +
        " -f \"$3\" -c \"$4\" --reply-timeout 1 & pid=$!; n=0; "
        "until grep -q ' RX 51' \"$5\" 2>/dev/null || [ $n -gt 400 ]; do sleep 0.025; n=$((n+1)); done; "
        "rm -rf \"$1\"; wait $pid";
    const auto r = run_process("/bin/sh", {"-c", script, "sh", folder, KV3LOADER_PATH, fw, sim.device(),
                                           sim.file("t.log")},
                               "", 90);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(last_line(r.err), row.closing) << r.err;
    const std::string state = test_state_home() + "/kv3loader";
    std::string says = row.says;
    says.replace(says.find("STATE"), 5, state);
    EXPECT_TRUE(contains(r.err, says)) << r.err;
    EXPECT_FALSE(contains(r.err, "are lost")) << r.err;
    usleep(400000);
    sim.stop();

    SimProcess next;
    std::vector<std::string> command;
    if (row.named) {
        // Nothing was erased: the same run with the folder it names.
        EXPECT_TRUE(sim.state().bytes == before.bytes) << "the unit changed";
        ASSERT_TRUE(next.start({"--state", sim.state_path()})) << next.error();
        command = {"-j", "-f", fw, "-c", next.device(), "--backup-dir", state};
    } else {
        const std::string backup = advised_backup(r.err);
        EXPECT_EQ(backup.rfind(state + "/kv3-backup-", 0), 0u) << r.err;
        EXPECT_EQ(backup, written_backup(r.out)) << r.out;
        ASSERT_TRUE(next.start({"--state", sim.state_path(), "--start", "monitor"})) << next.error();
        command = advised(r.err, "--recover", next.device());
        ASSERT_FALSE(command.empty()) << r.err;
    }
    const auto c = run_process(KV3LOADER_PATH, command, "", 90, next.dir());
    EXPECT_EQ(c.status, 0) << c.out << c.err;
    next.stop();
    expect_image(next.state(), fw);
    expect_data_pages(next.state(), before, fw, 0x3C, true);
}

const FolderGoneRow kFolderGoneRows[] = {
    {"CurrentFolderHeldSnapshotGoesToTheStateFolder", false, "Result: FAILED - 574 block(s) could not be written (status 1)",
     "The settings backup goes to the state folder STATE instead.\n"},
    {"NamedFolderStopsBeforeTheEraseAndNamesTheStateFolder", true,
     "Result: FAILED - the settings backup could not be written; nothing was erased (status 1)",
     "Stopping before anything is erased (--backup-optional goes on without a backup; --backup-dir DIR names another "
     "folder).\nThe loader's state folder takes it: --backup-dir STATE\n"},
};

INSTANTIATE_TEST_SUITE_P(Table, EndsFolderGone, testing::ValuesIn(kFolderGoneRows),
                         [](const testing::TestParamInfo<FolderGoneRow>& info) { return std::string(info.param.name); });

// The looks that change nothing end with a closing line too.
TEST(EndsLooks, ReadInfoAndListSaySuccess) {
    SimProcess sim;
    std::string fw, old_fw;
    ASSERT_TRUE(make_window_firmware(sim.dir(), fw, old_fw));
    ASSERT_TRUE(sim.start(own_unit_args(old_fw))) << sim.error();
    const std::string file = sim.file("read.s19");
    auto r = run_loader({"-j", "--read", file, "-c", sim.device()}, "", 90);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(last_line(r.out), "Result: success - the ECU was read into " + file + "; nothing was changed") << r.out;
    r = run_loader({"--info", "-c", sim.device()}, "", 90);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(last_line(r.out), "Result: success - the ECU was looked at; nothing was changed") << r.out;
    r = run_loader({"--list"}, "", 90);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(last_line(r.out), "Result: success - the serial devices were listed; nothing was changed") << r.out;
    sim.stop();
}

// A read whose unit's firmware ignores the boot entry: the unit is left as it
// was, and the read it advises through the boot monitor, run as printed with
// the jumper fitted, reads it into the file named first (given relative, and
// not made yet).
TEST(EndsLooks, AReadTheFirmwareKeepsOutOfItsMonitorIsAdvisedThroughIt) {
    SimProcess sim;
    std::string fw, old_fw;
    ASSERT_TRUE(make_window_firmware(sim.dir(), fw, old_fw));
    std::vector<std::string> unit = own_unit_args(old_fw);
    unit.push_back("--no-boot-entry");
    ASSERT_TRUE(sim.start(unit)) << sim.error();
    const SimState before = sim.state();
    const auto r = run_process(KV3LOADER_PATH, {"-j", "--read", "read.s19", "-c", sim.device()}, "", 90, sim.dir());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "Nothing was changed: the ECU still runs its firmware.\n")) << r.err;
    EXPECT_FALSE(contains(r.err, "was reset")) << r.err;
    sim.stop();
    EXPECT_TRUE(sim.state().bytes == before.bytes) << "the unit changed";

    SimProcess jumper;
    ASSERT_TRUE(jumper.start({"--state", sim.state_path(), "--jumper"})) << jumper.error();
    const auto command = advised(r.err, "--read", jumper.device());
    ASSERT_FALSE(command.empty()) << r.err;
    EXPECT_EQ(std::find(command.begin(), command.end(), "-f"), command.end()) << r.err;
    const auto c = run_process(KV3LOADER_PATH, command, "", 90, jumper.dir());
    EXPECT_EQ(c.status, 0) << c.out << c.err;
    EXPECT_EQ(last_line(c.out), "Result: success - the ECU was read into " + sim.file("read.s19") +
                                    "; nothing was changed")
        << c.out;
    jumper.stop();
}

}  // namespace

// Pages of the unit's own data that a run neither keeps nor writes (page 9
// here) are named at every end after the erase with the command that puts
// them back: a success, a failure and the recovery after it, and the set-up's
// last screen. Each command runs as printed.
namespace {

const std::vector<std::string> kPageNine = {"--fill-page", "9=a9"};
constexpr uint32_t PAGE_NINE = 1u << 9;

// Runs the advised restore of page 9 as printed against the unit in state,
// started as a unit runs after a power-on, and checks what it holds.
void restore_page_nine(const std::string& said, const std::string& state, const SimState& before,
                       const std::string& fw, uint32_t kept) {
    SimProcess unit;
    ASSERT_TRUE(unit.start({"--state", state})) << unit.error();
    const auto command = advised(said, "--restore", unit.device());
    ASSERT_FALSE(command.empty()) << said;
    EXPECT_NE(std::find(command.begin(), command.end(), "9"), command.end()) << said;
    const auto c = run_process(KV3LOADER_PATH, command, "", 90, unit.dir());
    EXPECT_EQ(c.status, 0) << c.out << c.err;
    unit.stop();
    expect_image(unit.state(), fw);
    expect_data_pages(unit.state(), before, fw, kept | PAGE_NINE, true);
}

}  // namespace

TEST(NotKept, TheUnitsOwnPagesAreNamedAtEveryEndAndPutBackAsPrinted) {
    const std::string named = "Not kept by this run, and now erased: pages 9 of the ECU's own data.\n"
                              "The backup holds them; once the ECU runs its firmware, this puts them back:\n";
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "a failure, then the recovery" : "a success");
        SimProcess sim;
        std::string fw, old_fw;
        ASSERT_TRUE(make_window_firmware(sim.dir(), fw, old_fw));
        std::vector<std::string> unit = own_unit_args(old_fw);
        unit.insert(unit.end(), kPageNine.begin(), kPageNine.end());
        if (fails) unit.insert(unit.end(), {"--fault-on", "C1:20=die"});
        ASSERT_TRUE(sim.start(unit)) << sim.error();
        const SimState before = sim.state();
        const auto r = run_loader({"-j", "-f", fw, "-c", sim.device(), "--reply-timeout", "1"}, "", 90);
        usleep(400000);  // a unit cut off mid-command has finished it
        sim.stop();
        if (!fails) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(contains(r.err, named)) << r.err;
            EXPECT_LT(r.err.find(named), r.err.find("Result: success")) << r.err;
            EXPECT_FALSE(contains(r.out, "The settings came from the file")) << "a file --read did not make";
            restore_page_nine(r.err, sim.state_path(), before, fw, 0x3C);
            continue;
        }
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(contains(r.err, "Not kept by this run, and erased, also after the recovery: pages 9 of the ECU's "
                                    "own data.\n"))
            << r.err;
        // The recovery as printed, then its own end names page 9 again.
        SimProcess again;
        ASSERT_TRUE(again.start({"--state", sim.state_path(), "--start", "monitor"})) << again.error();
        const auto recover = advised(r.err, "--recover", again.device());
        ASSERT_FALSE(recover.empty()) << r.err;
        const auto c = run_process(KV3LOADER_PATH, recover, "", 90, again.dir());
        EXPECT_EQ(c.status, 0) << c.out << c.err;
        again.stop();
        EXPECT_TRUE(contains(c.err, "Not kept by the interrupted run, and now erased: pages 9 of the ECU's own data.\n"))
            << c.err;
        restore_page_nine(c.err, again.state_path(), before, fw, 0x3C);
    }
}

TEST(NotKept, TheSetUpsLastScreenNamesThemBeforeItsLastPressEnter) {
    SetUpBench b;
    ASSERT_TRUE(b.start(kPageNine)) << b.sim.error();
    const auto r = run_process("/bin/sh", {"-c", std::string("exec '") + KV3LOADER_PATH + "' 2>&1"}, b.answers(), 120,
                               b.work.path());
    EXPECT_EQ(r.status, 0) << r.out;
    const size_t named = r.out.find("Not kept by this run, and now erased: pages 9 of the ECU's own data.\n");
    ASSERT_NE(named, std::string::npos) << r.out;
    EXPECT_LT(named, r.out.rfind("Press enter to continue...")) << r.out;
    b.sim.stop();
    // Through the monitor the set-up keeps the calibrations (pages 2-3) and the port states.
    restore_page_nine(r.out, b.sim.state_path(), b.before, b.fw, 0x0C);
}

// Through the boot monitor the tuning pages take the file's bytes: the end
// names them with the command that puts the unit's own back over them, and
// page 9 with its own; both run as printed, the jumper taken off.
TEST(NotKept, TuningTheMonitorRoadWroteFromTheFileGoesBackAsPrinted) {
    SimProcess sim;
    std::string fw, old_fw;
    ASSERT_TRUE(make_window_firmware(sim.dir(), fw, old_fw));
    std::vector<std::string> unit = own_unit_args(old_fw);
    unit.insert(unit.end(), kPageNine.begin(), kPageNine.end());
    unit.push_back("--jumper");
    ASSERT_TRUE(sim.start(unit)) << sim.error();
    const SimState before = sim.state();
    const auto r = run_loader({"-f", fw, "-c", sim.device(), "--reply-timeout", "1"}, "", 90);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "Not kept by this run, and now holding the file's bytes: the tuning pages 4-5 of the "
                                "ECU's own data.\n"))
        << r.err;
    sim.stop();
    SimProcess again;
    ASSERT_TRUE(again.start({"--state", sim.state_path()})) << again.error();
    const auto over = advised(r.err, "--over-file", again.device());
    ASSERT_FALSE(over.empty()) << r.err;
    const auto c = run_process(KV3LOADER_PATH, over, "", 90, again.dir());
    EXPECT_EQ(c.status, 0) << c.out << c.err;
    again.stop();
    expect_data_pages(again.state(), before, fw, 0x3C, true);
    restore_page_nine(r.err, again.state_path(), before, fw, 0x3C);
}
