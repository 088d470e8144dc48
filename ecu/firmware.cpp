#include "ecu/firmware.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <sys/time.h>

#include "base/run_account.h"
#include "base/console.h"
#include "base/run_end.h"
#include "base/settings.h"
#include "base/signals.h"
#include "ecu/boot_phrase.h"
#include "image/srecord.h"
#include "serial/exchange.h"
#include "serial/packet.h"
#include "serial/port.h"

namespace kv3 {

char xepformat[20];
// Tuning pages are kept only when a 'Q' answer has shown the same data format;
// until then the formats count as different.
uint8_t match = 0;
uint8_t ns = 0;
uint8_t canid = 0;
uint8_t boot_entered = 0;

namespace {

constexpr unsigned char CMD_FORMAT = 'Q';
constexpr unsigned char CMD_SERIAL_FORMAT = 'F';
constexpr unsigned char CMD_BLOCK_CRC = 'k';

// The firmware answers 'F' at once; one second covers every attempt of a call.
constexpr long SERIAL_FORMAT_TIMEOUT_S = 1;
constexpr int GARBLED_LIMIT = 3;  // the fourth garbled reply ends the guessing

constexpr unsigned BOOT_BYTE_PAUSE_MS = 10;  // lets the firmware take each byte alone
constexpr unsigned BOOT_SETTLE_MS = 250;     // the restart into the monitor

constexpr int BOOT_FRAME_LEN = BOOT_PHRASE_LEN + FRAME_OVERHEAD;

// The ECU's string is cut at its first '.' (or at byte 19); only the bytes
// before the cut are held against the file's string.
void compare_formats() {
    match = 1;
    for (int i = 0; i < 20; ++i) {
        if (xepformat[i] == '.' || i == 19) {
            xepformat[i] = '\0';
            break;
        }
        if (xepformat[i] != s19format[i]) match = 0;
    }
}

// A monitor answers 'Q' with its reply triple: error code, status 0, prompt.
bool answered_by_monitor() {
    const auto* x = reinterpret_cast<const unsigned char*>(xepformat);
    return x[0] >= 0x20 && x[1] == 0x00 && x[2] == '>';
}

void monitor_warning() {
    std::puts("\nWARNING!\nI was not able to fetch the current firmware version because the CPU\n"
              "is already in boot-jumper/monitor mode.\n");
    std::puts("Perhaps the boot jumper is installed in error?");
    std::puts("Suggestion: abort now, power Kavrel off, then on and try again.\n");
    std::printf("Abort loading ? (y/n, default: y)? ");
    std::fflush(stdout);
    char answer[256];
    read_answer(answer);
    const char first = answer[0];
    if (first == '\0' || first == '\n' || std::tolower(static_cast<unsigned char>(first)) == 'y') {
        // Nothing has been flashed: a person's choice is an orderly end, but
        // an unattended run that gives up here has failed its job.
        end_process(interactive ? 0 : 1);
    }
}

[[noreturn]] void serial_format_unknown() {
    std::fprintf(stderr, "Wasn't able to determine old or new serial. Aborting.");
    press_enter();
    end_process(1);
}

// Asks 'F' until the answer is clear. One time-out record serves every
// attempt, so all of them together wait at most one second.
void query_serial_format() {
    struct timeval timeout;
    timeout.tv_sec = SERIAL_FORMAT_TIMEOUT_S;
    timeout.tv_usec = 0;
    int garbled = 0;
    for (;;) {
        if (debug >= 1) std::puts("Checking serial format");
        ns = 0;
        unsigned char r[3] = {0, 0, 0};
        const unsigned char cmd = CMD_SERIAL_FORMAT;
        flush_input();  // what an earlier reply left must not shift this one
        if (command_response(commsfd, &cmd, 1, r, 3, &timeout) == -1 && debug >= 1)
            std::puts("Error: Could not get serial format, continuing...");

        if (r[0] == '0' && r[1] == '0' && r[2] > '0') {
            if (debug >= 1) std::puts("New serial format >= 001 detected");
            ns = 1;
            return;
        }
        if (r[0] == '0' && r[1] == '0' && r[2] == '0') {
            if (debug >= 1) std::puts("Old style serial detected");
            return;
        }
        if (r[0] == 0 && r[1] == 0 && r[2] == 0) {
            if (debug >= 1) std::puts("No reply, assuming old style serial.");
            return;
        }
        if (debug >= 1)
            std::fprintf(stderr, "Garbled reply, 0x%02x %02x %02x\n", r[0], r[1], r[2]);
        ++garbled;
        if (garbled > GARBLED_LIMIT) {
            if (!interactive) serial_format_unknown();
            std::printf("Wasn't able to determine old or new serial. Press enter to try again.");
            std::fflush(stdout);
            char answer[256];
            read_answer(answer);
            std::printf("\n");
            // With standard input gone nobody can press Enter: asking again
            // would never end.
            if (answer[0] == '\0') stop_for_ended_input();
            garbled = 0;
        }
    }
}

[[noreturn]] void boot_entry_failed(const char* what) {
    std::fprintf(stderr, "Error: enter_boot_mode(): Could not send %s\n", what);
    stop_run();
}

}  // namespace

void fetch_format() {
    if (debug >= 1) std::puts("Fetching format");
    const unsigned char cmd = CMD_FORMAT;
    auto* reply = reinterpret_cast<unsigned char*>(xepformat);
    flush_input();  // a stray byte must not shift the reply
    // A silent line ends the wait as a time-out of the exchange's own bound:
    // that is as much a failed request as a read error.
    if (command_response(commsfd, &cmd, 1, reply, 20, nullptr) != 20) {
        std::fprintf(stderr, "Error: fetch_format(): Could not fetch format string\n");
        return;
    }
    compare_formats();
    if (debug >= 3) {
        std::printf("Data format string found in s19   = '%.20s'\n", s19format);
        std::printf("Data format string found in KV%d = '%s'\n", 3, xepformat);
        std::puts(match ? "Matches" : "Does not match");
    }
    if (answered_by_monitor()) monitor_warning();
    query_serial_format();
}

void enter_boot_mode() {
    if (debug >= 1) std::puts("Sending jumperless flash command");
    // Counted as sent from the first byte: a unit may act on part of it.
    boot_entered = 1;
    account.boot_entry_sent = true;
    // Said by an end at once (a second Ctrl-C) until the unit is given back
    // or the first erase command replaces it; after an erase the window's
    // own advice stands.
    if (!erase_was_begun())
        set_emergency_text("Nothing was erased, but the ECU was sent into its boot monitor and was not reset: power it "
                       "off and\non again to start its firmware.\n");
    const auto* phrase = reinterpret_cast<const unsigned char*>(BOOT_PHRASE);
    if (ns == 0) {
        if (debug >= 3) std::printf("TX: %s\n", BOOT_PHRASE);
        if (write_serial(commsfd, phrase, BOOT_PHRASE_LEN) != BOOT_PHRASE_LEN)
            boot_entry_failed("jumperless flash command");
    } else {
        unsigned char frame[BOOT_FRAME_LEN];
        build_frame(frame, phrase, BOOT_PHRASE_LEN);
        // The firmware takes the frame byte by byte; anything it echoes
        // meanwhile is thrown away so that the monitor starts on a clean line.
        // Only what came in is discarded. Discarding the output queue too can
        // drop a byte the far end has not taken yet: on a pseudo-terminal a
        // byte waits in the kernel until a worker hands it over, which on a
        // loaded host takes longer than the pause; a USB adapter may still
        // hold it. The phrase then arrives broken and the unit stays in its
        // firmware (seen as "Looks like this was really new serial").
        for (int i = 0; i < BOOT_FRAME_LEN; ++i) {
            if (write_serial(commsfd, frame + i, 1) != 1)
                boot_entry_failed("new serial jumperless flash command");
            sleep_ms(BOOT_BYTE_PAUSE_MS);
            flush_input();
        }
        if (debug >= 3) {
            std::printf("TX:");
            for (unsigned char b : frame) std::printf(" %02x", b);
            std::printf("\n");
        }
    }
    sleep_ms(BOOT_SETTLE_MS);
    flush_queues();
}

int do_k(uint8_t table, uint8_t offset_256, uint8_t length_256, struct timeval* timeout) {
    g_buf[2] = CMD_BLOCK_CRC;
    g_buf[3] = canid;
    g_buf[4] = table;
    g_buf[5] = offset_256;
    g_buf[6] = length_256;
    g_buf[7] = 0x00;
    g_buf[8] = 0x08;
    // A byte left over from an earlier reply (one too many in an answer to
    // 'F', the tail of a garbled frame) would shift this reply and every
    // later one.
    flush_input();
    return wrap_send_reply(7, timeout);
}

}  // namespace kv3
