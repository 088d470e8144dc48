// The eraser road against a unit that takes its time: the eraser keeps the
// unit deaf for as long as it erases, and the reflash waits for the monitor's
// return before it goes on.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "e2e/e2e_support.h"

using namespace kv3test;

namespace {

TEST(EraserWait, ReflashWaitsOutTheEraserOnAWhollyDirtyExtraFlash) {
    SimProcess sim;
    // Old firmware in every sector of the extra flash, which the monitor's
    // erase-all leaves as it is: the eraser erases all 768 of them, some 16 s
    // on a unit, 3 s at the scale.
    const std::string old_fw = make_firmware(sim.dir(), "old.s19", {"--extra-sectors", "768", "--main-kb", "24", "--seed", "7"});
    const std::string fw = make_firmware(sim.dir(), "fw.s19", {"--extra-sectors", "4", "--main-kb", "24"});
    ASSERT_TRUE(sim.start({"--load", old_fw, "--start", "monitor", "--erase-1k", "absent", "--erase-all-keeps-extra",
                           "--cpu-time-scale", "0.2", "--transcript", sim.file("t.log")}))
        << sim.error();
    const auto r = run_loader({"-f", fw, "-c", sim.device(), "-n"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "Loading eraser.\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "Please wait.\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "Now loading main firmware s19\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "\nResult: success - wrote ")) << r.out;
    EXPECT_FALSE(contains(r.err, "did not come back")) << r.err;
    EXPECT_EQ(sim.stop(), 0);

    // The unit was deaf past the loader's first carriage return after the
    // pause, and only carriage returns came while it was.
    const auto log = read_transcript(sim.file("t.log"));
    long deaf_ms = -1, lost = -1;
    // The eraser was slow, not crashed: the model ran it to its reset.
    std::string cpu;
    for (const auto& e : log.events)
        if (cpu.empty() && contains(e, "cpu: the program ran ")) cpu = e;
    EXPECT_TRUE(contains(cpu, "ended in a reset (COP reset: 0x00 written to ARMCOP)")) << cpu;
    EXPECT_FALSE(contains(cpu, "crashed")) << cpu;
    for (const auto& e : log.events) {
        std::sscanf(e.c_str(), " reset: the program runs for %ld ms", &deaf_ms);
        std::sscanf(e.c_str(), " the program's time is over: %ld bytes", &lost);
    }
    EXPECT_GT(deaf_ms, 2500);
    EXPECT_GE(lost, 1);
    bool after_reset = false, woken = false;
    for (const auto& u : log.rx) {
        if (after_reset && !woken) {
            EXPECT_EQ(u, std::vector<uint8_t>{0x0D});
            woken = true;  // the first byte the monitor took: its prompt came back
        }
        after_reset = after_reset || u == std::vector<uint8_t>{0xB4};
    }
    EXPECT_TRUE(woken);

    // The unit holds the new image, and the old firmware's sectors that it
    // does not use are blank.
    const auto state = sim.state();
    ASSERT_TRUE(state.ok());
    int wrong = 0;
    for (const auto& [address, byte] : file_bytes(fw)) {
        const bool in_memory = (address >= 0x700000 && address <= 0x7FFFFF) || (address >= 0x100000 && address <= 0x107FFF);
        if (in_memory && state.at(address) != byte && ++wrong <= 5)
            ADD_FAILURE() << std::hex << "at 0x" << address << ": unit 0x" << int(state.at(address)) << ", file 0x"
                          << int(byte);
    }
    EXPECT_EQ(wrong, 0);
    // kv3genfw spreads 4 used sectors at s * 768 / 4: those in between held
    // only the old firmware.
    EXPECT_TRUE(state.erased(0x700400, 0x2FC00));
    EXPECT_TRUE(state.erased(0x790400, 0x2FC00));
}

}  // namespace
