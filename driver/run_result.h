// The last line of every run: how it ended, in one line a person can scan for.
#pragma once

namespace kv3 {

// What the run is doing in a state, for the closing line of a failed run.
const char* state_phase(int state);

// Prints the closing line for a run that ends with status after seconds:
// success, nothing to do or nothing written on standard output (status 0
// only), the failure on standard error (any other status). Prints nothing
// when the program only answered -h, --help or --version.
void print_run_result(int status, double seconds);

}  // namespace kv3
