#include "base/run_account.h"

namespace kv3 {

RunAccount account;

namespace {

constexpr uint32_t DATA_FIRST = 0x100000;
constexpr uint32_t DATA_END = 0x108000;  // exclusive
constexpr uint32_t PORTS_FIRST = 0x107C00;
constexpr uint32_t PORTS_END = 0x107D00;

}  // namespace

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
    if (address < DATA_END && end > DATA_FIRST) account.data_pages_touched = true;
    if (address < PORTS_END && end > PORTS_FIRST) account.ports_touched = true;
}

}  // namespace kv3
