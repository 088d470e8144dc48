// kv3loader --restore FILE: settings from a backup file back into a unit.
#pragma once

namespace kv3 {

// The whole restore road, from the file check to the reset. Returns the exit
// status: 0 when every block was written, 1 otherwise. Refusals and stops end
// the process themselves.
int restore_run();

}  // namespace kv3

namespace kv3 {

// --restore FILE --over-file: the restore as a reflash, for pages the unit's
// firmware file wrote its own bytes into, which flash cannot take other bytes
// over without an erase. The file is -f FILE, else the one the backup names.

// True in such a run.
bool restoring_over_file();

// State 10, before the defaults: reads the backup and what goes back, takes
// the firmware file the backup names where -f was not given, and says what
// the run does. Ends the process on a refusal.
void start_restore_over_file();

// State 350, once the snapshot is read: every byte in the way must be blank,
// the backup's or the file's own (else the run stops, nothing erased); says
// what it replaces; keeps every data page and the port states as the unit
// holds them, with the backup's bytes where they go back.
void keep_over_file();

}  // namespace kv3
