#include "driver/unit_access.h"

#include <cstdio>

#include "base/console.h"
#include "base/run_account.h"
#include "base/run_end.h"
#include "base/run_note.h"
#include "base/signals.h"
#include "base/settings.h"
#include "driver/state_machine.h"
#include "ecu/firmware.h"
#include "ecu/identify.h"
#include "monitor/link.h"
#include "serial/exchange.h"
#include "serial/port.h"

namespace kv3 {

namespace {

constexpr int SIGNATURE_LEN = 20;
// After the reset the firmware needs a moment to start; it is asked again
// until it answers, each probe waiting at most a second.
constexpr unsigned RESTART_SETTLE_MS = 300;
constexpr int RESTART_PROBES = 5;
// A stop right after the boot-entry phrase finds the unit restarting into its
// monitor (250 ms) and deaf meanwhile: wake-up exchanges of a second each are
// made until it answers or this has passed.
constexpr long STOP_MONITOR_WAIT_MS = 3000;

[[noreturn]] void refuse(const std::string& why) {
    std::fprintf(stderr, "%s\nExiting.\n", why.c_str());
    // In the closing line the sentence ends with the status after it.
    note_failure(!why.empty() && why.back() == '.' ? why.substr(0, why.size() - 1) : why);
    end_process(1);
}

}  // namespace

std::string signature_from_probe() {
    std::string text;
    // Stops at a zero byte or after 20 bytes, so an answer without a terminator is not overrun.
    for (int i = 0; i < SIGNATURE_LEN && temp_string[i] != 0; ++i)
        text += (temp_string[i] >= 0x20 && temp_string[i] < 0x7F) ? static_cast<char>(temp_string[i]) : '?';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

UnitAccess reach_monitor(bool enter_from_firmware, const char* what, const std::function<void()>& in_firmware) {
    UnitAccess unit;
    unit.found = probe_commport();
    if (unit.found == ECU_KV3) {
        unit.signature = signature_from_probe();
        if (!enter_from_firmware)
            refuse("ECU is running its firmware; to " + std::string(what) +
                   " it the loader restarts it into its boot monitor: add -j.");
    } else if (unit.found != ECU_MONITOR) {
        if (unit.found == 0) refuse("No ECU found on " + commport + ", nothing to " + what + ".");
        refuse("Wrong ECU type on " + commport + ", cannot " + what + " it.");
    }
    if (!open_comm_port(commport.c_str())) refuse("Unable to open " + commport + ".");
    try {
        if (unit.found == ECU_KV3) {
            fetch_format();
            if (in_firmware) in_firmware();
            // Counted as entered from the first byte of the phrase: a unit may act on part of it.
            unit.entered = true;
            enter_boot_mode();
        }
        wakeup_s12();
    } catch (const RunEnd&) {
        end_look_after_stop(unit);
        throw;
    }
    return unit;
}

namespace {

// The firmware after a reset: a moment to start, then asked until it answers
// as the probe of every run wants third-generation firmware to answer.
bool firmware_answers() {
    sleep_ms(RESTART_SETTLE_MS);
    flush_queues();
    bool back = false;
    for (int i = 0; i < RESTART_PROBES && !back; ++i) {
        const int n = probe_port('Q', SIGNATURE_LEN);
        back = n == SIGNATURE_LEN && signature_from_probe().compare(0, 3, "KV3") == 0;
        if (!back) flush_queues();
    }
    return back;
}

// What a stopped look says of the unit it gave back.
void say_given_back(bool back) {
    // A firmware that ignored the boot-entry phrase was never reset.
    if (back && account.boot_entry_taken == Known::No)
        std::fprintf(stderr, "Nothing was changed: the ECU still runs its firmware.\n");
    else if (back)
        std::fprintf(stderr, "The ECU was reset into its firmware.\n");
    else if (device_failed)
        std::fprintf(stderr,
                     "The link to the ECU is lost (the serial device failed): it may wait in its boot monitor. Check "
                     "the cable,\nthen power the ECU off and on again to start its firmware.\n");
    else
        std::fprintf(stderr,
                     "The ECU does not answer: it may wait in its boot monitor. Power it off and on again to start "
                     "its firmware.\n");
}

}  // namespace

bool give_back(const UnitAccess& unit) {
    if (!unit.entered) {
        close_comm_port();
        return true;
    }
    if (debug >= 1) std::printf("Resetting the ECU into its firmware.\n");
    reset_proc();
    bool back = false;
    try {
        back = firmware_answers();
    } catch (const RunEnd&) {
        // Stopped while the firmware starts: the reset is out, so the wait is
        // finished to say whether the unit runs it.
        begin_run_end();
        std::fflush(stdout);
        say_given_back(firmware_answers());
        close_comm_port();
        throw;
    }
    close_comm_port();
    if (back) set_emergency_text("");
    if (!back) {
        const std::string why = "the ECU did not answer as its firmware after the reset";
        std::fprintf(stderr, "Warning: %s; power it off and on.\n", why.c_str());
        note_failure(why);
    }
    return back;
}

bool give_back_after_stop() {
    if (!port_open) return false;
    // A reply that did not come is no unit gone: one back in its monitor
    // (a power dip) is asked again; a device that failed is not.
    if (link_lost && !listen_again_after_silence()) return false;
    const bool back = await_monitor(STOP_MONITOR_WAIT_MS) ? send_reset() && firmware_answers()
                                                           // No monitor: a phrase cut short leaves the firmware running.
                                                           : !link_lost && firmware_answers();
    if (back) set_emergency_text("");
    return back;
}

void end_look_after_stop(const UnitAccess& unit) {
    begin_run_end();
    if (!port_open) return;
    if (!unit.entered) {
        drain_until_quiet();
        close_comm_port();
        return;
    }
    std::fflush(stdout);
    say_given_back(give_back_after_stop());
    // Done with the unit: a caller further out finds nothing more to give back.
    close_comm_port();
}

}  // namespace kv3
