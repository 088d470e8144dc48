// The flash module as a program drives it through its registers: the launch
// rules and what breaks them (ACCERR), protection (FPVIOL), the error flags
// cleared by writing 1 and a launch refused while one is set, the
// write-once divider, the blank check's verdict, and the block kept busy.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/flash_module.h"
#include "sim/memory.h"

namespace {

using kv3sim::FlashModule;
using kv3sim::Memories;

constexpr uint8_t CCIF = 0x80, ACCERR = 0x20, FPVIOL = 0x10, MGBUSY = 0x08, MGSTAT0 = 0x01;

// Writes the command words through FCCOBIX/FCCOB, index ending on the last.
void load(FlashModule& f, const std::vector<uint16_t>& words, uint64_t now) {
    for (size_t i = 0; i < words.size(); ++i) {
        f.write(kv3sim::REG_FCCOBIX, static_cast<uint8_t>(i), now);
        f.write(kv3sim::REG_FCCOB, static_cast<uint8_t>(words[i] >> 8), now);
        f.write(kv3sim::REG_FCCOB + 1, static_cast<uint8_t>(words[i]), now);
    }
}

std::vector<uint16_t> command(uint8_t cmd, uint32_t global, std::vector<uint16_t> more = {}) {
    std::vector<uint16_t> w{static_cast<uint16_t>(cmd << 8 | ((global >> 16) & 0x7F)),
                            static_cast<uint16_t>(global & 0xFFFF)};
    w.insert(w.end(), more.begin(), more.end());
    return w;
}

TEST(FlashModule, LaunchRulesProtectionAndErrorFlags) {
    struct Case {
        const char* what;
        bool divider;
        std::vector<uint16_t> words;
        uint8_t fstat;      // once the command, if any, has ended
        bool erased;        // the sector at 0x734400 (or the one named) blank afterwards
        uint32_t sector;
    } cases[] = {
        {"erase with the divider set", true, command(0x0A, 0x734400), CCIF, true, 0x734400},
        {"divider never written", false, command(0x0A, 0x734400), CCIF | ACCERR, false, 0x734400},
        {"address not phrase aligned", true, command(0x0A, 0x734404), CCIF | ACCERR, false, 0x734400},
        {"address outside program flash", true, command(0x0A, 0x600000), CCIF | ACCERR, false, 0x734400},
        // Erase Verify Section must end its index on word 2.
        {"blank check with index 1", true, command(0x03, 0x734400), CCIF | ACCERR, false, 0x734400},
        {"blank check of a dirty sector", true, command(0x03, 0x734400, {128}), CCIF | MGSTAT0, false, 0x734400},
        {"blank check of a blank sector", true, command(0x03, 0x734000, {128}), CCIF, true, 0x734000},
        {"blank check crossing a block end", true, command(0x03, 0x73FC00, {256}), CCIF | ACCERR, false, 0x73FC00},
        {"blank check of no phrases", true, command(0x03, 0x734400, {0}), CCIF | ACCERR, false, 0x734400},
        // The monitor's 4 KB, the configuration field with it.
        {"erase of the monitor's sector", true, command(0x0A, 0x7FF000), CCIF | FPVIOL, false, 0x7FF000},
        {"erase of the configuration field", true, command(0x0A, 0x7FFF00), CCIF | FPVIOL, false, 0x7FFC00},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Memories m;
        for (uint32_t s : {0x734400u, 0x73FC00u, 0x7FF000u, 0x7FFC00u}) m.poke(s + 0x3FF, 0x00);
        FlashModule f(m, kv3sim::FlashClock{});
        f.reset();
        if (c.divider) f.write(kv3sim::REG_FCLKDIV, 0x07, 0);
        load(f, c.words, 0);
        f.write(kv3sim::REG_FSTAT, CCIF, 10);
        f.advance(10 + 200000);
        EXPECT_EQ(static_cast<int>(f.read(kv3sim::REG_FSTAT, 200010)), static_cast<int>(c.fstat));
        EXPECT_EQ(m.read(c.sector + 0x3FF) == 0xFF, c.erased);
        EXPECT_EQ(f.protected_hits().empty(), !(c.fstat & FPVIOL));
    }
}

TEST(FlashModule, AnErrorLeftSetRefusesTheNextLaunchUntilCleared) {
    Memories m;
    m.poke(0x734400, 0x00);
    FlashModule f(m, kv3sim::FlashClock{});
    f.reset();
    load(f, command(0x0A, 0x734400), 0);
    f.write(kv3sim::REG_FSTAT, CCIF, 0);  // no divider yet: ACCERR
    EXPECT_EQ(f.read(kv3sim::REG_FSTAT, 1), CCIF | ACCERR);
    f.write(kv3sim::REG_FCLKDIV, 0x07, 2);
    f.write(kv3sim::REG_FCLKDIV, 0x03, 3);  // written once only
    EXPECT_EQ(f.read(kv3sim::REG_FCLKDIV, 4), 0x87);
    f.write(kv3sim::REG_FSTAT, CCIF, 5);  // ACCERR still set: refused, nothing starts
    EXPECT_EQ(f.read(kv3sim::REG_FSTAT, 6), CCIF | ACCERR);
    EXPECT_FALSE(f.running());
    f.write(kv3sim::REG_FSTAT, ACCERR | FPVIOL, 7);  // cleared by writing 1
    EXPECT_EQ(f.read(kv3sim::REG_FSTAT, 8), CCIF);
    f.write(kv3sim::REG_FSTAT, CCIF, 9);
    ASSERT_TRUE(f.running());
    EXPECT_EQ(f.read(kv3sim::REG_FSTAT, 10), MGBUSY);
    // Its block cannot be read meanwhile; another block can.
    EXPECT_TRUE(f.block_busy(0x700000));
    EXPECT_FALSE(f.block_busy(0x740000));
    // 20020 cycles of the 1 MHz flash clock and 700 bus cycles: 80,780 bus cycles.
    EXPECT_EQ(f.done_at(), 9u + 80780u);
    f.advance(f.done_at() - 1);
    EXPECT_TRUE(f.running());
    f.advance(f.done_at());
    EXPECT_EQ(f.read(kv3sim::REG_FSTAT, f.done_at()), CCIF);
    EXPECT_EQ(m.read(0x734400), 0xFF);
}

}  // namespace
