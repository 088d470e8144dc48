#include "driver/crc_compare.h"

#include <cstdio>
#include <sys/time.h>

#include "base/console.h"
#include "base/settings.h"
#include "base/run_end.h"
#include "serial/exchange.h"
#include "ecu/firmware.h"
#include "image/flash_image.h"
#include "image/quick.h"
#include "serial/packet.h"

namespace kv3 {

namespace {

// After a failed request the firmware may still be busy answering it: give
// it time to finish before the next one.
constexpr unsigned RANGE_RETRY_PAUSE_MS = 5000;
constexpr unsigned SECTOR_RETRY_PAUSE_MS = 2000;

void report_failed_request(bool sector) {
    if (sector) {
        std::fprintf(stderr, "Fetching CRC failed. Perhaps you have rpm on the stim?\n");
        sleep_ms(SECTOR_RETRY_PAUSE_MS);
    } else {
        std::fprintf(stderr, "Fetching CRC failed, possible serial problems.\n");
        sleep_ms(RANGE_RETRY_PAUSE_MS);
    }
}

// Failed requests since the last valid answer. A firmware that cannot answer
// UNRELIABLE_AFTER requests in a row will not answer the next either: going on
// would cost a pause each, minutes for a whole flash.
constexpr int UNRELIABLE_AFTER = 3;
int failed_in_a_row = 0;
// Set when a comparison that must not end the run was given up.
bool given_up = false;
// Set when the last request got no valid answer.
bool request_failed = false;

// The link is lost or no longer to be trusted: the run stops, or the
// comparison is given up.
void give_up(const CrcExpectation& expect) {
    failed_in_a_row = 0;
    if (expect.stop_when_lost) stop_run();
    given_up = true;
}

// True when the ECU's sum over the range equals the expected image's (or, for
// a sector, the alternate's).
bool range_matches(int b, uint32_t offset, uint32_t length, bool sector, const CrcExpectation& expect) {
    uint32_t theirs = 0;
    request_failed = false;
    if (!fetch_range_crc(b, offset, length, theirs)) {
        request_failed = true;
        if (link_lost) {
            std::fprintf(stderr, "The link to the ECU is lost; %s.\n", expect.on_lost_link);
            give_up(expect);
            return false;
        }
        if (++failed_in_a_row >= UNRELIABLE_AFTER) {
            std::fprintf(stderr, "The link to the running firmware is unreliable: %d CRC requests in a row failed; %s.\n",
                         failed_in_a_row, expect.on_lost_link);
            give_up(expect);
            return false;
        }
        report_failed_request(sector);
        return false;
    }
    failed_in_a_row = 0;
    if (theirs == image_range_crc(expect.image, b, offset, length)) return true;
    return sector && expect.alternate && theirs == image_range_crc(expect.alternate, b, offset, length);
}

}  // namespace

bool fetch_range_crc(int b, uint32_t offset, uint32_t length, uint32_t& crc, struct timeval* timeout) {
    if (do_k(static_cast<uint8_t>(TABLE_BASE + b), static_cast<uint8_t>(offset >> 8),
             static_cast<uint8_t>(length >> 8), timeout) != 0)
        return false;
    crc = static_cast<uint32_t>(g_buf[3]) << 24 | static_cast<uint32_t>(g_buf[4]) << 16 |
          static_cast<uint32_t>(g_buf[5]) << 8 | static_cast<uint32_t>(g_buf[6]);
    return true;
}

bool compare_block(int b, const CrcExpectation& expect, const uint32_t* asked_block_crc) {
    given_up = false;
    const uint32_t block_length = quick_block_length(b);
    const bool block_matches =
        asked_block_crc ? *asked_block_crc == image_range_crc(expect.image, b, 0, block_length)
                        : range_matches(b, 0, block_length, false, expect);
    if (given_up) return false;
    if (block_matches) {
        if (debug >= expect.report_level) std::printf("CRC matched for block 0x7%x\n", b);
        pf_64k[b] = 0;
        clear_sectors(b * SECTORS_PER_BLOCK, SECTORS_PER_BLOCK);
        return true;
    }
    for (int q = 0; q < PIECES_PER_BLOCK; ++q) {
        const int first = b * SECTORS_PER_BLOCK + q * SECTORS_PER_PIECE;
        const bool piece_matches = range_matches(b, q * QUICK_PIECE_SIZE, quick_piece_length(b, q), false, expect);
        if (given_up) return false;
        if (piece_matches) {
            clear_sectors(first, SECTORS_PER_PIECE);
            continue;
        }
        for (int s = first; s < first + SECTORS_PER_PIECE; ++s) {
            if (!pf_1k[s]) continue;
            const uint32_t offset = (s - b * SECTORS_PER_BLOCK) * QUICK_SECTOR_SIZE;
            bool sector_matches = range_matches(b, offset, QUICK_SECTOR_SIZE, true, expect);
            while (!sector_matches && request_failed && expect.ask_again && !given_up)
                sector_matches = range_matches(b, offset, QUICK_SECTOR_SIZE, true, expect);
            if (given_up) return false;
            if (sector_matches) {
                pf_1k[s] = 0;
            } else if (debug >= expect.report_level) {
                std::printf("CRC DIFFERENT for block 0x7%x_%x\n", b, offset);
            }
        }
    }
    return true;
}

}  // namespace kv3
