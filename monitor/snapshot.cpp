/*
 * Keeps one in-memory copy of the unit's data-page area, and the record of which parts of it the
 * run keeps. The bytes come in 256-byte monitor reads or from a backup, and whichever comes first
 * marks the copy as taken. The decision on what is kept is stored beside it as a page mask and a
 * port flag, which page selection, the advice texts and the final check all use. A run clears this
 * state first, fills the copy before the erase, and checks the unit only after the write-back.
 */
#include "monitor/snapshot.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/run_end.h"
#include "base/run_note.h"
#include "base/settings.h"
#include "monitor/link.h"
#include "serial/exchange.h"
#include "serial/port.h"

namespace kv3 {

std::array<uint8_t, DFLASH_SIZE> snapshot{};
uint8_t snapshot_taken = 0;
uint32_t kept_pages = 0;
uint8_t kept_ports = 0;
uint8_t kept_decided = 0;
int settings_mismatch = 0;

namespace {

// The longest read the monitor's length byte can ask for: 128 requests for
// the area, 8 bytes of framing each, so the wire time stays near the 32 KB.
constexpr int CHUNK = 256;
constexpr int PAGE = 0x400;
// The port states open page 31: 31 * 0x400 = 0x7C00.
constexpr uint32_t PORTS_OFFSET = 0x7C00;
constexpr int PORTS_SIZE = 0x100;

// One C_READX of n bytes at address into out, triple checked. False when the
// exchange failed or the monitor said no.
bool read_chunk(uint32_t address, int n, uint8_t* out) {
    unsigned char request[5];
    readx_request(address, n, request);
    // The reply is n data bytes followed by three status bytes, so n must not exceed CHUNK. The
    // data reaches out only once the status is good; a failed read leaves out untouched.
    unsigned char reply[CHUNK + 3];
    if (monitor_exchange(commsfd, request, 5, reply, n + 3) != n + 3) return false;
    if (check_status(reply + n) != 0) return false;
    std::memcpy(out, reply, static_cast<size_t>(n));
    return true;
}

}  // namespace

void clear_snapshot() {
    snapshot.fill(0xFF);
    snapshot_taken = 0;
    kept_pages = 0;
    kept_ports = 0;
    kept_decided = 0;
    settings_mismatch = 0;
}

void take_snapshot() {
    // Also true after use_snapshot, so a recovery that opens the window keeps the backup's bytes
    // and reads nothing from the unit.
    if (snapshot_taken) return;
    if (debug >= 1) std::printf("Reading all data pages (settings snapshot)\n");
    const auto start = std::chrono::steady_clock::now();
    // Each request is a full CHUNK, so DFLASH_SIZE has to be a multiple of 256 or the last read
    // would run past the array.
    for (uint32_t k = 0; k < DFLASH_SIZE; k += CHUNK) {
        if (!read_chunk(DFLASH_BASE + k, CHUNK, &snapshot[k])) {
            std::fprintf(stderr,
                         "Could not read the data pages at 0x%06X for the settings snapshot; "
                         "stopping before anything is erased.\n",
                         DFLASH_BASE + k);
            stop_run();
        }
        // The spinner, one turn a page: the progress bar is the programming's.
        if (debug >= 1 && debug <= 2) spinner(static_cast<int>(k / PAGE));
    }
    // Set only after the last chunk, so a partly read area never counts as a snapshot.
    snapshot_taken = 1;
    if (debug >= 2) {
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("Settings snapshot: %u bytes read in %.2f s\n", static_cast<unsigned>(DFLASH_SIZE), s);
    }
}

// bytes must hold at least DFLASH_SIZE bytes; they are copied.
void use_snapshot(const uint8_t* bytes) {
    std::memcpy(snapshot.data(), bytes, DFLASH_SIZE);
    snapshot_taken = 1;
}

// Setting kept_decided, even with an empty mask, switches page_selected from the page marks to
// this mask and stops open_window from choosing its own default.
void decide_kept(uint32_t pages, bool ports) {
    kept_pages = pages;
    kept_ports = ports ? 1 : 0;
    kept_decided = 1;
}

// Neighbouring pages join into ranges: mask 0x8000000D has bits 0, 2, 3 and 31 set and gives
// "pages 0,2-3,31".
std::string kept_text(uint32_t pages, bool ports) {
    std::string text;
    for (int n = 0; n < DATA_PAGES;) {
        if (!(pages >> n & 1)) {
            ++n;
            continue;
        }
        // The bound is tested before the shift, so page 31 never leads to a shift by 32.
        int last = n;
        while (last + 1 < DATA_PAGES && (pages >> (last + 1) & 1)) ++last;
        text += text.empty() ? "pages " : ",";
        text += std::to_string(n);
        if (last > n) text += "-" + std::to_string(last);
        n = last + 1;
    }
    if (ports) text += text.empty() ? "port states" : ", port states";
    return text.empty() ? "nothing" : text;
}

void check_kept_settings() {
    if (link_lost) return;
    // The runs of bytes written back: whole pages, and the port states.
    struct Run {
        uint32_t from, size;
    };
    std::vector<Run> runs;
    for (int n = 0; n < DATA_PAGES; ++n)
        if (kept_pages >> n & 1) runs.push_back({static_cast<uint32_t>(n) * PAGE, PAGE});
    // A kept page 31 already covers the port states; a second run would count their differences
    // twice.
    if (kept_ports && !(kept_pages >> 31 & 1)) runs.push_back({PORTS_OFFSET, PORTS_SIZE});
    if (runs.empty()) return;
    if (debug >= 1) std::printf("Checking the settings written back\n");
    const auto start = std::chrono::steady_clock::now();
    uint32_t read = 0;
    uint32_t first_bad = 0;
    int bad = 0;
    uint8_t got[CHUNK];
    for (const Run& r : runs) {
        for (uint32_t k = r.from; k < r.from + r.size; k += CHUNK) {
            const int n = static_cast<int>(std::min<uint32_t>(CHUNK, r.from + r.size - k));
            read += static_cast<uint32_t>(n);
            if (!read_chunk(DFLASH_BASE + k, n, got)) {
                std::fprintf(stderr, "Could not read back the settings at 0x%06X to check them.\n", DFLASH_BASE + k);
                // A chunk that cannot be read counts in full as not stored, and the check goes on
                // with the next one. Any non-zero total makes finish_window withhold the reset.
                settings_mismatch += n;
                if (bad++ == 0) first_bad = k;
                continue;
            }
            for (int i = 0; i < n; ++i) {
                // The reference is save_flash, not snapshot: what was written back can differ from
                // what was read, as with the port byte at 0x107C22.
                if (got[i] == save_flash[k + static_cast<uint32_t>(i)]) continue;
                if (bad++ == 0) first_bad = k + static_cast<uint32_t>(i);
                ++settings_mismatch;
            }
        }
    }
    if (debug >= 2) {
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("Settings checked: %u bytes read back in %.2f s\n", read, s);
    }
    if (settings_mismatch != 0) {
        std::fprintf(stderr,
                     "Error: the ECU did not store the settings written back: %d byte(s) differ, the first at "
                     "0x%06X.\n",
                     settings_mismatch, DFLASH_BASE + first_bad);
        note_failure("the ECU did not store " + std::to_string(settings_mismatch) + " byte(s) of the kept settings");
    }
}

}  // namespace kv3
