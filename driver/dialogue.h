// The interactive set-up: the states a person walks through when the loader
// is started without arguments. Each function is one state's body and returns
// the next state.
#pragma once
#include <cstdint>

namespace kv3 {

// Firmware files the dialogue knows by name, as bits of found_files.
constexpr uint8_t FOUND_KV3 = 0x01;         // "kv3.s19"
constexpr uint8_t FOUND_KV3_MAX = 0x08;     // "kv3max.s19"
constexpr uint8_t FOUND_KV3_MAX_NEO = 0x10; // "kv3max-neo.s19"
constexpr uint8_t FOUND_KV3_MAX_SUMMIT = 0x20;  // "kv3max-sum.s19"

extern uint8_t dir_retry;    // non-zero once the dialogue moved to the program's directory
extern uint8_t found_files;  // FOUND_* bits of the last discovery (state 71)
extern uint8_t files_listed; // 1 when that discovery listed other s19 files

int state_20();  // safety instructions, debug level
int state_30();  // scan question
int state_40();  // port scan and ECU warnings
int state_45();  // use the device found, or help when none was
int state_50();  // default of the device menu
int state_60();  // device menu
int state_65();  // probe the chosen device
int state_70();  // boot jumper, or the board model
int state_71(char** argv);  // firmware file discovery; argv[0] locates the program
int state_74();  // firmware file menu
int state_76();  // automatic firmware choice
int state_77();  // confirm the automatic choice
int state_78();  // check and read the chosen file
int state_80();  // data-format and serial-format query
int state_90();  // preservation questions

}  // namespace kv3
