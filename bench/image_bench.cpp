// Reading a firmware file of about 1 MB into the line store, and building
// the flash image from it: the work done before every reflash.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "base/settings.h"
#include "image/flash_image.h"
#include "image/srecord.h"

namespace {

// S2 records of 32 data bytes over program flash from 0x700000 until the
// file reaches about 1 MB, as a linker writes them.
const std::string& firmware_file() {
    static const std::string path = [] {
        char tmpl[] = "/tmp/kv3bench.XXXXXX";
        const int fd = mkstemp(tmpl);
        if (fd < 0) std::abort();
        close(fd);
        std::FILE* f = std::fopen(tmpl, "w");
        if (!f) std::abort();
        std::mt19937 rng(7);
        std::fprintf(f, "S00600006B7633E5\nQkv3bench.1\n");
        long written = 0;
        for (uint32_t a = 0x700000; written < 1000000; a += 32) {
            unsigned sum = 0x24 + (a & 0xFF) + ((a >> 8) & 0xFF) + ((a >> 16) & 0xFF);
            written += std::fprintf(f, "S224%06X", a);
            for (int k = 0; k < 32; ++k) {
                const unsigned b = rng() & 0xFF;
                sum += b;
                written += std::fprintf(f, "%02X", b);
            }
            written += std::fprintf(f, "%02X\n", ~sum & 0xFF);
        }
        std::fprintf(f, "S804000000FB\n");
        std::fclose(f);
        return std::string(tmpl);
    }();
    static const int removed_at_exit = std::atexit([] { std::remove(path.c_str()); });
    (void)removed_at_exit;
    return path;
}

void BM_read_s19(benchmark::State& state) {
    kv3::debug = 1;
    const std::string& path = firmware_file();
    for (auto _ : state) kv3::read_s19(path.c_str());
    state.SetBytesProcessed(state.iterations() * (kv3::filesize + kv3::count));
}
BENCHMARK(BM_read_s19)->Unit(benchmark::kMillisecond);

void BM_readin_s19(benchmark::State& state) {
    kv3::debug = 1;
    kv3::read_s19(firmware_file().c_str());
    for (auto _ : state) kv3::readin_s19();
    state.SetBytesProcessed(state.iterations() * (kv3::filesize + kv3::count));
}
BENCHMARK(BM_readin_s19)->Unit(benchmark::kMillisecond);

void BM_read_and_build(benchmark::State& state) {
    kv3::debug = 1;
    const std::string& path = firmware_file();
    for (auto _ : state) {
        kv3::read_s19(path.c_str());
        kv3::readin_s19();
    }
    state.SetBytesProcessed(state.iterations() * (kv3::filesize + kv3::count));
}
BENCHMARK(BM_read_and_build)->Unit(benchmark::kMillisecond);

}  // namespace
