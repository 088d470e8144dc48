#include "driver/quick_reflash.h"

#include <cstdio>

#include "base/console.h"
#include "base/run_end.h"
#include "base/settings.h"
#include "ecu/firmware.h"
#include "image/flash_image.h"
#include "image/quick.h"
#include "monitor/erase.h"
#include "monitor/link.h"
#include "monitor/program.h"
#include "serial/exchange.h"
#include "serial/packet.h"

namespace kv3 {

namespace {

constexpr int WRITE_BLOCK = 16;

// After a failed request the firmware may still be busy answering it: give
// it time to finish before the next one.
constexpr unsigned RANGE_RETRY_PAUSE_MS = 5000;
constexpr unsigned SECTOR_RETRY_PAUSE_MS = 2000;

// True when the ECU's sum over the range equals the image's. A failed
// request never counts as equal.
bool range_matches(int b, uint32_t offset, uint32_t length, bool sector) {
    const uint32_t ours = image_range_crc(b, offset, length);
    if (do_k(static_cast<uint8_t>(TABLE_BASE + b), static_cast<uint8_t>(offset >> 8),
             static_cast<uint8_t>(length >> 8)) != 0) {
        // Asking a unit that is gone again and again, with a pause after each
        // request, would keep a dead run going for many minutes.
        if (link_lost) {
            std::fprintf(stderr, "The link to the ECU is lost; stopping before anything is erased.\n");
            stop_run();
        }
        if (sector) {
            std::fprintf(stderr, "Fetching CRC failed. Perhaps you have rpm on the stim?\n");
            sleep_ms(SECTOR_RETRY_PAUSE_MS);
        } else {
            std::fprintf(stderr, "Fetching CRC failed, possible serial problems.\n");
            sleep_ms(RANGE_RETRY_PAUSE_MS);
        }
        return false;
    }
    const uint32_t theirs = static_cast<uint32_t>(g_buf[3]) << 24 |
                            static_cast<uint32_t>(g_buf[4]) << 16 |
                            static_cast<uint32_t>(g_buf[5]) << 8 | static_cast<uint32_t>(g_buf[6]);
    return theirs == ours;
}

void compare_block(int b) {
    if (range_matches(b, 0, quick_block_length(b), false)) {
        if (debug >= 1) std::printf("CRC matched for block 0x7%x\n", b);
        pf_64k[b] = 0;
        clear_sectors(b * SECTORS_PER_BLOCK, SECTORS_PER_BLOCK);
        return;
    }
    for (int q = 0; q < PIECES_PER_BLOCK; ++q) {
        const int first = b * SECTORS_PER_BLOCK + q * SECTORS_PER_PIECE;
        if (range_matches(b, q * QUICK_PIECE_SIZE, quick_piece_length(b, q), false)) {
            clear_sectors(first, SECTORS_PER_PIECE);
            continue;
        }
        for (int s = first; s < first + SECTORS_PER_PIECE; ++s) {
            if (!pf_1k[s]) continue;
            const uint32_t offset = (s - b * SECTORS_PER_BLOCK) * QUICK_SECTOR_SIZE;
            if (range_matches(b, offset, QUICK_SECTOR_SIZE, true)) {
                pf_1k[s] = 0;
            } else if (debug >= 1) {
                std::printf("CRC DIFFERENT for block 0x7%x_%x\n", b, offset);
            }
        }
    }
}

}  // namespace

int compare_s19() {
    for (int b = 0; b < QUICK_BLOCKS; ++b)
        if (pf_64k[b]) compare_block(b);
    if (debug >= 1) std::printf("\n");

    const int changed = count_marked_sectors();
    if (changed == 0) {
        if (debug >= 1) std::puts("Nothing changed - nothing to do!");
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
    for (int s = 0; s < sectors; ++s) {
        if (!pf_1k[s]) continue;
        const uint32_t address = PFLASH_BASE + s * QUICK_SECTOR_SIZE;
        if (erase_1k_s12x(static_cast<int>(address)) == ERR_NOT_AVAILABLE) {
            if (debug >= 1)
                std::fprintf(stderr,
                             "Quick reflash not supported by your monitor, reverting to old method.\n");
            return 0;
        }
        for (uint32_t offset = 0; offset < QUICK_SECTOR_SIZE; offset += WRITE_BLOCK)
            send_block_s12x(address + offset, &pflash[s * QUICK_SECTOR_SIZE + offset], WRITE_BLOCK);
    }
    return 1;
}

}  // namespace kv3
