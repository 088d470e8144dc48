// --recover BACKUP -f FILE -c DEV: the one command the recovery advice gives.
// It reflashes FILE through the boot monitor and puts back, from the backup,
// every page the interrupted run was keeping (the file's bytes go into the
// others), checks them by read-back and resets the unit: whatever the data
// pages hold by now, blank, half-written or partly restored.
#pragma once
#include <cstdint>

namespace kv3 {

// State 10 of a recovery: refuses what cannot be recovered from (a backup
// that is not whole, -j or -q) before the device is opened; otherwise takes the backup as the
// run's snapshot and backup. Ends the process on a refusal.
void start_recovery();

// State 100 of a recovery, once the firmware file is read: a file whose
// bytes are not those the interrupted run was writing (by the SHA-256 the
// backup names) is said in one line; the recovery then keeps the backup's
// calibrations and port states, and its tuning pages only where the
// backup's data format is the file's.
void check_recovery_firmware();

// True in a recovery run.
bool recovering();

// State 350 of a recovery: what is kept, from the backup's header.
void keep_recovered();

}  // namespace kv3
