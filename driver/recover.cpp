#include "driver/recover.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/run_end.h"
#include "base/settings.h"
#include "ecu/firmware.h"
#include "image/srecord.h"
#include "monitor/backup.h"
#include "monitor/preserve.h"
#include "monitor/snapshot.h"
#include "monitor/window.h"

namespace kv3 {

namespace {

uint32_t recovered_pages = 0;
bool recovered_ports = false;
// The firmware file the backup names, and the digest of its bytes.
std::string expected_sha256;
std::string expected_firmware;
// The unit's data format as the interrupted run found it; empty where it did not ask.
std::string backup_unit_format;

// Which data pages the firmware file marks with mark.
uint32_t pages_marked(uint8_t mark) {
    uint32_t pages = 0;
    for (int n = 0; n < KEPT_PAGE_COUNT; ++n)
        if (epage[static_cast<size_t>(n)] == mark) pages |= 1u << n;
    return pages;
}

// The firmware file's data format begins with the unit's (cut at its first
// '.'), as the data-format query compares them.
bool file_has_format(const std::string& unit_format) {
    if (unit_format.empty()) return false;
    for (size_t i = 0; i < unit_format.size(); ++i)
        if (i >= sizeof s19format || s19format[i] != unit_format[i]) return false;
    return true;
}

[[noreturn]] void refuse(const std::string& why) {
    std::fprintf(stderr, "%s\nExiting.\n", why.c_str());
    end_process(1);
}

}  // namespace

void check_recovery_firmware() {
    if (!recovering() || s19sha256 == expected_sha256) return;
    // Another firmware file (or the same path with other bytes): the
    // calibrations and port states the backup kept go back where this file
    // keeps calibrations; tuning pages only where the backup's data format is
    // this file's, since tuning laid out for another format means nothing to it.
    const uint32_t sensors = recovered_pages & pages_marked(EPAGE_KEEP);
    const uint32_t tuning = recovered_pages & pages_marked(EPAGE_KEEP_IF_MATCH);
    const bool same_format = file_has_format(backup_unit_format);
    const uint32_t pages = sensors | (same_format ? tuning : 0);
    // A quick reflash's backup keeps every page, the port states' page among them.
    const bool ports = recovered_ports || (recovered_pages >> PORTS_PAGE & 1) != 0;
    const std::string file = absolute_path(s19file);
    std::string line = file == expected_firmware
                           ? "Recovering with " + file + ", whose bytes are not those the interrupted run was writing"
                           : "Recovering with " + file + ", not the file the interrupted run was writing (" +
                                 expected_firmware + ")";
    line += ": keeps " + kept_text(pages, ports);
    if (tuning != 0 && !same_format)
        line += backup_unit_format.empty()
                    ? "; not the tuning " + kept_text(tuning, false) + ": the backup does not say the ECU's data format"
                    : "; not the tuning " + kept_text(tuning, false) + ": the backup's data format " +
                          backup_unit_format + " is not the file's";
    std::printf("%s\n", line.c_str());
    recovered_pages = pages;
    recovered_ports = ports;
    adopt_backup(recover_file, recovered_pages, recovered_ports);
}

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
    // The firmware file is compared once it has been read (check_recovery_firmware):
    // the digest must be of the bytes that are written.
    expected_sha256 = backup.sha256;
    expected_firmware = backup.firmware;
    backup_unit_format = backup.format;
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
