#include "driver/restore.h"

#include <cstdio>
#include <vector>

#include "base/run_end.h"
#include "base/run_account.h"
#include "base/run_note.h"
#include "base/settings.h"
#include "driver/state_machine.h"
#include "ecu/firmware.h"
#include "ecu/identify.h"
#include "monitor/backup.h"
#include "monitor/link.h"
#include "monitor/program.h"
#include "monitor/window.h"
#include "serial/exchange.h"
#include "serial/port.h"

namespace kv3 {

namespace {

// The unit must be where the request says: in its monitor without -j, in its
// running firmware with -j (the boot entry brings it into the monitor).
void check_unit(int r) {
    if (r == ECU_MONITOR && bootmode == 0) return;
    if (r == ECU_KV3 && bootmode == 1) return;
    if (r == ECU_MONITOR)
        std::fprintf(stderr, "Restore with -j requested, but ECU is already in monitor mode: leave out -j.\nExiting.\n");
    else if (r == 0 && bootmode == 1)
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
    size_t i = 0;
    while (i < blocks.size()) {
        const uint32_t from = blocks[i].address;
        uint32_t to = from + static_cast<uint32_t>(blocks[i].length);
        while (++i < blocks.size() && blocks[i].address == to) to += static_cast<uint32_t>(blocks[i].length);
        char run[40];
        std::snprintf(run, sizeof run, "%s0x%06X-0x%06X", text.empty() ? "" : ", ", from, to - 1);
        text += run;
    }
    return text;
}

}  // namespace

int restore_run() {
    std::vector<RestoreBlock> blocks;
    if (!load_restore_file(restore_file.c_str(), blocks)) end_process(1);

    check_unit(probe_commport());
    if (!open_comm_port(commport.c_str())) {
        std::fprintf(stderr, "Unable to open %s. Exiting.\n", commport.c_str());
        end_process(1);
    }
    if (bootmode == 1) {
        fetch_format();
        enter_boot_mode();
    }
    wakeup_s12();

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
        // The monitor refused a block (its reply said why above): the page
        // holds other bytes, and trying again would be refused again. The
        // unit's firmware is whole: it is reset as after a restore.
        std::fflush(stdout);
        std::fprintf(stderr,
                     "Restore stopped: the ECU refused a block. A restore writes only where the data pages are blank "
                     "or\nalready hold the same bytes; blocks before it were written.\n");
        note_failure("the ECU refused a block of the restore");
        account.restore_refused = true;
        BackupFile file;
        if (load_backup(restore_file.c_str(), file, "restore from") && file.has_header && file.whole())
            account.restore_firmware = file.firmware;
        if (send_reset())
            std::fprintf(stderr, "The ECU was reset and runs its firmware.\n");
        else
            std::fprintf(stderr, "The ECU does not take the reset: power it off and on again to start its firmware.\n");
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
        // command without -j tries again: writing the same bytes twice does
        // no harm.
        std::fprintf(stderr,
                     "Restore incomplete: %d of %d block(s) were not written%s.\n"
                     "The ECU waits in its boot monitor. Run the restore again with this command (add -j if the "
                     "ECU\nwas powered off and on since, and so runs its firmware):\n  %s\n",
                     not_written, static_cast<int>(blocks.size()), link_lost ? ": the link to the ECU is lost" : "",
                     advised_command({"--restore", absolute_path(restore_file), "-c", commport}).c_str());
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
