// The microcontroller around the CPU model: its memory map, 8 KB of RAM, the
// flash module, the COP watchdog, and the monitor's rule at every reset. It
// runs what flash holds, as a unit does after C_RESET when a user program is
// there, until the program is gone or a bound is reached.
//
// What the model assumes of the boot monitor (not modelled itself):
// - on every reset it keeps control when the reset pseudo-vector 0x7FEFFE is
//   erased; otherwise it starts the program through the pseudo-vector table
//   at 0xEF10-0xEFFF: after power-on, an external reset or C_RESET through
//   0xEFFE, after a COP reset through 0xEFFA (the hardware vectors at
//   0xFF10-0xFFFF are its own);
// - before it starts a program it has set the flash divider for the board's
//   8 MHz crystal (FCLKDIV 0x87), unless `monitor_sets_divider` says not;
// - it leaves the COP as its flash options set it (`cop_rate`, `cop_locked`),
//   XGATE stopped unless `xgate_running` says it started it, PPAGE at 0xFE,
//   the PLL off (bus clock 4 MHz), no interrupt source enabled, and the CPU
//   as out of reset (I and X masked);
// - a jump to the address its hardware reset vector 0xFFFE holds is its
//   reset code, and counts as a reset; the time it spends itself is not
//   counted.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sim/flash_module.h"

namespace kv3sim {

class Memories;

// Enough for the eraser on a unit whose whole flash is dirty (some 84 million
// bus cycles, 21 s at 4 MHz) more than twice over.
constexpr uint64_t PROGRAM_CYCLE_BOUND = 200000000;

struct McuSetup {
    bool monitor_sets_divider = true;
    uint8_t cop_rate = 0;       // COPCTL CR2:CR0 from reset; 0: off
    bool cop_locked = false;    // COPCTL written already: later writes are ignored
    bool xgate_running = false; // the monitor left XGATE enabled (XGMCTL XGE set)
    bool has_stuck_sector = false;
    uint32_t stuck_sector = 0;  // its erase leaves it as it is
    uint64_t cycle_bound = PROGRAM_CYCLE_BOUND;
    FlashClock clock;
};

enum class RunEnd {
    Monitor,   // the program reset the processor and the monitor kept control
    Running,   // still running at the cycle bound
    Stopped,   // the model could not follow it (`why` says where)
    Crashed,   // the program went wrong: an illegal opcode, a runaway, a reset
               // loop, a protection violation, a flash command with XGATE on
               // (`why` says what and where)
    Background // BGND: the CPU waits for a debugger
};

struct ProgramRun {
    RunEnd end = RunEnd::Monitor;
    std::string why;                      // for Stopped
    uint64_t cycles = 0;                  // bus cycles, all starts together
    uint64_t instructions = 0;            // instructions the model ran (not the wait rounds it counted)
    int starts = 0;                       // times the monitor started the program
    std::vector<std::string> resets;      // what caused each reset the program caused
    std::vector<FlashCommand> commands;   // flash commands in launch order
    std::vector<std::string> protected_hits;
    uint8_t fclkdiv = 0;                  // FCLKDIV as the program left it
};

// The monitor's reset rule: a user program is there to start.
bool user_vector_present(const Memories& memories);

// What the sample firmware generator writes where a program's code would
// start: its files stand in for firmware but hold no code. The reset
// pseudo-vector points at these 16 bytes.
constexpr char STAND_IN_MARKER[] = "KV3GENFW NO CODE";

// The reset pseudo-vector points at STAND_IN_MARKER: the flash holds a
// stand-in firmware image, which a unit runs as its firmware without the
// processor model.
bool stand_in_firmware(const Memories& memories);

// Runs the program in flash from a power-on or C_RESET. Needs a user reset
// vector; the flash afterwards is what the program left.
ProgramRun run_user_program(Memories& memories, const McuSetup& setup);

// One line for the transcript: how the run ended.
std::string describe(const ProgramRun& run);

}  // namespace kv3sim
