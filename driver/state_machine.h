// The run: start-up, the numbered states and the end report.
#pragma once

namespace kv3 {

// The whole run; returns the exit status of an orderly end. Stops throw RunEnd.
int run(int argc, char** argv);

}  // namespace kv3
