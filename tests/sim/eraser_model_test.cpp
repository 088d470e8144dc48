// The loader's eraser, as the loader writes it, run on the processor model:
// what it erases, in which order, how it ends, and that broken variants of it
// are caught by the same checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "image/eraser.h"
#include "sim/mcu.h"
#include "sim/memory.h"
#include "sim/srec.h"
#include "support/eraser_records.h"

using kv3test::eraser_records;

namespace {

using kv3sim::Memories;
using kv3sim::McuSetup;
using kv3sim::ProgramRun;
using kv3sim::RunEnd;

constexpr uint32_t OWN_VECTORS = 0x7FEC00;  // the eraser's own two sectors
constexpr uint32_t OWN_CODE = 0x7FC000;
constexpr uint32_t CODE_END = 0x7FC31E;
constexpr uint32_t VECTORS = 0x7FEF10, VECTORS_END = 0x7FF000;
// The stated bound: a unit whose every sector is dirty is erased within 88
// million bus cycles, 22 s at the 4 MHz bus clock the monitor leaves.
constexpr uint64_t ERASE_ALL_BOUND = 88000000;

// Old firmware all over program flash: every sector dirty, some bytes deep
// inside a sector only (a blank check of the first bytes would miss them).
void dirty_everything(Memories& m) {
    for (uint32_t a = kv3sim::PFLASH_BASE; a < kv3sim::MONITOR_BASE; a += 0x100) m.poke(a + (a >> 10) % 0x100, 0x5A);
}

// The eraser's bytes placed as a complete C_WRITEX sequence leaves them;
// records listed in `missing` stay 0xFF, as after a failed write.
void place_eraser(Memories& m, const std::set<size_t>& missing = {}) {
    const auto records = eraser_records();
    for (size_t i = 0; i < records.size(); ++i) {
        const auto& r = records[i];
        for (size_t k = 0; k < r.data.size(); ++k)
            m.poke(r.address + static_cast<uint32_t>(k), missing.count(i) ? 0xFF : r.data[k]);
    }
    // What the eraser does not cover in its sectors is erased, as the
    // monitor's erase-all leaves main flash.
    for (uint32_t a = OWN_CODE + 0x31E; a < OWN_CODE + 0x400; ++a) m.poke(a, 0xFF);
}

// The eraser's own check: CRC-16 (0x1021, MSB first, from 0xFFFF) of its code
// without the CRC word, then of its vectors; written into the CRC word.
void fix_crc(Memories& m) {
    uint16_t crc = 0xFFFF;
    auto run = [&](uint32_t from, uint32_t to) {
        for (uint32_t a = from; a < to; ++a) {
            crc ^= static_cast<uint16_t>(m.read(a) << 8);
            for (int i = 0; i < 8; ++i) crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
        }
    };
    run(OWN_CODE, CODE_END - 2);
    run(VECTORS, VECTORS_END);
    m.poke(CODE_END - 2, static_cast<uint8_t>(crc >> 8));
    m.poke(CODE_END - 1, static_cast<uint8_t>(crc));
}

std::string hex6(uint32_t a) {
    char t[16];
    std::snprintf(t, sizeof t, "0x%06X", a);
    return t;
}

bool blank(const Memories& m, uint32_t sector) {
    for (uint32_t a = sector; a < sector + kv3sim::SECTOR_SIZE; ++a)
        if (m.read(a) != 0xFF) return false;
    return true;
}

std::vector<uint32_t> sector_erases(const ProgramRun& run) {
    std::vector<uint32_t> v;
    for (const auto& c : run.commands)
        if (c.command == kv3sim::CMD_ERASE_SECTOR) v.push_back(c.address & ~0x3FFu);
    return v;
}

// Everything wrong with a run that should have erased the whole program flash
// outside the monitor's area (but the sector `stuck`, if given), its own two
// sectors last, and ended in a reset. Empty: a good run.
std::vector<std::string> problems(const ProgramRun& run, const Memories& before, const Memories& after,
                                  uint32_t stuck = 0) {
    std::vector<std::string> p;
    for (const auto& h : run.protected_hits) p.push_back("protected flash hit: " + h);
    if (run.end == RunEnd::Stopped) p.push_back("the model stopped: " + run.why);
    if (run.end != RunEnd::Monitor || run.resets.empty()) p.push_back("did not end in a reset: " + kv3sim::describe(run));
    if (run.cycles > ERASE_ALL_BOUND) p.push_back("over the cycle bound: " + std::to_string(run.cycles));
    std::vector<uint32_t> dirty;
    for (uint32_t s = kv3sim::PFLASH_BASE; s < kv3sim::MONITOR_BASE; s += kv3sim::SECTOR_SIZE)
        if (s != stuck && !blank(after, s)) dirty.push_back(s);
    if (!dirty.empty())
        p.push_back(std::to_string(dirty.size()) + " sector(s) not blank, the first at " + hex6(dirty[0]));
    for (uint32_t a = kv3sim::MONITOR_BASE; a < kv3sim::PFLASH_END; ++a)
        if (before.read(a) != after.read(a)) {
            p.push_back("monitor area changed at " + hex6(a));
            break;
        }
    if (before.data() != after.data()) p.push_back("data pages changed");
    const auto erases = sector_erases(run);
    const size_t n = erases.size();
    if (n < 2 || erases[n - 2] != OWN_VECTORS || erases[n - 1] != OWN_CODE ||
        std::count(erases.begin(), erases.end(), OWN_CODE) != 1 ||
        std::count(erases.begin(), erases.end(), OWN_VECTORS) != 1)
        p.push_back("own sectors not erased last, once each");
    return p;
}

// Finds `pattern` in the eraser's code (exactly once) and returns its address.
uint32_t find_code(const Memories& m, const std::vector<uint8_t>& pattern) {
    uint32_t found = 0;
    int count = 0;
    for (uint32_t a = OWN_CODE; a + pattern.size() <= CODE_END; ++a) {
        bool same = true;
        for (size_t k = 0; k < pattern.size() && same; ++k) same = m.read(a + static_cast<uint32_t>(k)) == pattern[k];
        if (same) {
            found = a;
            ++count;
        }
    }
    EXPECT_EQ(count, 1) << "pattern not unique in the eraser";
    return found;
}

std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += x + "\n";
    return s;
}

TEST(EraserOnTheModel, ErasesEverySectorButTheMonitorsOwnTwoLastThenResets) {
    struct Case {
        std::string what;
        bool divider_set;
        uint8_t cop_rate;
        bool cop_locked;
        bool xgate_running;
    };
    std::vector<Case> cases = {
        {"the monitor set the divider, COP off", true, 0, false, false},
        {"the divider not set", false, 0, false, false},
        // The COP locked off: the wrong key does nothing, and the program
        // enters the monitor through its reset vector after its delay.
        {"the COP locked off by the monitor's options", true, 0, true, false},
        // The monitor started XGATE: the eraser must stop it before its first
        // flash command.
        {"XGATE left running by the monitor", true, 0, false, true},
    };
    // The COP running from reset at each of its rates, 2^14 to 2^24 crystal
    // cycles: the eraser services it in every loop that outlasts the
    // shortest period, and at the longest it still outlasts a whole erase.
    for (uint8_t rate = 1; rate <= 7; ++rate)
        cases.push_back({"the COP running from reset at rate " + std::to_string(rate), rate % 2 == 0, rate, true, false});
    // Running but not locked: the eraser's own write picks the fastest rate.
    cases.push_back({"the COP running at its slowest rate, not locked", true, 7, false, false});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Memories m;
        dirty_everything(m);
        place_eraser(m);
        const Memories before = m;
        McuSetup setup;
        setup.monitor_sets_divider = c.divider_set;
        setup.cop_rate = c.cop_rate;
        setup.cop_locked = c.cop_locked;
        setup.xgate_running = c.xgate_running;
        const ProgramRun run = kv3sim::run_user_program(m, setup);
        EXPECT_EQ(joined(problems(run, before, m)), "") << kv3sim::describe(run);
        EXPECT_EQ(run.starts, 1);
        EXPECT_EQ(run.fclkdiv, 0x87);  // 8 MHz / 8: a 1 MHz flash clock
        EXPECT_EQ(sector_erases(run).size(), 1020u);
        std::printf("every sector dirty, %s: erased in %llu bus cycles, %.1f s at 4 MHz\n", c.what.c_str(),
                    static_cast<unsigned long long>(run.cycles), static_cast<double>(run.cycles) / 4e6);
        // How it ends: the COP reset it forces (a wrong key resets at any
        // rate), or, with the COP locked off, the jump to the monitor's reset
        // code.
        const bool cop_reset_possible = !(c.cop_locked && c.cop_rate == 0);
        EXPECT_EQ(run.resets.empty() ? "no reset" : run.resets.back(),
                  cop_reset_possible ? "COP reset: 0x00 written to ARMCOP" : "the program jumped to the monitor's reset code");
        EXPECT_FALSE(kv3sim::user_vector_present(m));
    }
}

TEST(EraserOnTheModel, MostlyBlankFlashIsCheckedNotErased) {
    // As after the monitor's erase-all: only a few extra-flash sectors dirty.
    Memories m;
    for (uint32_t s : {0x700000u, 0x734400u, 0x7BFC00u}) m.poke(s + 0x3FF, 0x00);
    place_eraser(m);
    const Memories before = m;
    const ProgramRun run = kv3sim::run_user_program(m, McuSetup{});
    EXPECT_EQ(joined(problems(run, before, m)), "");
    EXPECT_EQ(sector_erases(run), (std::vector<uint32_t>{0x700000, 0x734400, 0x7BFC00, OWN_VECTORS, OWN_CODE}));
    EXPECT_LT(run.cycles, 2000000u);  // half a second at 4 MHz
}

TEST(EraserOnTheModel, ASectorThatStaysDirtyIsRetriedThenLeft) {
    Memories m;
    dirty_everything(m);
    place_eraser(m);
    const Memories before = m;
    McuSetup setup;
    setup.has_stuck_sector = true;
    setup.stuck_sector = 0x734400;
    const ProgramRun run = kv3sim::run_user_program(m, setup);
    EXPECT_EQ(joined(problems(run, before, m, 0x734400)), "");
    EXPECT_FALSE(blank(m, 0x734400));
    int erases = 0, verifies = 0;
    for (const auto& c : run.commands)
        if ((c.address & ~0x3FFu) == 0x734400) {
            ++(c.command == kv3sim::CMD_ERASE_SECTOR ? erases : verifies);
        }
    EXPECT_EQ(erases, 3);    // ERASE_TRIES
    EXPECT_EQ(verifies, 4);  // before the first erase and after each
}

TEST(EraserOnTheModel, WithAnyOneBlockMissingItErasesAtMostItsOwnSectors) {
    const size_t records = eraser_records().size();
    ASSERT_EQ(records, 65u);
    int reset = 0, stopped = 0, not_started = 0;
    Memories whole;
    place_eraser(whole);
    const uint32_t plan_at = find_code(whole, {0x03, 0xF0, 0x70, 0x00, 0x00});
    for (size_t missing = 0; missing < records; ++missing) {
        SCOPED_TRACE("record " + std::to_string(missing) + " missing");
        Memories m;
        for (uint32_t s : {0x700000u, 0x7C0000u, 0x7FC400u}) m.poke(s, 0x00);
        place_eraser(m, {missing});
        const Memories before = m;
        const ProgramRun run = kv3sim::run_user_program(m, McuSetup{});
        EXPECT_TRUE(run.protected_hits.empty());
        // No flash command outside its own two sectors: the plan is never run.
        for (const auto& c : run.commands) {
            const uint32_t s = c.address & ~0x3FFu;
            EXPECT_TRUE(s == OWN_CODE || s == OWN_VECTORS) << hex6(c.address);
        }
        for (uint32_t s = kv3sim::PFLASH_BASE; s < kv3sim::PFLASH_END; s += kv3sim::SECTOR_SIZE) {
            if (s == OWN_CODE || s == OWN_VECTORS) continue;
            for (uint32_t a = s; a < s + kv3sim::SECTOR_SIZE; a += 0x40) ASSERT_EQ(m.read(a), before.read(a));
        }
        const uint32_t at = eraser_records()[missing].address;
        if (run.starts == 0) {
            // The block with the reset pseudo-vector: the monitor starts nothing.
            ++not_started;
            EXPECT_EQ(at, 0x7FEFF0u);
        } else if (run.end == RunEnd::Stopped || run.end == RunEnd::Crashed) {
            // A hole in its code: 0xFF bytes run as instructions until the
            // program crashes, or reaches what the model does not follow.
            ++stopped;
            EXPECT_LT(at, plan_at) << kv3sim::describe(run);
        } else {
            // The check failed: both own sectors erased, vectors first, and
            // then a reset into a monitor that keeps control.
            ++reset;
            EXPECT_EQ(run.end, RunEnd::Monitor) << kv3sim::describe(run);
            EXPECT_EQ(sector_erases(run), (std::vector<uint32_t>{OWN_VECTORS, OWN_CODE}));
            EXPECT_FALSE(kv3sim::user_vector_present(m));
        }
        // Data (plan, CRC table, CRC word, vectors): the program runs as
        // written and finds the damage.
        if (at >= plan_at && at != 0x7FEFF0u) {
            EXPECT_EQ(run.end, RunEnd::Monitor) << kv3sim::describe(run);
        }
    }
    EXPECT_EQ(not_started, 1);
    EXPECT_EQ(reset + stopped + not_started, 65);
    std::printf("missing one block: %d reset after erasing the own sectors, %d stopped the model, %d not started\n",
                reset, stopped, not_started);
}

TEST(EraserOnTheModel, AProgramThatNeverEndsMeetsTheCycleBound) {
    Memories m;
    const uint8_t loop[] = {0x14, 0x10, 0x20, 0xFE};  // SEI; BRA *
    for (uint32_t i = 0; i < sizeof loop; ++i) m.poke(0x7FC000 + i, loop[i]);
    m.poke(0x7FEFFE, 0xC0);
    m.poke(0x7FEFFF, 0x00);
    McuSetup setup;
    setup.cycle_bound = 100000;
    const ProgramRun run = kv3sim::run_user_program(m, setup);
    EXPECT_EQ(run.end, RunEnd::Running);
    EXPECT_GE(run.cycles, 100000u);
    EXPECT_LT(run.cycles, 100010u);
    EXPECT_NE(kv3sim::describe(run).find("still running at the bound"), std::string::npos);
}

TEST(EraserOnTheModel, AWaitEndsOnlyInACopReset) {
    // SEI; LDS #$3000; WAI: no interrupt can come, the COP resets the
    // processor at its time-out, and the program starts again as before.
    Memories m;
    const uint8_t code[] = {0x14, 0x10, 0xCF, 0x30, 0x00, 0x3E};
    for (uint32_t i = 0; i < sizeof code; ++i) m.poke(0x7FC000 + i, code[i]);
    for (uint32_t v : {0x7FEFFAu, 0x7FEFFEu}) {
        m.poke(v, 0xC0);
        m.poke(v + 1, 0x00);
    }
    McuSetup setup;
    setup.cop_rate = 1;
    setup.cop_locked = true;
    const ProgramRun run = kv3sim::run_user_program(m, setup);
    EXPECT_EQ(run.end, RunEnd::Crashed) << kv3sim::describe(run);
    ASSERT_FALSE(run.resets.empty());
    EXPECT_EQ(run.resets[0], "COP reset: the watchdog was not serviced in time");
    // 2^14 crystal cycles at 8 MHz: 8192 bus cycles at 4 MHz, from the start.
    EXPECT_GE(run.cycles, 8192u);
    EXPECT_LT(run.cycles, 3 * 8192u);
    EXPECT_NE(kv3sim::describe(run).find("reset loop"), std::string::npos) << kv3sim::describe(run);
}

// ---- broken erasers ---------------------------------------------------------

TEST(EraserOnTheModel, BrokenErasersAreCaught) {
    struct Patch {
        std::vector<uint8_t> find;
        size_t offset;
        uint8_t value;
    };
    struct Variant {
        const char* what;
        std::vector<Patch> patches;
        const char* caught_by;
    } variants[] = {
        {"first plan entry one sector too long (1009)", {{{0x03, 0xF0, 0x70, 0x00, 0x00}, 1, 0xF1}},
         "own sectors not erased last"},
        {"branch after the first blank check inverted (beq -> bne)", {{{0x86, 0x03, 0x07, 0x1B, 0x27}, 4, 0x26}},
         "not blank"},
        {"page byte stepped one sector early (cpx #$F800)", {{{0x8E, 0xFC, 0x00}, 1, 0xF8}}, "not blank"},
        {"divider for a 4 MHz crystal (FDIV 3)", {{{0x18, 0x0B, 0x07, 0x01, 0x00}, 2, 0x03}}, "flash clock"},
        {"monitor guard one sector high and the second plan entry three longer",
         {{{0x8E, 0xF0, 0x00}, 1, 0xF4}, {{0x00, 0x0A, 0x7F, 0xC4, 0x00}, 1, 0x0D}},
         "protected flash hit: Erase P-Flash Sector at 0x7FF000 hits the monitor's 4 KB"},
    };
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.what);
        Memories m;
        dirty_everything(m);
        place_eraser(m);
        for (const Patch& p : v.patches) m.poke(find_code(m, p.find) + static_cast<uint32_t>(p.offset), p.value);
        fix_crc(m);  // so that its own check passes and the broken plan runs
        const Memories before = m;
        McuSetup setup;
        setup.monitor_sets_divider = false;
        setup.cycle_bound = ERASE_ALL_BOUND + 1;
        const ProgramRun run = kv3sim::run_user_program(m, setup);
        const std::string found = joined(problems(run, before, m));
        EXPECT_NE(found.find(v.caught_by), std::string::npos) << found;
        std::printf("broken eraser, %s: caught by \"%s\"\n", v.what,
                    found.substr(0, found.find('\n')).c_str());
    }
}

}  // namespace
