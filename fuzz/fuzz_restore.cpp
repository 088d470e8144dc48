// libFuzzer target for the settings-backup reader behind --restore: any bytes
// as a restore file. Whatever it accepts is written into the unit through the
// monitor, so every block must lie inside the data pages (0x100000-0x107FFF),
// hold 1-16 bytes within one 16-byte line, and carry the bytes of its record;
// with --pages, only the pages named.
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
    // Inputs of odd length are read as with --pages 9,12,ports: only those
    // pages may go out then.
    kv3::restore_selection = kv3::RestoreSelection();
    const bool selected = size % 2 == 1;
    if (selected && !kv3::parse_restore_pages("9,12,ports")) std::abort();
    std::vector<kv3::RestoreBlock> blocks;
    if (!kv3::load_restore_file(kv3fuzz::write_input(data, size), blocks)) return 0;
    if (blocks.empty()) std::abort();
    size_t bytes = 0;
    for (const kv3::RestoreBlock& b : blocks) {
        bytes += static_cast<size_t>(b.length);
        for (int i = 0; i < b.length; ++i) {
            const uint32_t a = b.address + static_cast<uint32_t>(i);
            // The port byte every reflash forces goes back as it writes it.
            if (a == kv3::PORTS_FORCED_ADDRESS && b.data[static_cast<size_t>(i)] != kv3::PORTS_FORCED_VALUE)
                std::abort();
            if (selected && !(a >= kv3::PORTS_BASE && a < kv3::PORTS_END)) {
                const int page = kv3::data_page_of(a);
                if (page != 9 && page != 12) std::abort();
            }
        }
        if (b.length < 1 || b.length > 16) std::abort();
        // In 64 bits, so that an address near the top of the 32-bit range
        // cannot wrap round into the data pages.
        const uint64_t first = b.address;
        const uint64_t end = first + static_cast<uint64_t>(b.length);
        if (first < kv3::DFLASH_BASE || end > uint64_t{kv3::DFLASH_BASE} + kv3::DFLASH_SIZE) std::abort();
        if (first / 16 != (end - 1) / 16) std::abort();
    }
    // The runs the restore reads before and after writing cover the blocks exactly.
    size_t run_bytes = 0;
    for (const kv3::RestoreRun& run : kv3::restore_runs(blocks)) run_bytes += run.bytes.size();
    if (run_bytes != bytes) std::abort();
    return 0;
}
