// The boot monitor's command bytes, reply codes and the shape of its reply
// triple: what the probes, the monitor operations and the quick reflash all
// need to speak to it, with no code behind it.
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

// The reply triple: error code, status, prompt.
constexpr int REPLY_TRIPLE_LEN = 3;

// Whether b[0..2] has the shape of a reply triple: an error code (0xE_), a
// status below 0x10 and the prompt.
inline bool is_monitor_triple(const unsigned char* b) {
    return (b[0] & 0xF0) == 0xE0 && b[1] < 0x10 && b[2] == MONITOR_PROMPT;
}

}  // namespace kv3
