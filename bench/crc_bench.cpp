// CRC-32 throughput over the sizes the quick reflash sums: one 64 KB block
// per 'k' comparison, and the whole 1 MB flash image.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "protocol/crc32.h"

namespace {

void BM_Crc32_ComputeBuf(benchmark::State& state) {
    std::vector<uint8_t> data(static_cast<size_t>(state.range(0)));
    std::mt19937 rng(1);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    for (auto _ : state) {
        benchmark::DoNotOptimize(kv3::Crc32_ComputeBuf(0, data.data(), data.size()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32_ComputeBuf)->Arg(64 << 10)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
