#include "monitor/erase.h"

#include <array>
#include <chrono>
#include <cstdio>

#include "base/console.h"
#include "base/run_account.h"
#include "base/run_end.h"
#include "base/run_note.h"
#include "base/signals.h"
#include "base/settings.h"
#include "image/flash_image.h"
#include "monitor/link.h"
#include "monitor/readback.h"
#include "monitor/snapshot.h"
#include "monitor/window.h"
#include "monitor/write_pace.h"
#include "serial/exchange.h"
#include "serial/port.h"

namespace kv3 {

uint8_t erase_1k_supported = 0;

namespace {

constexpr int ERASE_ATTEMPTS = 2;
constexpr uint32_t SECTOR_SIZE = FLASH_SECTOR_SIZE;
// The blank check reads each used extra-flash sector whole, in requests of
// the longest read the monitor takes.
constexpr int BLANK_CHECK_CHUNK = 256;
static_assert(FLASH_SECTOR_SIZE % BLANK_CHECK_CHUNK == 0, "a sector is read in whole requests");
constexpr unsigned ERASE_1K_PAUSE_MS = 250;
// A monitor without the sector erase answers the lone command byte at once; one
// that has it stays silent, waiting for the address. A second tells them apart.
constexpr long ERASE_1K_PROBE_S = 1;

// What the data pages read as now, against the snapshot taken before the
// erase-all: Yes all blank, No every byte as it was (and not all blank then),
// Unknown mixed or not read.
Known pages_read_erased() {
    static std::array<uint8_t, DFLASH_SIZE> now;
    if (!snapshot_taken || !read_memory(DFLASH_BASE, DFLASH_SIZE, now.data())) return Known::Unknown;
    bool blank = true;
    bool as_before = true;
    bool held_data = false;
    for (size_t i = 0; i < now.size(); ++i) {
        blank = blank && now[i] == 0xFF;
        as_before = as_before && now[i] == snapshot[i];
        held_data = held_data || snapshot[i] != 0xFF;
    }
    if (blank) return held_data ? Known::Yes : Known::Unknown;
    return as_before ? Known::No : Known::Unknown;
}

// The erase-all's answer did not come within the reply bound. A wake-up
// each silent second tells a unit still erasing (it answers the erase first)
// from one that lost the command (a power cut, a reset: it answers the
// wake-up at once), so the wait ends once the monitor answers again; a read
// of the data pages then shows whether the erase reached them. True when the
// erase is to be tried again (the monitor answers, and this was not the last
// attempt).
bool monitor_back_after_erase_all(bool last) {
    if (device_failed || interrupt_signal) return false;
    const LateAnswer late = await_late_answer_asking(C_WAKE_UP, 3);
    // An answer that came late is an answer: the erase ran.
    if (late == LateAnswer::Came) account.erase_all_unanswered = false;
    if (late != LateAnswer::Answered) return false;
    listen_again_after_silence();
    account.monitor_back_after_erase = true;
    account.pages_read_erased = pages_read_erased();
    std::fprintf(stderr, "The ECU did not answer the erase of the main flash, but its boot monitor answers again (it "
                         "may have\nbeen reset or lost power). ");
    switch (account.pages_read_erased) {
    case Known::No: std::fprintf(stderr, "A read shows its data pages as they were: the erase did not reach them.\n"); break;
    case Known::Yes: std::fprintf(stderr, "A read shows its data pages erased.\n"); break;
    case Known::Unknown: std::fprintf(stderr, "Its data pages could not be read as a whole, or hold some bytes of before.\n"); break;
    }
    if (last) return false;
    if (debug >= 1) std::printf("Erasing once more.\n");
    return true;
}

// Phase 1: C_QUERY then C_ERASE_ALL, tried twice. Returns only on success.
void erase_all() {
    unsigned char r[3] = {0, 0, 0};
    for (int attempt = 0; attempt < ERASE_ATTEMPTS; ++attempt) {
        const bool last = attempt == ERASE_ATTEMPTS - 1;
        if (attempt > 0) clear_line();  // also drains what a failed first attempt left behind
        if (debug >= 1) std::printf("Checking flash status.\n");

        unsigned char command = C_QUERY;
        if (monitor_exchange(commsfd, &command, 1, r, 3) != 3) {
            std::fprintf(stderr, "Error: erase_s12x(): error with command C_QUERY\n");
            stop_run();
        }
        note_turnaround(3);
        if (check_status(r) != 0) {
            if (last) {
                std::fprintf(stderr, "Aborting - bad status erase_s12x() 1\n");
                stop_run();
            }
            // First attempt: the erase-all is tried anyway.
        } else if (debug >= 1) {
            std::printf("Status ok.\n");
        }

        // The backup is on disk before the first erase command; a second
        // attempt has it already.
        if (attempt == 0) open_window();
        if (debug >= 1) std::printf("Erasing main flash!\n");
        command = C_ERASE_ALL;
        account_erase_all();
        // The longest wait of a reflash: its time shows from the first second.
        const WaitingFor erasing("the erase of the main flash", 1000, true);
        if (monitor_exchange(commsfd, &command, 1, r, 3) != 3) {
            // A reply cut short or garbled was an answer: the erase ran.
            if (device_failed || last_reply_never_came()) account.erase_all_unanswered = true;
            if (monitor_back_after_erase_all(last) || (!last && !device_failed)) continue;
            std::fprintf(stderr, "Error: erase_s12x(): error with command C_ERASE_ALL\n");
            if (device_failed)
                note_failure("the link to the ECU was lost during the erase of the main flash");
            else if (account.monitor_back_after_erase)
                note_failure("the ECU did not answer the erase of the main flash, though its boot monitor answers");
            else
                note_failure("the ECU did not answer the erase of the main flash");
            stop_run();
        }
        account.erase_all_unanswered = false;
        if (check_status(r) == 0) {
            if (debug >= 1) std::printf("Main flash erased.\n");
            return;
        }
        if (last) {
            std::fprintf(stderr, "Aborting - bad status erase_S12() 2\n");
            stop_run();
        }
    }
}

// One C_READX of a piece of a sector: the data, then its reply triple. A
// failed exchange or a refusal stops the run. Returns true when every byte
// read is 0xFF; the first byte that is not goes into *dirty_at.
bool piece_reads_blank(uint32_t address, int n, uint32_t* dirty_at) {
    unsigned char request[5];
    readx_request(address, n, request);
    unsigned char data[BLANK_CHECK_CHUNK];
    if (monitor_exchange(commsfd, request, 5, data, n) != n) {
        std::fprintf(stderr, "Error: readx_byte(): Error with C_READX command\n");
        stop_run();
    }
    bool blank = true;
    for (int i = 0; i < n; ++i) {
        if (debug >= 3) std::fprintf(stderr, "%02x %s", data[i], i % 16 == 15 || i == n - 1 ? "\n" : "");
        if (data[i] != 0xFF && blank) {
            blank = false;
            *dirty_at = address + static_cast<uint32_t>(i);
        }
    }

    // The triple follows the data. It is read through an exchange with
    // nothing to send so that the wait for it is bounded like every other; a
    // unit that falls silent here must not hang the run. The message is shown
    // at every level for the same reason: the run stops on it.
    unsigned char triple[3] = {0, 0, 0};
    if (monitor_exchange(commsfd, nullptr, 0, triple, 3) != 3) {
        std::fprintf(stderr, "Error: erase_s12x(): Could not read status\n");
        stop_run();
    }
    const uint8_t status = check_status(triple);
    if (status != 0) {
        std::fprintf(stderr, "Aborting - erase_s12x() - check_status() = 0x%02x\n", status);
        stop_run();
    }
    return blank;
}

// Reads back the whole sector at address, 256 bytes a request: a sector
// dirty anywhere would make the programming fail over it, inside the
// window. Returns true when all of it is 0xFF; the reading stops at the first
// piece that is not.
bool sector_reads_blank(uint32_t address) {
    uint32_t dirty_at = 0;
    bool blank = true;
    for (uint32_t k = 0; k < SECTOR_SIZE && blank; k += BLANK_CHECK_CHUNK)
        blank = piece_reads_blank(address + k, BLANK_CHECK_CHUNK, &dirty_at);
    if (blank) {
        if (debug >= 3) std::printf("Sector 0x%08x already erased.\n", address);
    } else {
        if (debug >= 3) std::printf("Sector 0x%08x is not erased!! (0x%06x is not blank)\n", address, dirty_at);
        std::fprintf(stderr, "Your KV3 needs fully erasing. Proceeding to load eraser.s19\n");
    }
    return blank;
}

[[noreturn]] void erase_1k_failed() {
    std::fprintf(stderr, "Error: erase_1k_s12x(): Error with C_ERASE_1K command\n");
    stop_run();
}

}  // namespace

uint8_t erase_1k_s12x(int address) {
    if (erase_1k_supported == 0xFF) return ERR_NOT_AVAILABLE;
    open_window();

    const unsigned char a[3] = {static_cast<unsigned char>(address >> 16),
                                static_cast<unsigned char>(address >> 8),
                                static_cast<unsigned char>(address)};
    unsigned char r[3] = {0, 0, 0};
    if (erase_1k_supported == 1) {
        if (debug >= 1) std::printf("Erasing 1k p-flash!\n");
        sleep_ms(ERASE_1K_PAUSE_MS);
        const unsigned char request[4] = {C_ERASE_1K, a[0], a[1], a[2]};
        account_sector_erase(static_cast<uint32_t>(address) & 0xFFFFFFu);
        if (monitor_exchange(commsfd, request, 4, r, 3) != 3) erase_1k_failed();
    } else {
        if (debug >= 1) std::printf("Trying 1k p-flash erase command.\n");
        sleep_ms(ERASE_1K_PAUSE_MS);
        const unsigned char probe = C_ERASE_1K;
        struct timeval limit = {ERASE_1K_PROBE_S, 0};
        const int n = command_response(commsfd, &probe, 1, r, 3, &limit);
        if (n < 0) erase_1k_failed();
        if (n > 0) {
            // The monitor took the lone byte as a whole command it does not know.
            erase_1k_supported = 0xFF;
            return ERR_NOT_AVAILABLE;
        }
        erase_1k_supported = 1;
        if (debug >= 1) std::printf("Erasing 1k p-flash!\n");
        account_sector_erase(static_cast<uint32_t>(address) & 0xFFFFFFu);
        if (monitor_exchange(commsfd, a, 3, r, 3) != 3) erase_1k_failed();
    }

    const uint8_t status = check_status(r);
    if (r[0] == ERR_NOT_AVAILABLE) return ERR_NOT_AVAILABLE;
    if (status != 0) {
        // Any other refusal leaves the sector in an unknown state: programming
        // over a sector that may not be blank would give corrupt firmware.
        std::fprintf(stderr,
                     "Error: erase_1k_s12x(): the monitor could not erase the sector at 0x%06x "
                     "(error code 0x%02x). Nothing will be programmed over it.\n",
                     static_cast<unsigned>(address) & 0xFFFFFFu, r[0]);
        stop_run();
    }
    if (debug >= 1) std::printf("Erased.\n");
    return 0;
}

int erase_s12x() {
    erase_all();

    int result = 0;
    int checked = 0;  // sectors read back whole
    auto start = std::chrono::steady_clock::now();
    for (int j = 0; j < EXTRA_FLASH_SECTORS; ++j) {
        if (!pf_1k[static_cast<size_t>(j)]) continue;
        // A signal came: nothing is written after this, so nothing more needs erasing.
        if (writing_stopped()) break;
        const uint32_t a = PFLASH_BASE + static_cast<uint32_t>(j) * SECTOR_SIZE;
        if (result == 0) {
            if (erase_1k_s12x(static_cast<int>(a)) == ERR_NOT_AVAILABLE) {
                result = 1;
                std::fprintf(stderr, "Checking if extra flash is erased.\n");
                wakeup_s12();
                start = std::chrono::steady_clock::now();
            } else if (debug >= 3) {
                std::printf("Sector 0x%08x erased.\n", a);
            }
        }
        if (result == 1) {
            ++checked;
            if (!sector_reads_blank(a)) result = 2;
        }
        if (result == 2) break;
    }
    if (result == 1) std::fprintf(stderr, "..done.\n");
    if (checked > 0 && debug >= 2) {
        const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("Extra flash checked: %d sector(s) read back whole in %.2f s\n", checked, t);
    }
    return result;
}

}  // namespace kv3
