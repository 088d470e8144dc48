// describe_end, the one function from a run's account to its advice and its
// closing line: a table of accounts, each with the exact closing line and
// what its advice must and must not say.
#include <gtest/gtest.h>

#include "base/run_account.h"
#include "monitor/snapshot.h"
#include "monitor/window.h"

namespace {

using kv3::BackupRecord;
using kv3::Check;
using kv3::Known;
using kv3::Road;
using kv3::RunAccount;

constexpr uint32_t SENSORS_AND_TUNING = 0x3C;  // pages 2-5

// A -j run of /fw.s19 on /dev/ttyUSB0 that got as far as its backup.
RunAccount jumperless() {
    RunAccount a;
    a.road = Road::Jumperless;
    a.program = "kv3loader";
    a.device = "/dev/ttyUSB0";
    a.firmware = "/home/me/fw.s19";
    a.kept_pages = SENSORS_AND_TUNING;
    a.kept_ports = true;
    a.snapshot_held = true;
    a.backups.push_back({"/home/me/kv3-backup-1.s19", kv3::ALL_PAGES, SENSORS_AND_TUNING, true});
    return a;
}

// ... that erased everything and was cut off in the programming.
RunAccount cut_mid_programming() {
    RunAccount a = jumperless();
    a.erase_all_sent = a.data_pages_touched = a.ports_touched = true;
    a.window_open = true;
    a.blocks_not_written = 5;
    a.writing_stopped = true;
    a.status = 1;
    a.phase = "the programming of the firmware";
    return a;
}

struct Row {
    const char* name;
    RunAccount account;
    std::string closing;                // exact
    std::vector<std::string> says;      // in the advice, in this order
    std::vector<std::string> never;     // nowhere in the advice
    std::string final_steps = "";       // exact
};

void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

std::vector<Row> rows() {
    std::vector<Row> r;
    {
        RunAccount a = jumperless();
        a.complete = true;
        a.bytes_written = 1234;
        a.seconds = 12.34;
        a.verified = true;
        r.push_back({"Success", a, "Result: success - wrote 1234 bytes in 12.3 s, verified\n", {}, {"Recover"}});
    }
    {
        RunAccount a = cut_mid_programming();
        r.push_back({"CutMidProgrammingWithABackup", a, "Result: FAILED - 5 block(s) could not be written (status 1)\n",
                     {"Programming stopped: the link to the ECU is lost. 5 block(s) were not written.\n",
                      "The ECU has no complete firmware: the run ended after its flash was erased.\n",
                      "If it does not answer in its boot monitor, power it off and on again",
                      "the settings this run was keeping: pages 2-5, port states):\n"
                      "  kv3loader --recover /home/me/kv3-backup-1.s19 -f /home/me/fw.s19 -c /dev/ttyUSB0\n"},
                     {"are lost", "-n "}});
    }
    {
        // The adapter itself went away: plugged in again, the recovery; under
        // another name, the same command with that name, found with --list.
        RunAccount a = cut_mid_programming();
        a.device_gone = true;
        r.push_back({"AdapterPulledOutMidProgramming", a, "Result: FAILED - 5 block(s) could not be written (status 1)\n",
                     {"Programming stopped: the link to the ECU is lost. 5 block(s) were not written.\n",
                      "The ECU has no complete firmware: the run ended after its flash was erased.\n",
                      "The serial device /dev/ttyUSB0 itself went away during the run (an adapter unplugged, or "
                      "its power or\ncable lost). Plug it in again, then run the command below. If it comes back "
                      "under another\nname, list the serial devices with\n  kv3loader --list\nand put that name "
                      "after -c instead of /dev/ttyUSB0.\nRecover it with this command",
                      "  kv3loader --recover /home/me/kv3-backup-1.s19 -f /home/me/fw.s19 -c /dev/ttyUSB0\n"},
                     {"run the same command"}});
        // Gone before the erase: the same command, once it is back.
        RunAccount b = jumperless();
        b.device_gone = true;
        b.status = 1;
        b.phase = "the read-back of the settings to preserve";
        r.push_back({"AdapterPulledOutBeforeTheErase", b,
                     "Result: FAILED - stopped during the read-back of the settings to preserve (status 1)\n",
                     {"\nThe serial device /dev/ttyUSB0 itself went away during the run",
                      "Plug it in again, then run the same command. If it comes back under another\nname"},
                     {"Recover", "command below"}});
    }
    {
        // The run's own choices go into the command; --no-verify never does.
        RunAccount a = cut_mid_programming();
        a.reply_timeout_s = 90;
        a.write_size = 128;
        a.check = Check::NoVerify;
        a.device = "/dev/serial/by-id/usb-My Adapter";
        a.stop_signal = SIGINT;
        r.push_back({"OwnChoicesAndQuoting", a, "Result: FAILED - 5 block(s) could not be written (status 1)\n",
                     {"Programming stopped: interrupted (SIGINT).",
                      "  kv3loader --recover /home/me/kv3-backup-1.s19 -f /home/me/fw.s19 -c "
                      "'/dev/serial/by-id/usb-My Adapter' --reply-timeout 90 --write-size 128\n"},
                     {"--no-verify"}});
        a.check = Check::Verify;
        r.push_back({"TheCheckGoesWith", a, "Result: FAILED - 5 block(s) could not be written (status 1)\n",
                     {"--reply-timeout 90 --write-size 128 --verify\n"}, {}});
    }
    {
        // Nothing could be written anywhere and the quick reflash erased
        // program-flash sectors only: no setting is lost.
        RunAccount a = jumperless();
        a.road = Road::Quick;
        a.backups.clear();
        a.backup_error = "No space left on device";
        a.kept_pages = kv3::ALL_PAGES;
        a.kept_ports = false;
        a.sectors_erased = {0x700000, 0x700400};
        a.window_open = true;
        a.monitor_answers = Known::No;
        a.status = 1;
        a.phase = "the boot entry or the quick reflash";
        r.push_back({"QuickWithoutAnyBackupTouchedNoDataPage", a,
                     "Result: FAILED - stopped during the boot entry or the quick reflash (status 1)\n",
                     {"the run ended after erasing up to 2 of its 1 KB program-flash sectors.\n",
                      "It does not answer in its boot monitor.",
                      "No settings backup could be written (No space left on device),\n"
                      "but no data page was touched: every setting is still in the ECU.\n",
                      "  kv3loader -f /home/me/fw.s19 -c /dev/ttyUSB0 --backup-optional\n"},
                     {"are lost", "-n ", "--recover"}});
        // The same after the erase-all: the settings kept, and only they, are lost.
        a.road = Road::Jumperless;
        a.sectors_erased.clear();
        a.erase_all_sent = a.data_pages_touched = a.ports_touched = true;
        a.kept_pages = SENSORS_AND_TUNING;
        a.kept_ports = true;
        r.push_back({"NoBackupAfterTheEraseAll", a,
                     "Result: FAILED - stopped during the boot entry or the quick reflash (status 1)\n",
                     {"The settings backup could not be written (No space left on device): the settings this run was\n"
                      "keeping (pages 2-5, port states) are lost.\n",
                      "  kv3loader -n -f /home/me/fw.s19 -c /dev/ttyUSB0 --backup-optional\n"},
                     {"--recover"}});
    }
    {
        // The quick reflash's backup stands when the second one, for the
        // full erase, could not be written: its own list is named.
        RunAccount a = jumperless();
        a.road = Road::Quick;
        a.backups = {{"/home/me/kv3-backup-q.s19", kv3::ALL_PAGES, kv3::ALL_PAGES, false}};
        a.sectors_erased = {0x700000};
        a.window_open = true;
        a.status = 1;
        a.failure = "the settings backup for the full erase could not be written";
        r.push_back({"QuickFallBackWithoutItsSecondBackup", a,
                     "Result: FAILED - the settings backup for the full erase could not be written (status 1)\n",
                     {"the run ended after erasing up to 1 of its 1 KB program-flash sectors.\n",
                      "the settings this run was keeping: pages 0-31):\n  kv3loader --recover /home/me/kv3-backup-q.s19"},
                     {"are lost", "pages 2-5"}});
    }
    {
        // Stopped before the first erase because the backup could not be written.
        RunAccount a = jumperless();
        a.backups.clear();
        a.status = 1;
        a.phase = "the erase";
        a.failure = "the settings backup could not be written; nothing was erased";
        r.push_back({"BackupRefusedNothingErased", a,
                     "Result: FAILED - the settings backup could not be written; nothing was erased (status 1)\n", {},
                     {"kv3loader", "stopped during the erase"}});
    }
    {
        RunAccount a = jumperless();
        a.boot_entry_sent = true;
        a.boot_entry_taken = Known::No;
        a.status = 1;
        a.phase = "the monitor wake-up";
        r.push_back({"BootEntryIgnored", a,
                     "Result: FAILED - the ECU's firmware did not take the boot-entry phrase; nothing was erased "
                     "(status 1)\n",
                     {"fit the boot jumper, power it on and reflash it through its boot monitor",
                      "  kv3loader -f /home/me/fw.s19 -c /dev/ttyUSB0\nThen remove the boot jumper"},
                     {"-j ", "does not answer", "Try jumperless"}});
        // A look the firmware kept out of its monitor: the same look through
        // the monitor, not a reflash.
        a.road = Road::Read;
        a.task_file = "/home/me/read.s19";
        r.push_back({"ReadBootEntryIgnored", a,
                     "Result: FAILED - the ECU's firmware did not take the boot-entry phrase; nothing was erased "
                     "(status 1)\n",
                     {"fit the boot jumper, power it on and run this command:\n",
                      "  kv3loader --read /home/me/read.s19 -c /dev/ttyUSB0\nThen remove the boot jumper"},
                     {"-j ", "-f ", "reflash"}});
    }
    {
        // Stopped during the check after the final reset: written whole, only unchecked.
        RunAccount a = jumperless();
        a.complete = true;
        a.checking_after_reset = true;
        a.bytes_written = 1234;
        a.status = 130;
        a.phase = "the final reset";
        r.push_back({"StoppedDuringTheCheckAfterTheReset", a,
                     "Result: FAILED - the check after the final reset did not finish: the ECU was written whole, "
                     "only not checked (status 130)\n",
                     {"but the program flash was not\nchecked against the file.",
                      "  kv3loader -q -f /home/me/fw.s19 -c /dev/ttyUSB0 --backup-dir /home/me\n",
                      "recover it with this command"},
                     {"no complete firmware"}});
    }
    {
        RunAccount a;
        a.road = Road::Recover;
        a.device = "/dev/ttyUSB0";
        a.firmware = "/home/me/fw.s19";
        a.complete = true;
        a.bytes_written = 99;
        a.seconds = 1;
        a.verified = true;
        r.push_back({"RecoveredThroughTheMonitor", a, "Result: success - wrote 99 bytes in 1.0 s, verified\n", {},
                     {"kv3loader"},
                     "\nIf the boot jumper is fitted, remove it and power the ECU off and on: with the jumper the ECU\n"
                     "stays in its boot monitor and does not start the new firmware.\n"});
    }
    {
        // Everything written through the monitor, but the read-back was cut:
        // not reset, and not said to have lost any of its firmware.
        RunAccount a = jumperless();
        a.road = Road::Monitor;
        a.erase_all_sent = a.data_pages_touched = a.ports_touched = true;
        a.window_open = true;
        a.check_failed = true;
        a.settings_written_back = true;
        a.bytes_written = 1234;
        a.status = 1;
        a.phase = "the check of the flash";
        a.failure = "could not be checked: the link to the ECU was lost";
        r.push_back({"ReadBackCutAfterEverythingWasWritten", a,
                     "Result: FAILED - could not be checked: the link to the ECU was lost (status 1)\n",
                     {"The ECU has no complete firmware that was checked: every block was written, but the check did not\n"
                      "show that the flash holds the file, so the ECU was not reset into it.\n",
                      "  kv3loader --recover /home/me/kv3-backup-1.s19 -f /home/me/fw.s19 -c /dev/ttyUSB0\n"},
                     {"run ended after", "are lost"}});
    }
    {
        // The erase-all went out and no answer came: erased is not said,
        // whatever the monitor does afterwards; what a read showed is.
        RunAccount a = jumperless();
        a.erase_all_sent = a.data_pages_touched = a.ports_touched = true;
        a.erase_all_unanswered = true;
        a.window_open = true;
        a.monitor_answers = Known::Yes;
        a.status = 1;
        a.phase = "the erase";
        a.failure = "the ECU did not answer the erase of the main flash, though its boot monitor answers";
        a.monitor_back_after_erase = true;
        a.pages_read_erased = Known::No;
        const std::string closing = "Result: FAILED - the ECU did not answer the erase of the main flash, though its "
                                    "boot monitor answers (status 1)\n";
        r.push_back({"EraseAllUnansweredDataPagesAsBefore", a, closing,
                     {"The ECU did not answer the erase of the main flash, and a read shows its data pages as they "
                      "were: the\nerase did not reach them. Its program flash may be whole or erased in part, so it "
                      "may have no complete\nfirmware.\n",
                      "Its boot monitor still answers",
                      "  kv3loader --recover /home/me/kv3-backup-1.s19 -f /home/me/fw.s19 -c /dev/ttyUSB0\n",
                      "If, powered off and on, it runs its firmware again, the erase did not happen: run this run's "
                      "command\nagain instead:\n  kv3loader -j -f /home/me/fw.s19 -c /dev/ttyUSB0\n"},
                     {"after its flash was erased", "has no complete firmware"}});
        a.pages_read_erased = Known::Yes;
        r.push_back({"EraseAllUnansweredDataPagesReadBlank", a, closing,
                     {"The ECU has no complete firmware: it did not answer the erase of the main flash, and a read "
                      "shows its\ndata pages erased.\n",
                      "--recover"},
                     {"after its flash was erased", "erase did not happen"}});
        a.monitor_back_after_erase = false;
        a.pages_read_erased = Known::Unknown;
        a.monitor_answers = Known::Unknown;
        a.failure = "the ECU did not answer the erase of the main flash";
        r.push_back({"EraseAllUnansweredNothingMoreKnown", a,
                     "Result: FAILED - the ECU did not answer the erase of the main flash (status 1)\n",
                     {"The ECU may have no complete firmware: it did not answer the erase of the main flash, which may "
                      "have\nerased its flash in part or whole.\n",
                      "--recover"},
                     {"after its flash was erased", "erase did not happen"}});
    }
    {
        // A device that failed is a lost link: the unit is not said to
        // answer or not to answer in its monitor.
        RunAccount a = cut_mid_programming();
        a.link_failed = true;
        a.monitor_answers = Known::Unknown;
        r.push_back({"LinkLostMidProgramming", a, "Result: FAILED - 5 block(s) could not be written (status 1)\n",
                     {"The link to it is lost (the serial device failed), so whether its boot monitor answers is not "
                      "known.\n",
                      "  kv3loader --recover /home/me/kv3-backup-1.s19 -f /home/me/fw.s19 -c /dev/ttyUSB0\n"},
                     {"does not answer in its boot monitor", "still answers"}});
        // Written whole, reset, checked after the reset and sent back: said so.
        RunAccount c = jumperless();
        c.erase_all_sent = c.data_pages_touched = c.ports_touched = true;
        c.window_open = true;
        c.check_failed = c.checked_after_reset = true;
        c.settings_written_back = true;
        c.bytes_written = 1234;
        c.status = 1;
        c.failure = "the ECU does not hold the file in 1 sector(s)";
        r.push_back({"CheckAfterTheResetFailedOnJumperless", c,
                     "Result: FAILED - the ECU does not hold the file in 1 sector(s) (status 1)\n",
                     {"every block was written and the ECU was reset,\nbut the check after the reset did not show "
                      "that the flash holds the file, and it waits in its boot\nmonitor.\n",
                      "--recover"},
                     {"was not reset into it"}});
        // The unit's own page 9, not kept: named with its restore at the end of a success.
        RunAccount d = jumperless();
        d.erase_all_sent = d.data_pages_touched = d.ports_touched = true;
        d.complete = true;
        d.bytes_written = 1234;
        d.seconds = 12.34;
        d.verified = true;
        d.backups.back().own_erased = 1u << 9;
        d.backups.back().own_overwritten = 0x30;
        d.backups.back().tuning_pages = 0x30;
        r.push_back({"SuccessNamesThePagesNotKept", d, "Result: success - wrote 1234 bytes in 12.3 s, verified\n",
                     {"Not kept by this run, and now erased: pages 9 of the ECU's own data.\n",
                      "  kv3loader --restore /home/me/kv3-backup-1.s19 --pages 9 -c /dev/ttyUSB0 -j\n",
                      "the tuning pages 4-5 of the ECU's own data.\n",
                      "  kv3loader --restore /home/me/kv3-backup-1.s19 --pages 4,5 --over-file -f /home/me/fw.s19 -c "
                      "/dev/ttyUSB0 -j\n"},
                     {"Recover"}});
    }
    {
        RunAccount a;
        a.road = Road::Read;
        a.done = "the ECU was read into /home/me/read.s19; nothing was changed";
        r.push_back({"ReadSaysSuccess", a, "Result: success - the ECU was read into /home/me/read.s19; nothing was changed\n",
                     {}, {"kv3loader"}});
        a.done.clear();
        a.no_run = true;
        r.push_back({"OnlyTheHelp", a, "", {}, {"kv3loader"}});
    }
    return r;
}

class EndText : public testing::TestWithParam<Row> {};

TEST_P(EndText, ClosingLineAndAdviceFollowFromTheAccount) {
    const Row& row = GetParam();
    const kv3::EndText t = kv3::describe_end(row.account);
    EXPECT_EQ(t.closing, row.closing);
    EXPECT_EQ(t.closing_is_failure, row.account.status != 0);
    size_t at = 0;
    for (const std::string& part : row.says) {
        const size_t found = t.advice.find(part, at);
        EXPECT_NE(found, std::string::npos) << "lacks, after what came before:\n" << part << "\n---\n" << t.advice;
        if (found != std::string::npos) at = found + part.size();
    }
    for (const std::string& part : row.never)
        EXPECT_EQ(t.advice.find(part), std::string::npos) << part << "\n---\n" << t.advice;
    EXPECT_EQ(t.final_steps, row.final_steps);
}

INSTANTIATE_TEST_SUITE_P(Accounts, EndText, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
