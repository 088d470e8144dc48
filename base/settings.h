// Process-wide run settings: read by every part of the loader.
#pragma once
#include <cstdint>
#include <string>

namespace kv3 {

constexpr uint8_t PRESERVE_SENSORS = 0x01;  // sensor calibrations and I/O port states
constexpr uint8_t PRESERVE_TUNING = 0x02;   // tuning-settings pages
constexpr uint8_t PRESERVE_QUICK = 0x04;    // super-quick reflash; only ever the whole value

extern int debug;          // message threshold, 1 at start
extern uint8_t preserve;   // PRESERVE_* bits; narrowed during the run by the driver,
                           // compare_s19 and fetch_preserved
extern int bootmode;       // 1: jumperless reflash (the loader restarts the firmware into the monitor)
extern int interactive;    // 1 while a person answers questions
extern std::string commport;  // serial device path, empty for none
extern std::string s19file;   // firmware file path, empty for none

}  // namespace kv3
