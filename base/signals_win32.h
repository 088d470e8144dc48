// The Win32 side's wake event, for the other Win32 sides of the seam (the
// serial device's wait).
#pragma once

namespace kv3 {

// The manual-reset event the console handler sets; every wait also waits
// for it. A HANDLE; nullptr before install_signal_handlers.
void* wake_event();
// After a wait that the event ended: the event is reset, ready for the next.
void clear_wake();

}  // namespace kv3
