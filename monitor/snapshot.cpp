/*
 * Keeps a copy in memory of the unit's data-page area, records which parts of it the run keeps,
 * and later checks what the unit stored. The copy is filled either by reading through the monitor
 * or from a backup's bytes, and both set snapshot_taken, which turns a later read into a no-op.
 * The page mask and port flag then decide how the final check judges each written byte: against
 * save_flash when kept, against data_written otherwise. All of this is global state, so
 * clear_snapshot must come before a new run, and decide_kept before check_data_pages.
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
#include "monitor/program.h"
#include "monitor/readback.h"
#include "serial/exchange.h"
#include "serial/port.h"

namespace kv3 {

std::array<uint8_t, DFLASH_SIZE> snapshot{};
uint8_t snapshot_taken = 0;
uint32_t kept_pages = 0;
uint8_t kept_ports = 0;
// While this is 0, open_window falls back to keeping all pages without the port states.
uint8_t kept_decided = 0;
// Any value but 0 makes finish_window leave the unit in its monitor instead of resetting it.
int settings_mismatch = 0;

namespace {

// The longest read the monitor's length byte can ask for: 128 requests for
// the area, 8 bytes of framing each, so the wire time stays near the 32 KB.
constexpr int CHUNK = READBACK_CHUNK;
constexpr uint32_t PAGE = DATA_PAGE_SIZE;

}  // namespace

void clear_snapshot() {
    // 0xFF is what blank flash reads as, so an unfilled snapshot looks like an erased unit, not
    // like settings of zeros.
    snapshot.fill(0xFF);
    snapshot_taken = 0;
    kept_pages = 0;
    kept_ports = 0;
    kept_decided = 0;
    settings_mismatch = 0;
}

void take_snapshot() {
    if (snapshot_taken) return;
    if (debug >= 1) std::printf("Reading all data pages (settings snapshot)\n");
    const auto start = std::chrono::steady_clock::now();
    // DFLASH_SIZE is a whole multiple of CHUNK, so the last request ends exactly at the end of the
    // array.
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
    // Set only after the last request succeeded, so a partly filled array never counts as a
    // snapshot.
    snapshot_taken = 1;
    if (debug >= 2) {
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("Settings snapshot: %u bytes read in %.2f s\n", static_cast<unsigned>(DFLASH_SIZE), s);
    }
}

// bytes must point to at least DFLASH_SIZE bytes, as the copy has no length to check against.
void use_snapshot(const uint8_t* bytes) {
    std::memcpy(snapshot.data(), bytes, DFLASH_SIZE);
    snapshot_taken = 1;
}

void decide_kept(uint32_t pages, bool ports) {
    kept_pages = pages;
    kept_ports = ports ? 1 : 0;
    kept_decided = 1;
}

// Walks the mask from bit 0 and joins neighbouring set bits into one range: 0x2D (bits 0, 2, 3 and
// 5) gives "pages 0,2-3,5".
std::string kept_text(uint32_t pages, bool ports) {
    std::string text;
    for (int n = 0; n < DATA_PAGES;) {
        if (!(pages >> n & 1)) {
            ++n;
            continue;
        }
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

// A lost link and a run with nothing to check both return zero counts, so zeros alone do not prove
// that anything was compared.
DataPageCheck check_data_pages(bool file_bytes) {
    DataPageCheck found;
    if (link_lost) return found;
    // Which bytes are compared, and with what: of the bytes written, the
    // kept settings with what was kept, the file's with what went out.
    auto kept = [](uint32_t k) {
        // The port bytes count as kept through their own flag, even where the bit of the page they
        // lie in is clear.
        return (kept_pages >> (k / PAGE) & 1) || (kept_ports && k >= PORTS_OFFSET && k < PORTS_OFFSET + PORTS_SIZE);
    };
    auto checked = [&](uint32_t k) { return data_written_mask[k] && (file_bytes || kept(k)); };
    bool any = false;
    for (uint32_t k = 0; k < DFLASH_SIZE && !any; ++k) any = checked(k);
    if (!any) return found;
    if (debug >= 1) std::printf(file_bytes ? "Checking the data pages written\n" : "Checking the settings written back\n");
    const auto start = std::chrono::steady_clock::now();
    uint32_t read = 0;
    uint32_t first_bad = 0;
    uint8_t got[CHUNK];
    // One request a 256-byte stretch, from its first byte to check to its last.
    for (uint32_t chunk = 0; chunk < DFLASH_SIZE; chunk += CHUNK) {
        // Starts as an empty stretch, which stays empty when no byte here is to be checked. With
        // only 0x410 and 0x420 to check, from ends at 0x410 and to at 0x421, a read of 17 bytes.
        uint32_t from = chunk + CHUNK, to = chunk;
        for (uint32_t k = chunk; k < chunk + CHUNK; ++k) {
            if (!checked(k)) continue;
            from = std::min(from, k);
            to = k + 1;
        }
        if (from >= to) continue;
        const int n = static_cast<int>(to - from);
        read += static_cast<uint32_t>(n);
        // Bytes that could not be read are not known either way: they are
        // not counted as differing, and the caller says the check failed.
        if (link_lost || !read_chunk(DFLASH_BASE + from, n, got)) {
            if (found.unread == 0) found.first_unread = DFLASH_BASE + from;
            found.unread += n;
            continue;
        }
        for (uint32_t k = from; k < to; ++k) {
            // Bytes between the first and last to check were read only because one request covers
            // them; nothing is expected of them.
            if (!checked(k)) continue;
            const uint8_t byte = got[k - from];
            if (kept(k)) {
                if (byte == save_flash[k]) continue;
                if (settings_mismatch++ == 0) first_bad = k;
            } else if (byte != data_written[k]) {
                // The counter is tested before it is raised, so only the first difference sets the
                // address.
                if (found.file_differ++ == 0) found.first_file_differ = DFLASH_BASE + k;
            }
        }
    }
    if (found.unread != 0)
        std::fprintf(stderr, "Could not read back %d byte(s) of the data pages to check them, the first at 0x%06X.\n",
                     found.unread, found.first_unread);
    if (debug >= 2) {
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("Data pages checked: %u bytes read back in %.2f s\n", read, s);
    }
    if (settings_mismatch != 0) {
        std::fprintf(stderr,
                     "Error: the ECU did not store the settings written back: %d byte(s) differ, the first at "
                     "0x%06X.\n",
                     settings_mismatch, DFLASH_BASE + first_bad);
        note_failure("the ECU did not store " + std::to_string(settings_mismatch) + " byte(s) of the kept settings");
    }
    return found;
}

}  // namespace kv3
