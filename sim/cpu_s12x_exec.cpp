// What each S12X instruction does: results, condition codes, bus cycles. The
// opcode map and the addressing modes are in cpu_s12x.cpp.
//
// Condition codes follow the CPU reference's definitions (R the result, M the
// operand, 7 the top bit of a byte, 15 of a word):
//   add: V = A7&M7&~R7 | ~A7&~M7&R7, C = A7&M7 | M7&~R7 | ~R7&A7,
//        H (8-bit adds) the same as C at bit 3;
//   subtract and compare: V = A7&~M7&~R7 | ~A7&M7&R7,
//        C = ~A7&M7 | M7&R7 | R7&~A7;
//   the CPU12X's word forms with carry (ADED, ADEX, ADEY, SBED, SBEX, SBEY,
//        CPED, CPEX, CPEY, CPES) leave Z set only when the result is zero
//        and Z was set before, for sums over several words;
//   shifts and rotates: C the bit shifted out, V = N ^ C;
//   logic, loads, stores, moves of registers: V = 0;
//   INC/DEC: V when the result is 0x80/0x7F (words 0x8000/0x7FFF), C kept;
//   NEG: V when the result is 0x80, C when it is not 0; COM: V = 0, C = 1.
// Where the reference leaves a flag undefined (DAA's V; MEM, REV, REVW's
// N, Z, C), the model leaves it as it was.
//
// What a program with its interrupts masked sees: nothing interrupts it (the
// model has no interrupt source; see sim/mcu.h); WAI waits until a reset,
// which only the COP can bring; STOP with stop mode disabled (S set, as out
// of reset) does nothing, with it enabled it stops the clocks for good; SWI,
// SYS and the trap opcodes take vectors that belong to the monitor, whose
// handling of them the model does not know: running one is a crash.
// Division by zero and a quotient that overflows leave the registers as they
// were (the reference calls them indeterminate), but for the flags and IDIV's
// and FDIV's quotient of 0xFFFF.
#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "sim/cpu_s12x.h"

namespace kv3sim {

namespace {

struct Result {
    uint16_t r;
    bool n, z, v, c, h;
};

Result add(uint32_t a, uint32_t m, uint32_t carry, int bits) {
    const uint32_t top = 1u << (bits - 1), mask = (1u << bits) - 1;
    const uint32_t r = (a + m + carry) & mask;
    const bool a7 = a & top, m7 = m & top, r7 = r & top;
    const bool a3 = a & 8, m3 = m & 8, r3 = r & 8;
    return {static_cast<uint16_t>(r), r7, r == 0, (a7 && m7 && !r7) || (!a7 && !m7 && r7),
            (a7 && m7) || (m7 && !r7) || (!r7 && a7), (a3 && m3) || (m3 && !r3) || (!r3 && a3)};
}

Result sub(uint32_t a, uint32_t m, uint32_t carry, int bits) {
    const uint32_t top = 1u << (bits - 1), mask = (1u << bits) - 1;
    const uint32_t r = (a - m - carry) & mask;
    const bool a7 = a & top, m7 = m & top, r7 = r & top;
    return {static_cast<uint16_t>(r), r7, r == 0, (a7 && !m7 && !r7) || (!a7 && m7 && r7),
            (!a7 && m7) || (m7 && r7) || (r7 && !a7), false};
}

std::string hex(unsigned v, int digits) {
    char t[16];
    std::snprintf(t, sizeof t, "0x%0*X", digits, v);
    return t;
}

}  // namespace

void CpuS12x::reset(uint16_t start) {
    a = b = 0;
    x = y = sp = 0;
    ccr = CCR_S | CCR_X | CCR_I;
    ipl = 0;
    pc = start;
    ppage = 0xFE;
    gpage = 0;
    direct = 0;
    tmp_ = 0;
    background_ = stopped_ = waiting_ = false;
}

void CpuS12x::fault(uint16_t at, const std::string& what) const { throw ProgramFault(what + " at " + hex(at, 4)); }

uint8_t CpuS12x::next() {
    const uint8_t v = bus_.fetch(pc++);
    if (fetched_count_ < static_cast<int>(sizeof fetched_)) fetched_[fetched_count_] = v;
    ++fetched_count_;
    return v;
}
uint16_t CpuS12x::next16() {
    uint16_t hi = next();
    return static_cast<uint16_t>(hi << 8 | next());
}
uint16_t CpuS12x::read16(uint16_t address) {
    uint16_t hi = bus_.read(address);
    return static_cast<uint16_t>(hi << 8 | bus_.read(static_cast<uint16_t>(address + 1)));
}
void CpuS12x::write16(uint16_t address, uint16_t value) {
    bus_.write(address, static_cast<uint8_t>(value >> 8));
    bus_.write(static_cast<uint16_t>(address + 1), static_cast<uint8_t>(value));
}
void CpuS12x::push8(uint8_t v) { bus_.write(--sp, v); }
// What an interrupt stacks, and RTI takes back: return address, Y, X, A, B,
// CCRW (CCRH, CCRL), from the top down.
void CpuS12x::stack_frame() {
    push16(pc);
    push16(y);
    push16(x);
    push8(a);
    push8(b);
    push16(static_cast<uint16_t>(ipl << 8 | ccr));
}
void CpuS12x::push16(uint16_t v) {
    sp = static_cast<uint16_t>(sp - 2);
    write16(sp, v);
}
uint8_t CpuS12x::pull8() { return bus_.read(sp++); }
uint16_t CpuS12x::pull16() {
    uint16_t v = read16(sp);
    sp = static_cast<uint16_t>(sp + 2);
    return v;
}

uint16_t& CpuS12x::index_register(int rr) {
    switch (rr) {
    case 0: return x;
    case 1: return y;
    case 2: return sp;
    default: return pc;
    }
}

uint16_t CpuS12x::indexed(int& cycles) {
    const uint8_t xb = next();
    // PC as an index register stands for the address after the index bytes:
    // the next instruction's, unless operand bytes follow them (a mask, a
    // branch offset, the other operand of a move), as in the disassembler's
    // reading of these forms.
    auto base = [&](int rr) -> uint16_t { return rr == 3 ? pc : index_register(rr); };
    if (!(xb & 0x20)) {  // rr0nnnnn: 5-bit constant offset
        int offset = xb & 0x0F;
        if (xb & 0x10) offset -= 16;
        return static_cast<uint16_t>(base(xb >> 6) + offset);
    }
    if ((xb & 0xE0) != 0xE0) {  // rr1pnnnn: auto increment or decrement
        uint16_t& r = index_register(xb >> 6);
        int step = xb & 0x0F;
        step = step < 8 ? step + 1 : step - 16;
        if (xb & 0x10) {  // post
            const uint16_t ea = r;
            r = static_cast<uint16_t>(r + step);
            return ea;
        }
        r = static_cast<uint16_t>(r + step);
        return r;
    }
    const int rr = (xb >> 3) & 3;
    if (xb & 0x04) {  // 111rr1aa: accumulator offset, or [D,r]
        const uint16_t r = base(rr);
        switch (xb & 3) {
        case 0: return static_cast<uint16_t>(r + a);
        case 1: return static_cast<uint16_t>(r + b);
        case 2: return static_cast<uint16_t>(r + d());
        default:
            cycles += 3;
            pointer_ = static_cast<uint16_t>(r + d());
            return read16(static_cast<uint16_t>(r + d()));
        }
    }
    if (!(xb & 0x02)) {  // 9-bit offset, sign in bit 0
        int offset = next();
        if (xb & 0x01) offset -= 256;
        return static_cast<uint16_t>(base(rr) + offset);
    }
    const uint16_t offset = next16();
    const uint16_t r = base(rr);
    if (xb & 0x01) {  // [n16,r]
        cycles += 3;
        pointer_ = static_cast<uint16_t>(r + offset);
        return read16(static_cast<uint16_t>(r + offset));
    }
    cycles += 1;
    return static_cast<uint16_t>(r + offset);
}

void CpuS12x::set_flags(bool n, bool z, bool v, bool c) {
    ccr = static_cast<uint8_t>((ccr & ~(CCR_N | CCR_Z | CCR_V | CCR_C)) | (n ? CCR_N : 0) | (z ? CCR_Z : 0) |
                               (v ? CCR_V : 0) | (c ? CCR_C : 0));
}
void CpuS12x::set_nz8(uint8_t v) {
    ccr = static_cast<uint8_t>((ccr & ~(CCR_N | CCR_Z | CCR_V)) | ((v & 0x80) ? CCR_N : 0) | (v == 0 ? CCR_Z : 0));
}
void CpuS12x::set_nz16(uint16_t v) {
    ccr = static_cast<uint8_t>((ccr & ~(CCR_N | CCR_Z | CCR_V)) | ((v & 0x8000) ? CCR_N : 0) | (v == 0 ? CCR_Z : 0));
}
// X, once clear, is set again only by a reset or an XIRQ.
void CpuS12x::set_ccr_low(uint8_t v) {
    ccr = static_cast<uint8_t>((v & ~CCR_X) | (v & ccr & CCR_X));
}

bool CpuS12x::condition(uint8_t opcode) const {
    const bool c = ccr & CCR_C, z = ccr & CCR_Z, n = ccr & CCR_N, v = ccr & CCR_V;
    switch (opcode & 0x0F) {
    case 0x0: return true;
    case 0x1: return false;
    case 0x2: return !(c || z);
    case 0x3: return c || z;
    case 0x4: return !c;
    case 0x5: return c;
    case 0x6: return !z;
    case 0x7: return z;
    case 0x8: return !v;
    case 0x9: return v;
    case 0xA: return !n;
    case 0xB: return n;
    case 0xC: return n == v;
    case 0xD: return n != v;
    case 0xE: return !z && n == v;
    default: return z || n != v;
    }
}

int CpuS12x::step() {
    if (background_ || stopped_ || waiting_) return 1;
    fetched_count_ = 0;
    const int cycles = execute();
    // The decoder is what the disassembler check holds to; every instruction
    // run must have taken exactly the bytes it says.
    const Decoded decoded = decode_s12x(fetched_, static_cast<size_t>(fetched_count_));
    if (decoded.length != fetched_count_)
        throw std::logic_error("the S12X model ran " + std::to_string(fetched_count_) + " bytes of " +
                               std::string(decoded.mnemonic) + ", its decoder says " + std::to_string(decoded.length));
    return cycles;
}

uint8_t CpuS12x::shift8(int kind, uint8_t m) {
    const bool c_in = ccr & CCR_C;
    uint8_t r = 0;
    bool c = c_in, v = false;
    switch (kind) {
    case 0: {  // NEG
        r = static_cast<uint8_t>(-m);
        set_flags(r & 0x80, r == 0, r == 0x80, r != 0);
        return r;
    }
    case 1: r = static_cast<uint8_t>(~m); set_flags(r & 0x80, r == 0, false, true); return r;
    case 2: r = static_cast<uint8_t>(m + 1); set_flags(r & 0x80, r == 0, r == 0x80, c_in); return r;
    case 3: r = static_cast<uint8_t>(m - 1); set_flags(r & 0x80, r == 0, r == 0x7F, c_in); return r;
    case 4: c = m & 1; r = static_cast<uint8_t>(m >> 1); break;                        // LSR
    case 5: c = m & 0x80; r = static_cast<uint8_t>(m << 1 | (c_in ? 1 : 0)); break;    // ROL
    case 6: c = m & 1; r = static_cast<uint8_t>(m >> 1 | (c_in ? 0x80 : 0)); break;    // ROR
    case 7: c = m & 1; r = static_cast<uint8_t>((m >> 1) | (m & 0x80)); break;         // ASR
    case 8: c = m & 0x80; r = static_cast<uint8_t>(m << 1); break;                     // ASL
    default: set_flags(false, true, false, false); return 0;                          // CLR
    }
    const bool n = r & 0x80;
    v = n != c;
    set_flags(n, r == 0, v, c);
    return r;
}

uint16_t CpuS12x::shift16(int kind, uint16_t m) {
    const bool c_in = ccr & CCR_C;
    uint16_t r = 0;
    bool c = c_in;
    switch (kind) {
    case 0: r = static_cast<uint16_t>(-m); set_flags(r & 0x8000, r == 0, r == 0x8000, r != 0); return r;
    case 1: r = static_cast<uint16_t>(~m); set_flags(r & 0x8000, r == 0, false, true); return r;
    case 2: r = static_cast<uint16_t>(m + 1); set_flags(r & 0x8000, r == 0, r == 0x8000, c_in); return r;
    case 3: r = static_cast<uint16_t>(m - 1); set_flags(r & 0x8000, r == 0, r == 0x7FFF, c_in); return r;
    case 4: c = m & 1; r = static_cast<uint16_t>(m >> 1); break;
    case 5: c = m & 0x8000; r = static_cast<uint16_t>(m << 1 | (c_in ? 1 : 0)); break;
    case 6: c = m & 1; r = static_cast<uint16_t>(m >> 1 | (c_in ? 0x8000 : 0)); break;
    case 7: c = m & 1; r = static_cast<uint16_t>((m >> 1) | (m & 0x8000)); break;
    case 8: c = m & 0x8000; r = static_cast<uint16_t>(m << 1); break;
    default: set_flags(false, true, false, false); return 0;
    }
    const bool n = r & 0x8000;
    set_flags(n, r == 0, n != c, c);
    return r;
}

int CpuS12x::execute() {
    const uint16_t at = pc;
    const uint8_t op = next();
    const int col = op & 0x0F;
    if (op == 0x18) return page2(at);
    if (op >= 0x80 && col != 7) return alu(op, at);
    if (op >= 0x20 && op <= 0x2F) {
        const int8_t rel = static_cast<int8_t>(next());
        if (!condition(op)) return 1;
        pc = static_cast<uint16_t>(pc + rel);
        return 3;
    }
    if ((op >= 0x40 && op <= 0x48) || (op >= 0x50 && op <= 0x58)) {
        uint8_t& r = op < 0x50 ? a : b;
        r = shift8(col, r);
        return 1;
    }
    if ((op >= 0x60 && op <= 0x69) || (op >= 0x70 && op <= 0x79)) return read_modify_write(op);
    if ((op >= 0x5A && op <= 0x5F) || (op >= 0x6A && op <= 0x6F) || (op >= 0x7A && op <= 0x7F)) {
        int cycles = 2;
        uint16_t ea;
        switch (op >> 4) {
        case 5: ea = direct_address(); break;
        case 6: ea = indexed(cycles); break;
        default: ea = next16(); cycles = 3; break;
        }
        const uint16_t regs[6] = {a, b, d(), y, x, sp};
        if (col < 0x0C) {
            write8(ea, static_cast<uint8_t>(regs[col - 0x0A]));
            set_nz8(static_cast<uint8_t>(regs[col - 0x0A]));
        } else {
            write16(ea, regs[col - 0x0A]);
            set_nz16(regs[col - 0x0A]);
        }
        return cycles;
    }
    switch (op) {
    case 0x00:
        background_ = true;
        return 5;
    case 0x01: case 0x3A: case 0x3B: case 0x3C: case 0x3D: case 0x3E: case 0x3F: break;
    case 0x02: ++y; ccr = static_cast<uint8_t>((ccr & ~CCR_Z) | (y == 0 ? CCR_Z : 0)); return 1;
    case 0x03: --y; ccr = static_cast<uint8_t>((ccr & ~CCR_Z) | (y == 0 ? CCR_Z : 0)); return 1;
    case 0x08: ++x; ccr = static_cast<uint8_t>((ccr & ~CCR_Z) | (x == 0 ? CCR_Z : 0)); return 1;
    case 0x09: --x; ccr = static_cast<uint8_t>((ccr & ~CCR_Z) | (x == 0 ? CCR_Z : 0)); return 1;
    case 0x04: return loop(at);
    case 0x05: {
        int cycles = 3;
        pc = indexed(cycles);
        return cycles;
    }
    case 0x06: pc = next16(); return 3;
    case 0x07: {
        const int8_t rel = static_cast<int8_t>(next());
        push16(pc);
        pc = static_cast<uint16_t>(pc + rel);
        return 4;
    }
    case 0x0A: {  // RTC
        ppage = pull8();
        pc = pull16();
        return 7;
    }
    case 0x0B: {  // RTI: CCRW, B, A, X, Y, return address
        const uint16_t ccrw = pull16();
        ipl = static_cast<uint8_t>((ccrw >> 8) & 0x07);
        set_ccr_low(static_cast<uint8_t>(ccrw));
        b = pull8();
        a = pull8();
        x = pull16();
        y = pull16();
        pc = pull16();
        return 8;
    }
    case 0x0C: case 0x0D: case 0x0E: case 0x0F: case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x4C: case 0x4D:
    case 0x4E: case 0x4F:
        return bit_ops(op);
    case 0x10: set_ccr_low(static_cast<uint8_t>(ccr & next())); return 1;
    case 0x14: set_ccr_low(static_cast<uint8_t>(ccr | next())); return 1;
    case 0x11: {  // EDIV: Y:D / X, unsigned
        const uint32_t dividend = static_cast<uint32_t>(y) << 16 | d();
        if (x == 0) {
            set_flags(ccr & CCR_N, ccr & CCR_Z, ccr & CCR_V, true);
            return 11;
        }
        const uint32_t q = dividend / x;
        if (q > 0xFFFF) {
            set_flags(ccr & CCR_N, ccr & CCR_Z, true, false);
            return 11;
        }
        set_d(static_cast<uint16_t>(dividend % x));
        y = static_cast<uint16_t>(q);
        set_flags(y & 0x8000, y == 0, false, false);
        return 11;
    }
    case 0x12: {  // MUL
        set_d(static_cast<uint16_t>(a * b));
        ccr = static_cast<uint8_t>((ccr & ~CCR_C) | ((b & 0x80) ? CCR_C : 0));
        return 3;
    }
    case 0x13: {  // EMUL: Y:D = D * Y, unsigned
        const uint32_t r = static_cast<uint32_t>(d()) * y;
        y = static_cast<uint16_t>(r >> 16);
        set_d(static_cast<uint16_t>(r));
        ccr = static_cast<uint8_t>((ccr & ~(CCR_N | CCR_Z | CCR_C)) | ((r & 0x80000000u) ? CCR_N : 0) |
                                   (r == 0 ? CCR_Z : 0) | ((r & 0x8000) ? CCR_C : 0));
        return 3;
    }
    case 0x15: case 0x16: case 0x17: {  // JSR
        int cycles = 4;
        uint16_t target;
        if (op == 0x15) target = indexed(cycles);
        else if (op == 0x16) target = next16();
        else target = direct_address();
        push16(pc);
        pc = target;
        return cycles;
    }
    case 0x19: case 0x1A: case 0x1B: {
        int cycles = 2;
        const uint16_t ea = indexed(cycles);
        (op == 0x19 ? y : op == 0x1A ? x : sp) = ea;
        return 2;
    }
    case 0x30: x = pull16(); return 3;
    case 0x31: y = pull16(); return 3;
    case 0x32: a = pull8(); return 3;
    case 0x33: b = pull8(); return 3;
    case 0x34: push16(x); return 2;
    case 0x35: push16(y); return 2;
    case 0x36: push8(a); return 2;
    case 0x37: push8(b); return 2;
    case 0x38: set_ccr_low(pull8()); return 3;
    case 0x39: push8(ccr); return 2;
    case 0x49: case 0x59: {  // LSRD, ASLD
        const uint16_t v = d();
        set_d(shift16(op == 0x49 ? 4 : 8, v));
        return 1;
    }
    case 0x4A: case 0x4B: {  // CALL
        int cycles = 7;
        uint16_t target;
        uint8_t page;
        if (op == 0x4A) {
            target = next16();
            page = next();
        } else {
            // The indirect forms have no page byte: the pointer leads to the
            // address, and the page follows it in memory.
            pointer_ = -1;
            target = indexed(cycles);
            if (pointer_ >= 0) {
                page = read8(static_cast<uint16_t>(pointer_ + 2));
            } else {
                page = next();
            }
        }
        push16(pc);
        push8(ppage);
        ppage = page;
        pc = target;
        return cycles;
    }
    case 0x87: a = 0; set_flags(false, true, false, false); return 1;
    case 0xC7: b = 0; set_flags(false, true, false, false); return 1;
    case 0x97: set_flags(a & 0x80, a == 0, false, false); return 1;
    case 0xD7: set_flags(b & 0x80, b == 0, false, false); return 1;
    case 0xA7: return 1;
    case 0xB7: return transfer(at);
    case 0xE7: case 0xF7: {
        int cycles = 3;
        const uint16_t ea = op == 0xE7 ? indexed(cycles) : next16();
        const uint8_t m = read8(ea);
        set_flags(m & 0x80, m == 0, false, false);
        return cycles;
    }
    default: break;
    }
    return special(op, at);
}

int CpuS12x::alu(uint8_t op, uint16_t at) {
    (void)at;
    const int col = op & 0x0F;
    const bool row_b = op >= 0xC0, wide = col == 3 || col >= 0x0C;
    int cycles = 3;
    uint16_t m;
    switch ((op >> 4) & 3) {
    case 0:
        m = wide ? next16() : next();
        cycles = wide ? 2 : 1;
        break;
    case 1: {
        const uint16_t ea = direct_address();
        m = wide ? read16(ea) : read8(ea);
        break;
    }
    case 2: {
        const uint16_t ea = indexed(cycles);
        m = wide ? read16(ea) : read8(ea);
        break;
    }
    default: {
        const uint16_t ea = next16();
        m = wide ? read16(ea) : read8(ea);
        break;
    }
    }
    const uint32_t carry = (ccr & CCR_C) ? 1 : 0;
    auto apply = [this](const Result& f) { set_flags(f.n, f.z, f.v, f.c); };
    uint8_t& acc = row_b ? b : a;
    switch (col) {
    case 0x0: { Result f = sub(acc, m, 0, 8); apply(f); acc = static_cast<uint8_t>(f.r); break; }
    case 0x1: apply(sub(acc, m, 0, 8)); break;
    case 0x2: { Result f = sub(acc, m, carry, 8); apply(f); acc = static_cast<uint8_t>(f.r); break; }
    case 0x3: { Result f = row_b ? add(d(), m, 0, 16) : sub(d(), m, 0, 16); apply(f); set_d(f.r); break; }
    case 0x4: acc = static_cast<uint8_t>(acc & m); set_nz8(acc); break;
    case 0x5: set_nz8(static_cast<uint8_t>(acc & m)); break;
    case 0x6: acc = static_cast<uint8_t>(m); set_nz8(acc); break;
    case 0x8: acc = static_cast<uint8_t>(acc ^ m); set_nz8(acc); break;
    case 0x9: case 0xB: {
        Result f = add(acc, m, col == 0x9 ? carry : 0, 8);
        apply(f);
        ccr = static_cast<uint8_t>((ccr & ~CCR_H) | (f.h ? CCR_H : 0));
        acc = static_cast<uint8_t>(f.r);
        break;
    }
    case 0xA: acc = static_cast<uint8_t>(acc | m); set_nz8(acc); break;
    default: {  // 0xC-0xF: CPD CPY CPX CPS / LDD LDY LDX LDS
        uint16_t* regs[4] = {nullptr, &y, &x, &sp};
        if (!row_b) {
            apply(sub(col == 0xC ? d() : *regs[col - 0xC], m, 0, 16));
        } else {
            if (col == 0xC) set_d(m);
            else *regs[col - 0xC] = m;
            set_nz16(m);
        }
        break;
    }
    }
    return cycles;
}

int CpuS12x::read_modify_write(uint8_t op) {
    int cycles = (op & 0x0F) == 9 ? 2 : 3;
    uint16_t ea;
    if (op & 0x10) {
        ea = next16();
        cycles += 1;
    } else {
        ea = indexed(cycles);
    }
    const int kind = op & 0x0F;
    if (kind == 9) {
        write8(ea, shift8(9, 0));
        return cycles;
    }
    write8(ea, shift8(kind, read8(ea)));
    return cycles;
}

int CpuS12x::move(uint8_t op2) {
    const bool word = op2 <= 0x05;
    int ignored = 0;
    uint16_t value = 0, to = 0;
    auto take = [&](uint16_t from) { value = word ? read16(from) : read8(from); };
    // The byte order of each form: the destination's postbyte comes first in
    // the #,idx and ext,idx forms.
    switch (op2 & 0x07) {
    case 0: to = indexed(ignored); value = word ? next16() : next(); break;
    case 1: to = indexed(ignored); take(next16()); break;
    case 2: take(indexed(ignored)); to = indexed(ignored); break;
    case 3: value = word ? next16() : next(); to = next16(); break;
    case 4: take(next16()); to = next16(); break;
    default: take(indexed(ignored)); to = next16(); break;
    }
    if (word) write16(to, value);
    else write8(to, static_cast<uint8_t>(value));
    static const int cycles[2][6] = {{4, 5, 5, 4, 6, 5}, {4, 5, 5, 5, 6, 5}};
    return cycles[word][op2 & 0x07];
}

int CpuS12x::loop(uint16_t at) {
    const uint8_t lb = next();
    const uint8_t lo = next();
    const int kind = lb >> 5;  // DBEQ DBNE TBEQ TBNE IBEQ IBNE
    const int reg = lb & 0x07;
    if (kind >= 6 || reg == 2 || reg == 3) {
        char t[64];
        std::snprintf(t, sizeof t, "illegal loop primitive postbyte 0x%02X", lb);
        fault(at, t);
    }
    const int delta = kind < 2 ? -1 : kind >= 4 ? 1 : 0;
    uint16_t value;
    switch (reg) {
    case 0: a = static_cast<uint8_t>(a + delta); value = a; break;
    case 1: b = static_cast<uint8_t>(b + delta); value = b; break;
    case 4: set_d(static_cast<uint16_t>(d() + delta)); value = d(); break;
    case 5: x = static_cast<uint16_t>(x + delta); value = x; break;
    case 6: y = static_cast<uint16_t>(y + delta); value = y; break;
    default: sp = static_cast<uint16_t>(sp + delta); value = sp; break;
    }
    const bool on_zero = (kind & 1) == 0;
    if ((value == 0) == on_zero) {
        const int offset = (lb & 0x10) ? lo - 256 : lo;
        pc = static_cast<uint16_t>(pc + offset);
    }
    return 3;
}

int CpuS12x::bit_ops(uint8_t op) {
    // BSET/BCLR (0x0C 0x0D idx, 0x1C 0x1D ext, 0x4C 0x4D dir) and BRSET/BRCLR
    // (0x0E 0x0F, 0x1E 0x1F, 0x4E 0x4F); BTAS comes through page2 as 0x35-0x37.
    const bool branch = (op & 0x0F) >= 0x0E;
    int cycles = branch ? 4 : 4;
    uint16_t ea;
    switch (op >> 4) {
    case 0: ea = indexed(cycles); break;
    case 1: ea = next16(); cycles = 5; break;
    default: ea = direct_address(); break;
    }
    const uint8_t mask = next();
    const uint8_t m = read8(ea);
    if (branch) {
        const int8_t rel = static_cast<int8_t>(next());
        const bool set_form = (op & 1) == 0;  // BRSET: every mask bit set; BRCLR: every one clear
        const bool taken = set_form ? (static_cast<uint8_t>(~m) & mask) == 0 : (m & mask) == 0;
        if (taken) pc = static_cast<uint16_t>(pc + rel);
        return cycles;
    }
    const uint8_t r = (op & 1) == 0 ? static_cast<uint8_t>(m | mask) : static_cast<uint8_t>(m & ~mask);
    write8(ea, r);
    set_nz8(r);
    return cycles;
}

int CpuS12x::transfer(uint16_t at) {
    (void)at;
    const uint8_t pb = next();
    const int s = (pb >> 4) & 7, t = pb & 7;
    auto is8 = [](int r) { return r <= 2; };
    auto get = [&](int r) -> uint16_t {
        switch (r) {
        case 0: return a;
        case 1: return b;
        case 2: return (pb & 0x08) ? static_cast<uint16_t>(ipl << 8 | ccr) : ccr;  // CCRW with bit 3
        case 3: return tmp_;
        case 4: return d();
        case 5: return x;
        case 6: return y;
        default: return sp;
        }
    };
    auto put = [&](int r, uint16_t v) {
        switch (r) {
        case 0: a = static_cast<uint8_t>(v); break;
        case 1: b = static_cast<uint8_t>(v); break;
        case 2:
            if (pb & 0x08) ipl = static_cast<uint8_t>((v >> 8) & 0x07);
            set_ccr_low(static_cast<uint8_t>(v));
            break;
        case 3: tmp_ = v; break;
        case 4: set_d(v); break;
        case 5: x = v; break;
        case 6: y = v; break;
        default: sp = v; break;
        }
    };
    auto sign_extend = [](uint16_t v) { return static_cast<uint16_t>(static_cast<int8_t>(v)); };
    const bool wide_ccr = pb & 0x08;
    auto width8 = [&](int r) { return is8(r) && !(r == 2 && wide_ccr); };
    if (pb & 0x80) {  // EXG
        const uint16_t vs = get(s), vt = get(t);
        if (width8(s) && !width8(t)) {  // 8 <-> 16: the 16-bit one takes $00:r8
            put(t, vs & 0xFF);
            put(s, vt);
        } else if (!width8(s) && width8(t)) {
            put(t, vs);
            put(s, vt & 0xFF);
        } else {
            put(t, vs);
            put(s, vt);
        }
        return 1;
    }
    if (pb == 0x4D || pb == 0x4E) {  // SEX D,X / SEX D,Y: D sign-extended into X:D or Y:D
        put(t, (d() & 0x8000) ? 0xFFFF : 0x0000);
        return 1;
    }
    const uint16_t v = get(s);
    if (width8(s) && !width8(t)) put(t, sign_extend(v));  // TFR 8 -> 16 is SEX
    else put(t, v);
    return 1;
}

int CpuS12x::special(uint8_t op, uint16_t at) {
    switch (op) {
    case 0x01: {  // MEM: grade of input A in the trapezoid at X, into (Y)
        const uint8_t p1 = read8(x), p2 = read8(static_cast<uint16_t>(x + 1));
        const uint8_t s1 = read8(static_cast<uint16_t>(x + 2)), s2 = read8(static_cast<uint16_t>(x + 3));
        unsigned grade = 0;
        if (a >= p1 && a <= p2) {
            const unsigned up = s1 == 0 ? 0xFF : static_cast<unsigned>(a - p1) * s1;
            const unsigned down = s2 == 0 ? 0xFF : static_cast<unsigned>(p2 - a) * s2;
            grade = std::min(0xFFu, std::min(up, down));
        }
        write8(y, static_cast<uint8_t>(grade));
        x = static_cast<uint16_t>(x + 4);
        y = static_cast<uint16_t>(y + 1);
        return 5;
    }
    case 0x3A: set_d(pull16()); return 3;
    case 0x3B: push16(d()); return 2;
    case 0x3D: pc = pull16(); return 5;
    case 0x3E:  // WAI: the registers stacked as for an interrupt, then wait
        stack_frame();
        waiting_ = true;
        return 8;
    case 0x3F: fault(at, "SWI: the software interrupt, whose vector is the monitor's,");
    default: break;
    }
    // 0x3C, WAVR, resumes a WAV that an interrupt broke off; none can have.
    fault(at, "illegal opcode 0x3C (WAVR with no WAV interrupted)");
}

int CpuS12x::page2(uint16_t at) {
    const uint8_t op2 = next();
    if (s12x_traps_on(op2)) {
        char t[48];
        std::snprintf(t, sizeof t, "illegal opcode 0x18 0x%02X", op2);
        fault(at, t);
    }
    if (op2 >= 0x20 && op2 <= 0x2F) {
        const int16_t rel = static_cast<int16_t>(next16());
        if (!condition(op2)) return 3;
        pc = static_cast<uint16_t>(pc + rel);
        return 4;
    }
    if (op2 <= 0x0D && op2 != 0x06 && op2 != 0x07) return move(op2);
    if (op2 >= 0x80) return page2_alu(op2);
    if ((op2 >= 0x40 && op2 <= 0x48) || (op2 >= 0x50 && op2 <= 0x58)) {
        uint16_t& r = op2 < 0x50 ? x : y;
        r = shift16(op2 & 0x0F, r);
        return 2;
    }
    if ((op2 >= 0x60 && op2 <= 0x69) || (op2 >= 0x70 && op2 <= 0x79)) return page2_rmw(op2);
    if ((op2 >= 0x5A && op2 <= 0x5F) || (op2 >= 0x6A && op2 <= 0x6F) || (op2 >= 0x7A && op2 <= 0x7F))
        return global(op2);
    switch (op2) {
    case 0x06: { Result f = add(a, b, 0, 8); set_flags(f.n, f.z, f.v, f.c);
        ccr = static_cast<uint8_t>((ccr & ~CCR_H) | (f.h ? CCR_H : 0)); a = static_cast<uint8_t>(f.r); return 2; }
    case 0x07: {  // DAA
        const uint8_t lo = a & 0x0F, hi = a >> 4;
        const bool c = ccr & CCR_C, h = ccr & CCR_H;
        uint8_t correction = 0;
        bool carry = c;
        if (h || lo > 9) correction |= 0x06;
        if (c || hi > 9 || (hi >= 9 && lo > 9)) {
            correction |= 0x60;
            carry = true;
        }
        a = static_cast<uint8_t>(a + correction);
        set_flags(a & 0x80, a == 0, ccr & CCR_V, carry);
        return 3;
    }
    case 0x0E: b = a; set_nz8(a); return 2;
    case 0x0F: a = b; set_nz8(a); return 2;
    case 0x10: case 0x11: case 0x13: case 0x14: case 0x15: return divide(op2);
    case 0x12: {  // EMACS: M32 at ext += (X) * (Y), signed
        const uint16_t ea = next16();
        const int32_t product = static_cast<int16_t>(read16(x)) * static_cast<int16_t>(read16(y));
        const uint32_t m = static_cast<uint32_t>(read16(ea)) << 16 | read16(static_cast<uint16_t>(ea + 2));
        const uint64_t sum = static_cast<uint64_t>(m) + static_cast<uint32_t>(product);
        const uint32_t r = static_cast<uint32_t>(sum);
        const bool mt = m & 0x80000000u, pt = static_cast<uint32_t>(product) & 0x80000000u, rt = r & 0x80000000u;
        write16(ea, static_cast<uint16_t>(r >> 16));
        write16(static_cast<uint16_t>(ea + 2), static_cast<uint16_t>(r));
        set_flags(rt, r == 0, (mt && pt && !rt) || (!mt && !pt && rt), (sum >> 32) != 0);
        return 13;
    }
    case 0x16: { Result f = sub(a, b, 0, 8); set_flags(f.n, f.z, f.v, f.c); a = static_cast<uint8_t>(f.r); return 2; }
    case 0x17: { Result f = sub(a, b, 0, 8); set_flags(f.n, f.z, f.v, f.c); return 2; }
    case 0x35: case 0x36: case 0x37: {  // BTAS
        int cycles = 4;
        const uint16_t ea = op2 == 0x35 ? direct_address() : op2 == 0x36 ? next16() : indexed(cycles);
        const uint8_t mask = next();
        const uint8_t m = read8(ea);
        set_nz8(static_cast<uint8_t>(m & mask));
        write8(ea, static_cast<uint8_t>(m | mask));
        return cycles + 2;
    }
    case 0x38: {  // PULCW
        const uint16_t w = pull16();
        ipl = static_cast<uint8_t>((w >> 8) & 0x07);
        set_ccr_low(static_cast<uint8_t>(w));
        return 3;
    }
    case 0x39: push16(static_cast<uint16_t>(ipl << 8 | ccr)); return 2;
    case 0x3A: case 0x3B: case 0x3C: return fuzzy2(op2);
    case 0x3D: case 0x3F: return table(op2);
    case 0x3E:
        // With stop mode disabled (S set) STOP does nothing; enabled, the
        // clocks stop and only an interrupt or a reset, which nothing here
        // brings, would wake the CPU.
        if (ccr & CCR_S) return 2;
        stack_frame();
        stopped_ = true;
        return 9;
    default: return min_max(op2);  // 0x18-0x1F
    }
}

int CpuS12x::divide(uint8_t op2) {
    switch (op2) {
    case 0x10: {  // IDIV: D / X, unsigned
        if (x == 0) {
            x = 0xFFFF;
            set_flags(ccr & CCR_N, false, false, true);
            return 12;
        }
        const uint16_t q = static_cast<uint16_t>(d() / x), r = static_cast<uint16_t>(d() % x);
        x = q;
        set_d(r);
        set_flags(ccr & CCR_N, q == 0, false, false);
        return 12;
    }
    case 0x11: {  // FDIV: (D << 16) / X
        if (x == 0 || x <= d()) {
            const bool zero = x == 0;
            x = 0xFFFF;
            set_flags(ccr & CCR_N, false, !zero, zero);
            return 12;
        }
        const uint32_t n = static_cast<uint32_t>(d()) << 16;
        const uint16_t q = static_cast<uint16_t>(n / x), r = static_cast<uint16_t>(n % x);
        x = q;
        set_d(r);
        set_flags(ccr & CCR_N, q == 0, false, false);
        return 12;
    }
    case 0x13: {  // EMULS: Y:D = D * Y, signed
        const int32_t r = static_cast<int16_t>(d()) * static_cast<int16_t>(y);
        const uint32_t u = static_cast<uint32_t>(r);
        y = static_cast<uint16_t>(u >> 16);
        set_d(static_cast<uint16_t>(u));
        ccr = static_cast<uint8_t>((ccr & ~(CCR_N | CCR_Z | CCR_C)) | ((u & 0x80000000u) ? CCR_N : 0) |
                                   (u == 0 ? CCR_Z : 0) | ((u & 0x8000) ? CCR_C : 0));
        return 3;
    }
    case 0x14: {  // EDIVS: Y:D / X, signed; Y quotient, D remainder
        const int32_t n = static_cast<int32_t>(static_cast<uint32_t>(y) << 16 | d());
        const int16_t dv = static_cast<int16_t>(x);
        if (dv == 0) {
            set_flags(ccr & CCR_N, ccr & CCR_Z, ccr & CCR_V, true);
            return 12;
        }
        const int64_t q = static_cast<int64_t>(n) / dv, r = static_cast<int64_t>(n) % dv;
        if (q > 32767 || q < -32768) {
            set_flags(ccr & CCR_N, ccr & CCR_Z, true, false);
            return 12;
        }
        y = static_cast<uint16_t>(q);
        set_d(static_cast<uint16_t>(r));
        set_flags(y & 0x8000, y == 0, false, false);
        return 12;
    }
    default: {  // IDIVS: D / X, signed
        const int16_t n = static_cast<int16_t>(d()), dv = static_cast<int16_t>(x);
        if (dv == 0) {
            set_flags(ccr & CCR_N, ccr & CCR_Z, ccr & CCR_V, true);
            return 12;
        }
        if (n == -32768 && dv == -1) {
            set_flags(ccr & CCR_N, ccr & CCR_Z, true, false);
            return 12;
        }
        const int16_t q = static_cast<int16_t>(n / dv), r = static_cast<int16_t>(n % dv);
        x = static_cast<uint16_t>(q);
        set_d(static_cast<uint16_t>(r));
        set_flags(q < 0, q == 0, false, false);
        return 12;
    }
    }
}

int CpuS12x::table(uint8_t op2) {
    int cycles = 8;
    const uint16_t ea = indexed(cycles);
    if (op2 == 0x3D) {  // TBL: A = Y1 + B * (Y2 - Y1) / 256, rounded
        const int y1 = read8(ea), y2 = read8(static_cast<uint16_t>(ea + 1));
        const int step = b * (y2 - y1);
        const int r = y1 + ((step + 0x80) >> 8);
        a = static_cast<uint8_t>(r);
        ccr = static_cast<uint8_t>((ccr & ~(CCR_N | CCR_Z | CCR_C)) | ((a & 0x80) ? CCR_N : 0) | (a == 0 ? CCR_Z : 0) |
                                   ((step & 0x80) ? CCR_C : 0));
        return cycles;
    }
    // ETBL: D = Y1 + B * (Y2 - Y1) / 256, rounded, on words
    const int y1 = read16(ea), y2 = read16(static_cast<uint16_t>(ea + 2));
    const int step = b * (y2 - y1);
    const int r = y1 + ((step + 0x80) >> 8);
    set_d(static_cast<uint16_t>(r));
    ccr = static_cast<uint8_t>((ccr & ~(CCR_N | CCR_Z | CCR_C)) | ((d() & 0x8000) ? CCR_N : 0) |
                               (d() == 0 ? CCR_Z : 0) | ((step & 0x80) ? CCR_C : 0));
    return cycles + 2;
}

int CpuS12x::min_max(uint8_t op2) {
    int cycles = 4;
    const uint16_t ea = indexed(cycles);
    const bool max = (op2 & 1) == 0;
    if (op2 == 0x18 || op2 == 0x19 || op2 == 0x1C || op2 == 0x1D) {  // MAXA MINA MAXM MINM
        const uint8_t m = read8(ea);
        const Result f = sub(a, m, 0, 8);
        set_flags(f.n, f.z, f.v, f.c);
        const uint8_t pick = max ? (f.c ? m : a) : (f.c ? a : m);
        if (op2 <= 0x19) a = pick;
        else write8(ea, pick);
        return cycles;
    }
    const uint16_t m = read16(ea);  // EMAXD EMIND EMAXM EMINM
    const Result f = sub(d(), m, 0, 16);
    set_flags(f.n, f.z, f.v, f.c);
    const uint16_t pick = max ? (f.c ? m : d()) : (f.c ? d() : m);
    if (op2 <= 0x1B) set_d(pick);
    else write16(ea, pick);
    return cycles;
}

int CpuS12x::fuzzy2(uint8_t op2) {
    if (op2 == 0x3C) {  // WAV: Y:D = sum of S(X+i) * F(Y+i), X = sum of F, for B elements
        uint32_t num = 0;
        uint16_t den = 0;
        int cycles = 1;
        for (int i = 0; i < b; ++i) {
            const uint8_t sv = read8(static_cast<uint16_t>(x + i)), fv = read8(static_cast<uint16_t>(y + i));
            num += static_cast<uint32_t>(sv) * fv;
            den = static_cast<uint16_t>(den + fv);
            cycles += 8;
        }
        b = 0;
        y = static_cast<uint16_t>(num >> 16);
        set_d(static_cast<uint16_t>(num));
        x = den;
        ccr = static_cast<uint8_t>((ccr & ~CCR_Z) | (den == 0 ? CCR_Z : 0));
        return cycles;
    }
    // REV (8-bit offsets from Y) and REVW (16-bit addresses, weights from Y
    // when C is set): rule evaluation from the list at X, A the running
    // strength, V set while consequents are processed.
    const bool words = op2 == 0x3B;
    const bool weighted = words && (ccr & CCR_C);
    bool consequent = ccr & CCR_V;
    int cycles = 3;
    for (int guard = 0; guard < 65536; ++guard) {
        uint16_t item;
        if (words) {
            item = read16(x);
            x = static_cast<uint16_t>(x + 2);
        } else {
            item = read8(x);
            x = static_cast<uint16_t>(x + 1);
        }
        cycles += 3;
        const uint16_t end = words ? 0xFFFF : 0xFF, separator = words ? 0xFFFE : 0xFE;
        if (item == end) break;
        if (item == separator) {
            if (!consequent) {
                if (weighted) {
                    a = static_cast<uint8_t>((a * read8(y) + 0x80) >> 8);  // strength weighted
                    y = static_cast<uint16_t>(y + 1);
                }
            } else {
                a = 0xFF;
            }
            consequent = !consequent;
            continue;
        }
        const uint16_t where = words ? item : static_cast<uint16_t>(y + item);
        const uint8_t m = read8(where);
        if (!consequent) a = std::min(a, m);
        else if (a > m) write8(where, a);
    }
    ccr = static_cast<uint8_t>((ccr & ~CCR_V) | (consequent ? CCR_V : 0));
    return cycles;
}

int CpuS12x::page2_alu(uint8_t op2) {
    const int col = op2 & 0x0F;
    const bool row_y = op2 >= 0xC0;
    const int mode = (op2 >> 4) & 3;
    // The inherent and global forms in the grid.
    switch (op2) {
    case 0x87: x = 0; set_flags(false, true, false, false); return 1;
    case 0xC7: y = 0; set_flags(false, true, false, false); return 1;
    case 0x97: set_flags(x & 0x8000, x == 0, false, false); return 1;
    case 0xD7: set_flags(y & 0x8000, y == 0, false, false); return 1;
    case 0xA7: fault(static_cast<uint16_t>(pc - 2), "SYS: the system call, whose vector is the monitor's,");
    case 0xE7: case 0xF7: {  // TSTW
        int cycles = 3;
        const uint16_t m = read16(op2 == 0xE7 ? indexed(cycles) : next16());
        set_flags(m & 0x8000, m == 0, false, false);
        return cycles;
    }
    default: break;
    }
    if (col == 6 || (row_y && col >= 0x0C) || (row_y && col == 7)) return global(op2);
    int cycles = 3;
    uint16_t m;
    switch (mode) {
    case 0: m = next16(); cycles = 2; break;
    case 1: m = read16(direct_address()); break;
    case 2: m = read16(indexed(cycles)); break;
    default: m = read16(next16()); break;
    }
    uint16_t& r = row_y ? y : x;
    const uint32_t carry = (ccr & CCR_C) ? 1 : 0;
    const bool z_before = ccr & CCR_Z;
    auto apply = [this](const Result& f) { set_flags(f.n, f.z, f.v, f.c); };
    auto apply_chained = [&](const Result& f) { set_flags(f.n, f.z && z_before, f.v, f.c); };
    switch (col) {
    case 0x0: { Result f = sub(r, m, 0, 16); apply(f); r = f.r; break; }
    case 0x2: { Result f = sub(r, m, carry, 16); apply_chained(f); r = f.r; break; }
    case 0x3: {  // SBED (X row), ADED (Y row): on D
        Result f = row_y ? add(d(), m, carry, 16) : sub(d(), m, carry, 16);
        apply_chained(f);
        set_d(f.r);
        break;
    }
    case 0x4: r = static_cast<uint16_t>(r & m); set_nz16(r); break;
    case 0x5: set_nz16(static_cast<uint16_t>(r & m)); break;
    case 0x8: r = static_cast<uint16_t>(r ^ m); set_nz16(r); break;
    case 0x9: { Result f = add(r, m, carry, 16); apply_chained(f); r = f.r; break; }
    case 0xA: r = static_cast<uint16_t>(r | m); set_nz16(r); break;
    case 0xB: { Result f = add(r, m, 0, 16); apply(f); r = f.r; break; }
    default: {  // CPED CPEY CPEX CPES: compare with borrow
        const uint16_t regs[4] = {d(), y, x, sp};
        apply_chained(sub(regs[col - 0x0C], m, carry, 16));
        break;
    }
    }
    return cycles;
}

int CpuS12x::page2_rmw(uint8_t op2) {
    int cycles = 4;
    uint16_t ea;
    if (op2 & 0x10) ea = next16();
    else ea = indexed(cycles);
    const int kind = op2 & 0x0F;
    if (kind == 9) {
        write16(ea, shift16(9, 0));
        return cycles;
    }
    write16(ea, shift16(kind, read16(ea)));
    return cycles + 1;
}

int CpuS12x::global(uint8_t op2) {
    // GLDAA (0x96 0xA6 0xB6), GLDAB (0xD6 0xE6 0xF6), GLDD GLDY GLDX GLDS
    // (0xDC-0xDF, 0xEC-0xEF, 0xFC-0xFF); GSTAA..GSTS (0x5A-0x5F, 0x6A-0x6F,
    // 0x7A-0x7F). The global address is GPAGE:the local one.
    int cycles = 3;
    const bool store = op2 < 0x80;
    const int mode = store ? (op2 >> 4) - 5 : ((op2 >> 4) & 3) - 1;  // 0 dir, 1 idx, 2 ext
    uint16_t local;
    switch (mode) {
    case 0: local = direct_address(); break;
    case 1: local = indexed(cycles); break;
    default: local = next16(); break;
    }
    const uint32_t g = static_cast<uint32_t>(gpage & 0x7F) << 16 | local;
    const uint32_t g1 = static_cast<uint32_t>((g + 1) & 0x7FFFFF);
    auto rd16 = [&] { return static_cast<uint16_t>(bus_.read_global(g) << 8 | bus_.read_global(g1)); };
    auto wr16 = [&](uint16_t v) {
        bus_.write_global(g, static_cast<uint8_t>(v >> 8));
        bus_.write_global(g1, static_cast<uint8_t>(v));
    };
    if (store) {
        const int col = op2 & 0x0F;
        const uint16_t regs[6] = {a, b, d(), y, x, sp};
        const uint16_t v = regs[col - 0x0A];
        if (col < 0x0C) {
            bus_.write_global(g, static_cast<uint8_t>(v));
            set_nz8(static_cast<uint8_t>(v));
        } else {
            wr16(v);
            set_nz16(v);
        }
        return cycles;
    }
    const int col = op2 & 0x0F;
    if (col == 6) {
        uint8_t& r = op2 < 0xC0 ? a : b;
        r = bus_.read_global(g);
        set_nz8(r);
        return cycles;
    }
    const uint16_t v = rd16();
    switch (col) {
    case 0xC: set_d(v); break;
    case 0xD: y = v; break;
    case 0xE: x = v; break;
    default: sp = v; break;
    }
    set_nz16(v);
    return cycles;
}

}  // namespace kv3sim
