// The image of the program flash built from the line store, its block and
// sector maps, and the data-page image.
#pragma once
#include <array>
#include <cstdint>

#include "protocol/memory_map.h"

namespace kv3 {

extern std::array<uint8_t, PFLASH_SIZE> pflash;  // index: global address - 0x700000
extern std::array<uint8_t, FLASH_BLOCKS> pf_64k;           // 1: the file has data in this 64 KB block
extern std::array<uint8_t, FLASH_SECTORS> pf_1k;          // 1: the file has data in this 1 KB sector
extern std::array<uint8_t, DFLASH_SIZE> save_flash;  // index: global address - 0x100000

// What a programming pass leaves in erased flash: each record's own bytes and
// 0xFF everywhere else. It differs from pflash only where a short record's
// zero fill stands, since a pass writes records at their own length.
extern std::array<uint8_t, PFLASH_SIZE> pflash_written;
// The sectors the file uses, as readin_s19 marked them in pf_1k; unlike pf_1k
// nothing clears these marks later.
extern std::array<uint8_t, FLASH_SECTORS> file_1k;

void readin_s19();

// How many sectors of the extra flash (0x700000-0x7BFFFF) the line store's
// records use, as readin_s19 would mark them, without building the image.
int extra_flash_sectors_used();

}  // namespace kv3
