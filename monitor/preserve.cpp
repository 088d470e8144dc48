#include "monitor/preserve.h"

#include <cstdio>
#include <cstring>

#include "base/console.h"
#include "base/run_end.h"
#include "base/settings.h"
#include "image/flash_image.h"
#include "monitor/backup.h"
#include "monitor/link.h"
#include "monitor/program.h"
#include "serial/exchange.h"
#include "serial/port.h"

namespace kv3 {

namespace {

constexpr uint32_t PORTS_ADDRESS = 0x107C00;  // port-state area, 256 bytes
constexpr int PORTS_OFFSET = PORTS_ADDRESS - DFLASH_BASE;
constexpr int PORTS_SIZE = 0x100;
// This port byte must come back as 0xFF whatever the unit held.
constexpr int PORTS_FORCED = 0x22;
constexpr int PAGE_SIZE = 0x400;
constexpr int PRESERVED_PAGES = 31;  // page 31 holds the port states, kept apart
constexpr int BLOCK = 16;            // every read and write moves 16 bytes

bool spinning() { return debug >= 1 && debug <= 2; }

// C_READX of 16 bytes straight into save_flash. Returns false when the
// exchange failed; the reply triple is left for the caller.
bool readx_block(uint32_t address) {
    unsigned char request[5];
    readx_request(address, BLOCK, request);
    unsigned char* into = &save_flash[address - DFLASH_BASE];
    // A short reply must not land in save_flash: padded with zeros it would be
    // written back into the unit as if it were its calibrations.
    unsigned char got[BLOCK];
    if (monitor_exchange(commsfd, request, 5, got, BLOCK) != BLOCK) return false;
    std::memcpy(into, got, BLOCK);
    note_read_back(address, got);
    if (debug >= 3) {
        std::printf("RX: ");
        for (int i = 0; i < BLOCK; ++i) std::printf("%02x ", into[i]);
        std::printf("\n");
    }
    return true;
}

bool read_triple(unsigned char* triple) {
    return monitor_exchange(commsfd, nullptr, 0, triple, 3) == 3;
}

// What is not read back here would be erased and then replaced by the file's
// bytes: calibrations lost for good. Stop while the flash is still untouched.
[[noreturn]] void stop_unread(const char* what) {
    std::fprintf(stderr, "Could not read back the %s; stopping before anything is erased.\n", what);
    stop_run();
}

}  // namespace

void fetch_ports() {
    if (debug >= 1) std::puts("Fetching port states");
    if (spinning()) spinner(3);
    for (int k = 0; k < PORTS_SIZE / BLOCK; ++k) {
        if (!readx_block(PORTS_ADDRESS + BLOCK * k)) {
            std::fprintf(stderr, "Error: fetch_ports(): Error with C_READX command\n");
            stop_unread("port states");
        }
        unsigned char triple[3] = {0, 0, 0};
        if (!read_triple(triple)) {
            if (debug >= 5) std::fprintf(stderr, "Error: fetch_ports(): Could not read status\n");
            stop_unread("port states");
        }
        const uint8_t status = check_status(triple);
        if (status != 0) {
            std::fprintf(stderr, "Aborting - fetch_ports() - check_status() = 0x%02x\n", status);
            stop_run();
        }
    }
    save_flash[PORTS_OFFSET + PORTS_FORCED] = 0xFF;
}

void fetch_preserved(bool formats_match) {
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
        for (int j = 0; j < PAGE_SIZE / BLOCK; ++j) {
            const uint32_t address = DFLASH_BASE + n * PAGE_SIZE + BLOCK * j;
            if (!readx_block(address)) {
                std::fprintf(stderr, "Error: fetch_preserved(): Could not get data to preserve\n");
                stop_unread("settings to preserve");
            }
            const unsigned char* got = &save_flash[address - DFLASH_BASE];
            for (int i = 0; i < BLOCK; ++i)
                if (got[i] != 0xFF) blank = false;
            unsigned char triple[3] = {0, 0, 0};
            if (!read_triple(triple)) {
                std::fprintf(stderr, "Error: fetch_preserved(): Could not check status\n");
                stop_unread("settings to preserve");
            }
            if (check_status(triple) != 0) {
                std::fprintf(stderr, "Aborting - bad status in fetch_preserved()\n");
                stop_run();
            }
            if (spinning()) spinner(n);
        }
    }
    // A blank unit has nothing worth keeping, and its port states are no
    // better than the file's.
    if (blank) preserve = 0;
}

void send_ports() {
    if (debug >= 1) std::puts("Sending port states...");
    for (int k = 0; k < PORTS_SIZE / BLOCK; ++k) {
        send_block_s12x(PORTS_ADDRESS + BLOCK * k, &save_flash[PORTS_OFFSET + BLOCK * k], BLOCK);
        if (spinning()) spinner(3);
    }
}

void send_preserved() {
    if (debug >= 1) {
        std::printf("Sending ");
        if (preserve & PRESERVE_SENSORS) std::printf(": sensor calibrations ");
        if (preserve & PRESERVE_TUNING) std::printf(": tuning settings ");
        std::printf("\n");
    }
    for (int n = 0; n < PRESERVED_PAGES; ++n) {
        if (!page_selected(n)) continue;
        for (int j = 0; j < PAGE_SIZE / BLOCK; ++j) {
            const int offset = n * PAGE_SIZE + BLOCK * j;
            send_block_s12x(DFLASH_BASE + offset, &save_flash[offset], BLOCK);
            if (spinning()) spinner(n);
        }
    }
}

}  // namespace kv3
