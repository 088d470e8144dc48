#include "driver/quick_reflash.h"

#include <algorithm>
#include <cstdio>

#include "base/console.h"
#include "base/run_end.h"
#include "base/run_note.h"
#include "base/settings.h"
#include "base/signals.h"
#include "driver/crc_compare.h"
#include "driver/verify.h"
#include "ecu/firmware.h"
#include "image/flash_image.h"
#include "image/quick.h"
#include "monitor/erase.h"
#include "monitor/link.h"
#include "monitor/program.h"
#include "monitor/window.h"
#include "monitor/write_pace.h"
#include "serial/exchange.h"

namespace kv3 {

uint8_t sectors_rewritten = 0;

namespace {

// A rewritten sector goes out in blocks of this size, or of the chosen write size.
constexpr uint32_t WRITE_BLOCK = 16;

// From its erase to its last block a sector is finished whatever signal
// comes: a stop takes effect between sectors only.
struct SectorHold {
    SectorHold() { hold_stop_for_sector(true); }
    ~SectorHold() { hold_stop_for_sector(false); }
    SectorHold(const SectorHold&) = delete;
    SectorHold& operator=(const SectorHold&) = delete;
};

}  // namespace

std::string quick_ruled_out() {
    if (ns == 0) return "the ECU's old-serial firmware cannot give block CRCs";
    if (!match) return "the data format of " + s19file + " differs from the ECU's";
    return "";
}

int compare_s19() {
    sectors_rewritten = 0;
    const CrcExpectation expect = {pflash.data(), nullptr, 1, "stopping before anything is erased"};
    for (int b = 0; b < QUICK_BLOCKS; ++b)
        if (pf_64k[b]) compare_block(b, expect);
    if (debug >= 1) std::printf("\n");

    const int changed = count_marked_sectors();
    if (changed == 0) {
        if (debug >= 1) std::puts("Nothing changed - nothing to do!");
        verify_unchanged();
        run_nothing_to_do = true;
        run_data_pages_not_compared = full_reflash_writes_data_pages(match);
        end_process(0);
    }
    if (changed > QUICK_SECTOR_LIMIT) {
        if (debug >= 1) std::puts("More than 64k to write, using old method for speed");
        preserve = PRESERVE_SENSORS | PRESERVE_TUNING;
        return 2;
    }
    if (debug >= 1) std::printf("%d x 1k pages to write.\n", changed);
    enter_boot_mode();
    wakeup_s12();
    const int sectors = PFLASH_SIZE / QUICK_SECTOR_SIZE;
    const int limit = write_block_limit();
    const uint32_t step = limit > 0 ? static_cast<uint32_t>(limit) : WRITE_BLOCK;
    const int blocks_per_sector = static_cast<int>((QUICK_SECTOR_SIZE + step - 1) / step);
    int sector_number = 0;
    for (int s = 0; s < sectors; ++s) {
        if (!pf_1k[s]) continue;
        ++sector_number;
        // Stopped (a signal, a lost link): no further sector is erased. Each
        // one left holds its old bytes, where the file wants others.
        if (writing_stopped()) {
            failed_blocks += blocks_per_sector;
            continue;
        }
        const uint32_t address = PFLASH_BASE + s * QUICK_SECTOR_SIZE;
        // The snapshot and the backup come before the first sector is named.
        if (!window_open) open_window();
        if (debug >= 1) std::printf("Sector %d of %d: 0x%06X\n", sector_number, changed, address);
        const SectorHold hold;
        if (erase_1k_s12x(static_cast<int>(address)) == ERR_NOT_AVAILABLE) {
            if (debug >= 1)
                std::fprintf(stderr,
                             "Quick reflash not supported by your monitor, reverting to old method.\n");
            return 0;
        }
        // What a signal that ends the process at once says: the sectors so far.
        set_emergency_text(emergency_advice().c_str());
        for (uint32_t offset = 0; offset < QUICK_SECTOR_SIZE; offset += step) {
            const uint32_t n = std::min(step, QUICK_SECTOR_SIZE - offset);
            send_block_s12x(address + offset, &pflash[s * QUICK_SECTOR_SIZE + offset], static_cast<int>(n));
        }
    }
    sectors_rewritten = 1;
    return 1;
}

}  // namespace kv3
