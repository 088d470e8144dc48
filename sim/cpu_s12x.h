// An instruction-level model of the S12X CPU: every instruction of page 1 and
// page 2 (the fuzzy-logic ones, the global-addressing G* loads and stores,
// CALL/RTC with PPAGE), every indexed mode (PC-relative and indirect too),
// their condition codes and bus cycles, the stack. What a program with its
// interrupts masked sees of SWI, TRAP, SYS, WAI and STOP is in cpu_s12x_exec.
#pragma once
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace kv3sim {

// The model will not go on: an access or a register it does not model. The
// text names the address.
struct ModelStop : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The program did what leaves a real processor lost: an opcode the CPU traps
// on, a jump into what is not its code, a flash command the unit would not
// survive. The text names the address.
struct ProgramFault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The bus as the CPU sees it: 16-bit local addresses, and the global ones the
// G* instructions reach (GPAGE:address). fetch reads instruction bytes, read
// and write the operands. Any of them may throw ModelStop or ProgramFault.
class CpuBus {
public:
    virtual ~CpuBus() = default;
    virtual uint8_t fetch(uint16_t address) = 0;
    virtual uint8_t read(uint16_t address) = 0;
    virtual void write(uint16_t address, uint8_t value) = 0;
    virtual uint8_t read_global(uint32_t address) = 0;
    virtual void write_global(uint32_t address, uint8_t value) = 0;
};

// 0x18 op2 is none of the CPU's instructions: it takes the unimplemented
// opcode trap.
bool s12x_traps_on(uint8_t op2);

// One decoded instruction: its length in bytes and the mnemonic as the GNU
// disassembler for the family prints it ("ins" for LEAS 1,SP, "sei" for
// ORCC #$10, "trap" for the trap opcodes and so on), and, from
// disassemble_s12x, its operands in that disassembler's notation (numbers in
// hex, offsets and targets as 16-bit addresses, registers in capitals).
// length 0: no instruction (0x3C, which the disassembler does not know).
struct Decoded {
    int length = 0;
    const char* mnemonic = "";
    std::string operands;
};

// Decodes the instruction in bytes[0..n) (n may be short of the end: the
// length is then still right, as long as the opcode and postbytes are there).
Decoded decode_s12x(const uint8_t* bytes, size_t n);
// The same with the operands; `at` is the instruction's address, for the
// targets of branches and PC-relative operands.
Decoded disassemble_s12x(const uint8_t* bytes, size_t n, uint16_t at);

// Condition code register bits.
constexpr uint8_t CCR_S = 0x80, CCR_X = 0x40, CCR_H = 0x20, CCR_I = 0x10;
constexpr uint8_t CCR_N = 0x08, CCR_Z = 0x04, CCR_V = 0x02, CCR_C = 0x01;

class CpuS12x {
public:
    explicit CpuS12x(CpuBus& bus) : bus_(bus) {}

    // The state out of reset, as the monitor hands over to a user program:
    // S, X and I set, the other registers zero, PC at start; the paging
    // registers as out of reset (PPAGE 0xFE, GPAGE and DIRECT 0).
    void reset(uint16_t start);

    // Runs one instruction; returns the bus cycles it took. Throws ModelStop
    // or ProgramFault.
    int step();

    // BGND was executed: the CPU waits in background debug mode.
    bool in_background() const { return background_; }
    // STOP with stop mode enabled (S clear): the clocks are off and nothing
    // the model has can wake the CPU.
    bool stopped() const { return stopped_; }
    // WAI: the CPU waits for an interrupt (none can come: see
    // cpu_s12x_exec.cpp); only a reset ends it.
    bool waiting() const { return waiting_; }

    uint8_t a = 0, b = 0, ccr = 0;
    uint8_t ipl = 0;  // CCRH: the interrupt priority level of CCRW
    uint16_t x = 0, y = 0, sp = 0, pc = 0;
    uint8_t ppage = 0xFE, gpage = 0, direct = 0;

    uint16_t d() const { return static_cast<uint16_t>(a << 8 | b); }
    void set_d(uint16_t v) {
        a = static_cast<uint8_t>(v >> 8);
        b = static_cast<uint8_t>(v);
    }

private:
    int execute();
    int page2(uint16_t at);
    uint8_t next();
    uint16_t next16();
    uint8_t read8(uint16_t address) { return bus_.read(address); }
    uint16_t read16(uint16_t address);
    void write8(uint16_t address, uint8_t value) { bus_.write(address, value); }
    void write16(uint16_t address, uint16_t value);
    void push8(uint8_t v);
    void stack_frame();
    void push16(uint16_t v);
    uint8_t pull8();
    uint16_t pull16();
    uint16_t& index_register(int rr);
    // Effective address of an indexed operand; adds its extra cycles to
    // cycles.
    uint16_t indexed(int& cycles);
    uint16_t direct_address() { return static_cast<uint16_t>(direct << 8 | next()); }
    void set_nz8(uint8_t v);
    void set_nz16(uint16_t v);
    void set_flags(bool n, bool z, bool v, bool c);
    void set_ccr_low(uint8_t v);  // as TAP, PULC, ANDCC/ORCC: X is not set again
    bool condition(uint8_t opcode) const;
    int alu(uint8_t opcode, uint16_t at);
    int read_modify_write(uint8_t opcode);
    int move(uint8_t op2);
    int loop(uint16_t at);
    int bit_ops(uint8_t opcode);
    int transfer(uint16_t at);
    int page2_alu(uint8_t op2);
    int page2_rmw(uint8_t op2);
    int global(uint8_t op2);
    int special(uint8_t op, uint16_t at);  // MEM, PULD/PSHD, RTS, WAI, SWI, 0x3C
    int fuzzy2(uint8_t op2);               // REV, REVW, WAV
    int divide(uint8_t op2);               // IDIV, FDIV, EDIVS, IDIVS, EMULS
    int table(uint8_t op2);                // TBL, ETBL
    int min_max(uint8_t op2);
    uint8_t shift8(int kind, uint8_t m);
    uint16_t shift16(int kind, uint16_t m);
    [[noreturn]] void fault(uint16_t at, const std::string& what) const;

    CpuBus& bus_;
    bool background_ = false, stopped_ = false, waiting_ = false;
    int pointer_ = -1;  // the pointer the last indirect index form followed
    uint16_t tmp_ = 0;  // TMP2/TMP3, the CPU's scratch register that TFR and EXG reach
    uint8_t fetched_[8] = {};  // the bytes of the instruction being run
    int fetched_count_ = 0;
};

}  // namespace kv3sim
