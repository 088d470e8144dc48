// The boot monitor's command set, its reply triple and the basic operations.
#pragma once
#include <cstdint>

namespace kv3 {

constexpr uint8_t C_WAKE_UP = 0x0D;      // reply triple
constexpr uint8_t C_RESET = 0xB4;        // no reply
constexpr uint8_t C_ERASE_ALL = 0xB6;    // reply triple
constexpr uint8_t C_DEVICE_INFO = 0xB7;  // 0xDC, version hi, version lo, reply triple
constexpr uint8_t C_READX = 0xC0;        // addr(3), len-1; data then reply triple
constexpr uint8_t C_WRITEX = 0xC1;       // addr(3), len-1, data; reply triple
constexpr uint8_t C_QUERY = 0xC2;        // reply triple
constexpr uint8_t C_ERASE_1K = 0xC4;     // addr(3); reply triple

constexpr uint8_t ERR_NONE = 0xE0;
constexpr uint8_t ERR_NOT_AVAILABLE = 0xE1;
constexpr uint8_t ERR_FLASH = 0xEC;      // followed by FSTAT and FERSTAT
constexpr uint8_t MONITOR_PROMPT = 0x3E; // '>'
constexpr uint8_t DEVICE_INFO_MARK = 0xDC;

// Decodes and reports the reply triple in reply[0..2] and reads nothing else
// (after 0xEC those three bytes are the code, FSTAT and FERSTAT). 0 for a good
// reply; otherwise the error code, with 0xFF standing in for a code of 0x00.
uint8_t check_status(const unsigned char* reply);

// The 5 request bytes of C_READX: length (1-256) bytes from the global address.
void readx_request(uint32_t address, int length, unsigned char* request);
// What fetch_monver1 returns when no version came back: a value that names no
// board model, so that monver2ecutype adds nothing and announces nothing.
constexpr int MONVER_NONE = 0xFFFF;

void wakeup_s12();
int fetch_monver1();
void reset_proc();

// One wake-up exchange, bounded by a second, stale input drained first: true
// when the monitor answered with its prompt. No message, no stop: it only
// tells the end of a run what to say.
bool monitor_answers();

// C_RESET without stopping the run when it cannot be sent: false then.
bool send_reset();

}  // namespace kv3
