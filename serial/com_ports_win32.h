// The COM ports Windows knows, for the Win32 sides of the seam.
#pragma once
#include <string>
#include <vector>

namespace kv3 {

// The COM ports the registry's SERIALCOMM map names (HKLM\HARDWARE\DEVICEMAP\SERIALCOMM),
// COM1 before COM10; empty when there are none.
std::vector<std::string> serial_comm_ports();

}  // namespace kv3
