// Quick reflash: compare the ECU's flash with the image by block CRCs and
// rewrite only the sectors that differ.
#pragma once
#include <cstdint>
#include <string>

namespace kv3 {

// 1 once compare_s19 has rewritten the changed sectors whole from the image.
extern uint8_t sectors_rewritten;

// 1: changed sectors rewritten; 2: too many differ; 0: no single-sector erase.
// Ends the process with status 0 when nothing differs.
int compare_s19();

// Why the unit's answers rule the quick reflash out before anything is sent
// to its monitor (old-serial firmware gives no block CRCs; another data
// format needs the full road); empty when they do not.
std::string quick_ruled_out();

}  // namespace kv3
