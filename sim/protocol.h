// The bytes the virtual ECU speaks, spelt out here as the unit defines them.
// They are written independently of the loader's own constants on purpose: a
// wrong value in the loader then shows up as a unit that does not understand
// it, instead of being copied. A test checks that the two sides agree.
#pragma once
#include <cstdint>

namespace kv3sim {

// Boot-monitor command bytes.
constexpr uint8_t C_WAKE_UP = 0x0D;      // carriage return; reply triple
constexpr uint8_t C_RESET = 0xB4;        // no reply
constexpr uint8_t C_ERASE_ALL = 0xB6;    // reply triple
constexpr uint8_t C_DEVICE_INFO = 0xB7;  // 0xDC, version (2 bytes), reply triple
constexpr uint8_t C_READX = 0xC0;        // address (3), length-1; data, reply triple
constexpr uint8_t C_WRITEX = 0xC1;       // address (3), length-1, data; reply triple
constexpr uint8_t C_QUERY = 0xC2;        // reply triple
constexpr uint8_t C_ERASE_1K = 0xC4;     // address (3); reply triple

// Reply codes, the prompt and the device-info mark.
constexpr uint8_t ERR_NONE = 0xE0;
constexpr uint8_t ERR_NOT_AVAILABLE = 0xE1;
constexpr uint8_t ERR_FLASH = 0xEC;  // followed by FSTAT and FERSTAT
constexpr uint8_t MONITOR_PROMPT = 0x3E;
constexpr uint8_t DEVICE_INFO_MARK = 0xDC;

// Framed packets of new-serial firmware: 2 length bytes, the payload, CRC-32.
constexpr int FRAME_OVERHEAD = 6;

// The phrase that restarts the running firmware into its boot monitor.
constexpr char BOOT_PHRASE[] = "!!KV3-REBOOT!!";
constexpr int BOOT_PHRASE_LEN = sizeof(BOOT_PHRASE) - 1;

}  // namespace kv3sim
