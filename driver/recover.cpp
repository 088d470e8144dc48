/*
 * Sets up a reflash that takes its kept settings from a backup file instead of from the ECU.
 * start_recovery checks the backup and the firmware file, then leaves a page mask and a port flag
 * in two file-scope variables. keep_recovered reads them later, once the firmware file is loaded,
 * because it needs that file's page marks in epage.
 */
#include "driver/recover.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/run_end.h"
#include "base/settings.h"
#include "base/sha256.h"
#include "ecu/firmware.h"
#include "image/srecord.h"
#include "monitor/backup.h"
#include "monitor/preserve.h"
#include "monitor/snapshot.h"

namespace kv3 {

namespace {

// Bit n stands for data page n: 0x5 means pages 0 and 2 were being kept.
uint32_t recovered_pages = 0;
bool recovered_ports = false;

[[noreturn]] void refuse(const std::string& why) {
    std::fprintf(stderr, "%s\nExiting.\n", why.c_str());
    end_process(1);
}

}  // namespace

bool recovering() {
    return !recover_file.empty();
}

void start_recovery() {
    if (bootmode == 1)
        refuse("--recover works through the boot monitor, where the interrupted run left the ECU: leave out -j and -q.");
    BackupFile backup;
    if (!load_backup(recover_file.c_str(), backup, "recover from")) end_process(1);
    if (!backup.has_header || backup.sha256.empty())
        refuse(recover_file + " has no header saying what the run was keeping: it cannot be recovered from "
                              "(--restore writes its records back into a complete unit).");
    if (!backup.whole())
        refuse(recover_file + " does not hold the whole data-page area 0x100000-0x107FFF: it cannot be recovered from.");
    std::string sha;
    if (!sha256_file(s19file, sha)) refuse("Unable to open " + s19file + ".");
    // The comparison is by content, so a renamed or moved copy of the same file passes.
    if (sha != backup.sha256)
        refuse(s19file + " is not the firmware file the interrupted run was writing (" + backup.firmware +
               ", by its SHA-256): give that file with -f.");
    use_snapshot(backup.bytes.data());
    adopt_backup(recover_file, backup.kept_pages, backup.kept_ports);
    recovered_pages = backup.kept_pages;
    recovered_ports = backup.kept_ports;
    std::printf("Recovering from %s: keeps %s\n", recover_file.c_str(), kept_text(recovered_pages, recovered_ports).c_str());
}

void keep_recovered() {
    keep_from_backup(recovered_pages, recovered_ports);
    // For the end report: what kind of settings came back.
    preserve = 0;
    for (int n = 0; n < DATA_PAGES; ++n) {
        if (!(recovered_pages >> n & 1)) continue;
        if (epage[static_cast<size_t>(n)] == EPAGE_KEEP) preserve |= PRESERVE_SENSORS;
        if (epage[static_cast<size_t>(n)] == EPAGE_KEEP_IF_MATCH) {
            preserve |= PRESERVE_TUNING;
            // print_end_report calls the tuning preserved only when match is set too, and a unit
            // in its monitor cannot tell its format.
            match = 1;
        }
    }
    // The sensors bit covers port states as well, so ports alone are enough to set it.
    if (recovered_ports) preserve |= PRESERVE_SENSORS;
}

}  // namespace kv3
