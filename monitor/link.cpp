#include "monitor/link.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/run_account.h"
#include "base/console.h"
#include "base/run_end.h"
#include "base/run_note.h"
#include "base/signals.h"
#include "base/settings.h"
#include "monitor/write_pace.h"
#include "serial/exchange.h"
#include "serial/port.h"

namespace kv3 {

namespace {

constexpr int WAKEUP_ATTEMPTS = 10;
constexpr unsigned WAKEUP_SETTLE_MS = 200;   // lets a restarting monitor finish talking
constexpr unsigned WAKEUP_RETRY_MS = 250;
constexpr unsigned DEVICE_INFO_PAUSE_MS = 250;
constexpr long MONITOR_CHECK_S = 1;  // the monitor answers a carriage return at once

}  // namespace

uint8_t check_status(const unsigned char* reply) {
    const uint8_t code = reply[0];
    if (debug >= 3) std::printf("RX: %02x", code);

    // Callers read three bytes whatever the code. After 0xEC those are the code,
    // FSTAT and FERSTAT; the status and prompt that follow them were never read,
    // so they are shown as "--" rather than read from outside the reply.
    const bool flash_error = code == ERR_FLASH && debug >= 2;
    if (flash_error) {
        std::printf("\nAdditional bytes FSTAT=0x%02x ", reply[1]);
        std::printf("FERSTAT=0x%02x\nRX ", reply[2]);
        if (debug >= 3) std::printf(" -- --\n");
    } else if (debug >= 3) {
        std::printf(" %02x", reply[1]);
        std::printf(" %02x\n", reply[2]);
    }

    if (code == ERR_NONE) {
        const uint8_t status = reply[1];
        const uint8_t prompt = reply[2];
        if (status != 0 && debug >= 2) std::printf("Status code 0x%x\n", status);
        if (prompt != MONITOR_PROMPT && debug >= 1) std::printf("Prompt was %c\n", prompt);
        return 0;
    }
    if (debug >= 1) std::fprintf(stderr, "Error code 0x%x\n", code);
    return code == 0x00 ? 0xFF : code;
}

std::string monitor_error_text(uint8_t code) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x", code);
    switch (code) {
    case ERR_FLASH:
        return std::string("error code ") + hex +
               ": the flash did not take the bytes (a byte that is not blank is written only after an erase, and "
               "the boot monitor's own area never)";
    case ERR_NOT_AVAILABLE: return std::string("error code ") + hex + ": the boot monitor does not know the command";
    default: return std::string("error code ") + hex + ", which the loader does not know";
    }
}

void readx_request(uint32_t address, int length, unsigned char* request) {
    request[0] = C_READX;
    request[1] = static_cast<unsigned char>(address >> 16);
    request[2] = static_cast<unsigned char>(address >> 8);
    request[3] = static_cast<unsigned char>(address);
    request[4] = static_cast<unsigned char>(length - 1);  // the length byte holds length - 1
}

void wakeup_s12() {
    sleep_ms(WAKEUP_SETTLE_MS);
    flush_queues();

    bool retried = false;
    for (int attempt = 0; attempt < WAKEUP_ATTEMPTS; ++attempt) {
        if (debug >= 1) std::printf("Attempting Wakeup...\n");
        if (attempt > 0) {
            clear_line();
            sleep_ms(WAKEUP_SETTLE_MS);
            flush_queues();
        }

        const unsigned char command = C_WAKE_UP;
        unsigned char b[3] = {0, 0, 0};
        if (command_response(commsfd, &command, 1, b, 3, nullptr) != 3) {
            if (debug >= 1) std::fprintf(stderr, "Error: wakeup_s12() C_WAKE_UP failed\n");
            // One reply that did not come is not a unit that does not answer:
            // a unit restarting (a power dip, a slow boot entry) is asked once
            // more on a cleared line. Nothing goes on from a failed wake-up.
            if (!retried && !interrupt_signal && listen_again_after_silence()) {
                retried = true;
                continue;
            }
            if (device_failed)
                std::fprintf(stderr, "The link to the ECU is lost: the serial device failed during the wake-up.\n");
            else
                std::fprintf(stderr, "The ECU does not answer in its boot monitor: the wake-up was tried twice.\n");
            note_failure(device_failed ? "the link to the ECU was lost during the wake-up"
                                       : "the ECU did not answer the wake-up, tried twice");
            stop_run();
        }
        if (debug >= 2) std::printf("Response %02x %02x %02x\n", b[0], b[1], b[2]);

        // A reply that began before our carriage return (or a stray 0x00 ahead
        // of it) shows up shifted. The bytes it lacks were never received; they
        // count as 0x00, as missing reply bytes do everywhere on this line, which
        // also guarantees that the shifted attempt cannot pass as a prompt.
        uint8_t code = b[0];
        uint8_t status = b[1];
        uint8_t prompt = b[2];
        bool misaligned = false;
        if (b[0] == 0x00 && b[1] == MONITOR_PROMPT && (b[2] & 0xF0) == 0xE0) {
            code = b[2];
            status = 0x00;
            prompt = 0x00;
            misaligned = true;
        } else if (b[0] == 0x00 && (b[1] & 0xF0) == 0xE0 && b[2] < 0x10) {
            code = b[1];
            status = b[2];
            prompt = 0x00;
            misaligned = true;
        }
        if (misaligned && debug >= 1) std::printf("Response to C_WAKE_UP looks misaligned, retrying\n");

        if (debug >= 3) {
            std::printf("RX: %02x", code);
            std::printf(" %02x", status);
            std::printf(" %02x\n", prompt);
        }
        if (code != ERR_NONE && code != ERR_NOT_AVAILABLE && debug >= 1)
            std::fprintf(stderr, "Error code 0x%02x\n", code);
        if (status != 0 && debug >= 3) std::printf("Status code 0x%02x\n", status);

        if (!misaligned && prompt == MONITOR_PROMPT) {
            note_turnaround(3);
            if (debug >= 2) std::fprintf(stderr, "Got Prompt, continuing...\n");
            return;
        }
        std::fprintf(stderr, "Prompt was 0x%02x\n", prompt);
        // 00 01 8x is the start of a framed packet (length 1, error status):
        // running new-serial firmware answered, not the monitor.
        if (code == 0x00 && status == 0x01 && prompt >= 0x80) {
            std::fprintf(stderr, "Looks like this was really new serial... Try again.  Aborting.\n");
            if (account.boot_entry_sent) {
                account.boot_entry_taken = Known::No;
                std::fprintf(stderr, "The ECU's running firmware answered, not its boot monitor: it did not take the "
                                     "boot-entry phrase.\n");
            }
            stop_run();
        }
        sleep_ms(WAKEUP_RETRY_MS);
    }
    std::fprintf(stderr, "Could not wake up processor, exiting...\n");
    stop_run();
}

int fetch_monver1() {
    if (debug >= 1) std::printf("Fetching chip version.\n");
    sleep_ms(DEVICE_INFO_PAUSE_MS);
    const unsigned char command = C_DEVICE_INFO;
    unsigned char r[6] = {0, 0, 0, 0, 0, 0};
    if (monitor_exchange(commsfd, &command, 1, r, 6) != 6) {
        std::fprintf(stderr, "Error: Problem with C_DEVICE_INFO\n");
        // Version 0 is a real answer (a third-generation monitor of no known
        // board): a version that never came is not one.
        return MONVER_NONE;
    }
    if (check_status(r + 3) != 0 || r[0] != DEVICE_INFO_MARK) {
        std::printf("\n\nfetch_monver1 returned an error code!\n\nReflashing failed - please try again.\n\n");
        stop_run();
    }
    note_turnaround(6);
    const int version = r[1] * 256 + r[2];
    if (debug >= 3) std::printf("ver = 0x%04x\n", version);
    return version;
}

bool monitor_answers() {
    if (!port_open) return false;
    // A slow erase that ran out the reply bound goes on in the unit: its
    // answer is waited for, so that the unit counts as busy, not silent.
    await_late_answer();
    // Whatever the monitor is still sending (a read the run stopped waiting
    // for) ends first: its last bytes would pass for the prompt's triple.
    if (drain_until_quiet() < 0) return false;
    const unsigned char command = C_WAKE_UP;
    unsigned char b[3] = {0, 0, 0};
    struct timeval limit = {MONITOR_CHECK_S, 0};
    if (command_response(commsfd, &command, 1, b, 3, &limit) != 3) return false;
    return (b[0] == ERR_NONE || b[0] == ERR_NOT_AVAILABLE) && b[2] == MONITOR_PROMPT;
}

bool await_monitor(long bound_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    for (;;) {
        // A device gone away does not come back by asking again.
        if (!port_open || link_lost) return false;
        if (monitor_answers()) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        if (debug >= 2) std::printf("No prompt yet, %ld ms left\n", static_cast<long>(left.count()));
        sleep_ms(static_cast<unsigned>(std::min<long>(left.count(), WAKEUP_RETRY_MS)));
    }
}

bool send_reset() {
    const unsigned char command = C_RESET;
    return port_open && write_serial(commsfd, &command, 1) == 1;
}

void reset_proc() {
    if (!send_reset()) {
        std::fprintf(stderr, "Error: Could not reset processor\n");
        stop_run();
    }
}

}  // namespace kv3
