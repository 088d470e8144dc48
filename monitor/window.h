// The critical window: from the first erase command to the final reset the
// unit holds no working firmware, and what it had is only in the loader and
// in the settings backup. Here the window opens and closes, the writing stops
// once when it cannot go on, and every end inside it says how to recover.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "base/run_account.h"

namespace kv3 {

extern uint8_t window_open;        // 1 from the first erase command until the final reset of a complete unit
extern std::string program_name;   // how the loader was started (argv[0]), for the commands of the advice

// A command for the person to type: the loader as it was started, then
// args (the device after -c made absolute), then the run's own reply bound,
// write size and check; each word quoted for the shell where it needs it.
std::string advised_command(const std::vector<std::string>& args);

// path made absolute (the set-up may have changed the working directory);
// as it is when it does not exist.
std::string absolute_path(const std::string& path);

// What a run says at its end, made from its account alone.
struct EndText {
    // Standard error, before the closing line (and before the last Enter of
    // the set-up): the stop of the writing, the recovery advice while the
    // unit has no complete firmware, the check that was not made, the boot
    // jumper after a run through the monitor.
    std::string advice;
    // Standard output, after a complete run through the boot monitor: the
    // boot jumper to be removed.
    std::string final_steps;
    // The "Result: ..." line (with a second line after "nothing to do" where
    // the data pages were not compared); empty where no run took place.
    std::string closing;
    bool closing_is_failure = false;  // standard error rather than standard output
};
EndText describe_end(const RunAccount& a);

// The run's choices (device, file, kept settings) into the account.
void note_run_choices();

// The advice as a signal that ends the process at once leaves it.
std::string emergency_advice();

// What the counters of the programming say about the end into a.
void note_outcome(RunAccount& a);

// The run's command line (without the program), for the command that runs
// it again.
void note_run_words(int argc, char** argv);

// Whether the advice at the end of the run gives commands (which carry the
// run's reply bound); else the run's own command again with the reply bound
// that would have covered a late answer (empty for the set-up, or where no
// answer came late).
bool end_gives_commands();
std::string retry_with_covering_bound();

// A run starts with the window closed and nothing read back.
void start_window_state(const char* program);

// Called in place of opening the window by a run that must end right before
// its first erase command (the dry run); it does not return. nullptr otherwise.
extern void (*before_first_erase)();

// Before the first erase command: ends the run if a signal came, writes the
// settings backup (or stops), prepares the advice and opens the window.
void open_window();

// True once the first erase command of this run was about to go out.
bool window_was_opened();

// The check after the final reset found that the unit does not hold the
// file: the window is open again (the run put the unit back in its monitor).
void reopen_window();

// While the quick reflash writes a sector it has erased, a signal does not
// stop the writing: the sector is finished first.
void hold_stop_for_sector(bool held);

// True once the writing must stop: the link to the unit is lost, or a signal
// came inside the window. Blocks then are counted as not written, unsent.
bool writing_stopped();

// The final reset, sent only when the unit holds everything (check_failed:
// the read-back before it found otherwise); an incomplete unit stays in its
// boot monitor, where the advised commands find it.
void finish_window(bool failed_check = false);

// While the window is open and the device still is: one wake-up exchange
// tells whether the monitor answers, so that the advice says only what is
// so. Made once; report_window_end makes it if nobody did.
void check_monitor_for_advice();

// After the final reset of a complete unit whose program flash could not be
// checked against the file: the commands that check it, on standard error.
// firmware_answers_crc: the new firmware answered the block-CRC request (the
// link was lost or failed again and again later): the quick reflash checks
// it, or the recovery when the unit comes back in its boot monitor. Else
// only the boot monitor can read it back: the recovery with the boot jumper.
void advise_flash_check(bool firmware_answers_crc);

// At every end of the run: the stop of the writing with the blocks not
// written, and, while the window is open, the recovery advice (standard error)
// with what the wake-up exchange found.
void report_window_end();

}  // namespace kv3
