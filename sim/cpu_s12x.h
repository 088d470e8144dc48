// An instruction-level model of the S12X CPU, enough of it to run the
// loader's eraser and to catch a broken one: the instructions and addressing
// modes listed in cpu_s12x.cpp, their condition codes and bus cycles, the
// stack. Everything else (another opcode, a PC-relative or extended index in
// a move, an interrupt) is not guessed at: the model stops with a message
// naming the address.
#pragma once
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace kv3sim {

// The model will not go on: an opcode or access it does not model. The text
// names the address.
struct ModelStop : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The program did what leaves a real processor lost: an opcode the CPU traps
// on, a jump into what is not its code, a flash command the unit would not
// survive. The text names the address.
struct ProgramFault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The bus as the CPU sees it: 16-bit local addresses. fetch reads instruction
// bytes, read and write the operands. Any of them may throw ModelStop.
class CpuBus {
public:
    virtual ~CpuBus() = default;
    virtual uint8_t fetch(uint16_t address) = 0;
    virtual uint8_t read(uint16_t address) = 0;
    virtual void write(uint16_t address, uint8_t value) = 0;
};

// One decoded instruction: its length in bytes and the mnemonic as the GNU
// disassembler for the family prints it ("ins" for LEAS 1,SP, "sei" for
// ORCC #$10 and so on). length 0: an opcode the model does not know.
struct Decoded {
    int length = 0;
    const char* mnemonic = "";
};

// 0x18 op2 is none of the CPU's instructions: it takes the unimplemented
// opcode trap.
bool s12x_traps_on(uint8_t op2);

// Decodes the instruction in bytes[0..n) (n may be short of the end: the
// length is then still right, as long as the opcode and postbyte are there).
Decoded decode_s12x(const uint8_t* bytes, size_t n);

// Condition code register bits.
constexpr uint8_t CCR_S = 0x80, CCR_X = 0x40, CCR_H = 0x20, CCR_I = 0x10;
constexpr uint8_t CCR_N = 0x08, CCR_Z = 0x04, CCR_V = 0x02, CCR_C = 0x01;

class CpuS12x {
public:
    explicit CpuS12x(CpuBus& bus) : bus_(bus) {}

    // The state out of reset, as the monitor hands over to a user program:
    // S, X and I set, the other registers zero, PC at start.
    void reset(uint16_t start);

    // Runs one instruction; returns the bus cycles it took. Throws ModelStop.
    int step();

    // BGND was executed: the CPU waits in background debug mode.
    bool in_background() const { return background_; }

    uint8_t a = 0, b = 0, ccr = 0;
    uint16_t x = 0, y = 0, sp = 0, pc = 0;

private:
    uint16_t d() const { return static_cast<uint16_t>(a << 8 | b); }
    void set_d(uint16_t v) {
        a = static_cast<uint8_t>(v >> 8);
        b = static_cast<uint8_t>(v);
    }
    int execute();
    uint8_t next();
    uint16_t next16();
    uint16_t read16(uint16_t address);
    void write16(uint16_t address, uint16_t value);
    void push8(uint8_t v);
    void push16(uint16_t v);
    uint8_t pull8();
    uint16_t pull16();
    uint16_t& index_register(int rr, uint16_t at);
    // Effective address of an indexed operand; adds its cycles to cycles.
    uint16_t indexed(uint16_t at, bool in_move, int& cycles);
    void set_nz8(uint8_t v);
    void set_nz16(uint16_t v);
    bool condition(uint8_t opcode) const;
    int alu(uint8_t opcode, uint16_t at);
    int move(uint8_t opcode, uint16_t at);
    int loop(uint16_t at);
    int bit_branch(uint8_t opcode, uint16_t at);
    [[noreturn]] void refuse(uint16_t at, const std::string& what) const;

    CpuBus& bus_;
    bool background_ = false;
    uint8_t fetched_[8] = {};  // the bytes of the instruction being run
    int fetched_count_ = 0;
};

}  // namespace kv3sim
