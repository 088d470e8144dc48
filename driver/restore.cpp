#include "driver/restore.h"

#include <cstdio>
#include <vector>

#include "base/run_end.h"
#include "base/settings.h"
#include "driver/state_machine.h"
#include "ecu/firmware.h"
#include "ecu/identify.h"
#include "monitor/backup.h"
#include "monitor/link.h"
#include "monitor/program.h"
#include "monitor/window.h"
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
    send_restore(blocks);
    if (failed_blocks != 0) {
        // The unit stays in its monitor, where the same command can try again:
        // writing the same bytes twice does no harm.
        std::fprintf(stderr, "Restore incomplete: %d of %d block(s) were not written. Run the same command again.\n",
                     failed_blocks, static_cast<int>(blocks.size()));
        close_comm_port();
        return 1;
    }
    reset_proc();
    close_comm_port();
    std::printf("Restored %d bytes from %s: %s\n", total_bytes, restore_file.c_str(), ranges_of(blocks).c_str());
    return 0;
}

}  // namespace kv3
