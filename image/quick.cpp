#include "image/quick.h"

#include <cstdio>
#include <cstring>

#include "base/console.h"
#include "base/run_end.h"
#include "base/settings.h"
#include "ecu/firmware.h"
#include "image/flash_image.h"
#include "monitor/erase.h"
#include "monitor/link.h"
#include "monitor/program.h"
#include "serial/packet.h"

namespace kv3 {

namespace {

constexpr int BLOCKS = 16;
constexpr uint32_t BLOCK_SIZE = 0x10000;
constexpr uint32_t PIECE_SIZE = 0x4000;
constexpr uint32_t SECTOR_SIZE = 0x400;
constexpr int SECTORS_PER_BLOCK = BLOCK_SIZE / SECTOR_SIZE;
constexpr int SECTORS_PER_PIECE = PIECE_SIZE / SECTOR_SIZE;
constexpr int SECTORS = PFLASH_SIZE / SECTOR_SIZE;
constexpr int WRITE_BLOCK = 16;
// The top 4 KB of the last block hold the boot monitor, which no sum covers.
constexpr uint32_t LAST_BLOCK_SIZE = 0xF000;
// Beyond this many sectors a full erase and rewrite is the faster road.
constexpr int QUICK_SECTOR_LIMIT = 64;
constexpr uint8_t TABLE_BASE = 0x70;  // 'k' table number of block 0

// After a failed request the firmware may still be busy answering it: give
// it time to finish before the next one.
constexpr unsigned RANGE_RETRY_PAUSE_MS = 5000;
constexpr unsigned SECTOR_RETRY_PAUSE_MS = 2000;

uint32_t block_length(int b) { return b == BLOCKS - 1 ? LAST_BLOCK_SIZE : BLOCK_SIZE; }

uint32_t piece_length(int b, int q) {
    const uint32_t end = block_length(b);
    const uint32_t start = q * PIECE_SIZE;
    return end - start < PIECE_SIZE ? end - start : PIECE_SIZE;
}

// True when the ECU's sum over the range equals the image's. A failed
// request never counts as equal.
bool range_matches(int b, uint32_t offset, uint32_t length, bool sector) {
    const uint32_t start = b * BLOCK_SIZE + offset;
    const uint32_t ours = Crc32_ComputeBuf(0, &pflash[start], length);
    if (do_k(static_cast<uint8_t>(TABLE_BASE + b), static_cast<uint8_t>(offset >> 8),
             static_cast<uint8_t>(length >> 8)) != 0) {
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

void clear_sectors(int first, int n) {
    std::memset(&pf_1k[first], 0, n);
}

void compare_block(int b) {
    if (range_matches(b, 0, block_length(b), false)) {
        if (debug >= 1) std::printf("CRC matched for block 0x7%x\n", b);
        pf_64k[b] = 0;
        clear_sectors(b * SECTORS_PER_BLOCK, SECTORS_PER_BLOCK);
        return;
    }
    for (int q = 0; q < 4; ++q) {
        const int first = b * SECTORS_PER_BLOCK + q * SECTORS_PER_PIECE;
        if (range_matches(b, q * PIECE_SIZE, piece_length(b, q), false)) {
            clear_sectors(first, SECTORS_PER_PIECE);
            continue;
        }
        for (int s = first; s < first + SECTORS_PER_PIECE; ++s) {
            if (!pf_1k[s]) continue;
            const uint32_t offset = (s - b * SECTORS_PER_BLOCK) * SECTOR_SIZE;
            if (range_matches(b, offset, SECTOR_SIZE, true)) {
                pf_1k[s] = 0;
            } else if (debug >= 1) {
                std::printf("CRC DIFFERENT for block 0x7%x_%x\n", b, offset);
            }
        }
    }
}

}  // namespace

int compare_s19() {
    for (int b = 0; b < BLOCKS; ++b)
        if (pf_64k[b]) compare_block(b);
    if (debug >= 1) std::printf("\n");

    int changed = 0;
    for (uint8_t flag : pf_1k)
        if (flag) ++changed;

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
    for (int s = 0; s < SECTORS; ++s) {
        if (!pf_1k[s]) continue;
        const uint32_t address = PFLASH_BASE + s * SECTOR_SIZE;
        if (erase_1k_s12x(static_cast<int>(address)) == ERR_NOT_AVAILABLE) {
            if (debug >= 1)
                std::fprintf(stderr,
                             "Quick reflash not supported by your monitor, reverting to old method.\n");
            return 0;
        }
        for (uint32_t offset = 0; offset < SECTOR_SIZE; offset += WRITE_BLOCK)
            send_block_s12x(address + offset, &pflash[s * SECTOR_SIZE + offset], WRITE_BLOCK);
    }
    return 1;
}

}  // namespace kv3
