// The run: start-up, the numbered states and the end report.
#pragma once

namespace kv3 {

// Probes commport for the checks of an unattended run and closes it again;
// returns query_port's answer. A device that does not open ends the run
// (status 1): the open has said why.
int probe_commport();

// The whole run; returns the exit status of an orderly end. Stops throw RunEnd.
int run(int argc, char** argv);

}  // namespace kv3
