// The processor model's speed: instructions a second on a loop that never
// waits, and the whole eraser on a unit whose every sector is dirty (the
// longest program a unit runs, 84 million bus cycles).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "image/eraser.h"
#include "sim/mcu.h"
#include "sim/memory.h"
#include "sim/srec.h"

namespace {

void reset_vector(kv3sim::Memories& m, uint16_t start) {
    m.poke(kv3sim::RESET_VECTOR, static_cast<uint8_t>(start >> 8));
    m.poke(kv3sim::RESET_VECTOR + 1, static_cast<uint8_t>(start));
}

// A mix of the eraser's kinds of instruction, round and round until the
// cycle bound: loads and stores to RAM, arithmetic, an indexed read of
// flash, a call and a loop branch.
void BM_ModelInstructions(benchmark::State& state) {
    const uint8_t code[] = {
        0x14, 0x10,              // sei
        0xCF, 0x30, 0x00,        // lds #$3000
        0xCE, 0x20, 0x00,        // ldx #$2000
        0xCD, 0xC0, 0x00,        // ldy #$C000
        0x86, 0x01,              // loop: ldaa #1
        0x6A, 0x00,              //   staa 0,x
        0xAB, 0x00,              //   adda 0,x
        0xE6, 0x40,              //   ldab 0,y
        0xC3, 0x00, 0x01,        //   addd #1
        0x07, 0x02,              //   bsr sub
        0x20, 0xF1,              //   bra loop
        0x3D,                    // sub: rts
    };
    kv3sim::McuSetup setup;
    setup.cycle_bound = static_cast<uint64_t>(state.range(0));
    uint64_t instructions = 0;
    for (auto _ : state) {
        kv3sim::Memories m;
        for (uint32_t i = 0; i < sizeof code; ++i) m.poke(0x7FC000 + i, code[i]);
        reset_vector(m, 0xC000);
        const kv3sim::ProgramRun run = kv3sim::run_user_program(m, setup);
        if (run.end != kv3sim::RunEnd::Running) state.SkipWithError(kv3sim::describe(run).c_str());
        instructions += run.instructions;
    }
    state.counters["instructions/s"] =
        benchmark::Counter(static_cast<double>(instructions), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ModelInstructions)->Arg(10000000)->Unit(benchmark::kMillisecond);

// The eraser as the loader writes it, on old firmware in every sector.
void BM_EraserOnADirtyFlash(benchmark::State& state) {
    kv3sim::Memories dirty;
    for (uint32_t a = kv3sim::PFLASH_BASE; a < kv3sim::MONITOR_BASE; a += 0x100)
        dirty.poke(a + (a >> 10) % 0x100, 0x5A);
    for (const char* line : kv3::eraser) {
        kv3sim::SRecord r;
        std::string why;
        if (!kv3sim::parse_srecord(line, r, why) || r.type != '2') continue;
        for (size_t k = 0; k < r.data.size(); ++k) dirty.poke(r.address + static_cast<uint32_t>(k), r.data[k]);
    }
    uint64_t cycles = 0, instructions = 0;
    for (auto _ : state) {
        state.PauseTiming();
        kv3sim::Memories m = dirty;
        state.ResumeTiming();
        const kv3sim::ProgramRun run = kv3sim::run_user_program(m, kv3sim::McuSetup{});
        if (run.end != kv3sim::RunEnd::Monitor) state.SkipWithError(kv3sim::describe(run).c_str());
        cycles += run.cycles;
        instructions += run.instructions;
    }
    state.counters["bus_cycles"] = benchmark::Counter(static_cast<double>(cycles), benchmark::Counter::kAvgIterations);
    state.counters["instructions"] =
        benchmark::Counter(static_cast<double>(instructions), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_EraserOnADirtyFlash)->Unit(benchmark::kMillisecond);

}  // namespace
