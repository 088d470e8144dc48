// --dry-run: a reflash that goes as far as the first erase command, then
// prints what it would do and gives the unit back as it found it.
#pragma once
#include <cstdint>
#include <string>

namespace kv3 {

// Makes the coming reflash end right before its first erase command.
void arm_dry_run();

// "0x700000-0x700BFF, 0x7C0000-0x7C03FF": the runs of marked 1 KB sectors.
// marks holds one entry per sector of program flash.
std::string sector_ranges(const uint8_t* marks, int count);

}  // namespace kv3
