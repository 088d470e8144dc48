// Tells what a virtual ECU's state file holds compared with a firmware file:
// whether its program flash carries every byte of the file, and for each data
// page whether it holds the file's bytes or its own. Used by the demo, and by
// people checking what a reflash left in the unit.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "sim/memory.h"
#include "sim/srec.h"

namespace {

uint8_t state_byte(const std::vector<uint8_t>& state, uint32_t address) {
    if (address >= kv3sim::PFLASH_BASE && address < kv3sim::PFLASH_END) return state[address - kv3sim::PFLASH_BASE];
    return state[kv3sim::PFLASH_SIZE + (address - kv3sim::DATA_BASE)];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "Usage: %s STATE_FILE FIRMWARE.s19\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<uint8_t> state((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (state.size() != kv3sim::STATE_FILE_SIZE) {
        std::fprintf(stderr, "%s is not a kv3sim state file (%zu bytes)\n", argv[1], state.size());
        return 1;
    }
    std::vector<kv3sim::SRecord> records;
    std::string error;
    if (!kv3sim::read_srecord_file(argv[2], records, error)) {
        std::fprintf(stderr, "%s: %s\n", argv[2], error.c_str());
        return 1;
    }
    const std::map<uint32_t, uint8_t> file = kv3sim::data_bytes(records);

    size_t flash_bytes = 0, flash_wrong = 0;
    uint32_t first_wrong = 0;
    std::map<int, std::pair<size_t, size_t>> pages;  // page -> (bytes in file, bytes equal)
    for (const auto& [address, byte] : file) {
        if (address >= kv3sim::PFLASH_BASE && address < kv3sim::PFLASH_END) {
            ++flash_bytes;
            if (state_byte(state, address) != byte && flash_wrong++ == 0) first_wrong = address;
        } else if (address >= kv3sim::DATA_BASE && address < kv3sim::DATA_END) {
            auto& p = pages[static_cast<int>((address - kv3sim::DATA_BASE) / kv3sim::DATA_PAGE_SIZE)];
            ++p.first;
            if (state_byte(state, address) == byte) ++p.second;
        }
    }
    if (flash_wrong == 0)
        std::printf("Program flash: all %zu bytes of %s are in the unit\n", flash_bytes, argv[2]);
    else
        std::printf("Program flash: %zu of %zu bytes of %s differ, the first at 0x%06x\n", flash_wrong, flash_bytes,
                    argv[2], first_wrong);
    for (const auto& [page, counts] : pages) {
        const uint32_t base = kv3sim::DATA_BASE + static_cast<uint32_t>(page) * kv3sim::DATA_PAGE_SIZE;
        std::printf("Data page 0x%02x (0x%06x): %s, starts", page, base,
                    counts.second == counts.first ? "the file's bytes" : "the unit's own bytes");
        for (uint32_t k = 0; k < 8; ++k) std::printf(" %02x", state_byte(state, base + k));
        std::printf("\n");
    }
    std::printf("Port states (0x107c00):");
    for (uint32_t k = 0; k < 8; ++k) std::printf(" %02x", state_byte(state, kv3sim::PORTS_BASE + k));
    std::printf(" ..., 0x107c22 = %02x\n", state_byte(state, kv3sim::PORTS_BASE + 0x22));
    return flash_wrong == 0 ? 0 : 1;
}
