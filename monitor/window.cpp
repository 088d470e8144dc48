#include "monitor/window.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "base/command_text.h"
#include "base/console.h"
#include "base/files.h"
#include "base/run_account.h"
#include "base/run_log.h"
#include "base/safe_file.h"
#include "base/settings.h"
#include "base/signals.h"
#include "image/srecord.h"
#include "monitor/backup.h"
#include "monitor/link.h"
#include "monitor/program.h"
#include "monitor/snapshot.h"
#include "monitor/unfinished.h"
#include "monitor/write_blocks.h"
#include "serial/conventions.h"
#include "serial/exchange.h"

namespace kv3 {

uint8_t window_open = 0;
std::string program_name = "kv3loader";

namespace {

// Between the two wake-up exchanges that tell whether the monitor answers.
constexpr unsigned MONITOR_ASK_AGAIN_MS = 250;

bool window_opened = false;   // the first erase command went out in this run
bool sector_open = false;     // a sector of the quick reflash is erased and not yet written

// The commands must work from the person's shell, while the interactive
// set-up may have changed the working directory: paths go out absolute. A
// program found through PATH (no '/' in its name) stays as it was typed.
std::string absolute(const std::string& path, bool keep_plain_name = false) {
    if (path.empty() || (keep_plain_name && !names_a_folder(path))) return path;
    return absolute_file_path(path);
}

std::string command_of(const std::string& program, const std::vector<std::string>& args) {
    return command_text(program, args);
}

// The run's own choices that every advised command carries: a unit slower
// than the default reply bound needs it again, the write size and the check
// the person chose stay theirs.
std::vector<std::string> own_choices(const RunAccount& a) {
    std::vector<std::string> c;
    // A bound that ran out in this run: the one that would have covered it.
    const int reply_timeout_s = std::max(a.reply_timeout_s, covering_reply_timeout_s());
    if (reply_timeout_s > 0) c.insert(c.end(), {"--reply-timeout", std::to_string(reply_timeout_s)});
    // Only a size the person gave: one the line chose is chosen again by
    // the advised run, on the line it then finds.
    if (a.write_size > 0) c.insert(c.end(), {"--write-size", std::to_string(a.write_size)});
    if (a.write_size == WRITE_SIZE_RECORDS) c.insert(c.end(), {"--write-size", "records"});
    if (a.check == Check::Verify) c.push_back("--verify");
    return c;
}

// A command of the advice: the loader as started, the road's own words, the
// firmware and the device, then the run's choices.
std::string advice_command(const RunAccount& a, std::vector<std::string> args, bool with_file = true) {
    if (with_file) args.insert(args.end(), {"-f", a.firmware, "-c", a.device});
    const std::vector<std::string> c = own_choices(a);
    args.insert(args.end(), c.begin(), c.end());
    return command_of(a.program, args);
}

// A device that went away: where it comes back, and what to do when its name
// changed. The serial devices there are then are what --list shows.
std::string device_gone_steps(const RunAccount& a, bool command_below) {
    if (!a.device_gone) return "";
    return "The serial device " + a.device +
           " itself went away during the run (an adapter unplugged, or its power or\n"
           "cable lost). Plug it in again, then " +
           (command_below ? "run the command below" : "run the same command") +
           ". If it comes back under another\nname, list the serial devices with\n  " +
           command_of(a.program, {"--list"}) + "\nand put that name after -c instead of " + a.device + ".\n";
}

// What the person is told about reaching the monitor: only what was checked.
std::string monitor_steps(const RunAccount& a) {
    if (a.eraser_left_dirty)
        return "If the boot jumper is fitted, remove it: the eraser runs only after a reset without it, and while its\n"
               "flash is erased the ECU stays in its boot monitor without the jumper.\n";
    if (a.link_failed)
        return "The link to it is lost (the serial device failed), so whether its boot monitor answers is not known.\n"
               "Check the cable and power the ECU off and on again, then run the commands below; if it does not\n"
               "answer, power it off, fit the boot jumper, power it on and run them again.\n";
    switch (a.monitor_answers) {
    case Known::Yes: return "Its boot monitor still answers, so no boot jumper is needed to recover it.\n";
    case Known::No:
        return "It does not answer in its boot monitor. Power it off and on again, then run the commands below;\n"
               "if it still does not answer, power it off, fit the boot jumper, power it on and run them again.\n";
    case Known::Unknown: break;
    }
    return "If it does not answer in its boot monitor, power it off and on again; if that is not enough,\n"
           "fit the boot jumper before powering it on.\n";
}

// The one recovery command, from a backup, after lead.
std::string recover_command(const RunAccount& a, const BackupRecord& b, const std::string& lead) {
    return lead + " with this command (it reflashes the file and puts back, from the\n" +
           "backup, the settings this run was keeping: " + kept_text(b.kept_pages, b.kept_ports) + "):\n  " +
           advice_command(a, {"--recover", b.path}) + "\n";
}

// A reflash of the file with options in front and --backup-optional behind
// where no backup could be written: the place that could not take this run's
// backup will not take the next one's.
std::string reflash_command(const RunAccount& a, std::vector<std::string> options) {
    if (a.backups.empty() && !a.backup_error.empty()) {
        options.insert(options.end(), {"-f", a.firmware, "-c", a.device, "--backup-optional"});
        return advice_command(a, options, false);
    }
    return advice_command(a, options);
}

const BackupRecord* last_backup(const RunAccount& a) {
    return a.backups.empty() ? nullptr : &a.backups.back();
}

std::string erased_text(const RunAccount& a) {
    // Everything went out, but the check did not show the file in the flash
    // (it differs, or could not be read): the unit was kept in its monitor.
    if (a.check_failed && a.blocks_not_written == 0 && a.checked_after_reset)
        return "The ECU has no complete firmware that was checked: every block was written and the ECU was reset,\n"
               "but the check after the reset did not show that the flash holds the file, and it waits in its boot\n"
               "monitor.\n";
    if (a.check_failed && a.blocks_not_written == 0)
        return "The ECU has no complete firmware that was checked: every block was written, but the check did not\n"
               "show that the flash holds the file, so the ECU was not reset into it.\n";
    if (a.erase_all_sent && a.erase_all_unanswered && a.sectors_erased.empty()) {
        // Erased is said only where the unit acknowledged it or a read shows it.
        if (a.link_failed)
            return "The link to the ECU was lost before the erase of the main flash was answered: its flash may be\n"
                   "erased in part or whole, so it may have no complete firmware.\n";
        if (a.pages_read_erased == Known::No)
            return "The ECU did not answer the erase of the main flash, and a read shows its data pages as they were: "
                   "the\nerase did not reach them. Its program flash may be whole or erased in part, so it may have no "
                   "complete\nfirmware.\n";
        if (a.pages_read_erased == Known::Yes)
            return "The ECU has no complete firmware: it did not answer the erase of the main flash, and a read shows "
                   "its\ndata pages erased.\n";
        return "The ECU may have no complete firmware: it did not answer the erase of the main flash, which may have\n"
               "erased its flash in part or whole.\n";
    }
    if (a.erase_all_sent || a.sectors_erased.empty())
        return "The ECU has no complete firmware: the run ended after its flash was erased.\n";
    return "The ECU has no complete firmware: the run ended after erasing up to " +
           std::to_string(a.sectors_erased.size()) + " of its 1 KB program-flash sectors.\n";
}

// The command of this run itself, as the advice gives commands; empty for
// the set-up and the roads that are no reflash.
std::string same_command(const RunAccount& a) {
    switch (a.road) {
    case Road::Monitor: return reflash_command(a, {});
    case Road::Jumperless: return reflash_command(a, {"-j"});
    case Road::Quick: return reflash_command(a, {"-q"});
    default: return "";
    }
}

// An erase-all that was not answered, and data pages that read as they were:
// a unit that starts its old firmware once powered again was never erased,
// and the recovery (which goes through the boot monitor) does not apply to it.
std::string never_erased_lines(const RunAccount& a) {
    if (!a.erase_all_unanswered || a.pages_read_erased != Known::No || !a.sectors_erased.empty()) return "";
    const std::string again = same_command(a);
    if (again.empty())
        return "If, powered off and on, it runs its firmware again, the erase did not happen: start the set-up again.\n";
    return "If, powered off and on, it runs its firmware again, the erase did not happen: run this run's command\n"
           "again instead:\n  " + again + "\n";
}

// Whether the unit's data pages were erased: the erase-all was answered,
// or went unanswered without a read showing the pages as they were.
bool data_pages_erased(const RunAccount& a) {
    return a.erase_all_sent && !(a.erase_all_unanswered && a.pages_read_erased == Known::No);
}

// The unit's own pages the run does not keep, at every end after the
// erase: the ones left blank with the command that puts them back from the
// backup (once the unit runs its firmware), the ones the file wrote over.
std::string not_kept_advice(const RunAccount& a) {
    const BackupRecord* b = last_backup(a);
    if (!b || !data_pages_erased(a) || (b->own_erased == 0 && (b->own_overwritten & b->tuning_pages) == 0))
        return "";
    const std::string who = a.road == Road::Recover ? "the interrupted run" : "this run";
    std::string text = "\n";
    if (b->own_erased != 0) {
        text += "Not kept by " + who + ", and " + (a.window_open ? "erased, also after the recovery" : "now erased") +
                ": " + kept_text(b->own_erased, false) + " of the ECU's own data.\nThe backup holds them; once the "
                "ECU runs its firmware, this puts them back:\n  " +
                advice_command(a, {"--restore", b->path, "--pages", page_list(b->own_erased), "-c", a.device, "-j"},
                               false) +
                "\n";
    }
    // The file's own default pages written over the unit's are no news to
    // a reflash (they were named before the erase); tuning pages are.
    const uint32_t tuning = b->own_overwritten & b->tuning_pages;
    if (tuning != 0)
        text += "Not kept by " + who + ", and " + (a.window_open ? "written from the file by the recovery" : "now "
                "holding the file's bytes") + ": the tuning " + kept_text(tuning, false) + " of the ECU's own data.\n"
                "The backup holds the ECU's own; once the ECU runs its firmware, this reflashes the file and puts\n"
                "them back in place of the file's (every other page and the port states stay as the ECU holds them):\n  " +
                advice_command(a, {"--restore", b->path, "--pages", page_list(tuning), "--over-file", "-f", a.firmware,
                                   "-c", a.device, "-j"},
                               false) +
                "\n";
    return text;
}

std::string recovery_advice(const RunAccount& a) {
    std::string text = "\n" + erased_text(a) + monitor_steps(a) + device_gone_steps(a, true);
    if (const BackupRecord* b = last_backup(a)) {
        // One command: the reflash through the monitor, with the settings this
        // run was keeping taken from the backup, whatever the pages hold now
        // (blank, half-written, or written back before a failed check).
        return text + recover_command(a, *b, "Recover it") + never_erased_lines(a);
    }
    // No backup: what the pages hold now is all there is.
    if (a.check_failed && a.settings_mismatch > 0) {
        // The unit acknowledged the write-back and did not store all of it,
        // and the snapshot ends with this process: what the pages hold now
        // is all that is left, and a reflash through the monitor keeps that.
        text += "The ECU did not store " + std::to_string(a.settings_mismatch) +
                " byte(s) of the settings this run wrote back, and no settings backup holds\n"
                "them: those bytes are lost. What is left of the settings this run was keeping (" +
                kept_text(a.kept_pages, a.kept_ports) +
                ")\nis in the ECU, and only there. Reflash it (the reflash through the boot monitor keeps what is left\n"
                "of its calibrations and port states; its tuning pages take the file's defaults: re-load your KVQ /\n"
                "tuning settings afterwards):\n";
        return text + "  " + reflash_command(a, {}) + "\n";
    }
    if (a.check_failed) {
        // Everything was written, settings included, and the unit waits in
        // its monitor: a reflash through it reads them back again.
        text += "Its settings were written back. Reflash it (the reflash through the boot monitor keeps its\n"
                "calibrations and port states; tuning pages take the file's defaults):\n";
        return text + "  " + reflash_command(a, {}) + "\n";
    }
    if (!a.data_pages_touched) {
        // The quick reflash erases program-flash sectors only: every setting
        // is where it was.
        if (!a.backup_error.empty()) text += "No settings backup could be written (" + a.backup_error + "),\n";
        text += a.backup_error.empty() ? "No data page was touched: every setting is still in the ECU.\n"
                                       : "but no data page was touched: every setting is still in the ECU.\n";
        text += "Reflash it through its boot monitor (this keeps its calibrations and port states; the monitor\n"
                "cannot tell the ECU's data format, so the tuning pages take the file's: re-load your KVQ /\n"
                "tuning settings afterwards):\n";
        return text + "  " + reflash_command(a, {}) + "\n";
    }
    // The pages may be blank or half-written: nothing in them is worth keeping.
    if (!a.backup_error.empty())
        text += "The settings backup could not be written (" + a.backup_error + "): the settings this run was\n"
                "keeping (" + kept_text(a.kept_pages, a.kept_ports) + ") are lost.\n";
    else
        text += "No settings were read back in this run, so there is no backup to restore.\n";
    text += "Reflash it with the file's defaults for every setting:\n";
    return text + "  " + reflash_command(a, {"-n"}) + "\n";
}

std::string flash_check_advice(const RunAccount& a) {
    std::string text =
        "\nThe firmware and the settings were written and the settings checked, but the program flash was not\n"
        "checked against the file. ";
    if (a.link_failed)
        text += "The link to the ECU is lost: check the cable and power the ECU off and on first.\n";
    text += "If the ECU runs its firmware, check it with this command (it compares the\n"
            "flash with the file, rewrites only the 1 KB sectors that differ, and changes nothing when they match):\n";
    const BackupRecord* b = last_backup(a);
    std::vector<std::string> check = {"-q", "-f", a.firmware, "-c", a.device};
    if (b)
        check.insert(check.end(), {"--backup-dir", folder_of(b->path)});
    else if (!a.backup_error.empty())
        check.push_back("--backup-optional");  // as the reflash below, and for the same reason
    text += "  " + advice_command(a, check, false) + "\n";
    if (b) return text + recover_command(a, *b, "If it answers only in its boot monitor, recover it");
    // Everything was written back and checked, as after a failed check.
    return text + "If it answers only in its boot monitor, reflash it (the reflash through the boot monitor keeps its\n"
                  "calibrations and port states; tuning pages take the file's defaults):\n  " +
           reflash_command(a, {}) + "\n";
}

// The new firmware does not answer the block-CRC request: only the boot
// monitor can read the flash back, and the recovery (or, without a backup,
// the reflash through the monitor, which keeps the settings just written back
// and checked) reads everything back as it ends.
std::string monitor_check_advice(const RunAccount& a) {
    std::string text =
        "\nThe firmware and the settings were written and the settings checked, but the new firmware does not\n"
        "answer the CRC request, so the program flash was not checked against the file. Only the boot monitor\n"
        "can read it back: power the ECU off, fit the boot jumper and power it on.\n";
    if (const BackupRecord* b = last_backup(a)) return text + recover_command(a, *b, "Then recover it");
    return text + "Then reflash it (the reflash through the boot monitor keeps its calibrations and port\n"
                  "states; tuning pages take the file's defaults), and it is read back:\n  " +
           reflash_command(a, {}) + "\n";
}

// The firmware ignored the boot-entry phrase: nothing was erased, and only
// the boot jumper brings the unit into its monitor.
std::string boot_entry_advice(const RunAccount& a) {
    // A look goes through the boot monitor as well, without -j.
    std::vector<std::string> look;
    if (a.road == Road::Read) look = {"--read", a.task_file};
    if (a.road == Road::Restore) look = {"--restore", a.task_file};
    if (a.road == Road::Info) look = {"--info"};
    if (!look.empty()) {
        look.insert(look.end(), {"-c", a.device});
        return "\nThe firmware may not support the jumperless entry into the boot monitor. Power the ECU off,\n"
               "fit the boot jumper, power it on and run this command:\n  " +
               advice_command(a, look, false) + "\nThen remove the boot jumper and power the ECU off and on.\n";
    }
    return "\nThe firmware may not support the jumperless entry into the boot monitor. Power the ECU off,\n"
           "fit the boot jumper, power it on and reflash it through its boot monitor with this command\n"
           "(it keeps the calibrations and port states; the monitor cannot tell the ECU's data format, so the\n"
           "tuning pages take the file's: re-load your KVQ / tuning settings afterwards):\n  " +
           advice_command(a, {}) +
           "\nThen remove the boot jumper and power the ECU off and on.\n";
}

std::string stop_lines(const RunAccount& a) {
    if (a.blocks_not_written == 0) return "";
    if (a.writing_stopped) {
        const std::string why = a.stop_signal ? interrupt_reason(a.stop_signal) : "the link to the ECU is lost";
        return "Programming stopped: " + why + ". " + std::to_string(a.blocks_not_written) +
               " block(s) were not written.\n";
    }
    return std::to_string(a.blocks_not_written) +
           " block(s) could not be written: the firmware in the ECU is incomplete. Reflash it before use.\n";
}

// A run through the boot monitor that finished: a fitted jumper keeps the
// unit in its monitor at every power-on.
std::string jumper_line(const RunAccount& a) {
    if (!a.complete || a.interactive) return "";  // the set-up says it in its final steps
    if (a.road != Road::Monitor && a.road != Road::Recover) return "";
    if (a.jumper == Known::No) return "";
    return "\nIf the boot jumper is fitted, remove it and power the ECU off and on: with the jumper the ECU\n"
           "stays in its boot monitor and does not start the new firmware.\n";
}

std::string closing_line(const RunAccount& a, bool& failure) {
    failure = a.status != 0;
    if (a.no_run) return "";
    char line[256];
    if (failure) {
        std::string what;
        if (a.blocks_not_written != 0)
            what = std::to_string(a.blocks_not_written) + " block(s) could not be written";
        else if (!a.failure.empty())
            what = a.failure;
        else if (a.checking_after_reset)
            what = "the check after the final reset did not finish: the ECU was written whole, only not checked";
        else if (a.boot_entry_taken == Known::No)
            what = "the ECU's firmware did not take the boot-entry phrase; nothing was erased";
        else
            what = "stopped during " + a.phase;
        return "Result: FAILED - " + what + " (status " + std::to_string(a.status) + ")\n";
    }
    if (a.nothing_to_do) {
        std::string text = "Result: nothing to do - the ECU's program flash already holds this firmware\n";
        if (a.data_pages_not_compared) text += "data pages were not compared: a full reflash writes them\n";
        return text;
    }
    if (!a.done.empty()) return "Result: success - " + a.done + "\n";
    if (a.bytes_written == 0) return "Result: ended - nothing was written\n";
    std::snprintf(line, sizeof line, "Result: success - wrote %d bytes in %.1f s%s\n", a.bytes_written, a.seconds,
                  a.verified ? ", verified" : ", not verified (--no-verify)");
    return line;
}

}  // namespace

EndText describe_end(const RunAccount& a) {
    EndText t;
    t.advice = stop_lines(a);
    std::string steps;  // outside the window: each has a command of its own
    if (a.window_open)
        t.advice += recovery_advice(a);
    else if (a.flash_not_checked)
        steps = a.flash_check_needs_monitor ? monitor_check_advice(a) : flash_check_advice(a);
    else if (a.checking_after_reset)
        steps = flash_check_advice(a);
    else if (a.boot_entry_taken == Known::No)
        steps = boot_entry_advice(a);
    if (!a.window_open && a.device_gone) t.advice += "\n" + device_gone_steps(a, !steps.empty());
    t.advice += steps;
    t.advice += not_kept_advice(a);
    t.final_steps = jumper_line(a);
    t.closing = closing_line(a, t.closing_is_failure);
    return t;
}

std::string advised_command(const std::vector<std::string>& args) {
    // The device as an absolute path, and the run's own choices, as in
    // every command of the advice.
    std::vector<std::string> words = args;
    for (size_t i = 0; i + 1 < words.size(); ++i)
        if (words[i] == "-c") words[i + 1] = absolute_device(words[i + 1]);
    return advice_command(account, words, false);
}

std::string absolute_path(const std::string& path) {
    return absolute(path);
}

namespace {

// The advice last written to the log by log_advice.
std::string logged_advice;
std::vector<std::string> run_words;

}  // namespace

void note_run_words(int argc, char** argv) {
    run_words.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
}

bool end_gives_commands() {
    RunAccount a = account;
    note_outcome(a);
    const std::string advice = describe_end(a).advice;
    return advice.rfind("  ", 0) == 0 || advice.find("\n  ") != std::string::npos;
}

std::string retry_with_covering_bound() {
    if (run_words.empty() || covering_reply_timeout_s() == 0) return "";
    // The run's own choices go back in as every advised command has them.
    std::vector<std::string> words;
    for (size_t i = 0; i < run_words.size(); ++i) {
        const std::string& w = run_words[i];
        if ((w == "--reply-timeout" || w == "--write-size") && i + 1 < run_words.size()) {
            ++i;
            continue;
        }
        if (w == "--verify" || w.rfind("--reply-timeout=", 0) == 0 || w.rfind("--write-size=", 0) == 0) continue;
        words.push_back(w);
    }
    return advised_command(words);
}

void start_window_state(const char* program) {
    account = RunAccount();
    // Resolved now, before the interactive set-up may change directory.
    if (program && *program) program_name = absolute(program, true);
    account.program = program_name;
    window_open = 0;
    window_opened = false;
    logged_advice.clear();
    sector_open = false;
    in_critical_window = 0;
    clear_backup_state();
    clear_snapshot();
    forget_own_record();
}

void note_run_choices() {
    account.device = absolute_device(commport);
    account.firmware = absolute(s19file);
    account.backup_optional = backup_optional != 0;
    account.kept_pages = kept_pages;
    account.kept_ports = kept_ports != 0;
    account.snapshot_held = snapshot_taken != 0;
    // Once the line store is released (the finish) what was found stands.
    if (!account.backups.empty() && !fileBuf.empty()) {
        BackupRecord& b = account.backups.back();
        own_pages_not_kept(b.own_erased, b.own_overwritten);
        b.tuning_pages = 0;
        for (int n = 0; n < DATA_PAGES - 1; ++n)
            if (epage[static_cast<size_t>(n)] == EPAGE_KEEP_IF_MATCH) b.tuning_pages |= 1u << n;
    }
}

std::string emergency_advice() {
    // What a signal that ends the process at once leaves behind: the unit as
    // the run has it now, its monitor not asked.
    RunAccount a = account;
    note_outcome(a);
    a.window_open = account.window_open;
    a.flash_not_checked = a.flash_not_checked || a.checking_after_reset;
    a.monitor_answers = Known::Unknown;
    a.status = 1;
    return describe_end(a).advice;
}

void (*before_first_erase)() = nullptr;

namespace {

// The advice a cut-short run would give, in the log before the erase: where
// the console is closed and the process ended (Windows gives a few seconds),
// the command that finishes the job is on the disk all the same.
void log_advice(const std::string& advice) {
    // Once for each advice: the window opened again for every sector the
    // erase names would only repeat it.
    if (advice == logged_advice) return;
    logged_advice = advice;
    size_t from = 0;
    while (from < advice.size()) {
        const size_t end = std::min(advice.find('\n', from), advice.size());
        if (end > from) log_note("if this run is cut short: " + advice.substr(from, end - from));
        from = end + 1;
    }
}

}  // namespace

void open_window() {
    if (window_open) {
        // Open already (the quick reflash falling back to a full erase): a
        // change in what is kept needs a backup that says so.
        write_backup();
        note_run_choices();
        record_this_run();
        set_emergency_text(emergency_advice().c_str());
        log_advice(emergency_advice());
        return;
    }
    check_interrupt();
    if (before_first_erase) before_first_erase();
    // The whole data-page area, before anything is erased, whatever is kept.
    take_snapshot();
    // No fetch decided what is kept: the quick reflash, which leaves every
    // data page as it is.
    if (!kept_decided) decide_kept(ALL_PAGES, false);
    // A unit an unfinished run left is given its way back, not erased again.
    check_unfinished_before_erase();
    write_backup();
    note_run_choices();
    // Known to every later run until this one ends whole and checked.
    record_this_run();
    // Written as it stands by a signal that ends the process at once.
    account.window_open = true;
    set_emergency_text(emergency_advice().c_str());
    log_advice(emergency_advice());
    // The last chance to end with nothing erased; from here on a signal is
    // one inside the window, whenever it comes before the erase command.
    enter_critical_window(WINDOW_FINISHES);
    mark_erase_begun();
    window_open = 1;
    window_opened = true;
}

bool window_was_opened() {
    return window_opened;
}

void reopen_window() {
    window_open = 1;
    account.window_open = true;
    account.complete = false;
    account.check_failed = true;
    account.checked_after_reset = true;
    account.monitor_answers = Known::Unknown;
    set_emergency_text(emergency_advice().c_str());
}

void hold_stop_for_sector(bool held) {
    sector_open = held;
}

bool writing_stopped() {
    return link_lost || (in_critical_window && interrupt_signal != 0 && !sector_open);
}

void check_monitor_for_advice() {
    if (!window_open || account.monitor_answers != Known::Unknown) return;
    account.link_failed = device_failed != 0;
    if (account.link_failed) return;  // a device gone does not come back by asking
    // A wake-up that is not answered is asked once more before the unit is
    // said not to answer: one reply lost is no silent monitor.
    bool answers = monitor_answers();
    if (!answers && !device_failed) {
        sleep_ms(MONITOR_ASK_AGAIN_MS);
        answers = monitor_answers();
    }
    account.link_failed = device_failed != 0;
    account.monitor_answers = answers ? Known::Yes : account.link_failed ? Known::Unknown : Known::No;
}

void finish_window(bool failed_check) {
    if (window_open && failed_check) account.check_failed = true;
    if (window_open && (failed_blocks != 0 || failed_check || settings_mismatch != 0)) {
        if (debug >= 1)
            // Whether its monitor still answers is asked at the end, and said there.
            std::printf(device_failed ? "The ECU is not reset: the link to it is lost.\n"
                                      : "The ECU is not reset: the loader sends it nothing more.\n");
        return;
    }
    reset_proc();
    window_open = 0;
    account.window_open = false;
    account.complete = true;
    in_critical_window = 0;
    set_emergency_text("");
}

void advise_flash_check(bool firmware_answers_crc) {
    // Said with the rest of the advice at the end of the run.
    account.flash_not_checked = true;
    account.flash_check_needs_monitor = !firmware_answers_crc;
}

void note_outcome(RunAccount& a) {
    a.link_failed = a.link_failed || device_failed != 0;
    a.bytes_written = total_bytes;
    a.blocks_not_written = failed_blocks;
    a.writing_stopped = failed_blocks != 0 && writing_stopped();
    a.stop_signal = a.writing_stopped ? interrupt_signal : 0;
    a.settings_mismatch = settings_mismatch;
    a.window_open = window_open != 0;
    a.device_gone = device_away != 0;
}

void report_window_end() {
    std::fflush(stdout);
    note_run_choices();
    note_outcome(account);
    check_monitor_for_advice();
    const EndText end = describe_end(account);
    std::fputs(end.final_steps.c_str(), stdout);
    std::fflush(stdout);
    std::fputs(end.advice.c_str(), stderr);
    log_console_text(1, end.final_steps);
    log_console_text(2, end.advice);
}

}  // namespace kv3
