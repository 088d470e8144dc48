// Carrying calibrations, port states and tuning pages over a reflash. The
// bytes come from the settings snapshot (monitor/snapshot), read whole before
// the first erase command.
#pragma once
#include <cstdint>

namespace kv3 {

// The port states, and the selected pages, from the snapshot into save_flash.
void fetch_ports();
// formats_match: the firmware file's data format is the unit's own (tuning
// pages of another format are not kept).
void fetch_preserved(bool formats_match);
// What the fetches left selected becomes what the run keeps.
void keep_what_was_fetched();
// A recovery keeps what the backup's header says, its bytes from the backup.
void keep_from_backup(uint32_t pages, bool ports);
// A new decision follows (the quick reflash falling back to a full erase).
void forget_fetches();

// Write back what the run keeps; nothing when it keeps nothing.
void send_ports();
void send_preserved();

}  // namespace kv3
