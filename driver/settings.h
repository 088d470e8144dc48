// Run settings and the command line of an unattended run.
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

// Treats every option of an unattended run, left to right. Ends the process
// (status 0) on -h and (status 1) on an unusable option.
void parse_args(int argc, char** argv);

// The usage text on standard error, argv[0] as the program name.
void usage(char** argv);

}  // namespace kv3
