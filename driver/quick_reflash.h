// Quick reflash: compare the ECU's flash with the image by block CRCs and
// rewrite only the sectors that differ.
#pragma once

namespace kv3 {

// 1: changed sectors rewritten; 2: too many differ; 0: no single-sector erase.
// Ends the process with status 0 when nothing differs.
int compare_s19();

}  // namespace kv3
