#include "driver/state_machine.h"

#include <cstdio>
#include <string>

#include "base/console.h"
#include "driver/dialogue.h"
#include "base/run_end.h"
#include "base/signals.h"
#include "base/settings.h"
#include "driver/command_line.h"
#include "driver/file_check.h"
#include "ecu/firmware.h"
#include "ecu/identify.h"
#include "image/eraser.h"
#include "image/flash_image.h"
#include "driver/quick_reflash.h"
#include "driver/run_result.h"
#include "driver/verify.h"
#include "base/run_note.h"
#include "base/run_account.h"
#include "monitor/write_blocks.h"
#include "monitor/write_pace.h"
#include "serial/exchange.h"
#include "image/srecord.h"
#include "monitor/erase.h"
#include "monitor/link.h"
#include "monitor/preserve.h"
#include "monitor/program.h"
#include "monitor/window.h"
#include "monitor/backup.h"
#include "monitor/unfinished.h"
#include "driver/restore.h"
#include "driver/recover.h"
#include "monitor/snapshot.h"
#include "driver/dry_run.h"
#include "driver/unit_tasks.h"
#include "serial/conventions.h"
#include "driver/unit_access.h"
#include "driver/read_unit.h"
#include "serial/port.h"

namespace kv3 {

namespace {

// The progress total while the eraser image is written.
constexpr int32_t ERASER_FILESIZE = 2250;

// Pause after the reset that starts the eraser, before the monitor is woken again.
constexpr unsigned ERASER_RUN_MS = 2000;

void print_banner() {
    std::printf("Kavrel-%d Firmware Loader 3.46 2017-05-14\n", 3);
    std::printf("%s\n", std::string(75, '-').c_str());
    std::printf("This program rewrites the program flash of your Kavrel-3 ECU.\n");
    std::printf("Keep the ECU powered and the serial cable in place until it says it is done:\n");
    std::printf("an interrupted reflash leaves the ECU without working firmware, and you\n");
    std::printf("then need the boot jumper to load it again. Your calibrations and tuning\n");
    std::printf("are carried over where the firmware allows; keep a copy of them all the same.\n");
    std::printf("%s\n", std::string(77, '-').c_str());
}

// The unit's data-format string, where the run asked its firmware for it.
std::string unit_format() {
    if (bootmode != 1 || xepformat[0] == '\0') return "";
    std::string f;
    for (size_t i = 0; i < sizeof xepformat && xepformat[i] != '\0'; ++i)
        f += (xepformat[i] >= 0x20 && xepformat[i] < 0x7F) ? xepformat[i] : '?';
    return f;
}

// Which data pages the file marks with the given mark.
uint32_t marked_pages(uint8_t mark) {
    uint32_t pages = 0;
    for (int n = 0; n < DATA_PAGES - 1; ++n)
        if (epage[static_cast<size_t>(n)] == mark) pages |= 1u << n;
    return pages;
}

// What a full reflash with preservation p keeps and erases.
void print_full_kept(uint8_t p) {
    const bool tuning = (p & PRESERVE_TUNING) && match;
    if (p & PRESERVE_SENSORS)
        std::printf("Preserving sensors calibrations, I/O pin states\n");
    else if (p & PRESERVE_TUNING)
        std::printf("Not preserving sensors calibrations; preserving I/O pin states\n");
    else
        std::printf("Not preserving sensors calibrations, I/O pin states\n");
    if (tuning)
        std::printf("Preserving KVQ / tuning settings\n");
    else if (!(p & PRESERVE_TUNING))
        std::printf("Not preserving KVQ / tuning settings\n");
    else if (bootmode)
        std::printf("Not preserving KVQ / tuning settings: the data formats of the file and the ECU differ\n");
    else
        std::printf("Not preserving KVQ / tuning settings: an ECU in its boot monitor cannot tell its data format\n");
    uint32_t kept = 0;
    if (p & PRESERVE_SENSORS) kept |= marked_pages(EPAGE_KEEP);
    if (tuning) kept |= marked_pages(EPAGE_KEEP_IF_MATCH);
    // The marked pages not kept take the file's bytes, where it has any.
    const uint32_t from_file =
        (marked_pages(EPAGE_KEEP) | marked_pages(EPAGE_KEEP_IF_MATCH)) & ~kept & data_pages_in_file();
    std::printf("Kept from the ECU: %s%s\n", kept_text(kept, p != 0).c_str(),
                kept ? " (when they are not blank)" : "");
    if (from_file) std::printf("From the file: %s\n", kept_text(from_file, false).c_str());
    // The erase-all may leave the extra flash as it was: only the sectors of
    // it that the file uses are erased one by one.
    const int unused = EXTRA_FLASH_SECTORS - extra_flash_sectors_used();
    if (unused == 0)
        std::printf("Erased: the program flash and every data page not kept (the backup holds them all)\n");
    else
        std::printf("Erased: the program flash (but for %d unused extra-flash sector(s), which may keep their old "
                    "bytes) and every data page not kept (the backup holds them all)\n",
                    unused);
}

// Why a quick reflash cannot be made, as far as the unit's answers tell
// before anything is sent to its monitor; empty when it can.
std::string quick_impossible() {
    if (!(preserve & PRESERVE_QUICK) || !bootmode) return "";
    return quick_ruled_out();
}

// What the run keeps, said before anything is erased: the sensor pages
// and port states when asked, the tuning pages only when the data formats are
// known to agree (an ECU in its boot monitor cannot say its format). A quick
// reflash that must take the full road says so here, with what that road
// keeps and erases.
void print_kept() {
    if (recovering()) return;  // said by the recovery itself
    if (preserve & PRESERVE_QUICK) {
        const std::string why = quick_impossible();
        if (why.empty()) {
            std::printf("Keeping every data page: only changed program-flash sectors are rewritten\n");
            return;
        }
        std::printf("No super-quick reflash: %s. A full reflash instead, as -j would do it:\n", why.c_str());
        print_full_kept(PRESERVE_SENSORS | PRESERVE_TUNING);
        return;
    }
    print_full_kept(preserve);
}


void print_summary() {
    const std::string rule(56, '=');
    std::printf("%s\n", rule.c_str());
    std::printf("Settings selected:\n");
    std::printf("Serial port: %s\n", commport.c_str());
    std::printf("S19 File: %s\n", s19file.c_str());
    std::printf("Debug level: %d\n", debug);
    if (preserve & PRESERVE_QUICK)
        std::printf("Super-quick reflash enabled\n");
    else
        std::printf(bootmode ? "Jumperless reflash enabled\n" : "Jumperless reflash disabled\n");
    print_kept();
    if (!recovering()) std::printf("All data pages are read and backed up before the erase\n");
    std::printf(no_verify ? "The ECU is not checked against the file after writing (--no-verify)\n"
                          : "The ECU is checked against the file after writing\n");
    std::printf("%s\n", rule.c_str());
}

}  // namespace

int probe_commport() {
    const int r = query_port(commport.c_str());
    // A device that did not open is no silent ECU: the open said why.
    if (!port_open) {
        note_failure(commport + " did not open");
        end_process(1);
    }
    close_comm_port();
    if (debug) {
        std::printf("\n");
        std::fflush(stdout);
    }
    return r;
}

namespace {

// The unattended road refuses to go on when the ECU does not fit the request.
void check_unattended_ecu(int r) {
    if (r == ECU_KV2 || r == ECU_KVII) {
        // An unattended run asks nothing: the set-up is where a person can
        // choose to go on all the same.
        std::fprintf(stderr,
                     "\nWARNING! Wrong ECU type! The ECU on %s answers as %s, not as a Kavrel-3\n"
                     "unit: an unattended run does not flash it, and nothing was done. To flash it all the same,\n"
                     "start the loader without arguments: the set-up asks.\nExiting.\n",
                     commport.c_str(), r == ECU_KV2 ? "second-generation firmware" : "legacy firmware");
        ecutype = 0;
        note_failure("the ECU is not of the type this loader flashes; nothing was done");
        end_process(1);
    }
    if (r == ECU_KV3 && recovering()) {
        // Powered off and on since the run that failed, a unit whose
        // firmware still starts runs it: the same command works once the
        // boot jumper keeps it in its monitor.
        std::fprintf(stderr,
                     "The ECU runs its firmware, but a recovery goes through its boot monitor. Power the ECU off, fit "
                     "the\nboot jumper, power it on and run the same command again.\nExiting.\n");
        note_failure("the ECU runs its firmware, and a recovery needs its boot monitor; nothing was done");
        end_process(1);
    }
    if (r == 0 && recovering()) {
        // "Try jumperless" would not help: a recovery refuses -j.
        std::fprintf(stderr,
                     "The ECU does not answer in its boot monitor. Power it off and on again and run the same command;\n"
                     "if it still does not answer, power it off, fit the boot jumper, power it on and run it again.\n"
                     "Exiting.\n");
        note_failure("the ECU does not answer in its boot monitor; nothing was done");
        end_process(1);
    }
    if ((r == 0 || r == ECU_KV3) && bootmode == 0) {
        std::fprintf(stderr,
                     "ECU is in normal mode, cannot reflash. Try jumperless, or interactive mode.\nExiting.\n");
        // Its firmware may run with settings an unfinished run did not write back.
        if (WayBack way; r == ECU_KV3 && find_way_back(false, nullptr, way)) print_way_back(way, false);
        note_failure(r == 0 ? "no ECU answered on " + commport + "; nothing was done"
                            : "the ECU runs its firmware, and a reflash without -j needs its boot monitor; nothing was "
                              "done");
        end_process(1);
    }
    if (r == ECU_MONITOR && bootmode == 1 && preserve == PRESERVE_QUICK) {
        // The quick reflash compares through the running firmware.
        std::fprintf(stderr,
                     "Super-quick reflash requested, but the ECU is already in its boot monitor: -q compares the "
                     "flash\nthrough the running firmware. If the boot jumper is fitted, remove it, power the ECU off "
                     "and on and\nrun the same command again; if it still waits in its boot monitor, its firmware "
                     "does not start and\nonly a full reflash through the monitor (without -q) helps.\nExiting.\n");
        if (WayBack way; find_way_back(true, nullptr, way)) print_way_back(way, false);
        note_failure("the ECU waits in its boot monitor, where -q does not apply; nothing was done");
        end_process(1);
    }
    if (r == ECU_MONITOR && bootmode == 1) {
        std::fprintf(stderr, "Jumperless reflash requested, but ECU is already in monitor mode.\nExiting.\n");
        // A run that did not finish leaves its unit there: its way back.
        if (WayBack way; find_way_back(true, nullptr, way)) print_way_back(way, false);
        note_failure("the ECU waits in its boot monitor, where -j does not apply (leave it out); nothing was done");
        end_process(1);
    }
    if (r == 0 && bootmode == 1) {
        std::fprintf(stderr, "No ECU found, cannot load firmware.\nExiting.\n");
        note_failure("no ECU answered on " + commport + "; nothing was done");
        end_process(1);
    }
}

// The monitor's erase left a used extra-flash sector dirty: write the eraser
// program, let it run, and check again.
void eraser_fallback() {
    std::printf("\nRemove boot-jumper if fitted.\n");
    press_enter();
    if (debug) std::printf("Loading eraser.\n");
    // The eraser goes out from its own lines: the firmware's stay as read.
    send_lines(eraser_lines(), ERASER_FILESIZE);
    send_ports();
    reset_proc();
    std::printf("Please wait.\n");
    std::fflush(stdout);
    sleep_ms(ERASER_RUN_MS);
    // While the eraser runs the unit reads nothing: the wake-up proper
    // waits for the monitor's return, however long a dirty flash keeps it.
    if (!await_monitor(ERASER_DONE_MS - ERASER_RUN_MS) && debug >= 1)
        std::fprintf(stderr, "The monitor did not come back within %u s.\n", ERASER_DONE_MS / 1000);
    wakeup_s12();
    account.eraser_written = true;
    if (erase_s12x() == 2) {
        std::fprintf(stderr, "Even with eraser.s19 loaded, the flash wasn't erased enough?? Aborting.\n");
        std::fprintf(stderr,
                     "The eraser program did not erase the extra flash. It runs only when the reset starts the program "
                     "in\nflash: with the boot jumper fitted the ECU stays in its boot monitor instead.\n");
        account.eraser_left_dirty = true;
        note_failure("the eraser did not erase the extra flash");
        stop_run();
    }
    if (debug) std::printf("Now loading main firmware s19\n");
}

// What the command line chose, into the account.
void note_command_line_choices() {
    if (!recover_file.empty())
        account.road = Road::Recover;
    else if (!restore_file.empty())
        account.road = Road::Restore;
    else if (!read_file.empty())
        account.road = Road::Read;
    else if (info_request)
        account.road = Road::Info;
    else if (list_request)
        account.road = Road::List;
    else if (dry_run)
        account.road = Road::DryRun;
    else if (preserve == PRESERVE_QUICK)
        account.road = Road::Quick;
    else
        account.road = bootmode ? Road::Jumperless : Road::Monitor;
    account.reply_timeout_s = reply_wait_ms != REPLY_WAIT_MS ? reply_wait_ms / 1000 : 0;
    account.write_size = write_size;
    account.check = verify ? Check::Verify : no_verify ? Check::NoVerify : Check::Default;
    account.backup_dir = backup_dir;
    const std::string& file = !recover_file.empty() ? recover_file : !restore_file.empty() ? restore_file : read_file;
    account.task_file = absolute_path(file);
    note_run_choices();
}

// The set-up found neither the current folder nor the state folder able to
// take the backup: it asks for one, before its first question about the unit.
void ask_backup_folder() {
    for (;;) {
        std::printf("\nNo settings backup can be written in the current folder or in the state folder.\n"
                    "Folder for the settings backup (empty: exit): ");
        std::fflush(stdout);
        char answer[256];
        read_answer(answer);
        std::string dir = answer;
        while (!dir.empty() && (dir.back() == '\n' || dir.back() == '\r')) dir.pop_back();
        if (dir.empty()) {
            std::fprintf(stderr, "No settings backup can be written there: nothing was done. Exiting.\n");
            note_failure("no settings backup can be written; nothing was done");
            end_process(1);
        }
        backup_dir = absolute_path(dir);
        if (backup_dir_usable()) return;
    }
}

// A reflash's own boot entry can have happened: the tasks of state 10
// (--read, --restore) give the unit back themselves.
bool reflash_entered = false;

// A reflash that sent the unit into its boot monitor and ends before the
// first erase command gives it back: a reset starts its firmware again, so
// that the next run finds it as this one did. The monitor is waited for
// first, as the run would have (a stop right after the boot entry finds it
// restarting, one during a read finds it still sending), and the firmware
// must answer after the reset.
void give_unit_back() {
    if (window_was_opened() || !port_open) return;
    if (!reflash_entered || !boot_entered) {
        // A unit the run found in its monitor stays there; what it is still
        // sending (a read the stop cut short) ends before the run does.
        drain_until_quiet();
        return;
    }
    std::fflush(stdout);
    if (give_back_after_stop()) {
        // A firmware that ignored the phrase was never reset.
        std::fprintf(stderr, account.boot_entry_taken == Known::No
                                 ? "Nothing was erased: the ECU still runs its firmware.\n"
                                 : "Nothing was erased: the ECU was reset and runs its firmware again.\n");
    } else if (device_failed) {
        std::fprintf(stderr,
                     "Nothing was erased, but the link to the ECU is lost (the serial device failed): it may wait in\n"
                     "its boot monitor. Check the cable, then power it off and on again to start its firmware.\n");
    } else {
        std::fprintf(stderr,
                     "Nothing was erased, but the ECU does not answer: it may wait in its boot monitor.\n"
                     "Power it off and on again to start its firmware.\n");
    }
}

// Every end of a run reports once: a stop does it before its wait for Enter.
bool end_reported = false;

// The firmware file was made by --read: its data pages are the settings.
bool firmware_from_read = false;

void report_end_once() {
    if (end_reported) return;
    end_reported = true;
    begin_run_end();
    give_unit_back();
    report_window_end();
}

void print_end_report() {
    if (debug) std::printf("Wrote %d bytes\n", total_bytes);
    // An unfinished unit gets the recovery advice instead of these lines.
    if (total_bytes != 0 && !window_open) {
        if (!(preserve & PRESERVE_SENSORS)) std::printf("*** Be sure re-set your sensor calibrations ***\n");
        if ((preserve & PRESERVE_TUNING) && match)
            std::printf("KVQ / tuning settings preserved ok, but please double check.\n");
        else
            std::printf("*** Settings not preserved. Please re-load your KVQ / tuning settings ***\n");
        // A file made by --read carries the unit's settings in its data
        // pages: they came back from it, not from the unit.
        if (firmware_from_read)
            std::printf("The settings came from the file: it was made by --read and holds every data page as it was "
                        "read\n(calibrations, port states and tuning), and they were written as it holds them. "
                        "Read from this\nECU, it gives it back as it was: nothing needs to be re-set or "
                        "re-loaded.\n");
        if (interactive && bootmode == 0)
            std::printf("\nFinal steps:\n1. Turn off Kavrel\n2. Remove the boot jumper\n3. Turn on Kavrel\n");
    }
    // A block the monitor never took leaves a hole in the firmware: say so,
    // with the way back, on every road out of the run.
    end_reported = true;
    report_window_end();
}

}  // namespace

namespace {

// The numbered states from the start to state 0. Returns the status of an
// orderly end: a run that could not flash does not report success to a script.
int walk_states(int argc, char** argv) {
    int status = 0;
    int state = 10;
    while (state != 0) {
        run_phase = state_phase(state);
        switch (state) {
        case 10:
            if (argc <= 1) {
                run_phase = "the interactive set-up";
                account.road = Road::Interactive;
                account.interactive = true;
                // The set-up writes its backup where it was started, or in
                // the state folder: said before any question, not once the
                // unit is in its monitor. Where neither can take it, it asks.
                if (!backup_dir_usable()) ask_backup_folder();
                state = 20;
                break;
            }
            interactive = 0;
            parse_args(argc, argv);
            // Without -f, the restore over the file's bytes takes the backup's file.
            if (restoring_over_file()) start_restore_over_file();
            if (s19file.empty()) s19file = "kv3.s19";
            if (commport.empty()) commport = default_device();
            ecutype = ECU_KV3;
            note_command_line_choices();
            if (const std::string clash = log_clash(); !clash.empty()) {
                std::fprintf(stderr, "%s. Nothing was done.\n", clash.c_str());
                note_failure("the log would write over a file of this run; nothing was done");
                end_process(1);
            }
            if (!restore_file.empty() && !restoring_over_file()) {
                run_phase = "the restore";
                end_process(restore_run());
            }
            if (const int status = run_unit_task(); status >= 0) end_process(status);
            // Refused before the device is opened: a backup that cannot be
            // written would stop the run only once the unit is in its monitor.
            // A dry run reports it in its plan instead; a recovery writes
            // none (the backup it was given stands), so it runs from anywhere.
            if (!dry_run && !recovering() && !backup_dir_usable()) {
                if (!backup_optional) {
                    std::fprintf(stderr, "No settings backup can be written there: nothing was done. Exiting.\n");
                    advise_state_folder();
                    note_failure("no settings backup can be written there; nothing was done");
                    end_process(1);
                }
                std::fprintf(stderr, "Warning: the settings backup will be tried in the state folder %s instead "
                                     "(--backup-optional goes on without one where that fails too).\n",
                             state_folder_text().c_str());
            }
            if (dry_run) arm_dry_run();
            if (recovering()) start_recovery();
            state = 100;
            break;

        // The interactive set-up; it ends in state 100 or 0.
        case 20: state = state_20(); break;
        case 30: state = state_30(); break;
        case 40: state = state_40(); break;
        case 45: state = state_45(); break;
        case 50: state = state_50(); break;
        case 60: state = state_60(); break;
        case 65: state = state_65(); break;
        case 70: state = state_70(); break;
        case 71: state = state_71(argv); break;
        case 74: state = state_74(); break;
        case 76: state = state_76(); break;
        case 77: state = state_77(); break;
        case 78: state = state_78(); break;
        case 80: state = state_80(); break;
        case 90: state = state_90(); break;

        case 100: {
            note_run_choices();
            if (!load_firmware_file(s19file)) {
                status = 1;
                state = 0;
                break;
            }
            check_recovery_firmware();
            firmware_from_read = firmware_made_by_read();
            if (!interactive) {
                int r = probe_commport();
                // As every restore: a unit found in its monitor is taken as it is, with -j or without.
                if (restoring_over_file() && r == ECU_MONITOR && bootmode == 1) {
                    if (debug >= 1) std::printf("The ECU waits in its boot monitor already: no boot entry is needed.\n");
                    bootmode = 0;
                }
                check_unattended_ecu(r);
                // A unit that starts its firmware has no boot jumper fitted.
                if (r == ECU_KV3) account.jumper = Known::No;
            }
            if (!open_comm_port(commport.c_str())) {
                std::fprintf(stderr, "Unable to open %s. Exiting.\n", commport.c_str());
                status = 1;
                state = 0;
                break;
            }
            if (bootmode == 1 && !interactive) fetch_format();
            state = 110;
            break;
        }

        case 110:
            if (debug) print_summary();
            press_enter();
            state = 250;
            break;

        case 250:
            reflash_entered = true;
            // For the backup's header, written before the first erase (the
            // quick reflash's comes in this state).
            backup_format = unit_format();
            readin_s19();
            if (bootmode == 0) {
                state = 300;
            } else if (preserve != PRESERVE_QUICK) {
                enter_boot_mode();
                state = 300;
            } else if (ns == 0) {
                if (debug) std::printf("Cannot do quick flash with old serial, reverting to jumperless\n");
                preserve = PRESERVE_SENSORS | PRESERVE_TUNING;
                // state stays 250: the image is built again and the boot entry follows
            } else if (!match) {
                // Tuning pages laid out for the old data format would mean
                // nothing to the new firmware: only the full reflash handles
                // them as a format change needs.
                std::printf("The data format of %s differs from the ECU's: doing a full reflash, as -j would\n",
                            s19file.c_str());
                preserve = PRESERVE_SENSORS | PRESERVE_TUNING;
            } else {
                const int r = compare_s19();
                preserve = PRESERVE_SENSORS | PRESERVE_TUNING;
                // Said before the full erase: the summary promised every page.
                if (r != 1 && debug) {
                    std::printf("The super-quick reflash becomes a full one, as -j would do it:\n");
                    print_full_kept(preserve);
                }
                if (r == 1) {
                    state = 500;
                } else if (r == 2) {
                    enter_boot_mode();
                    state = 300;
                } else {
                    state = 350;
                }
            }
            break;

        case 300:
            wakeup_s12();
            state = 350;
            break;

        case 350:
            // The whole data-page area first, whatever is kept: the backup
            // holds it, and the kept pages are taken from it.
            take_snapshot();
            forget_fetches();
            if (restoring_over_file()) {
                keep_over_file();
            } else if (recovering()) {
                keep_recovered();
            } else {
                if (preserve) {
                    fetch_ports();
                    fetch_preserved(match != 0);
                }
                keep_what_was_fetched();
            }
            state = 400;
            break;

        case 400:
            if (erase_s12x() == 2) eraser_fallback();
            state = 450;
            break;

        case 450:
            // Bytes and failures of the eraser do not count: only the firmware's.
            total_bytes = 0;
            failed_blocks = 0;
            forget_data_page_writes();
            send_s12x();
            // Once stopped nothing more is sent: the settings are in the backup.
            if (!writing_stopped()) {
                send_ports();
                send_preserved();
            }
            state = 500;
            break;

        case 500:
            // Written means stored: the data pages, and on the read-back
            // road the program flash, are read back before the reset.
            verify_before_reset();
            free_s19();
            // The reset, unless the unit is incomplete or failed the check,
            // or it could not be checked: it stays in its monitor.
            finish_window(verify_failed());
            if (!verify_failed()) {
                // A stop during the check leaves a unit written whole, only unchecked.
                account.checking_after_reset = account.complete;
                if (account.complete) set_emergency_text(emergency_advice().c_str());
                verify_after_reset();
                account.checking_after_reset = false;
            }
            check_monitor_for_advice();  // while the device is open
            close_comm_port();
            // Only a unit found to hold the file ends a checked run well.
            if (verify_failed() || (!no_verify && !verify_passed())) status = 1;
            state = 0;
            break;

        default:
            state = 0;
            break;
        }
    }
    return status;
}

}  // namespace

int run(int argc, char** argv) {
    commport.clear();
    s19file.clear();
    bootmode = 0;
    ecutype = 0;
    boot_entered = 0;
    reflash_entered = false;
    clear_verify();
    forget_turnaround();
    forget_data_page_writes();
    end_reported = false;
    firmware_from_read = false;
    before_stop = report_end_once;
    // A question about the program itself is answered without the banner.
    answer_info_options(argc, argv);
    start_window_state(argc > 0 ? argv[0] : nullptr);
    note_run_words(argc, argv);
    print_banner();
    preserve = PRESERVE_SENSORS | PRESERVE_TUNING;

    int status;
    try {
        status = walk_states(argc, argv);
    } catch (const RunEnd&) {
        report_end_once();
        before_stop = nullptr;
        throw;
    }
    before_stop = nullptr;
    begin_run_end();
    print_end_report();
    if (failed_blocks != 0 || settings_mismatch != 0) status = 1;
    press_enter();
    commport.clear();
    s19file.clear();
    return status;
}

}  // namespace kv3
