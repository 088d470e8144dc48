// The interactive set-up: the states a person walks through when the loader
// is started without arguments. Each function is one state's body and returns
// the next state.
#pragma once

namespace kv3 {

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
