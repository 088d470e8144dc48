#include "driver/info.h"

#include <cstdio>
#include <string>

#include "base/run_end.h"
#include "base/run_note.h"
#include "base/settings.h"
#include "driver/crc_compare.h"
#include "driver/state_machine.h"
#include "driver/unit_access.h"
#include "ecu/firmware.h"
#include "ecu/identify.h"
#include "image/flash_image.h"
#include "image/quick.h"
#include "monitor/link.h"
#include "serial/port.h"

namespace kv3 {

namespace {

// Labels are padded to 17 columns to line the values up: "Monitor version:" has 16 characters and
// gets one space.
void print_version(const char* label, unsigned version) {
    const char* board = board_model(version);
    std::printf("%-17s0x%04X (%s)\n", label, version, board ? board : "no known board");
}

// Running firmware: its answers to 'Q', 'F', 'M' and one 'k' per 64 KB block.
void firmware_facts(const std::string& signature) {
    std::printf("%-17s%s\n", "Signature:", signature.c_str());
    std::printf("%-17s%s\n", "Data format:", xepformat);
    std::printf("%-17s%s\n", "Serial format:", ns ? "new (framed packets)" : "old (single letters)");
    // The questions below are put only to firmware with the new format; older firmware is done
    // here.
    if (!ns) return;
    const uint16_t version = fetch_monver2(commport.c_str());  // the open device stays open
    if (version != 0xFFFF) print_version("Monitor version:", version);
    std::printf("Program flash CRC-32 by 64 KB block:\n");
    for (int b = 0; b < QUICK_BLOCKS; ++b) {
        const uint32_t from = PFLASH_BASE + static_cast<uint32_t>(b) * QUICK_BLOCK_SIZE;
        const uint32_t length = quick_block_length(b);
        uint32_t crc = 0;
        // A block without an answer still gets its line, and the loop goes on with the next one.
        if (fetch_range_crc(b, 0, length, crc))
            std::printf("  0x%06X-0x%06X  %08X\n", from, from + length - 1, crc);
        else
            std::printf("  0x%06X-0x%06X  no answer\n", from, from + length - 1);
    }
}

void monitor_facts() {
    const int version = fetch_monver1();
    if (version == MONVER_NONE) {
        std::printf("%-17sno answer\n", "Monitor version:");
        note_failure("the monitor did not tell its version");
        return;
    }
    print_version("Monitor version:", static_cast<unsigned>(version));
}

}  // namespace

int info_run() {
    const int found = probe_commport();
    if (found != ECU_KV3 && found != ECU_MONITOR) {
        const std::string why = found == 0 ? "no ECU answered on " + commport
                                           : "the unit on " + commport + " is not a third-generation ECU";
        std::fprintf(stderr, "%s.\n", why.c_str());
        note_failure(why);
        return 1;
    }
    if (found == ECU_MONITOR) {
        if (!open_comm_port(commport.c_str())) {
            std::fprintf(stderr, "Unable to open %s. Exiting.\n", commport.c_str());
            return 1;
        }
        std::printf("ECU on %s: in its boot monitor\n", commport.c_str());
        wakeup_s12();
        monitor_facts();
        close_comm_port();
        return run_failure.empty() ? 0 : 1;
    }
    const std::string signature = signature_from_probe();
    if (!open_comm_port(commport.c_str())) {
        std::fprintf(stderr, "Unable to open %s. Exiting.\n", commport.c_str());
        return 1;
    }
    fetch_format();
    std::printf("ECU on %s: running its firmware\n", commport.c_str());
    firmware_facts(signature);
    if (bootmode != 1) {
        close_comm_port();
        return 0;
    }
    // The monitor's own facts: into it and back out again.
    UnitAccess unit;
    unit.found = found;
    unit.signature = signature;
    try {
        // Counted as entered from the first byte of the phrase: a unit may act on part of it.
        unit.entered = true;
        enter_boot_mode();
        wakeup_s12();
        std::printf("Boot monitor (entered with -j):\n");
        monitor_facts();
    } catch (const RunEnd&) {
        end_look_after_stop(unit);
        throw;
    }
    const bool back = give_back(unit);
    if (back) std::printf("The ECU runs its firmware again.\n");
    return back && run_failure.empty() ? 0 : 1;
}

}  // namespace kv3
