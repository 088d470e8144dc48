// Carrying calibrations, port states and tuning pages over a reflash.
#pragma once

namespace kv3 {

void fetch_ports();
// formats_match: the firmware file's data format is the unit's own (tuning
// pages of another format are not read back).
void fetch_preserved(bool formats_match);
void send_ports();
void send_preserved();

}  // namespace kv3
