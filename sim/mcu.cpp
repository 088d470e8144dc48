#include "sim/mcu.h"

#include <algorithm>
#include <cstdio>

#include "sim/cpu_s12x.h"
#include "sim/memory.h"

namespace kv3sim {

namespace {

constexpr uint16_t GPAGE = 0x0010, DIRECT = 0x0011, PPAGE = 0x0015;
constexpr uint16_t COPCTL = 0x003C;
constexpr uint16_t ARMCOP = 0x003F;
constexpr uint16_t XGMCTL = 0x0380;
constexpr uint8_t XGE = 0x80;  // XGMCTL: XGATE enabled
constexpr uint16_t REGISTERS_END = 0x0800;
constexpr uint16_t RAM_FROM = 0x2000, RAM_TO = 0x4000;  // fixed RAM, global 0x0FE000-0x0FFFFF
constexpr uint16_t FLASH_FROM = 0x4000;                 // 0x4000-0xFFFF: global 0x7F4000-0x7FFFFF
constexpr uint32_t FLASH_GLOBAL = 0x7F0000;             // (PPAGE 0xFE in the window)
constexpr uint32_t MONITOR_GLOBAL = 0x7FF000;
constexpr uint32_t RAM_GLOBAL = 0x0FE000;
constexpr uint16_t VECTOR_RESET = 0xEFFE, VECTOR_COP = 0xEFFA;
constexpr int MAX_STARTS = 1000;

std::string hex(uint32_t v, int digits) {
    char t[16];
    std::snprintf(t, sizeof t, "0x%0*X", digits, v);
    return t;
}

// A reset the program caused.
struct ResetSignal {
    std::string why;
    bool cop;
};

// Words are stored high byte first, so bytes 0xF0 0x00 read as 0xF000.
uint16_t global16(const Memories& m, uint32_t global) {
    return static_cast<uint16_t>(m.read(global) << 8 | m.read(global + 1));
}

class Mcu final : public CpuBus {
public:
    Mcu(Memories& memories, const McuSetup& setup)
        : memories_(memories), setup_(setup), flash_(memories, setup.clock), cpu_(*this),
          ram_(RAM_TO - RAM_FROM, 0), ram_written_(RAM_TO - RAM_FROM, false) {
        if (setup.has_stuck_sector) flash_.set_stuck_sector(setup.stuck_sector & ~(SECTOR_SIZE - 1));
    }

    ProgramRun run();

    uint8_t fetch(uint16_t a) override {
        if (a < RAM_FROM)
            throw ProgramFault("runaway: instruction fetch from " + hex(a, 4) + ", outside RAM and flash");
        if (a < RAM_TO && !ram_written_[a - RAM_FROM])
            throw ProgramFault("runaway: instruction fetch from RAM at " + hex(a, 4) + " that nothing wrote");
        if (a >= FLASH_FROM && flash_global(a) >= MONITOR_GLOBAL)
            throw ProgramFault("runaway: the program runs into the monitor's code at " + hex(a, 4));
        return read(a);
    }

    uint8_t read(uint16_t a) override {
        if (a < REGISTERS_END) return read_register(a);
        if (a >= RAM_FROM && a < RAM_TO) return read_ram(a);
        if (a >= FLASH_FROM) return read_flash(flash_global(a), a);
        throw ModelStop("read of " + hex(a, 4) + ", which the model does not map");
    }

    void write(uint16_t a, uint8_t v) override {
        if (a < REGISTERS_END) return write_register(a, v);
        if (a >= RAM_FROM && a < RAM_TO) return write_ram(a, v);
        if (a >= FLASH_FROM) throw ModelStop("write to flash at " + hex(a, 4));
        throw ModelStop("write to " + hex(a, 4) + ", which the model does not map");
    }

    // The G* instructions' global addresses: registers, the fixed RAM and
    // the program flash.
    uint8_t read_global(uint32_t g) override {
        if (g < REGISTERS_END) return read_register(static_cast<uint16_t>(g));
        if (g >= RAM_GLOBAL && g < RAM_GLOBAL + (RAM_TO - RAM_FROM))
            return read_ram(static_cast<uint16_t>(RAM_FROM + (g - RAM_GLOBAL)));
        if (g >= PFLASH_BASE && g < PFLASH_END) return read_flash(g, 0);
        throw ModelStop("global read of " + hex(g, 6) + ", which the model does not map");
    }

    void write_global(uint32_t g, uint8_t v) override {
        if (g < REGISTERS_END) return write_register(static_cast<uint16_t>(g), v);
        if (g >= RAM_GLOBAL && g < RAM_GLOBAL + (RAM_TO - RAM_FROM))
            return write_ram(static_cast<uint16_t>(RAM_FROM + (g - RAM_GLOBAL)), v);
        if (g >= PFLASH_BASE && g < PFLASH_END) throw ModelStop("global write to flash at " + hex(g, 6));
        throw ModelStop("global write to " + hex(g, 6) + ", which the model does not map");
    }

private:
    // Local 0x4000-0x7FFF and 0xC000-0xFFFF are the fixed pages 0xFD and
    // 0xFF; 0x8000-0xBFFF the page PPAGE selects.
    uint32_t flash_global(uint16_t a) const {
        if (a >= 0x8000 && a < 0xC000) return 0x400000u + (static_cast<uint32_t>(cpu_.ppage) << 14) + (a - 0x8000u);
        return FLASH_GLOBAL + a;
    }

    uint8_t read_ram(uint16_t a) {
        if (!ram_written_[a - RAM_FROM]) throw ModelStop("read of RAM at " + hex(a, 4) + " that nothing wrote");
        return ram_[a - RAM_FROM];
    }

    void write_ram(uint16_t a, uint8_t v) {
        if (!ram_written_[a - RAM_FROM] || ram_[a - RAM_FROM] != v) note_change();
        ram_[a - RAM_FROM] = v;
        ram_written_[a - RAM_FROM] = true;
    }

    // `local` 0: reached by its global address.
    uint8_t read_flash(uint32_t global, uint16_t local) {
        if (global < PFLASH_BASE)
            throw ModelStop("read of " + hex(global, 6) + " through PPAGE, which the model does not map");
        flash_.advance(now_);
        if (flash_.block_busy(global))
            throw ModelStop("read of flash at " +
                            (local ? hex(local, 4) + " (global " + hex(global, 6) + ")" : hex(global, 6)) +
                            " while a flash command works on its block");
        return memories_.read(global);
    }

    uint8_t read_register(uint16_t a) {
        if (a == GPAGE) return cpu_.gpage;
        if (a == DIRECT) return cpu_.direct;
        if (a == PPAGE) return cpu_.ppage;
        if (FlashModule::owns(a)) return flash_.read(a, now_);
        if (a == COPCTL) return cop_rate_;
        if (a == ARMCOP) return 0;
        if (a == XGMCTL || a == XGMCTL + 1) return a == XGMCTL ? 0 : xgmctl_;
        throw ModelStop("read of register " + hex(a, 4) + ", which the model does not have");
    }

    void write_register(uint16_t a, uint8_t v) {
        if (a != ARMCOP) note_change();
        if (a == GPAGE) {
            cpu_.gpage = v & 0x7F;
            return;
        }
        if (a == DIRECT) {
            cpu_.direct = v;
            return;
        }
        if (a == PPAGE) {
            cpu_.ppage = v;
            return;
        }
        if (a == REG_FSTAT && (v & 0x80) && (xgmctl_ & XGE))
            throw ProgramFault("flash command launched at " + hex(at_, 4) + " while XGATE is enabled (XGMCTL " +
                               hex(xgmctl_, 2) +
                               "): XGATE can still take the bus and fetch from the flash it works on");
        if (FlashModule::owns(a)) return flash_.write(a, v, now_);
        if (a == COPCTL) {
            if (cop_locked_) return;  // write once after reset
            if (v & 0x80) throw ModelStop("COP window mode (COPCTL " + hex(v, 2) + ") is not modelled");
            cop_rate_ = v & 0x07;
            cop_locked_ = true;
            cop_since_ = now_;
            return;
        }
        if (a == ARMCOP) {
            if (cop_rate_ == 0) return;  // the COP is off: writes do nothing
            if (v == 0x55) {
                cop_armed_ = true;
            } else if (v == 0xAA) {
                if (cop_armed_) {
                    cop_since_ = now_;
                    for (Round& r : rounds_) r.serviced = true;
                }
                cop_armed_ = false;
            } else {
                throw ResetSignal{"COP reset: " + hex(v, 2) + " written to ARMCOP", true};
            }
            return;
        }
        if (a == XGMCTL) {  // the high byte masks which control bits the low byte writes
            xgmask_ = v;
            return;
        }
        if (a == XGMCTL + 1) {
            xgmctl_ = static_cast<uint8_t>((xgmctl_ & ~xgmask_) | (v & xgmask_));
            return;
        }
        throw ModelStop("write of " + hex(v, 2) + " to register " + hex(a, 4) + ", which the model does not have");
    }

    // The COP's time-out at its rate: 2^14 to 2^24 crystal cycles, in bus cycles.
    uint64_t cop_period() const {
        static const int SHIFT[8] = {0, 14, 16, 18, 20, 22, 23, 24};
        return (1ull << SHIFT[cop_rate_]) * setup_.clock.bus_hz / setup_.clock.oscclk_hz;
    }

    void check_cop() {
        if (cop_rate_ == 0) return;
        if (now_ - cop_since_ >= cop_period())
            throw ResetSignal{"COP reset: the watchdog was not serviced in time", true};
    }

    // A program waiting for a flash command goes round the same loop many
    // thousand times. When one round, from a backward jump or branch to the
    // next one to the same place, changed nothing but the time (the same
    // registers, no RAM or register changed, the COP serviced or off), the
    // rounds up to just before the command ends are the same: they are
    // counted, not run. (Calls to a routine lower down count as backward
    // jumps too, so the last few places are remembered.)
    void skip_wait_rounds(uint16_t from_pc) {
        if (cpu_.pc > from_pc) return;  // a branch to itself is a round too
        const Round now_round{cpu_.pc, cpu_.a, cpu_.b, cpu_.x, cpu_.y, cpu_.sp, cpu_.ccr, now_, false, false};
        for (Round& r : rounds_) {
            const bool same = r.at != 0 && r.pc == now_round.pc && r.a == now_round.a && r.b == now_round.b &&
                              r.x == now_round.x && r.y == now_round.y && r.sp == now_round.sp &&
                              r.ccr == now_round.ccr;
            if (!same) continue;
            if (flash_.running() && !r.changed && (r.serviced || cop_rate_ == 0)) {
                const uint64_t period = now_ - r.at;
                const uint64_t left = flash_.done_at() > now_ ? flash_.done_at() - now_ : 0;
                const uint64_t rounds = left / period > 1 ? left / period - 1 : 0;
                now_ += rounds * period;
                cop_since_ += rounds * period;
            }
            r = now_round;
            r.at = now_;
            return;
        }
        rounds_[next_round_] = now_round;
        next_round_ = (next_round_ + 1) % ROUNDS;
    }

    void note_change() {
        for (Round& r : rounds_) r.changed = true;
    }

    void hardware_reset() {
        flash_.reset();
        cop_rate_ = setup_.cop_rate & 0x07;
        cop_locked_ = setup_.cop_locked;
        cop_since_ = now_;
        cop_armed_ = false;
        xgmctl_ = setup_.xgate_running ? XGE : 0;
        xgmask_ = 0;
    }

    Memories& memories_;
    McuSetup setup_;
    FlashModule flash_;
    CpuS12x cpu_;
    std::vector<uint8_t> ram_;
    std::vector<bool> ram_written_;
    uint64_t now_ = 0;
    uint16_t at_ = 0;  // the instruction being run
    uint64_t instructions_ = 0;
    uint8_t cop_rate_ = 0;
    bool cop_locked_ = false;
    bool cop_armed_ = false;
    uint64_t cop_since_ = 0;
    uint8_t xgmctl_ = 0, xgmask_ = 0;
    // The CPU state on arrival at a jump target, with what has happened since. Equal registers
    // alone do not prove a repeat, hence the two flags.
    struct Round {
        uint16_t pc;
        uint8_t a, b;
        uint16_t x, y, sp;
        uint8_t ccr;
        uint64_t at;     // 0: none yet
        bool changed;    // since then: RAM or a register changed
        bool serviced;   // since then: the COP was serviced
    };
    static constexpr int ROUNDS = 4;
    Round rounds_[ROUNDS] = {};
    int next_round_ = 0;
};

ProgramRun Mcu::run() {
    ProgramRun r;
    uint16_t vector = VECTOR_RESET;
    const uint16_t monitor_entry = global16(memories_, PFLASH_END - 2);
    size_t erases_last = 0;
    uint16_t vector_last = 0;
    std::vector<uint8_t> ram_last;
    std::vector<bool> ram_written_last;
    for (bool going = true; going;) {
        hardware_reset();
        if (!user_vector_present(memories_)) {
            r.end = RunEnd::Monitor;
            break;
        }
        if (r.starts == MAX_STARTS) {
            r.end = RunEnd::Crashed;
            r.why = "reset loop: started " + std::to_string(MAX_STARTS) +
                    " times, every run ending in a reset, the last at " + hex(at_, 4) + " (" + r.resets.back() + ")";
            break;
        }
        // A start with the flash, the RAM and the vector as at the last one
        // runs as that one did, into the same reset, for ever.
        size_t erases = 0;
        for (const FlashCommand& c : flash_.commands()) erases += c.command == CMD_ERASE_SECTOR;
        if (r.starts > 0 && erases == erases_last && vector == vector_last && ram_ == ram_last &&
            ram_written_ == ram_written_last) {
            r.end = RunEnd::Crashed;
            r.why = "reset loop: started again as it was at its last start, which ended in a reset at " + hex(at_, 4) +
                    " (" + r.resets.back() + "): it would go on for ever";
            break;
        }
        erases_last = erases;
        vector_last = vector;
        ram_last = ram_;
        ram_written_last = ram_written_;
        if (setup_.monitor_sets_divider) flash_.write(REG_FCLKDIV, 0x07, now_);
        cpu_.reset(global16(memories_, FLASH_GLOBAL + vector));
        ++r.starts;
        try {
            for (;;) {
                if (now_ >= setup_.cycle_bound) {
                    r.end = RunEnd::Running;
                    going = false;
                    break;
                }
                if (cpu_.pc == monitor_entry)
                    throw ResetSignal{"the program jumped to the monitor's reset code", false};
                const uint16_t from_pc = cpu_.pc;
                at_ = from_pc;
                now_ += static_cast<uint64_t>(cpu_.step());
                ++instructions_;
                if (!flash_.protected_hits().empty())
                    throw ProgramFault("protection violation: " + flash_.protected_hits().back() + ", launched at " +
                                       hex(at_, 4));
                skip_wait_rounds(from_pc);
                flash_.advance(now_);
                check_cop();
                if (cpu_.in_background()) {
                    r.end = RunEnd::Background;
                    r.why = "in background mode: BGND at " + hex(at_, 4);
                    going = false;
                    break;
                }
                if (cpu_.stopped()) {
                    r.end = RunEnd::Background;
                    r.why = "in stop mode: STOP at " + hex(at_, 4) + ", and nothing can wake the processor";
                    going = false;
                    break;
                }
                if (cpu_.waiting()) {
                    // No interrupt can come: only the COP ends the wait.
                    if (cop_rate_ != 0) {
                        now_ = std::max(now_, cop_since_ + cop_period());
                        check_cop();
                    }
                    r.end = RunEnd::Running;
                    r.why = "WAI at " + hex(at_, 4) + " waits for an interrupt, and none can come";
                    now_ = std::max(now_, setup_.cycle_bound);
                    going = false;
                    break;
                }
            }
        } catch (const ResetSignal& s) {
            r.resets.push_back(s.why);
            r.fclkdiv = flash_.read(REG_FCLKDIV, now_);
            if (flash_.running()) {
                // The command is cut off and leaves its sector half done.
                r.end = RunEnd::Crashed;
                r.why = "reset at " + hex(at_, 4) + " (" + s.why +
                        ") while a flash command runs: what flash then holds is not modelled";
                break;
            }
            vector = s.cop ? VECTOR_COP : VECTOR_RESET;
        } catch (const ModelStop& e) {
            r.end = RunEnd::Stopped;
            r.why = std::string(e.what()) + ", by the instruction at " + hex(at_, 4);
            break;
        } catch (const ProgramFault& e) {
            r.end = RunEnd::Crashed;
            r.why = e.what();
            break;
        }
    }
    r.cycles = now_;
    r.instructions = instructions_;
    r.commands = flash_.commands();
    r.protected_hits = flash_.protected_hits();
    if (r.end != RunEnd::Monitor) r.fclkdiv = flash_.read(REG_FCLKDIV, now_);
    return r;
}

}  // namespace

// Both bytes must be 0xFF for the vector to count as erased.
bool user_vector_present(const Memories& memories) { return global16(memories, FLASH_GLOBAL + VECTOR_RESET) != 0xFFFF; }

bool stand_in_firmware(const Memories& memories) {
    const uint16_t start = global16(memories, FLASH_GLOBAL + VECTOR_RESET);
    if (start < FLASH_FROM) return false;
    for (uint32_t i = 0; i + 1 < sizeof STAND_IN_MARKER; ++i)
        if (memories.read(FLASH_GLOBAL + start + i) != static_cast<uint8_t>(STAND_IN_MARKER[i])) return false;
    return true;
}

ProgramRun run_user_program(Memories& memories, const McuSetup& setup) {
    Mcu mcu(memories, setup);
    return mcu.run();
}

std::string describe(const ProgramRun& run) {
    char head[160];
    std::snprintf(head, sizeof head, "cpu: the program ran %llu bus cycles (%.2f s at 4 MHz), %zu flash commands, ",
                  static_cast<unsigned long long>(run.cycles), static_cast<double>(run.cycles) / 4e6,
                  run.commands.size());
    std::string text = head;
    for (const std::string& h : run.protected_hits) text += "PROTECTED FLASH HIT: " + h + ", ";
    switch (run.end) {
    case RunEnd::Monitor:
        text += run.resets.empty() ? "no start" : "ended in a reset (" + run.resets.back() + ")";
        break;
    case RunEnd::Running: text += "still running at the bound" + (run.why.empty() ? "" : ": " + run.why); break;
    case RunEnd::Stopped: text += "the model stopped: " + run.why; break;
    case RunEnd::Crashed: text += "the program crashed: " + run.why; break;
    case RunEnd::Background: text += "halted " + run.why; break;
    }
    return text;
}

}  // namespace kv3sim
