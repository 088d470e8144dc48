/*
 * Finds out what answers on a serial device and turns a monitor version number into a board model.
 * query_port tells running firmware from a boot monitor by its replies and returns one ECU_ bit or
 * 0, leaving ecutype alone. fetch_monver2 asks for the version in a framed request; monver2ecutype
 * and board_model look such a number up in one shared table, the first adding bits to ecutype, the
 * second giving a name. Replies land in shared buffers, so each must be used before the next
 * exchange.
 */
#include "ecu/identify.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "base/settings.h"
#include "protocol/monitor_codes.h"
#include "serial/exchange.h"
#include "serial/packet.h"
#include "serial/port.h"

namespace kv3 {

int ecutype = 0;

namespace {

constexpr int SIGNATURE_LEN = 20;  // the firmware's answer to 'Q'
constexpr int DRAIN_LEN = 10;
constexpr long PROBE_S = 1;        // running firmware and monitor answer well within a second
constexpr int MONVER_REPLY_LEN = 9;

bool starts_with(const unsigned char* b, const char* text) {
    return std::memcmp(b, text, std::strlen(text)) == 0;
}

// Both bounds belong to the range. The message is printed whole and also cut down to the board
// name by board_model, so every entry must contain " hardware found." or the erase there throws.
struct Model {
    unsigned low, high;
    int bits;
    const char* message;
};

// The monitor versions each board reports; the ranges do not overlap.
constexpr Model MODELS[] = {
    {0x0201, 0x0201, ECU_KV2, "KV2/Nimlet/IOBX hardware found."},
    {0x3102, 0x3102, ECU_KV2, "KV2/Nimlet/IOBX hardware found."},
    {0x0210, 0x021F, ECU_KV2 | ECU_NIMLET_CASED | ECU_KV2_HW, "Nimlet(cased) hardware found."},
    {0x0220, 0x022F, ECU_KV2 | ECU_KV2_BOARD | ECU_KV2_HW, "Kavrel-2 hardware found."},
    {0x0230, 0x023F, ECU_KV2 | ECU_NIMLET_MODULE | ECU_KV2_HW, "Nimlet-module hardware found."},
    {0x0240, 0x024F, ECU_KV2 | ECU_KV2_HW, "IOBX hardware found."},
    {0x0250, 0x025F, ECU_KV2 | ECU_KVFIT2 | ECU_KV2_HW, "KVFIT2 hardware found."},
    {0x0000, 0x0000, ECU_KV3, "KV3-family hardware found."},
    {0x0300, 0x030F, ECU_KV3 | ECU_KV3_BASE, "Kavrel-3 hardware found."},
    {0x0380, 0x038F, ECU_KV3 | ECU_KV3_MAX, "KV3-Max hardware found."},
    {0x0390, 0x039F, ECU_KV3 | ECU_KV3_BASE | ECU_KV3_SABLE, "KV3-Sable hardware found."},
    {0x03A0, 0x03AF, ECU_KV3 | ECU_KV3_MAX | ECU_KV3_MAX_NEO, "KV3-Max Neo hardware found."},
    {0x03B0, 0x03BF, ECU_KV3 | ECU_KV3_MAX | ECU_KV3_MAX_SUMMIT, "KV3-Max Summit hardware found."},
};

}  // namespace

// Returns 0 alike for a device that will not open, silence, an echo and a reply it cannot place.
// It does not close a port it opened.
int query_port(const char* path) {
    int garbled = 0;
    if (debug >= 1) {
        std::printf("\rTrying: %s ..", path);
        std::fflush(stdout);
    }
    if (!port_open && !open_comm_port(path)) {
        if (debug >= 2) std::printf("couldn't open port\n");
        return 0;
    }

    for (;;) {
        int n = probe_port('Q', SIGNATURE_LEN);
        if (debug >= 3) std::printf("Sent Q and got %d bytes back.\n", n);

        if (n == 0) {
            // Running firmware would have answered 'Q'; the monitor ignores it
            // but answers a carriage return with its triple.
            n = probe_port(C_WAKE_UP, 3);
            if (debug >= 3) std::printf("Sent 0d and got %d bytes back ", n);
            if (n == 0) return 0;
            if (is_monitor_triple(temp_string)) {
                if (debug >= 3) std::fprintf(stderr, "Monitor found\n");
                return ECU_MONITOR;
            }
            // A carriage return coming back is an echoing line, nothing to report.
            if (temp_string[0] != 0x0D && debug >= 1) {
                std::printf("Got an answer on %s, but still don't understand it\n", path);
                std::printf("start of string in hex was %02x %02x %02x\n", temp_string[0], temp_string[1],
                            temp_string[2]);
            }
            return 0;
        }

        if (starts_with(temp_string, "KV3")) return ECU_KV3;
        if (starts_with(temp_string, "KV2Pl")) return ECU_KV2;
        if (starts_with(temp_string, "Trans")) return ECU_KV2;
        if (starts_with(temp_string, "KVII")) return ECU_KVII;
        if (starts_with(temp_string, "IOBX")) return ECU_KVII;
        if (temp_string[0] == 'Q') return 0;  // our own request echoed back
        if (is_monitor_triple(temp_string)) return ECU_MONITOR;

        if (debug >= 1) {
            std::printf(" ..Garbled reply.. ");
            std::fflush(stdout);
        }
        // The first unknown reply makes garbled 1 and 'Q' is sent again; a second makes it 2 and
        // ends the probe, so a noisy line cannot keep the loop running.
        if (++garbled > 1) return 0;
        struct timeval drain = {PROBE_S, 0};
        // With a command length of 0 this only reads, taking leftover bytes off the line before
        // the next 'Q'.
        command_response(commsfd, temp_string, 0, temp_string, DRAIN_LEN, &drain);
    }
}

// An answer that fails the checks gives 0xFFFF, which lies in no table range, so a lookup with it
// finds no model.
uint16_t fetch_monver2(const char* path) {
    uint16_t result = 0xFFFF;
    struct timeval limit = {PROBE_S, 0};
    // A device the caller opened stays open for the caller to close.
    const bool opened_here = !port_open;
    if (opened_here && !open_comm_port(path)) {
        if (debug >= 2) std::printf("couldn't open port\n");
        return 0;
    }

    const unsigned char request = 'M';
    const int frame_len = build_frame(g_buf, &request, 1);

    set_nonblocking(true);
    const int n = command_response(commsfd, g_buf, frame_len, g_buf, MONVER_REPLY_LEN, &limit);
    if (n == -1 && debug >= 1) std::fprintf(stderr, "Error: bad command or response in fetch_monver2()\n");
    set_nonblocking(false);

    if (debug >= 3) {
        std::printf("RX: ");
        show_buffer(g_buf, n);
    }
    // The frame starts with its payload length, here 3: a zero byte, then the version, high byte
    // first. Bytes 03 and A5 give 0x03A5, a KV3-Max Neo.
    if (validate_response(n) == 0 && g_buf[0] == 0x00 && g_buf[1] == 0x03 && g_buf[2] == 0x00)
        result = static_cast<uint16_t>(g_buf[3] * 256 + g_buf[4]);

    if (opened_here) close_comm_port();
    return result;
}

// Bits are only added, so earlier findings stay; 0x0395 adds 0x1012. An unlisted version changes
// nothing.
void monver2ecutype(unsigned version) {
    for (const Model& m : MODELS) {
        if (version >= m.low && version <= m.high) {
            ecutype |= m.bits;
            if (debug >= 1) std::printf("%s\n", m.message);
            return;
        }
    }
}

// The name lives in a static string: the pointer outlasts the call, but the next successful lookup
// overwrites the text.
const char* board_model(unsigned version) {
    static std::string name;
    for (const Model& m : MODELS) {
        if (version >= m.low && version <= m.high) {
            name = m.message;
            name.erase(name.find(" hardware found."));
            return name.c_str();
        }
    }
    return nullptr;
}

}  // namespace kv3
