// The runs that look at a unit or the machine instead of reflashing:
// --list, --info, --read, and the --dry-run of a reflash.
#pragma once
#include <cstdint>
#include <string>

namespace kv3 {

extern uint8_t list_request;  // --list
extern uint8_t list_probe;    // --probe (with --list)
extern uint8_t info_request;  // --info
extern std::string read_file; // --read FILE; empty for any other run
extern uint8_t dry_run;       // --dry-run

// Why the options given cannot go together, or empty when they can.
std::string task_clash();

// Runs the --list, --info or --read asked for and returns its exit status;
// -1 when none was asked for (a reflash, dry or not, follows).
int run_unit_task();

}  // namespace kv3
