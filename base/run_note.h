// What the closing line of a run says about how it ended: notes set where the
// run is, where it fails and where it finds nothing to do.
#pragma once
#include <string>

namespace kv3 {

// What the run is doing; the state loop sets it as it enters each state.
// nullptr until the run has begun.
extern const char* run_phase;
// A failure in its own words, for a run that goes on to an orderly end but
// must not count as done; the first one noted is kept.
extern std::string run_failure;
// The quick reflash found the ECU already holding the file.
extern bool run_nothing_to_do;
// ... in its program flash, while the file also holds data-page records that
// a full reflash would write: those the quick reflash cannot compare.
extern bool run_data_pages_not_compared;

void note_failure(const std::string& what);

}  // namespace kv3
