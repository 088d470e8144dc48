// The S12X CPU model. What it runs:
//   loads, stores and the arithmetic grid (SUB CMP SBC SUBD/ADDD AND BIT LD EOR
//   ADC OR ADD CPD/LDD CPY/LDY CPX/LDX CPS/LDS) in immediate, direct, extended
//   and indexed modes; INC, DEC, CLR on memory and on A/B; ASLD, LSRD, TAB,
//   TBA; LEAX/LEAY/LEAS; PSH/PUL of A, B, X, Y; BSR, RTS, JMP; the 16 short
//   and 16 long branches; BRSET/BRCLR; DBEQ..IBNE; ORCC/ANDCC (SEI, CLI, ...);
//   MOVB/MOVW in their six forms; BGND.
//   Indexed postbytes: 5-, 9- and 16-bit constant offsets, pre/post
//   increment and decrement by 1-8, A/B/D accumulator offsets, [D,r] and
//   [n16,r] indirection, on X, Y and SP.
// Cycle counts are the CPU reference's for the forms above; the 16-bit and
// indirect index forms add 1 and 3 to the short form's count.
#include "sim/cpu_s12x.h"

#include <cstdio>

namespace kv3sim {

namespace {

const char* const ROW_A[16] = {"suba", "cmpa", "sbca", "subd", "anda", "bita", "ldaa", nullptr,
                               "eora", "adca", "oraa", "adda", "cpd",  "cpy",  "cpx",  "cps"};
const char* const ROW_B[16] = {"subb", "cmpb", "sbcb", "addd", "andb", "bitb", "ldab", nullptr,
                               "eorb", "adcb", "orab", "addb", "ldd",  "ldy",  "ldx",  "lds"};
const char* const BRANCHES[16] = {"bra", "brn", "bhi", "bls", "bcc", "bcs", "bne", "beq",
                                  "bvc", "bvs", "bpl", "bmi", "bge", "blt", "bgt", "ble"};
const char* const LONG_BRANCHES[16] = {"lbra", "lbrn", "lbhi", "lbls", "lbcc", "lbcs", "lbne", "lbeq",
                                       "lbvc", "lbvs", "lbpl", "lbmi", "lbge", "lblt", "lbgt", "lble"};
const char* const STORES[6] = {"staa", "stab", "std", "sty", "stx", "sts"};
const char* const LOOPS[6] = {"dbeq", "dbne", "tbeq", "tbne", "ibeq", "ibne"};

// Bytes an indexed postbyte brings after it.
int postbyte_extra(uint8_t xb) {
    if (!(xb & 0x20) || (xb & 0xE0) != 0xE0) return 0;
    if (xb & 0x04) return 0;
    return (xb & 0x02) ? 2 : 1;
}

}  // namespace

bool s12x_traps_on(uint8_t op2) {
    return (op2 >= 0x30 && op2 <= 0x34) || (op2 >= 0x49 && op2 <= 0x4F) || op2 == 0x59 || op2 == 0x7F ||
           (op2 >= 0x80 && (op2 & 0x0F) == 0x01) || op2 == 0x86 || op2 == 0xB7 || op2 == 0xC6 ||
           (op2 >= 0xCC && op2 <= 0xCF);
}

namespace {

bool wide_column(int col) { return col == 3 || col >= 0x0C; }

bool loop_register_known(uint8_t lb) { return (lb & 0x07) != 2 && (lb & 0x07) != 3 && (lb >> 5) < 6 && !(lb & 0x08); }

}  // namespace

Decoded decode_s12x(const uint8_t* p, size_t n) {
    auto at = [&](size_t i) -> uint8_t { return i < n ? p[i] : 0; };
    auto xb_len = [&](size_t i) { return 1 + postbyte_extra(at(i)); };
    const uint8_t op = at(0);
    const int col = op & 0x0F;
    if (op >= 0x80 && col != 7) {
        const char* name = (op < 0xC0 ? ROW_A : ROW_B)[col];
        switch ((op >> 4) & 3) {
        case 0: return {wide_column(col) ? 3 : 2, name};
        case 1: return {2, name};
        case 2: return {1 + xb_len(1), name};
        default: return {3, name};
        }
    }
    if (op >= 0x5A && op <= 0x7F && col >= 0x0A) {
        const char* name = STORES[col - 0x0A];
        switch (op >> 4) {
        case 5: return {2, name};
        case 6: return {1 + xb_len(1), name};
        default: return {3, name};
        }
    }
    if (op >= 0x20 && op <= 0x2F) return {2, BRANCHES[col]};
    switch (op) {
    case 0x00: return {1, "bgnd"};
    case 0x04: return loop_register_known(at(1)) ? Decoded{3, LOOPS[at(1) >> 5]} : Decoded{};
    case 0x05: return {1 + xb_len(1), "jmp"};
    case 0x06: return {3, "jmp"};
    case 0x07: return {2, "bsr"};
    case 0x0E: return {1 + xb_len(1) + 2, "brset"};
    case 0x0F: return {1 + xb_len(1) + 2, "brclr"};
    case 0x10: return {2, at(1) == 0xEF ? "cli" : at(1) == 0xFE ? "clc" : at(1) == 0xFD ? "clv" : "andcc"};
    case 0x14: return {2, at(1) == 0x10 ? "sei" : at(1) == 0x01 ? "sec" : at(1) == 0x02 ? "sev" : "orcc"};
    case 0x19: return {1 + xb_len(1), "leay"};
    case 0x1A: return {1 + xb_len(1), "leax"};
    case 0x1B: return {1 + xb_len(1), at(1) == 0x81 ? "ins" : at(1) == 0x9F ? "des" : "leas"};
    case 0x1E: return {5, "brset"};
    case 0x1F: return {5, "brclr"};
    case 0x30: return {1, "pulx"};
    case 0x31: return {1, "puly"};
    case 0x32: return {1, "pula"};
    case 0x33: return {1, "pulb"};
    case 0x34: return {1, "pshx"};
    case 0x35: return {1, "pshy"};
    case 0x36: return {1, "psha"};
    case 0x37: return {1, "pshb"};
    case 0x3D: return {1, "rts"};
    case 0x42: return {1, "inca"};
    case 0x43: return {1, "deca"};
    case 0x49: return {1, "lsrd"};
    case 0x4E: return {4, "brset"};
    case 0x4F: return {4, "brclr"};
    case 0x52: return {1, "incb"};
    case 0x53: return {1, "decb"};
    case 0x59: return {1, "asld"};
    case 0x62: return {1 + xb_len(1), "inc"};
    case 0x63: return {1 + xb_len(1), "dec"};
    case 0x69: return {1 + xb_len(1), "clr"};
    case 0x72: return {3, "inc"};
    case 0x73: return {3, "dec"};
    case 0x79: return {3, "clr"};
    case 0x87: return {1, "clra"};
    case 0xC7: return {1, "clrb"};
    case 0x18: break;
    default: return {};
    }
    const uint8_t op2 = at(1);
    if (s12x_traps_on(op2)) return {2, "trap"};
    if (op2 >= 0x20 && op2 <= 0x2F) return {4, LONG_BRANCHES[op2 & 0x0F]};
    const char* move = (op2 <= 0x05) ? "movw" : (op2 >= 0x08 && op2 <= 0x0D) ? "movb" : nullptr;
    const int imm = op2 <= 0x05 ? 2 : 1;
    switch (op2) {
    case 0x00: case 0x08: return {2 + xb_len(2) + imm, move};           // #,idx
    case 0x01: case 0x09: return {2 + xb_len(2) + 2, move};             // ext,idx
    case 0x02: case 0x0A: return {2 + xb_len(2) + xb_len(2 + xb_len(2)), move};  // idx,idx
    case 0x03: case 0x0B: return {2 + imm + 2, move};                   // #,ext
    case 0x04: case 0x0C: return {6, move};                             // ext,ext
    case 0x05: case 0x0D: return {2 + xb_len(2) + 2, move};             // idx,ext
    case 0x0E: return {2, "tab"};
    case 0x0F: return {2, "tba"};
    default: return {};
    }
}

void CpuS12x::reset(uint16_t start) {
    a = b = 0;
    x = y = sp = 0;
    ccr = CCR_S | CCR_X | CCR_I;
    pc = start;
    background_ = false;
}

void CpuS12x::refuse(uint16_t at, const std::string& what) const {
    char where[32];
    std::snprintf(where, sizeof where, " at 0x%04X", at);
    throw ModelStop(what + where);
}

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

uint16_t& CpuS12x::index_register(int rr, uint16_t at) {
    switch (rr) {
    case 0: return x;
    case 1: return y;
    case 2: return sp;
    default: refuse(at, "PC-relative indexing is not modelled");
    }
}

uint16_t CpuS12x::indexed(uint16_t at, bool in_move, int& cycles) {
    const uint8_t xb = next();
    if (!(xb & 0x20)) {  // rr0nnnnn: 5-bit constant offset
        int offset = xb & 0x0F;
        if (xb & 0x10) offset -= 16;
        return static_cast<uint16_t>(index_register(xb >> 6, at) + offset);
    }
    if ((xb & 0xE0) != 0xE0) {  // rr1pnnnn: auto increment or decrement
        uint16_t& r = index_register(xb >> 6, at);
        int step = xb & 0x0F;
        step = step < 8 ? step + 1 : step - 16;
        if (xb & 0x10) {  // post
            uint16_t ea = r;
            r = static_cast<uint16_t>(r + step);
            return ea;
        }
        r = static_cast<uint16_t>(r + step);
        return r;
    }
    if (in_move) refuse(at, "an extended index form in a move is not modelled");
    uint16_t& r = index_register((xb >> 3) & 3, at);
    if (xb & 0x04) {  // 111rr1aa: accumulator offset, or [D,r]
        switch (xb & 3) {
        case 0: return static_cast<uint16_t>(r + a);
        case 1: return static_cast<uint16_t>(r + b);
        case 2: return static_cast<uint16_t>(r + d());
        default: cycles += 3; return read16(static_cast<uint16_t>(r + d()));
        }
    }
    if (!(xb & 0x02)) {  // 9-bit offset, sign in bit 0
        int offset = next();
        if (xb & 0x01) offset -= 256;
        return static_cast<uint16_t>(r + offset);
    }
    const uint16_t offset = next16();
    if (xb & 0x01) {  // [n16,r]
        cycles += 3;
        return read16(static_cast<uint16_t>(r + offset));
    }
    cycles += 1;
    return static_cast<uint16_t>(r + offset);
}

void CpuS12x::set_nz8(uint8_t v) {
    ccr = static_cast<uint8_t>((ccr & ~(CCR_N | CCR_Z | CCR_V)) | ((v & 0x80) ? CCR_N : 0) | (v == 0 ? CCR_Z : 0));
}
void CpuS12x::set_nz16(uint16_t v) {
    ccr = static_cast<uint8_t>((ccr & ~(CCR_N | CCR_Z | CCR_V)) | ((v & 0x8000) ? CCR_N : 0) | (v == 0 ? CCR_Z : 0));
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

}  // namespace kv3sim
