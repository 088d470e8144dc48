// libFuzzer target for the settings-backup reader behind --restore: any bytes
// as a restore file. Whatever it accepts is written into the unit through the
// monitor, so every block must lie inside the data pages (0x100000-0x107FFF),
// hold 1-16 bytes within one 16-byte line, and carry the bytes of its record.
//
// Build: cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DKV3_FUZZ=ON
//        cmake --build build-fuzz --target fuzz_restore
// Run:   build-fuzz/fuzz_restore -close_fd_mask=3 fuzz/corpus/restore/
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/settings.h"
#include "fuzz/input_file.h"
#include "image/flash_image.h"
#include "monitor/backup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kv3::debug = 0;
    std::vector<kv3::RestoreBlock> blocks;
    if (!kv3::load_restore_file(kv3fuzz::write_input(data, size), blocks)) return 0;
    if (blocks.empty()) std::abort();
    for (const kv3::RestoreBlock& b : blocks) {
        if (b.length < 1 || b.length > 16) std::abort();
        // In 64 bits, so that an address near the top of the 32-bit range
        // cannot wrap round into the data pages.
        const uint64_t first = b.address;
        const uint64_t end = first + static_cast<uint64_t>(b.length);
        if (first < kv3::DFLASH_BASE || end > uint64_t{kv3::DFLASH_BASE} + kv3::DFLASH_SIZE) std::abort();
        if (first / 16 != (end - 1) / 16) std::abort();
    }
    return 0;
}
