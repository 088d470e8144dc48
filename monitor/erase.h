// Erasing the program flash through the monitor.
#pragma once
#include <cstdint>

namespace kv3 {

extern uint8_t erase_1k_supported;  // 0 untried, 1 accepted, 0xFF absent

int erase_s12x();
uint8_t erase_1k_s12x(int address);

}  // namespace kv3
