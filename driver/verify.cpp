#include "driver/verify.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/run_note.h"
#include "base/settings.h"
#include "base/signals.h"
#include "driver/crc_compare.h"
#include "driver/quick_reflash.h"
#include "ecu/firmware.h"
#include "image/flash_image.h"
#include "image/quick.h"
#include "monitor/link.h"
#include "monitor/program.h"
#include "monitor/readback.h"
#include "monitor/snapshot.h"
#include "monitor/window.h"
#include "serial/exchange.h"
#include "serial/port.h"

namespace kv3 {

uint8_t verify = 0;
uint8_t no_verify = 0;

namespace {

enum class Outcome { NotRun, Passed, Differs, Unknown };
Outcome outcome = Outcome::NotRun;

constexpr int SECTORS = PFLASH_SIZE / QUICK_SECTOR_SIZE;
// Differing sectors named on the failure line; the count covers the rest.
constexpr size_t NAMED_SECTORS = 8;
// After the reset the new firmware needs a moment to start; until it answers
// it is asked again, each request waiting WAIT_REQUEST_S, at most WAIT_REQUESTS times.
constexpr unsigned START_SETTLE_MS = 500;
constexpr int WAIT_REQUESTS = 10;
constexpr long WAIT_REQUEST_S = 1;
constexpr unsigned WAIT_RETRY_MS = 250;

// Jumperless runs on new-serial firmware restart into firmware that answers
// 'k'; every other run leaves a unit that must be read back before the reset.
bool crc_road() {
    return bootmode == 1 && ns == 1;
}

// What the unit holds after the reflash. A programming pass writes each
// record at its own length, so where a short record's zero fill stands in the
// image the unit keeps what the erase left there (pflash_written); the quick
// reflash writes whole sectors from the image, fill included, and the sectors
// it left alone matched the image (pflash). A sector holding the other
// content is as good: it is what the other road leaves there.
CrcExpectation expectation(int report_level) {
    if (sectors_rewritten) return {pflash.data(), pflash_written.data(), report_level};
    return {pflash_written.data(), pflash.data(), report_level};
}

int used_sectors() {
    return static_cast<int>(std::count(file_1k.begin(), file_1k.end(), 1));
}

void report(const std::vector<int>& differing) {
    const int n = used_sectors();
    if (differing.empty()) {
        outcome = Outcome::Passed;
        std::printf("Verified: the ECU holds %s (%d sectors)\n", s19file.c_str(), n);
        std::fflush(stdout);
        return;
    }
    outcome = Outcome::Differs;
    std::string line = "Verify failed: " + std::to_string(differing.size()) + " of " + std::to_string(n) +
                       " sectors differ from " + s19file + ":";
    char address[16];
    for (size_t k = 0; k < differing.size() && k < NAMED_SECTORS; ++k) {
        std::snprintf(address, sizeof address, " 0x%06x",
                      static_cast<unsigned>(PFLASH_BASE + differing[k] * QUICK_SECTOR_SIZE));
        line += address;
    }
    if (differing.size() > NAMED_SECTORS) line += " and " + std::to_string(differing.size() - NAMED_SECTORS) + " more";
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", line.c_str());
    note_failure("the ECU does not hold the file in " + std::to_string(differing.size()) + " sector(s)");
}

// The check could not be made: no claim either way, and the run fails.
void could_not_check(const std::string& why) {
    outcome = Outcome::Unknown;
    std::fflush(stdout);
    std::fprintf(stderr, "Could not check the ECU against %s: %s.\n", s19file.c_str(), why.c_str());
    note_failure("could not be checked: " + why);
}

// What the read-back of the data pages found, said; false when it does not
// show that the unit holds what was written there.
bool data_pages_hold(const DataPageCheck& pages) {
    if (settings_mismatch != 0) outcome = Outcome::Differs;  // said and noted by the check
    if (pages.file_differ != 0) {
        outcome = Outcome::Differs;
        std::fflush(stdout);
        std::fprintf(stderr, "Verify failed: the data pages differ from %s in %d byte(s), the first at 0x%06x\n",
                     s19file.c_str(), pages.file_differ, static_cast<unsigned>(pages.first_file_differ));
        if (settings_mismatch == 0)
            note_failure("the ECU does not hold the file's data pages (" + std::to_string(pages.file_differ) +
                         " byte(s) differ)");
    }
    if (pages.unread != 0 && outcome != Outcome::Differs) {
        char why[64];
        std::snprintf(why, sizeof why, "the data pages at 0x%06x could not be read back",
                      static_cast<unsigned>(pages.first_unread));
        could_not_check(why);
    }
    return outcome == Outcome::NotRun;
}

bool sector_holds(int s, const uint8_t* data, const CrcExpectation& expect) {
    const size_t at = static_cast<size_t>(s) * QUICK_SECTOR_SIZE;
    return std::memcmp(data, expect.image + at, QUICK_SECTOR_SIZE) == 0 ||
           std::memcmp(data, expect.alternate + at, QUICK_SECTOR_SIZE) == 0;
}

// The used sectors of program flash, read back through the monitor.
void read_back_program_flash() {
    const int n = used_sectors();
    if (debug >= 1) std::printf("Verifying: reading back %d sectors\n", n);
    const CrcExpectation expect = expectation(2);
    std::vector<int> differing;
    uint8_t data[QUICK_SECTOR_SIZE];
    int done = 0;
    for (int s = 0; s < SECTORS; ++s) {
        if (!file_1k[s]) continue;
        // Asked twice to stop: everything is written, only the check is
        // left, and what is not checked is not known.
        if (interrupt_signal != 0 && !link_lost) {
            if (debug == 1 || debug == 2) end_progress_line();
            could_not_check("the check was interrupted");
            return;
        }
        if (!read_memory(PFLASH_BASE + static_cast<uint32_t>(s) * QUICK_SECTOR_SIZE, QUICK_SECTOR_SIZE, data)) {
            if (debug == 1 || debug == 2) end_progress_line();
            char why[64];
            std::snprintf(why, sizeof why, "sector 0x%06x could not be read back",
                          static_cast<unsigned>(PFLASH_BASE + s * QUICK_SECTOR_SIZE));
            could_not_check(why);
            return;
        }
        if (!sector_holds(s, data, expect)) differing.push_back(s);
        ++done;
        if (debug <= 2) progress(static_cast<uint32_t>(done), static_cast<uint32_t>(n));
    }
    if (n > 0 && (debug == 1 || debug == 2)) end_progress_line();
    report(differing);
}

// The new firmware runs, but the unit does not hold the file: it goes back
// to its boot monitor, where the advised commands find it, as after a failed
// read-back.
void back_to_monitor() {
    if (debug >= 1) std::printf("The ECU is sent back to its boot monitor.\n");
    reopen_window();
    enter_boot_mode();
}

// Asks the new firmware for the sum of block b until it answers. True with
// the sum once it has.
bool wait_for_firmware(int b, uint32_t& crc) {
    sleep_ms(START_SETTLE_MS);
    flush_queues();
    for (int attempt = 0; attempt < WAIT_REQUESTS; ++attempt) {
        struct timeval limit = {WAIT_REQUEST_S, 0};
        if (fetch_range_crc(b, 0, quick_block_length(b), crc, &limit)) return true;
        // A device gone does not come back by asking again.
        if (device_failed) return false;
        sleep_ms(WAIT_RETRY_MS);
        flush_queues();
    }
    return false;
}

// Blocks that were never written cannot pass: reading the flash back (or
// asking it for sums) would only cost time. The run fails on them anyway;
// one line says why no check follows.
bool nothing_to_check() {
    if (failed_blocks == 0 && !writing_stopped()) return false;
    if (!no_verify)
        std::printf("Not verifying: %s.\n", writing_stopped() ? "the writing stopped" : "blocks were not written");
    return true;
}

}  // namespace

void clear_verify() {
    outcome = Outcome::NotRun;
}

void verify_before_reset() {
    if (nothing_to_check()) return;
    // The data pages on every road: the block-CRC request covers program
    // flash only. The kept settings are checked even with --no-verify.
    if (!data_pages_hold(check_data_pages(!no_verify))) return;
    if (no_verify || crc_road()) return;
    read_back_program_flash();
}

void verify_after_reset() {
    if (no_verify || !crc_road() || outcome != Outcome::NotRun || failed_blocks != 0 || writing_stopped()) return;
    pf_1k = file_1k;
    for (int b = 0; b < QUICK_BLOCKS; ++b) {
        const auto first = file_1k.begin() + b * SECTORS_PER_BLOCK;
        pf_64k[b] = std::any_of(first, first + SECTORS_PER_BLOCK, [](uint8_t f) { return f != 0; });
    }
    if (debug >= 1) std::printf("Verifying: comparing the CRCs of %d sectors with the new firmware\n", used_sectors());

    CrcExpectation expect = expectation(2);
    expect.stop_when_lost = false;
    expect.ask_again = true;
    bool first = true;
    bool compared = true;
    for (int b = 0; b < QUICK_BLOCKS; ++b) {
        if (!pf_64k[b]) continue;
        if (first) {
            first = false;
            uint32_t crc = 0;
            if (!wait_for_firmware(b, crc)) {
                if (device_failed) {
                    // The link went with the reset: whether the unit restarted,
                    // and into what, is not known.
                    std::fflush(stdout);
                    std::fprintf(stderr, "The link to the ECU was lost at the final reset (the serial device failed): "
                                         "whether the\nECU restarted into its new firmware is not known.\n");
                    could_not_check("the link to the ECU was lost at the final reset");
                    advise_flash_check(true);
                    return;
                }
                // A unit whose new firmware does not start (its reset vector
                // or start-up code not stored) comes back in its monitor.
                if (monitor_answers()) {
                    outcome = Outcome::Differs;
                    std::fflush(stdout);
                    std::fprintf(stderr, "Verify failed: the ECU did not start the new firmware: its boot monitor "
                                         "answers after the reset.\n");
                    note_failure("the ECU did not start the new firmware");
                    reopen_window();
                    return;
                }
                // Firmware that does not know the request, or a unit that
                // runs nothing: only its boot monitor can tell.
                could_not_check("the new firmware did not answer the CRC request after the reset");
                advise_flash_check(false);
                return;
            }
            compared = compare_block(b, expect, &crc);
        } else {
            compared = compare_block(b, expect);
        }
        if (!compared) break;
    }
    if (link_lost || !compared) {
        // Everything was written and the unit was reset, and its new firmware
        // answered: what the flash holds is not known, and the person gets
        // the commands that find out.
        could_not_check(link_lost ? "the link to the ECU was lost during the check"
                                  : "the ECU stopped answering the CRC requests");
        advise_flash_check(true);
        return;
    }
    std::vector<int> differing;
    for (int s = 0; s < SECTORS; ++s)
        if (pf_1k[s]) differing.push_back(s);
    report(differing);
    if (!differing.empty()) back_to_monitor();
}

void verify_unchanged() {
    // The closing line says it: the program flash already holds the file.
    outcome = Outcome::Passed;
}

bool verify_passed() {
    return outcome == Outcome::Passed;
}

bool verify_failed() {
    return outcome == Outcome::Differs || outcome == Outcome::Unknown;
}

}  // namespace kv3
