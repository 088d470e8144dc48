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
#include "monitor/readback.h"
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
constexpr int CHUNK = READBACK_CHUNK;
constexpr uint32_t PAGE = DATA_PAGE_SIZE;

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
    if (snapshot_taken) return;
    if (debug >= 1) std::printf("Reading all data pages (settings snapshot)\n");
    const auto start = std::chrono::steady_clock::now();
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
    snapshot_taken = 1;
    if (debug >= 2) {
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("Settings snapshot: %u bytes read in %.2f s\n", static_cast<unsigned>(DFLASH_SIZE), s);
    }
}

void use_snapshot(const uint8_t* bytes) {
    std::memcpy(snapshot.data(), bytes, DFLASH_SIZE);
    snapshot_taken = 1;
}

void decide_kept(uint32_t pages, bool ports) {
    kept_pages = pages;
    kept_ports = ports ? 1 : 0;
    kept_decided = 1;
}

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

void check_kept_settings() {
    if (link_lost) return;
    // The runs of bytes written back: whole pages, and the port states.
    struct Run {
        uint32_t from, size;
    };
    std::vector<Run> runs;
    for (int n = 0; n < DATA_PAGES; ++n)
        if (kept_pages >> n & 1) runs.push_back({static_cast<uint32_t>(n) * PAGE, PAGE});
    if (kept_ports && !(kept_pages >> PORTS_PAGE & 1)) runs.push_back({PORTS_OFFSET, PORTS_SIZE});
    if (runs.empty()) return;
    if (debug >= 1) std::printf("Checking the settings written back\n");
    const auto start = std::chrono::steady_clock::now();
    ReadbackResult all;
    for (const Run& r : runs) all.add(compare_with_unit(DFLASH_BASE + r.from, &save_flash[r.from], r.size));
    if (all.unread != 0)
        std::fprintf(stderr, "Could not read back %u byte(s) of the settings to check them, the first at 0x%06X.\n",
                     all.unread, all.first_unread);
    if (debug >= 2) {
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("Settings checked: %u bytes read back in %.2f s\n", all.compared + all.unread, s);
    }
    // Bytes that could not be read back count as not stored: nothing shows they were.
    settings_mismatch = static_cast<int>(all.differing + all.unread);
    if (settings_mismatch != 0) {
        const uint32_t first = all.differing == 0                  ? all.first_unread
                               : all.unread == 0                   ? all.first_difference
                                                                   : std::min(all.first_difference, all.first_unread);
        std::fprintf(stderr,
                     "Error: the ECU did not store the settings written back: %d byte(s) differ, the first at "
                     "0x%06X.\n",
                     settings_mismatch, first);
        note_failure("the ECU did not store " + std::to_string(settings_mismatch) + " byte(s) of the kept settings");
    }
}

}  // namespace kv3
