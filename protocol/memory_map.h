// The unit's memory as the loader knows it, in HCS12X global addresses: every
// region it reads, writes or keeps away from, named once. The file check, the
// flash image, the erase, the programming, the settings snapshot and backup,
// the restore and the looks at a unit all take their numbers from here.
#pragma once
#include <cstdint>

namespace kv3 {

// The program flash: 1 MB, 16 blocks of 64 KB, 1,024 sectors of 1 KB.
constexpr uint32_t PFLASH_BASE = 0x700000;
constexpr uint32_t PFLASH_SIZE = 0x100000;
constexpr uint32_t PFLASH_END = PFLASH_BASE + PFLASH_SIZE;  // exclusive
constexpr uint32_t FLASH_SECTOR_SIZE = 0x400;
constexpr uint32_t FLASH_BLOCK_SIZE = 0x10000;
constexpr int FLASH_SECTORS = PFLASH_SIZE / FLASH_SECTOR_SIZE;
constexpr int FLASH_BLOCKS = PFLASH_SIZE / FLASH_BLOCK_SIZE;

// Its extra part, 0x700000-0x7BFFFF: the monitor's erase-all may leave it as
// it was, so each sector of it the file uses is erased or checked on its own.
constexpr uint32_t EXTRA_FLASH_END = 0x7C0000;  // exclusive
constexpr int EXTRA_FLASH_SECTORS = (EXTRA_FLASH_END - PFLASH_BASE) / FLASH_SECTOR_SIZE;

// The boot monitor's own 4 KB at the top of the flash, 0x7FF000-0x7FFFFF:
// protected, never erased, never written, and refused in a firmware file.
constexpr uint32_t MONITOR_AREA_BASE = 0x7FF000;
constexpr uint32_t MONITOR_AREA_END = PFLASH_END;  // exclusive
constexpr int MONITOR_AREA_SECTORS = (MONITOR_AREA_END - MONITOR_AREA_BASE) / FLASH_SECTOR_SIZE;
// What a firmware may write of the program flash.
constexpr uint32_t WRITABLE_FLASH_END = MONITOR_AREA_BASE;  // exclusive

// Whether length bytes from address reach into the monitor's 4 KB: nothing
// the loader writes, erases or reads back may.
constexpr bool reaches_monitor_area(uint32_t address, uint32_t length) {
    return length > 0 && address < MONITOR_AREA_END && address + length > MONITOR_AREA_BASE;
}

// The data pages: 32 KB of settings, 32 pages of 1 KB (EPAGE 0x00-0x1F);
// page n is 0x100000 + n x 0x400.
constexpr uint32_t DFLASH_BASE = 0x100000;
constexpr uint32_t DFLASH_SIZE = 0x8000;
constexpr uint32_t DFLASH_END = DFLASH_BASE + DFLASH_SIZE;  // exclusive
constexpr uint32_t DATA_PAGE_SIZE = 0x400;
constexpr int DATA_PAGES = DFLASH_SIZE / DATA_PAGE_SIZE;
// Bits 23-16 of the data pages' addresses (0x108000-0x10FFFF share them but
// have no page behind them).
constexpr uint32_t DATA_PAGE_BANK = DFLASH_BASE >> 16;

// The port states: 256 bytes at the start of the last page, kept apart from
// it (page 31 is never kept as a page). Every reflash writes the byte at
// 0x107C22 back as 0xFF, whatever the unit held.
constexpr uint32_t PORTS_BASE = 0x107C00;
constexpr uint32_t PORTS_SIZE = 0x100;
constexpr uint32_t PORTS_END = PORTS_BASE + PORTS_SIZE;  // exclusive
constexpr uint32_t PORTS_OFFSET = PORTS_BASE - DFLASH_BASE;  // in a data-page image
constexpr int PORTS_PAGE = static_cast<int>(PORTS_OFFSET / DATA_PAGE_SIZE);
constexpr int KEPT_PAGE_COUNT = PORTS_PAGE;  // pages 0-30 can be kept whole
constexpr uint32_t PORTS_FORCED_ADDRESS = 0x107C22;
constexpr uint8_t PORTS_FORCED_VALUE = 0xFF;
constexpr uint32_t PORTS_FORCED_OFFSET = PORTS_FORCED_ADDRESS - DFLASH_BASE;  // in a data-page image

// Register space: the programming passes over blocks addressed 1-0x3FF.
constexpr uint32_t REGISTER_SPACE_END = 0x3FF;  // inclusive
// Three address bytes on the wire.
constexpr uint32_t MAX_GLOBAL_ADDRESS = 0xFFFFFF;

// 0x108000-0x10FFFF: the data pages' bank, but no page behind it. A file's
// bytes there are left out of the image, with a message, and never written.
constexpr bool past_data_pages(uint32_t address) {
    return address >= DFLASH_END && address < DFLASH_BASE + 0x10000;
}

// The data page of a data-page address.
constexpr int data_page_of(uint32_t address) {
    return static_cast<int>((address - DFLASH_BASE) / DATA_PAGE_SIZE);
}
constexpr uint32_t data_page_address(int page) {
    return DFLASH_BASE + static_cast<uint32_t>(page) * DATA_PAGE_SIZE;
}

}  // namespace kv3
