// --info: what the unit on -c is, without changing it.
#pragma once

namespace kv3 {

// The whole --info run; returns the exit status.
int info_run();

}  // namespace kv3
