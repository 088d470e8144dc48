// libFuzzer target for everything that reads an S-record file: the record
// decoder on each line as given (any length, any bytes), then the whole
// input as a file through the firmware file check, read_s19 and readin_s19.
// The seeds include the refusals of the memory map: a record in the boot
// monitor's 4 KB, one across a data-page edge between pages marked
// differently, one past the end of the data pages.
//
// Build: cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DKV3_FUZZ=ON
//        cmake --build build-fuzz --target fuzz_srecord
// Run:   build-fuzz/fuzz_srecord -close_fd_mask=1 corpus/
// (the decoder reports refused records on standard error; -close_fd_mask=3
// silences that too, at the price of libFuzzer's own report).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/run_end.h"
#include "base/settings.h"
#include "fuzz/input_file.h"
#include "image/flash_image.h"
#include "image/judge.h"
#include "image/srecord.h"
#include "protocol/memory_map.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kv3::debug = 0;
    const std::string text(reinterpret_cast<const char*>(data), size);

    kv3::Record rec;
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (kv3::decode_record(text.substr(start, end - start), rec) &&
            (rec.length < 0 || rec.length > 252))
            std::abort();
        start = end + 1;
    }

    const char* path = kv3fuzz::write_input(data, size);
    const kv3::S19Verdict verdict = kv3::judge_s19(path);
    if (verdict.flashable != verdict.problems.empty()) std::abort();
    try {
        kv3::read_s19(path);
        if (kv3::count != static_cast<int32_t>(kv3::fileBuf.size())) std::abort();
        for (const std::string_view line : kv3::fileBuf)
            if (line.size() > 253) std::abort();
        // The one read that judges as it stores: the same verdict, and for a
        // file it takes, the lines the reader alone stores.
        const std::vector<std::string> read(kv3::fileBuf.begin(), kv3::fileBuf.end());
        const kv3::S19Verdict loaded = kv3::load_s19(path);
        if (loaded.flashable != verdict.flashable || loaded.problems != verdict.problems) std::abort();
        if (loaded.flashable ? !(kv3::fileBuf == read) : !kv3::fileBuf.empty()) std::abort();
        // A file taken writes nothing into the boot monitor's 4 KB and no
        // record runs out of the program flash or the data pages (nor into
        // them from below).
        if (loaded.flashable)
            for (const std::string_view line : kv3::fileBuf) {
                if (!kv3::decode_record(line, rec) || rec.length == 0) continue;
                if (rec.type != '1' && rec.type != '2' && rec.type != '3') continue;
                const uint64_t first = rec.load_address, end = first + static_cast<uint64_t>(rec.length);
                if ((first >= 1 && first <= kv3::REGISTER_SPACE_END) || first > kv3::MAX_GLOBAL_ADDRESS) continue;
                auto overlaps = [&](uint32_t lo, uint32_t hi) { return first < hi && end > lo; };
                auto inside = [&](uint32_t lo, uint32_t hi) { return first >= lo && end <= hi; };
                if (overlaps(kv3::MONITOR_AREA_BASE, kv3::MONITOR_AREA_END)) std::abort();
                if (overlaps(kv3::PFLASH_BASE, kv3::WRITABLE_FLASH_END) &&
                    !inside(kv3::PFLASH_BASE, kv3::WRITABLE_FLASH_END))
                    std::abort();
                if (overlaps(kv3::DFLASH_BASE, kv3::DFLASH_END) && !inside(kv3::DFLASH_BASE, kv3::DFLASH_END))
                    std::abort();
            }
        kv3::readin_s19();
        // Whatever the file, no sector of the monitor's 4 KB is marked for
        // an erase, a write or a read-back, and none of its image bytes is set.
        for (int sector = kv3::FLASH_SECTORS - kv3::MONITOR_AREA_SECTORS; sector < kv3::FLASH_SECTORS; ++sector)
            if (kv3::pf_1k[static_cast<size_t>(sector)] || kv3::file_1k[static_cast<size_t>(sector)]) std::abort();
        for (uint32_t a = kv3::MONITOR_AREA_BASE; a < kv3::MONITOR_AREA_END; ++a)
            if (kv3::pflash[a - kv3::PFLASH_BASE] != 0xFF) std::abort();
    } catch (const kv3::RunEnd&) {
    }
    return 0;
}
