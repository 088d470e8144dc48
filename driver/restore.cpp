#include "driver/restore.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "base/run_end.h"
#include "base/run_account.h"
#include "base/run_note.h"
#include "base/settings.h"
#include "base/testfile.h"
#include "driver/state_machine.h"
#include "driver/unit_access.h"
#include "ecu/firmware.h"
#include "ecu/identify.h"
#include "image/srecord.h"
#include "monitor/backup.h"
#include "monitor/snapshot.h"
#include "monitor/unfinished.h"
#include "monitor/link.h"
#include "monitor/preserve.h"
#include "monitor/program.h"
#include "monitor/readback.h"
#include "monitor/window.h"
#include "serial/exchange.h"
#include "serial/port.h"

namespace kv3 {

namespace {

// The restore works in the unit's monitor: without -j the unit must be there
// already; with -j the boot entry takes running firmware there, and a unit
// found there already (a reset that the boot jumper kept in its monitor) is
// taken as it is. So every restore command the loader prints with -j works
// in either state.
void check_unit(int r) {
    if (r == ECU_MONITOR && bootmode == 0) return;
    if (r == ECU_KV3 && bootmode == 1) return;
    if (r == ECU_MONITOR) {
        if (debug >= 1) std::printf("The ECU waits in its boot monitor already: no boot entry is needed.\n");
        bootmode = 0;
        return;
    }
    if (r == 0 && bootmode == 1)
        std::fprintf(stderr, "No ECU found, cannot restore.\nExiting.\n");
    else if (bootmode == 0)
        std::fprintf(stderr, "ECU is not in monitor mode, cannot restore. Try -j.\nExiting.\n");
    else
        std::fprintf(stderr, "Wrong ECU type, cannot restore.\nExiting.\n");
    note_failure("the ECU is not where a restore needs it; nothing was written");
    end_process(1);
}

// "0x100800-0x100BFF, 0x107C00-0x107CFF": the runs of addresses written.
std::string ranges_of(const std::vector<RestoreBlock>& blocks) {
    std::string text;
    for (const RestoreRun& run : restore_runs(blocks)) {
        char range[40];
        std::snprintf(range, sizeof range, "%s0x%06X-0x%06X", text.empty() ? "" : ", ", run.address,
                      run.address + static_cast<uint32_t>(run.bytes.size()) - 1);
        text += range;
    }
    return text;
}

// "3, 5 and the port states' page": the pages of a mask.
std::string pages_text(uint32_t pages) {
    std::vector<std::string> names;
    for (int n = 0; n < DATA_PAGES; ++n)
        if (pages >> n & 1) names.push_back(n == PORTS_PAGE ? "31 (the port states)" : std::to_string(n));
    std::string text;
    for (size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    return text;
}

// The restore as typed again: jumperless when the unit runs its firmware.
std::string restore_command(bool jumperless) {
    std::vector<std::string> args = {"--restore", absolute_path(restore_file), "-c", commport};
    if (restore_selection.given) args.insert(args.end(), {"--pages", restore_selection.list});
    if (jumperless) args.push_back("-j");
    return advised_command(args);
}

// The unit's firmware is whole: a restore that ends early resets it to run it.
void reset_unit() {
    if (send_reset())
        std::fprintf(stderr, "The ECU was reset to start its firmware. If the boot jumper is fitted, it stays in its boot\n"
                             "monitor: remove the jumper and power the ECU off and on.\n");
    else
        std::fprintf(stderr, "The ECU does not take the reset: power it off and on again to start its firmware.\n");
}

// Pages that hold other bytes than the backup's: nothing has been written.
// The next step: where the pages are ones the backup's run kept and the
// backup names a firmware file that is there, the recovery from the backup
// reflashes the unit and puts the backup's settings in place of the unit's.
void refuse_conflicts(const RestoreConflicts& c, const BackupFile& backup, bool file_known) {
    std::fflush(stdout);
    std::fprintf(stderr,
                 "Restore refused: the ECU's page%s %s hold%s other bytes than %s where %s not blank (the first at "
                 "0x%06X: 0x%02X, the backup has 0x%02X).\n"
                 "Nothing was written: a restore writes only into blank pages, or pages that already hold the "
                 "backup's bytes.\n",
                 __builtin_popcount(c.pages) == 1 ? "" : "s", pages_text(c.pages).c_str(),
                 __builtin_popcount(c.pages) == 1 ? "s" : "", restore_file.c_str(),
                 __builtin_popcount(c.pages) == 1 ? "it is" : "they are", c.first, c.unit_byte, c.backup_byte);
    if (file_known && c.not_file == 0) {
        // Every byte in the way is one the firmware file wrote: a reflash of
        // that file can take the backup's in their place.
        std::vector<std::string> args = {"--restore", absolute_path(restore_file)};
        if (restore_selection.given) args.insert(args.end(), {"--pages", restore_selection.list});
        args.insert(args.end(), {"--over-file", "-f", backup.firmware, "-c", commport, "-j"});
        std::fprintf(stderr,
                     "Those bytes are what %s, the firmware file the backup names, writes there. To put the backup's\n"
                     "in their place, this reflashes that file and keeps every other page and the port states as the "
                     "ECU\nholds them:\n  %s\n",
                     backup.firmware.c_str(), advised_command(args).c_str());
    }
    const uint32_t kept = backup.kept_pages | (backup.kept_ports ? 1u << PORTS_PAGE : 0);
    struct stat st;
    const bool recoverable = backup.has_header && backup.whole() && !backup.sha256.empty() && (c.pages & ~kept) == 0 &&
                             !backup.firmware.empty() && stat(backup.firmware.c_str(), &st) == 0;
    if (recoverable) {
        std::fprintf(stderr,
                     "To put the backup's settings in place of the ECU's, reflash it from the backup: power the ECU "
                     "off, fit the\nboot jumper, power it on and run\n  %s\n"
                     "(it writes %s, the firmware file the backup names, and puts back the settings the backup "
                     "kept).\nTo keep the ECU's own settings, leave it as it is.\n",
                     advised_command({"--recover", absolute_path(restore_file), "-f", backup.firmware, "-c", commport})
                         .c_str(),
                     backup.firmware.c_str());
    } else {
        std::fprintf(stderr,
                     "The ECU keeps its own settings. A reflash erases the pages it does not keep: where its firmware "
                     "file\nwrites nothing into them they are blank after it, and this restore can then be run "
                     "again.\n");
    }
    note_failure("the ECU's pages hold other settings: nothing was restored");
}

// "2,3,ports": a --pages list.
std::string pages_list(uint32_t pages, bool ports) {
    std::string text;
    for (int n = 0; n < KEPT_PAGE_COUNT; ++n)
        if (pages >> n & 1) text += (text.empty() ? "" : ",") + std::to_string(n);
    if (ports) text += text.empty() ? "ports" : ",ports";
    return text;
}

// The tuning pages among those the backup kept: the pages its firmware file
// marks 'M'. False where that file is not there to say.
bool tuning_pages_of(const BackupFile& backup, uint32_t& tuning) {
    tuning = 0;
    if (backup.firmware.empty() || !testfile(backup.firmware.c_str())) return false;
    read_s19(backup.firmware.c_str());
    for (int n = 0; n < KEPT_PAGE_COUNT; ++n)
        if (epage[static_cast<size_t>(n)] == EPAGE_KEEP_IF_MATCH && (backup.kept_pages >> n & 1)) tuning |= 1u << n;
    free_s19();
    return true;
}

// The unit's data format, where it was asked ('Q' through -j), cut at its
// first '.' as the backup's header has it; empty in the boot monitor.
std::string unit_data_format() {
    if (bootmode != 1) return "";
    std::string f;
    for (size_t i = 0; i < sizeof xepformat && xepformat[i] != '\0'; ++i)
        f += (xepformat[i] >= 0x20 && xepformat[i] < 0x7F) ? xepformat[i] : '?';
    return f;
}

// Tuning pages laid out for one data format mean nothing to firmware of
// another: without --pages, where the unit's firmware says a data format
// other than the one the backup was read with, they stay out, and the run
// says why. What it writes is then named by --pages in every command it
// advises (a restore finished from the boot monitor cannot ask the format).
// False (with the reason) where nothing is left to write or the tuning pages
// cannot be told apart.
bool narrow_to_data_format(std::vector<RestoreBlock>& blocks, const BackupFile& backup) {
    if (restore_selection.given || !backup.has_header) return true;
    const std::string unit = unit_data_format();
    if (unit.empty() || backup.format.empty() || unit == backup.format) return true;
    uint32_t tuning = 0;
    const bool known = tuning_pages_of(backup, tuning);
    const std::string why = "the backup's data format " + backup.format + " is not the ECU's " + unit;
    std::fflush(stdout);
    if (!known) {
        std::fprintf(stderr,
                     "Restore refused: %s, and the firmware file the backup names (%s) is not there to tell its tuning "
                     "pages\nfrom its calibrations. Name the pages to restore with --pages.\n",
                     why.c_str(), backup.firmware.empty() ? "none" : backup.firmware.c_str());
        note_failure("the tuning pages of the backup cannot be told apart; nothing was restored");
        return false;
    }
    uint32_t pages = backup.kept_pages;
    if (tuning != 0) {
        pages &= ~tuning;
        pages_left_for_format = tuning;
        std::fprintf(stderr, "Not restoring the tuning %s: %s (--pages %s writes them all the same).\n",
                     kept_text(tuning, false).c_str(), why.c_str(), pages_list(tuning, false).c_str());
    }
    if (pages == 0 && !backup.kept_ports) {
        std::fprintf(stderr, "Nothing else to restore: nothing was written.\n");
        note_failure("the backup holds only tuning pages of another data format; nothing was restored");
        return false;
    }
    // What goes back is named from here on, so that a restore finished from
    // the boot monitor (where the format cannot be asked) writes the same.
    if (!parse_restore_pages(pages_list(pages, backup.kept_ports).c_str())) return false;
    return load_restore_file(restore_file.c_str(), blocks);
}

// What the restore over the file's bytes writes back.
std::vector<RestoreBlock> over_blocks;

}  // namespace

bool restoring_over_file() {
    return !restore_file.empty() && restore_over_file != 0;
}

void start_restore_over_file() {
    BackupFile backup;
    if (!load_restore_file(restore_file.c_str(), over_blocks, &backup)) end_process(1);
    if (s19file.empty()) {
        if (backup.firmware.empty() || !testfile(backup.firmware.c_str())) {
            std::fprintf(stderr,
                         "--over-file reflashes the ECU's firmware file, and %s names none that is there: give it "
                         "with -f.\nExiting.\n",
                         restore_file.c_str());
            note_failure("no firmware file to reflash for --over-file; nothing was done");
            end_process(1);
        }
        s19file = backup.firmware;
    }
    uint32_t pages = 0;
    bool ports = false;
    for (const RestoreBlock& b : over_blocks) {
        const int page = data_page_of(b.address);
        if (page == PORTS_PAGE)
            ports = true;
        else
            pages |= 1u << page;
    }
    std::printf("Restoring %s over the firmware file's bytes: the ECU is reflashed with %s, and keeps every data\n"
                "page and the port states as it holds them, but %s from the backup\n",
                restore_file.c_str(), absolute_path(s19file).c_str(), kept_text(pages, ports).c_str());
}

void keep_over_file() {
    std::array<uint8_t, DFLASH_SIZE> file_bytes{}, file_present{};
    file_data_bytes(file_bytes, file_present);
    int replaced = 0;
    uint32_t replaced_pages = 0;
    for (const RestoreBlock& b : over_blocks) {
        for (int i = 0; i < b.length; ++i) {
            const uint32_t k = b.address - DFLASH_BASE + static_cast<uint32_t>(i);
            const uint8_t unit = snapshot[k], wanted = b.data[static_cast<size_t>(i)];
            if (unit == 0xFF || unit == wanted) continue;
            if (file_present[k] && file_bytes[k] == unit) {
                ++replaced;
                replaced_pages |= 1u << data_page_of(DFLASH_BASE + k);
                continue;
            }
            // The unit's own bytes, not the file's: only a recovery replaces those.
            std::fflush(stdout);
            std::fprintf(stderr,
                         "Restore refused: the ECU's page %d holds bytes that are neither blank, the backup's nor %s's "
                         "(the first at\n0x%06X: 0x%02X, the backup has 0x%02X). Nothing was erased.\n",
                         data_page_of(DFLASH_BASE + k), s19file.c_str(), DFLASH_BASE + k, unit, wanted);
            note_failure("the ECU's pages hold settings of its own: nothing was erased");
            stop_run();
        }
    }
    if (replaced != 0)
        std::printf("Replacing what %s wrote into %s (%d bytes) with the backup's bytes\n", s19file.c_str(),
                    kept_text(replaced_pages & ~(1u << PORTS_PAGE), (replaced_pages >> PORTS_PAGE & 1) != 0).c_str(),
                    replaced);
    // Everything as the unit holds it, then the backup's bytes where they go back.
    keep_from_backup((1u << KEPT_PAGE_COUNT) - 1, true);
    for (const RestoreBlock& b : over_blocks)
        std::memcpy(&save_flash[b.address - DFLASH_BASE], b.data.data(), static_cast<size_t>(b.length));
    preserve = PRESERVE_SENSORS | PRESERVE_TUNING;
    match = 1;
}

int restore_run() {
    std::vector<RestoreBlock> blocks;
    BackupFile backup;
    if (!load_restore_file(restore_file.c_str(), blocks, &backup)) end_process(1);

    check_unit(probe_commport());
    if (!open_comm_port(commport.c_str())) {
        std::fprintf(stderr, "Unable to open %s. Exiting.\n", commport.c_str());
        end_process(1);
    }
    if (bootmode == 1) fetch_format();
    if (!narrow_to_data_format(blocks, backup)) {
        close_comm_port();
        return 1;
    }
    // The bytes the backup's firmware file writes, to tell them from the unit's own.
    std::array<uint8_t, DFLASH_SIZE> file_bytes{}, file_present{};
    const bool file_known = !backup.firmware.empty() && testfile(backup.firmware.c_str());
    RestoreConflicts conflicts;
    UnitAccess unit;
    unit.entered = bootmode == 1;
    try {
        if (bootmode == 1) enter_boot_mode();
        wakeup_s12();

        // What the pages hold where the restore writes, before its first write:
        // a restore finishes, or touches nothing.
        if (debug >= 1) std::printf("Reading the pages the restore writes\n");
        if (file_known) {
            read_s19(backup.firmware.c_str());
            file_data_bytes(file_bytes, file_present);
            free_s19();
        }
        conflicts = file_known ? find_restore_conflicts(blocks, &file_bytes, &file_present)
                               : find_restore_conflicts(blocks);
    } catch (const RunEnd&) {
        // Stopped before anything was written: a unit the restore took out
        // of its firmware is given back to it.
        end_look_after_stop(unit);
        throw;
    }
    if (conflicts.read_failed || conflicts.bytes != 0) {
        if (conflicts.read_failed) {
            std::fflush(stdout);
            std::fprintf(stderr, "Could not read the ECU's data pages at 0x%06X before the restore: nothing was written.\n",
                         conflicts.failed_at);
            note_failure("the data pages could not be read before the restore");
        } else {
            refuse_conflicts(conflicts, backup, file_known);
        }
        if (!link_lost) reset_unit();
        close_comm_port();
        return 1;
    }

    total_bytes = 0;
    failed_blocks = 0;
    // A refused block is reported here, with the way on after it: the end's
    // report waits until the restore has said what happened.
    void (*const report)() = before_stop;
    before_stop = nullptr;
    try {
        send_restore(blocks);
        before_stop = report;
    } catch (const RunEnd&) {
        before_stop = report;
        // The monitor refused a block (its reply said why above) although
        // the page read blank or equal: the unit's flash did not take it.
        std::fflush(stdout);
        std::fprintf(stderr, "Restore stopped: the ECU refused a block; blocks before it were written.\n");
        note_failure("the ECU refused a block of the restore");
        reset_unit();
        close_comm_port();
        if (report) report();
        throw;
    }
    if (failed_blocks != 0) {
        std::fflush(stdout);
        // Said here, in the restore's own words: no programming stopped.
        const int not_written = failed_blocks;
        failed_blocks = 0;
        note_failure("the restore is incomplete: " + std::to_string(not_written) + " block(s) not written");
        // The unit stays in its monitor (a -j run took it there), where the
        // command without -j finishes it: the pages hold the backup's bytes
        // or are blank, which the restore takes.
        std::fprintf(stderr,
                     "Restore incomplete: %d of %d block(s) were not written%s.\n"
                     "The ECU waits in its boot monitor. Run the restore again with this command (add -j if the "
                     "ECU\nwas powered off and on since, and so runs its firmware):\n  %s\n",
                     not_written, static_cast<int>(blocks.size()), link_lost ? ": the link to the ECU is lost" : "",
                     restore_command(false).c_str());
        close_comm_port();
        return 1;
    }

    // Every byte written, read back: acknowledged is not stored.
    if (debug >= 1) std::printf("Reading back the restored settings\n");
    ReadbackResult check;
    for (const RestoreRun& run : restore_runs(blocks))
        check.add(compare_with_unit(run.address, run.bytes.data(), static_cast<uint32_t>(run.bytes.size())));
    if (!check.ok()) {
        std::fflush(stdout);
        if (check.differing != 0)
            std::fprintf(stderr, "Restore failed: the ECU did not store %u byte(s) of the settings written, the first at 0x%06X.\n",
                         check.differing, check.first_difference);
        if (check.unread != 0)
            std::fprintf(stderr, "Restore not checked: %u byte(s) written could not be read back, the first at 0x%06X.\n",
                         check.unread, check.first_unread);
        note_failure(check.differing != 0 ? "the ECU did not store " + std::to_string(check.differing) +
                                                " byte(s) of the restore"
                                          : "the restore could not be read back");
        if (link_lost) {
            std::fprintf(stderr,
                         "The ECU may wait in its boot monitor. Run the restore again with this command (add -j if "
                         "the ECU\nwas powered off and on since, and so runs its firmware):\n  %s\n",
                         restore_command(false).c_str());
        } else {
            reset_unit();
            std::fprintf(stderr, "Run the restore again to try once more:\n  %s\n", restore_command(true).c_str());
        }
        close_comm_port();
        return 1;
    }
    reset_proc();
    close_comm_port();
    std::printf("Restored %d bytes from %s: %s\n", total_bytes, restore_file.c_str(), ranges_of(blocks).c_str());
    account.done = "restored " + std::to_string(total_bytes) + " bytes of settings from " + absolute_path(restore_file);
    return 0;
}

}  // namespace kv3
