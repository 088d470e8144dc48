// Carrying calibrations, port states and tuning pages over a reflash.
#pragma once

namespace kv3 {

void fetch_ports();
void fetch_preserved();
void send_ports();
void send_preserved();

}  // namespace kv3
