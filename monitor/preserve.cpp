#include "monitor/preserve.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/console.h"
#include "base/settings.h"
#include "image/flash_image.h"
#include "monitor/program.h"
#include "monitor/snapshot.h"
#include "monitor/write_pace.h"

namespace kv3 {

namespace {

constexpr int PAGE_SIZE = DATA_PAGE_SIZE;
constexpr int PRESERVED_PAGES = KEPT_PAGE_COUNT;  // page 31 holds the port states, kept apart

bool spinning() { return debug >= 1 && debug <= 2; }

bool ports_fetched = false;

}  // namespace

void fetch_ports() {
    take_snapshot();
    if (debug >= 1) std::puts("Fetching port states");
    if (spinning()) spinner(3);
    // Blank port states are nothing worth keeping: the file's go in. Any
    // others are kept, whatever the pages hold.
    bool blank = true;
    for (uint32_t i = 0; i < PORTS_SIZE; ++i)
        if (snapshot[PORTS_OFFSET + i] != 0xFF) blank = false;
    if (blank) return;
    std::memcpy(&save_flash[PORTS_OFFSET], &snapshot[PORTS_OFFSET], PORTS_SIZE);
    save_flash[PORTS_FORCED_OFFSET] = PORTS_FORCED_VALUE;
    ports_fetched = true;
}

void fetch_preserved(bool formats_match) {
    take_snapshot();
    // Tuning pages of another data format would mean nothing to the new
    // firmware: they are written from the file instead.
    if (!formats_match) preserve &= static_cast<uint8_t>(~PRESERVE_TUNING);
    if (debug >= 1) {
        std::printf("Fetching ");
        if (preserve & PRESERVE_SENSORS) std::printf(": sensor calibrations ");
        if (preserve & PRESERVE_TUNING) std::printf(": tuning settings");
        std::printf("\n");
    }
    bool blank = true;
    for (int n = 0; n < PRESERVED_PAGES; ++n) {
        if (!page_selected(n)) continue;
        const int offset = n * PAGE_SIZE;
        std::memcpy(&save_flash[offset], &snapshot[offset], PAGE_SIZE);
        for (int i = 0; i < PAGE_SIZE; ++i)
            if (snapshot[offset + i] != 0xFF) blank = false;
        if (spinning()) spinner(n);
    }
    // A blank unit has nothing worth keeping in its pages: the file's go in.
    // Its port states are kept all the same when they were asked for.
    if (blank) preserve = 0;
}

void keep_what_was_fetched() {
    uint32_t pages = 0;
    for (int n = 0; n < PRESERVED_PAGES; ++n)
        if (page_selected(n)) pages |= 1u << n;
    decide_kept(pages, ports_fetched);
}

void keep_from_backup(uint32_t pages, bool ports) {
    for (int n = 0; n < DATA_PAGES; ++n)
        if (pages >> n & 1) std::memcpy(&save_flash[n * PAGE_SIZE], &snapshot[n * PAGE_SIZE], PAGE_SIZE);
    if (ports) {
        std::memcpy(&save_flash[PORTS_OFFSET], &snapshot[PORTS_OFFSET], PORTS_SIZE);
        save_flash[PORTS_FORCED_OFFSET] = PORTS_FORCED_VALUE;
    }
    decide_kept(pages, ports);
}

void forget_fetches() {
    ports_fetched = false;
    kept_decided = 0;
}

void send_ports() {
    if (!kept_ports) return;
    if (debug >= 1) std::puts("Sending port states...");
    const int block = kept_block_size();
    for (int offset = 0; offset < static_cast<int>(PORTS_SIZE); offset += block) {
        const int n = std::min(block, static_cast<int>(PORTS_SIZE) - offset);
        send_block_s12x(PORTS_BASE + offset, &save_flash[PORTS_OFFSET + offset], n);
        if (spinning()) spinner(3);
    }
}

void send_preserved() {
    if (kept_pages == 0) return;
    if (debug >= 1) {
        std::printf("Sending ");
        if (preserve & PRESERVE_SENSORS) std::printf(": sensor calibrations ");
        if (preserve & PRESERVE_TUNING) std::printf(": tuning settings ");
        std::printf("\n");
    }
    const int block = kept_block_size();
    for (int n = 0; n < DATA_PAGES; ++n) {
        if (!(kept_pages >> n & 1)) continue;
        for (int j = 0; j < PAGE_SIZE; j += block) {
            const int offset = n * PAGE_SIZE + j;
            send_block_s12x(DFLASH_BASE + offset, &save_flash[offset], std::min(block, PAGE_SIZE - j));
            if (spinning()) spinner(n);
        }
    }
}

}  // namespace kv3
