// A model of the S12XE family's flash module (FTM) as a program on the CPU
// sees it: its registers, the command sequence, the two P-Flash commands the
// eraser uses with their run times, protection, and the rule that a block
// cannot be read while a command runs on it.
//
// Registers (local addresses, the family's standard map):
//   0x0100 FCLKDIV  FDIVLD (bit 7, read only) and FDIV (bits 6-0, write once)
//   0x0102 FCCOBIX  index (bits 2-0) of the command word seen through FCCOB
//   0x0106 FSTAT    CCIF (7), ACCERR (5), FPVIOL (4), MGBUSY (3), MGSTAT (1-0)
//   0x010A FCCOB    the command word FCCOBIX selects (high, low byte)
// Commands (word 0 = command << 8 | global address bits 22-16, word 1 =
// address bits 15-0):
//   0x03 Erase Verify P-Flash Section: word 2 = phrases (8 bytes each); the
//        index must end on 2; MGSTAT0 set when the section is not blank.
//        Takes 450 bus cycles plus one a phrase.
//   0x0A Erase P-Flash Sector (1 KB): the index must end on 1. Takes 20020
//        flash-clock cycles plus 700 bus cycles (some 20 ms).
// A launch (CCIF written 1) is refused and nothing starts while ACCERR or
// FPVIOL is set. ACCERR: divider never written, wrong index, address outside
// P-Flash or not phrase aligned, a section crossing a block. FPVIOL: the
// target is protected, that is in the monitor's 4 KB 0x7FF000-0x7FFFFF, which
// holds the flash configuration field 0x7FFF00-0x7FFF0F; nothing is erased.
// Every erase or program command aimed there is also listed as a hit, from
// whatever program, for the tests to fail on. Other commands that erase or
// program stop the model unless they hit protection; the rest stop it too.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace kv3sim {

class Memories;

constexpr uint16_t REG_FCLKDIV = 0x0100;
constexpr uint16_t REG_FCCOBIX = 0x0102;
constexpr uint16_t REG_FSTAT = 0x0106;
constexpr uint16_t REG_FCCOB = 0x010A;

constexpr uint8_t FSTAT_MGBUSY = 0x08;
constexpr uint8_t FCLKDIV_FDIVLD = 0x80;

constexpr uint8_t CMD_ERASE_VERIFY_SECTION = 0x03;
constexpr uint8_t CMD_ERASE_SECTOR = 0x0A;

constexpr uint32_t PROTECTED_BASE = 0x7FF000;   // the monitor's 4 KB
constexpr uint32_t CONFIG_FIELD = 0x7FFF00;     // flash configuration field, 16 bytes

// One command as it was launched and as it ended.
struct FlashCommand {
    uint64_t cycle = 0;      // bus cycle of the launch
    uint8_t command = 0;
    uint32_t address = 0;    // global
    uint8_t fstat = 0;       // FSTAT when it ended (or at a refused launch)
};

struct FlashClock {
    uint32_t oscclk_hz = 8000000;  // the board's crystal
    uint32_t bus_hz = 4000000;     // OSCCLK / 2: the PLL is off
};

class FlashModule {
public:
    FlashModule(Memories& memories, const FlashClock& clock);

    // Register values out of reset; a command running is lost.
    void reset();
    // The registers modelled here; reads and writes of others are not.
    static bool owns(uint16_t reg);
    uint8_t read(uint16_t reg, uint64_t now);
    // Throws ModelStop for what the model does not do.
    void write(uint16_t reg, uint8_t value, uint64_t now);
    // Finishes the running command once its time has come.
    void advance(uint64_t now);
    bool running() const { return !(fstat_ & 0x80); }
    // The bus cycle at which the running command ends.
    uint64_t done_at() const { return done_at_; }
    // The global flash address lies in a block a command is working on.
    bool block_busy(uint32_t global) const;

    // A sector whose erase leaves its bytes as they are (a worn sector).
    void set_stuck_sector(uint32_t first) { stuck_ = first; has_stuck_ = true; }

    const std::vector<FlashCommand>& commands() const { return commands_; }
    const std::vector<std::string>& protected_hits() const { return hits_; }

private:
    void launch(uint64_t now);
    void finish();
    void refuse_launch(uint8_t bits, uint64_t now);
    void hit(const char* what, uint32_t address, uint64_t now);

    Memories& memories_;
    FlashClock clock_;
    uint8_t fclkdiv_ = 0;
    uint8_t fccobix_ = 0;
    uint8_t fstat_ = 0x80;
    uint16_t fccob_[8] = {};
    uint64_t done_at_ = 0;
    uint32_t busy_from_ = 0, busy_to_ = 0;  // block of the running command
    size_t running_ = 0;                    // its index in commands_
    bool has_stuck_ = false;
    uint32_t stuck_ = 0;
    std::vector<FlashCommand> commands_;
    std::vector<std::string> hits_;
};

}  // namespace kv3sim
