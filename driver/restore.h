// kv3loader --restore FILE: settings from a backup file back into a unit.
#pragma once

namespace kv3 {

// The whole restore road, from the file check to the reset. Returns the exit
// status: 0 when every block was written, 1 otherwise. Refusals and stops end
// the process themselves.
int restore_run();

}  // namespace kv3
