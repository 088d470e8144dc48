/*
 * Turns the end of a run into its closing line: the run_* globals and the verify result are
 * gathered into the shared account, describe_end makes the text from it, and that text goes to the
 * console and the log.
 */
#include "driver/run_result.h"

#include <cstdio>
#include <string>

#include "base/run_account.h"
#include "base/run_log.h"
#include "base/run_note.h"
#include "driver/verify.h"
#include "monitor/unfinished.h"
#include "monitor/window.h"

namespace kv3 {

namespace {

// A named array because print_run_result compares run_phase with it by address, not by text: an
// equal literal elsewhere need not match.
const char PHASE_COMMAND_LINE[] = "the command line";

}  // namespace

const char* state_phase(int state) {
    // Must come before the range test, which would take 10 for a set-up state.
    if (state == 10) return PHASE_COMMAND_LINE;
    if (state < 100) return "the interactive set-up";
    switch (state) {
    case 100: return "the checks of the firmware file and the ECU";
    case 110: return "the settings summary";
    case 250: return "the boot entry or the quick reflash";
    case 300: return "the monitor wake-up";
    case 350: return "the read-back of the settings to preserve";
    case 400: return "the erase";
    case 450: return "the programming of the firmware";
    case 500: return "the final reset";
    default: return "an unknown state";
    }
}

// In state 10 with account.done empty, status 0 sets no_run, while status 1, as after a log clash,
// leaves it false.
void print_run_result(int status, double seconds) {
    // The usage text (-h) and the answers to --help and --version are the
    // whole output of such a call: no run took place.
    account.no_run = run_phase == nullptr || (run_phase == PHASE_COMMAND_LINE && status == 0 && account.done.empty());
    account.status = status;
    account.seconds = seconds;
    account.phase = run_phase ? run_phase : "";
    account.failure = run_failure;
    account.nothing_to_do = run_nothing_to_do;
    account.data_pages_not_compared = run_data_pages_not_compared;
    account.verified = verify_passed();
    note_outcome(account);
    settle_unfinished_runs(account);
    const EndText end = describe_end(account);
    if (end.closing.empty()) return;
    // Buffered standard output goes first, so a failure on standard error appears after it.
    std::fflush(stdout);
    // What to send when asking for help.
    if (end.closing_is_failure && !run_log_path().empty()) {
        const std::string named = "The log of this run: " + run_log_path() + "\n";
        std::fputs(named.c_str(), stderr);
        log_console_text(2, named);
    }
    std::fputs(end.closing.c_str(), end.closing_is_failure ? stderr : stdout);
    log_console_text(end.closing_is_failure ? 2 : 1, end.closing);
    std::fflush(end.closing_is_failure ? stderr : stdout);
}

}  // namespace kv3
