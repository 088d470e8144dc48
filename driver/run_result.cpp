#include "driver/run_result.h"

#include <cstdio>
#include <string>

#include "base/run_note.h"
#include "driver/verify.h"
#include "monitor/program.h"

namespace kv3 {

namespace {

const char PHASE_COMMAND_LINE[] = "the command line";

}  // namespace

const char* state_phase(int state) {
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

void print_run_result(int status, double seconds) {
    // The usage text (-h) and the answers to --help and --version are the
    // whole output of such a call: no run took place.
    if (run_phase == nullptr || (run_phase == PHASE_COMMAND_LINE && status == 0)) return;
    std::fflush(stdout);
    if (status != 0) {
        std::string what;
        if (failed_blocks != 0)
            what = std::to_string(failed_blocks) + " block(s) could not be written";
        else if (!run_failure.empty())
            what = run_failure;
        else
            what = std::string("stopped during ") + run_phase;
        std::fprintf(stderr, "Result: FAILED - %s (status %d)\n", what.c_str(), status);
        return;
    }
    if (run_nothing_to_do) {
        std::printf("Result: nothing to do - the ECU's program flash already holds this firmware\n");
        if (run_data_pages_not_compared) std::printf("data pages were not compared: a full reflash writes them\n");
    } else if (total_bytes == 0)
        std::printf("Result: ended - nothing was written\n");
    else
        std::printf("Result: success - wrote %d bytes in %.1f s%s\n", total_bytes, seconds,
                    verify_passed() ? ", verified" : ", not verified (--no-verify)");
    std::fflush(stdout);
}

}  // namespace kv3
