#include "monitor/unfinished.h"

#include <cstdio>
#include <ctime>

#include "base/console.h"
#include "base/files.h"
#include "base/run_end.h"
#include "base/run_log.h"
#include "base/run_note.h"
#include "base/settings.h"
#include "base/testfile.h"
#include "image/srecord.h"
#include "monitor/backup.h"
#include "monitor/program.h"
#include "monitor/snapshot.h"
#include "monitor/window.h"

namespace kv3 {

bool ignore_unfinished = false;
uint32_t pages_left_for_format = 0;

namespace {

// This run's own record, once written.
UnfinishedRun own;

bool is_kept(const UnfinishedRun& r, uint32_t k) {
    if (k < static_cast<uint32_t>(KEPT_PAGE_COUNT) * DATA_PAGE_SIZE) return r.kept_pages >> (k / DATA_PAGE_SIZE) & 1;
    // The byte every reflash forces says nothing of the unit.
    return r.kept_ports && k >= PORTS_OFFSET && k < PORTS_OFFSET + PORTS_SIZE && k != PORTS_FORCED_OFFSET;
}

// The backup a record names, read quietly where it is gone: a record whose
// backup cannot be read gives no way back.
bool read_backup_of(const UnfinishedRun& r, BackupFile& b) {
    if (r.backup.empty() || !testfile(r.backup.c_str())) return false;
    const std::string failure = run_failure;
    const bool ok = load_backup(r.backup.c_str(), b, "take the way back from") && b.whole();
    run_failure = failure;  // a stale record is no failure of this run
    return ok;
}

// A unit on another device shows that run's writing: its pages the run did
// not keep hold bytes of that run's firmware file (the one this run has read,
// by its SHA-256) where the backup had others. A blank unit shows nothing.
bool shows_that_runs_file(const UnfinishedRun& r, const BackupFile& b, const uint8_t* unit) {
    if (r.sha256.empty() || r.sha256 != s19sha256) return false;
    std::array<uint8_t, DFLASH_SIZE> file{}, present{};
    file_data_bytes(file, present);
    for (uint32_t k = 0; k < DFLASH_SIZE; ++k)
        if (!is_kept(r, k) && present[k] && unit[k] == file[k] && b.bytes[k] != file[k]) return true;
    return false;
}

// same_device: the record names the device the unit is on now; a record of
// another device fits only a unit read to show the erase (every kept setting
// blank) and that run's writing (shows_that_runs_file), since a unit on
// another port that holds some of them, or a blank one, is most likely
// another unit.
bool fits(const UnfinishedRun& r, bool in_monitor, const uint8_t* unit, bool same_device) {
    BackupFile b;
    if (!read_backup_of(r, b)) return false;
    bool settings = false, missing = false, present = false;
    for (uint32_t k = 0; k < DFLASH_SIZE; ++k) {
        if (!is_kept(r, k) || b.bytes[k] == 0xFF) continue;
        settings = true;
        if (!unit) continue;
        // Blank where the backup holds a setting: not (yet) written back.
        if (unit[k] == 0xFF) missing = true;
        // A byte neither blank nor the backup's was not left by that run.
        else if (unit[k] != b.bytes[k]) return false;
        else present = true;
    }
    // Unread (a refusal before the boot entry): the record of the device is
    // a candidate the printed way back names as such, even one that kept no
    // settings, where its way back (the recovery) still gives the unit its firmware.
    if (!unit) return in_monitor || settings;
    // Nothing of the unit's own to bring back: a fresh start loses nothing.
    if (!settings) return false;
    if (!same_device) return missing && !present && shows_that_runs_file(r, b, unit);
    return in_monitor || missing;
}

std::string local_time_text(std::time_t t) {
    char stamp[32];
    const std::tm local = local_time(t);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    return stamp;
}

bool nothing_erased(const RunAccount& a) {
    return !a.erase_all_sent && a.sectors_erased.empty() && !a.eraser_written && !a.data_pages_touched;
}

}  // namespace

bool find_way_back(bool in_monitor, const uint8_t* unit, WayBack& way) {
    if (ignore_unfinished) return false;
    const std::vector<UnfinishedRun> runs = read_unfinished();
    const std::string device = absolute_path(commport);
    // This device's records first: the unit most likely left on it.
    for (int pass = 0; pass < 2; ++pass) {
        for (const UnfinishedRun& r : runs) {
            if (r.record == own.record) continue;
            const bool same_device = r.device == account.device || r.device == device;
            if (same_device != (pass == 0)) continue;
            if (!fits(r, in_monitor, unit, same_device)) continue;
            way.run = r;
            way.in_monitor = in_monitor;
            // The file that run was writing, where it is still there; else the one given now.
            way.firmware = testfile(r.firmware.c_str()) || s19file.empty() ? r.firmware : absolute_path(s19file);
            way.command = in_monitor ? advised_command({"--recover", r.backup, "-f", way.firmware, "-c", commport})
                                     : advised_command({"--restore", r.backup, "-c", commport, "-j"});
            return true;
        }
    }
    return false;
}

void print_way_back(const WayBack& way, bool sure) {
    const UnfinishedRun& r = way.run;
    std::fflush(stdout);
    std::string text = "\nAn unfinished run " + std::string(sure ? "left this ECU" : "may have left this ECU") +
                       ": the run of " + r.time + " on " + r.device + " was writing\n" + r.firmware +
                       " and did not end with the ECU whole and checked.\nIts record: " + r.record + "\n";
    if (way.in_monitor && r.kept_pages == 0 && !r.kept_ports)
        text += "The ECU waits in its boot monitor, where such a run leaves it. That run kept no settings; this\n"
                "reflashes the firmware:\n";
    else if (way.in_monitor)
        text += std::string(sure ? "The ECU waits in its boot monitor, and its data pages hold nothing that run did not leave there.\n"
                                 : "The ECU waits in its boot monitor, where such a run leaves it.\n") +
                "The settings that run was keeping (" + kept_text(r.kept_pages, r.kept_ports) +
                ") are in its backup; this reflashes the firmware\nand puts them back:\n";
    else if (sure)
        text += "The ECU runs its firmware, but the pages that run was keeping (" + kept_text(r.kept_pages, r.kept_ports) +
                ")\nread blank, wholly or in part. Its backup holds them; this puts them back:\n";
    else
        text += "If the pages that run was keeping (" + kept_text(r.kept_pages, r.kept_ports) +
                ") read blank, wholly or in part, its backup\nholds them, and this puts them back (it writes only where "
                "they are blank or already hold the backup's bytes):\n";
    text += "  " + way.command + "\n";
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

void check_unfinished_before_erase() {
    // A recovery is the way back itself; a restore erases nothing.
    if (!recover_file.empty() || !restore_file.empty() || !snapshot_taken) return;
    WayBack way;
    if (!find_way_back(bootmode == 0, snapshot.data(), way)) return;
    print_way_back(way, true);
    if (interactive) {
        std::printf("\nStop here, nothing erased, to take that way back (y/n default = y)? ");
        std::fflush(stdout);
        char answer[256];
        read_answer(answer);
        std::printf("\n");
        if (answer_is_no(answer)) {
            std::printf("Going on: the settings of that run stay in %s.\n", way.run.backup.c_str());
            log_note("the way back of " + way.run.record + " declined");
            return;
        }
    }
    std::fputs("Nothing was erased.\n", stderr);
    log_note("refused: " + way.run.record + " fits this ECU");
    note_failure("an unfinished run's record fits this ECU: nothing was erased; its way back is printed above");
    stop_run();
}

void record_this_run() {
    UnfinishedRun r;
    r.record = own.record;
    r.started = own.record.empty() ? static_cast<long long>(std::time(nullptr)) : own.started;
    r.time = own.record.empty() ? local_time_text(static_cast<std::time_t>(r.started)) : own.time;
    r.device = account.device;
    r.firmware = account.firmware;
    r.sha256 = s19sha256;
    r.file_format = s19format;
    r.unit_format = backup_format;
    r.backup = backup_path.empty() ? std::string() : absolute_path(backup_path);
    r.kept_pages = kept_pages;
    r.kept_ports = kept_ports != 0;
    std::string why;
    if (!write_unfinished(r, why)) {
        std::fflush(stdout);
        std::fprintf(stderr, "Warning: the record of this run could not be written in %s (%s): a later run will "
                             "not know of it if this one does not finish.\n",
                     unfinished_dir().empty() ? "the state folder" : unfinished_dir().c_str(), why.c_str());
        return;
    }
    own = r;
    log_note("record of this run " + r.record);
}

void forget_own_record() {
    own = UnfinishedRun();
    ignore_unfinished = false;
    pages_left_for_format = 0;
}

void settle_unfinished_runs(const RunAccount& a) {
    if (!own.record.empty() && ((a.status == 0 && a.complete && a.verified) || nothing_erased(a))) {
        if (close_unfinished(own.record)) log_note("record of this run closed");
        own = UnfinishedRun();
    }
    if (a.status != 0) return;
    const bool recovered = !recover_file.empty() && a.complete && a.verified;
    const bool restored = !restore_file.empty() && a.road == Road::Restore;
    if (!recovered && !restored) return;
    const std::string backup = absolute_path(recovered ? recover_file : restore_file);
    for (const UnfinishedRun& r : read_unfinished()) {
        if (r.backup != backup) continue;
        // A restore of some pages finishes only a run that kept no others.
        const uint32_t covered = restore_selection.pages | pages_left_for_format;
        if (restored && restore_selection.given &&
            ((covered & r.kept_pages) != r.kept_pages || (r.kept_ports && !restore_selection.ports)))
            continue;
        if (close_unfinished(r.record)) log_note("record " + r.record + " closed");
    }
}

}  // namespace kv3
