#include "base/run_account.h"

#include "protocol/memory_map.h"

namespace kv3 {

RunAccount account;

void account_sector_erase(uint32_t address) {
    for (uint32_t a : account.sectors_erased)
        if (a == address) return;
    account.sectors_erased.push_back(address);
}

void account_erase_all() {
    // The monitor's erase-all takes the data pages with the program flash.
    account.erase_all_sent = true;
    account.data_pages_touched = true;
    account.ports_touched = true;
}

void account_write(uint32_t address, int length) {
    const uint32_t end = address + static_cast<uint32_t>(length > 0 ? length : 0);
    if (address < DFLASH_END && end > DFLASH_BASE) account.data_pages_touched = true;
    if (address < PORTS_END && end > PORTS_BASE) account.ports_touched = true;
}

}  // namespace kv3
