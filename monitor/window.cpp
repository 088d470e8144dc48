#include "monitor/window.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "base/settings.h"
#include "base/signals.h"
#include "monitor/backup.h"
#include "monitor/link.h"
#include "monitor/program.h"
#include "monitor/snapshot.h"
#include "serial/exchange.h"

namespace kv3 {

uint8_t window_open = 0;
std::string program_name = "kv3loader";

namespace {

bool window_opened = false;   // the first erase command went out in this run
bool sector_open = false;     // a sector of the quick reflash is erased and not yet written
bool check_failed = false;    // everything was written, but the check after it failed
// What one wake-up exchange found out about the monitor for the advice.
enum class MonitorCheck { NotMade, Answers, Silent };
MonitorCheck monitor_check = MonitorCheck::NotMade;

// A word for a shell command line: as it is when it needs no quoting.
std::string shell_word(const std::string& s) {
    bool plain = !s.empty();
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || std::string("_./:=@%+,-").find(c) != std::string::npos))
            plain = false;
    if (plain) return s;
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The commands must work from the person's shell, while the interactive
// set-up may have changed the working directory: paths go out absolute. A
// program found through PATH (no '/' in its name) stays as it was typed.
std::string absolute(const std::string& path, bool keep_plain_name = false) {
    if (path.empty() || (keep_plain_name && path.find('/') == std::string::npos)) return path;
    char* real = realpath(path.c_str(), nullptr);
    if (!real) return path;
    const std::string r = real;
    std::free(real);
    return r;
}

// What the person is told about reaching the monitor: only what was checked.
std::string monitor_steps() {
    switch (monitor_check) {
    case MonitorCheck::Answers: return "Its boot monitor still answers, so no boot jumper is needed to recover it.\n";
    case MonitorCheck::Silent:
        return "It does not answer in its boot monitor. Power it off and on again, then run the commands below;\n"
               "if it still does not answer, power it off, fit the boot jumper, power it on and run them again.\n";
    case MonitorCheck::NotMade: break;
    }
    return "If it does not answer in its boot monitor, power it off and on again; if that is not enough,\n"
           "fit the boot jumper before powering it on.\n";
}

// The one recovery command, from the backup of this run, after lead.
std::string recover_command(const std::string& lead) {
    return lead + " with this command (it reflashes the file and puts back, from the\n" +
           "backup, the settings this run was keeping: " + kept_text(kept_pages, kept_ports) + "):\n  " +
           advised_command({"--recover", absolute(backup_path), "-f", absolute(s19file), "-c", commport}) + "\n";
}

// A reflash of the file with options in front and, where this run had it,
// --backup-optional behind: the place that could not take this run's backup
// will not take the next one's.
std::string reflash_command(std::vector<std::string> options) {
    options.insert(options.end(), {"-f", absolute(s19file), "-c", commport});
    if (backup_optional) options.push_back("--backup-optional");
    return advised_command(options);
}

std::string recovery_advice() {
    std::string text = "\nThe ECU has no complete firmware: the run ended after its flash was erased.\n" + monitor_steps();
    if (!backup_path.empty()) {
        // One command: the reflash through the monitor, with the settings this
        // run was keeping taken from the backup, whatever the pages hold now
        // (blank, half-written, or written back before a failed check).
        return text + recover_command("Recover it");
    }
    // No backup: what the pages hold now is all there is.
    if (check_failed) {
        // Everything was written, settings included, and the unit waits in
        // its monitor: a reflash through it reads them back again.
        text += "Its settings were written back. Reflash it (the reflash through the boot monitor keeps its\n"
                "calibrations and port states; tuning pages take the file's defaults):\n";
        return text + "  " + reflash_command({}) + "\n";
    }
    // The pages may be blank or half-written: nothing in them is worth keeping.
    text += backup_error.empty() ? "No settings were read back in this run, so there is no backup to restore.\n"
                                 : "The settings backup could not be written (" + backup_error +
                                       "): its settings are lost.\n";
    text += "Reflash it with the file's defaults for every setting:\n";
    return text + "  " + reflash_command({"-n"}) + "\n";
}

std::string directory_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

const char* signal_text(int sig) {
    switch (sig) {
    case SIGINT: return "interrupted (SIGINT)";
    case SIGTERM: return "terminated (SIGTERM)";
    case SIGHUP: return "the terminal closed (SIGHUP)";
    default: return "interrupted";
    }
}

}  // namespace

std::string advised_command(const std::vector<std::string>& args) {
    std::string text = shell_word(program_name);
    for (const std::string& a : args) text += " " + shell_word(a);
    return text;
}

std::string absolute_path(const std::string& path) {
    return absolute(path);
}

void start_window_state(const char* program) {
    // Resolved now, before the interactive set-up may change directory.
    if (program && *program) program_name = absolute(program, true);
    window_open = 0;
    window_opened = false;
    sector_open = false;
    check_failed = false;
    monitor_check = MonitorCheck::NotMade;
    in_critical_window = 0;
    clear_backup_state();
    clear_snapshot();
}

void (*before_first_erase)() = nullptr;

void open_window() {
    if (window_open) {
        // Open already (the quick reflash falling back to a full erase): a
        // change in what is kept needs a backup that says so.
        write_backup();
        set_emergency_text(recovery_advice().c_str());
        return;
    }
    check_interrupt();
    if (before_first_erase) before_first_erase();
    // The whole data-page area, before anything is erased, whatever is kept.
    take_snapshot();
    // No fetch decided what is kept: the quick reflash, which leaves every
    // data page as it is.
    if (!kept_decided) decide_kept(ALL_PAGES, false);
    write_backup();
    check_interrupt();
    // Written as it stands by a signal that ends the process at once.
    set_emergency_text(recovery_advice().c_str());
    mark_erase_begun();
    window_open = 1;
    window_opened = true;
    in_critical_window = WINDOW_FINISHES;
}

bool window_was_opened() {
    return window_opened;
}

void reopen_window() {
    window_open = 1;
    check_failed = true;
    monitor_check = MonitorCheck::NotMade;
    set_emergency_text(recovery_advice().c_str());
}

void hold_stop_for_sector(bool held) {
    sector_open = held;
}

bool writing_stopped() {
    return link_lost || (in_critical_window && interrupt_signal != 0 && !sector_open);
}

void check_monitor_for_advice() {
    if (!window_open || monitor_check != MonitorCheck::NotMade) return;
    monitor_check = monitor_answers() ? MonitorCheck::Answers : MonitorCheck::Silent;
}

void finish_window(bool failed_check) {
    if (window_open && failed_check) check_failed = true;
    if (window_open && (failed_blocks != 0 || failed_check || settings_mismatch != 0)) {
        if (debug >= 1) std::printf("The ECU is not reset: it stays in its boot monitor.\n");
        return;
    }
    reset_proc();
    window_open = 0;
    in_critical_window = 0;
    set_emergency_text("");
}

void advise_flash_check(bool firmware_answers_crc) {
    std::string text;
    if (!firmware_answers_crc) {
        // The recovery reflashes through the monitor and reads everything
        // back; without a backup the reflash through the monitor does, keeping
        // the settings just written back and checked.
        text = "\nThe firmware and the settings were written and the settings checked, but the new firmware does not\n"
               "answer the CRC request, so the program flash was not checked against the file. Only the boot monitor\n"
               "can read it back: power the ECU off, fit the boot jumper and power it on.\n";
        text += backup_path.empty() ? "Then reflash it (the reflash through the boot monitor keeps its calibrations and port\n"
                                      "states; tuning pages take the file's defaults), and it is read back:\n  " +
                                          reflash_command({}) + "\n"
                                    : recover_command("Then recover it");
        std::fflush(stdout);
        std::fputs(text.c_str(), stderr);
        return;
    }
    text =
        "\nThe firmware and the settings were written and the settings checked, but the program flash was not\n"
        "checked against the file. If the ECU runs its firmware, check it with this command (it compares the\n"
        "flash with the file, rewrites only the 1 KB sectors that differ, and changes nothing when they match):\n";
    std::vector<std::string> check = {"-q", "-f", absolute(s19file), "-c", commport};
    if (!backup_path.empty())
        check.insert(check.end(), {"--backup-dir", directory_of(absolute(backup_path))});
    else if (backup_optional)
        check.push_back("--backup-optional");  // as the reflash below, and for the same reason
    text += "  " + advised_command(check) + "\n";
    if (!backup_path.empty()) {
        text += recover_command("If it answers only in its boot monitor, recover it");
    } else {
        // Everything was written back and checked, as after a failed check.
        text += "If it answers only in its boot monitor, reflash it (the reflash through the boot monitor keeps its\n"
                "calibrations and port states; tuning pages take the file's defaults):\n  " +
                reflash_command({}) + "\n";
    }
    std::fflush(stdout);
    std::fputs(text.c_str(), stderr);
}

void report_window_end() {
    std::fflush(stdout);
    if (failed_blocks != 0) {
        if (writing_stopped()) {
            const char* why = interrupt_signal ? signal_text(interrupt_signal) : "the link to the ECU is lost";
            std::fprintf(stderr, "Programming stopped: %s. %d block(s) were not written.\n", why, failed_blocks);
        } else {
            std::fprintf(stderr,
                         "%d block(s) could not be written: the firmware in the ECU is incomplete. "
                         "Reflash it before use.\n",
                         failed_blocks);
        }
    }
    if (!window_open) return;
    check_monitor_for_advice();
    std::fputs(recovery_advice().c_str(), stderr);
}

}  // namespace kv3
