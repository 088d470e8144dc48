/*
 * Stores the run's closing notes; an empty failure text leaves the slot open.
 */
#include "base/run_note.h"

namespace kv3 {

const char* run_phase = nullptr;
std::string run_failure;
bool run_nothing_to_do = false;
bool run_data_pages_not_compared = false;

void note_failure(const std::string& what) {
    if (run_failure.empty()) run_failure = what;
}

}  // namespace kv3
