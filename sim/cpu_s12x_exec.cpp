// What each instruction the S12X model knows does: results, condition codes,
// bus cycles. The opcode map and the addressing modes are in cpu_s12x.cpp.
#include <cstdio>
#include <stdexcept>
#include <string>

#include "sim/cpu_s12x.h"

namespace kv3sim {

namespace {

struct Flags {
    uint16_t result;
    bool n, z, v, c;
};

Flags sub(uint32_t a, uint32_t m, uint32_t carry, int bits) {
    const uint32_t top = 1u << (bits - 1), mask = (1u << bits) - 1;
    const uint32_t r = (a - m - carry) & mask;
    return {static_cast<uint16_t>(r), (r & top) != 0, r == 0, (((a ^ m) & (a ^ r)) & top) != 0, a < m + carry};
}

Flags add(uint32_t a, uint32_t m, uint32_t carry, int bits) {
    const uint32_t top = 1u << (bits - 1), mask = (1u << bits) - 1;
    const uint32_t sum = a + m + carry, r = sum & mask;
    return {static_cast<uint16_t>(r), (r & top) != 0, r == 0, ((~(a ^ m) & (a ^ r)) & top) != 0, sum > mask};
}

}  // namespace

int CpuS12x::step() {
    if (background_) return 1;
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

int CpuS12x::execute() {
    const uint16_t at = pc;
    const uint8_t op = next();
    const int col = op & 0x0F;
    auto apply = [this](const Flags& f, bool keep_c = false) {
        ccr = static_cast<uint8_t>(ccr & ~(CCR_N | CCR_Z | CCR_V | (keep_c ? 0 : CCR_C)));
        ccr = static_cast<uint8_t>(ccr | (f.n ? CCR_N : 0) | (f.z ? CCR_Z : 0) | (f.v ? CCR_V : 0) |
                                   (!keep_c && f.c ? CCR_C : 0));
    };
    if (op >= 0x80 && col != 7) return alu(op, at);
    if (op >= 0x5A && op <= 0x7F && col >= 0x0A) {  // stores
        int cycles = 2;
        uint16_t ea;
        switch (op >> 4) {
        case 5: ea = next(); break;
        case 6: ea = indexed(at, false, cycles); break;
        default: ea = next16(); cycles = 3; break;
        }
        const uint16_t regs[6] = {a, b, d(), y, x, sp};
        if (col < 0x0C) {
            bus_.write(ea, static_cast<uint8_t>(regs[col - 0x0A]));
            set_nz8(static_cast<uint8_t>(regs[col - 0x0A]));
        } else {
            write16(ea, regs[col - 0x0A]);
            set_nz16(regs[col - 0x0A]);
        }
        return cycles;
    }
    if (op >= 0x20 && op <= 0x2F) {
        const int8_t rel = static_cast<int8_t>(next());
        if (!condition(op)) return 1;
        pc = static_cast<uint16_t>(pc + rel);
        return 3;
    }
    switch (op) {
    case 0x00:
        background_ = true;
        return 5;
    case 0x04: return loop(at);
    case 0x05: {
        int cycles = 3;
        pc = indexed(at, false, cycles);
        return cycles;
    }
    case 0x06: pc = next16(); return 3;
    case 0x07: {
        const int8_t rel = static_cast<int8_t>(next());
        push16(pc);
        pc = static_cast<uint16_t>(pc + rel);
        return 4;
    }
    case 0x0E: case 0x0F: case 0x1E: case 0x1F: case 0x4E: case 0x4F: return bit_branch(op, at);
    case 0x10: ccr &= next(); return 1;
    case 0x14: {
        const uint8_t m = next();
        // ORCC cannot set X once it is clear.
        ccr = static_cast<uint8_t>(ccr | (m & static_cast<uint8_t>(~CCR_X)) | (m & ccr & CCR_X));
        return 1;
    }
    case 0x19: case 0x1A: case 0x1B: {
        int cycles = 2;
        const uint16_t ea = indexed(at, false, cycles);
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
    case 0x3D: pc = pull16(); return 5;
    case 0x42: case 0x52: case 0x43: case 0x53: {
        uint8_t& r = (op & 0x10) ? b : a;
        const bool inc = (op & 0x0F) == 2;
        r = static_cast<uint8_t>(inc ? r + 1 : r - 1);
        set_nz8(r);
        if (r == (inc ? 0x80 : 0x7F)) ccr |= CCR_V;
        return 1;
    }
    case 0x49: {
        const uint16_t v = d();
        set_d(static_cast<uint16_t>(v >> 1));
        apply({d(), false, d() == 0, (v & 1) != 0, (v & 1) != 0});
        return 1;
    }
    case 0x59: {
        const uint16_t v = d();
        set_d(static_cast<uint16_t>(v << 1));
        const bool n = d() & 0x8000, c = v & 0x8000;
        apply({d(), n, d() == 0, n != c, c});
        return 1;
    }
    case 0x62: case 0x63: case 0x69: case 0x72: case 0x73: case 0x79: {
        int cycles = op == 0x69 ? 2 : 3;
        uint16_t ea;
        if (op & 0x10) {
            ea = next16();
            cycles += 1;
        } else {
            ea = indexed(at, false, cycles);
        }
        if ((op & 0x0F) == 9) {
            bus_.write(ea, 0);
            apply({0, false, true, false, false});
            return cycles;
        }
        const bool inc = (op & 0x0F) == 2;
        const uint8_t r = static_cast<uint8_t>(bus_.read(ea) + (inc ? 1 : -1));
        bus_.write(ea, r);
        set_nz8(r);
        if (r == (inc ? 0x80 : 0x7F)) ccr |= CCR_V;
        return cycles;
    }
    case 0x87: case 0xC7:
        (op == 0x87 ? a : b) = 0;
        apply({0, false, true, false, false});
        return 1;
    case 0x18: break;
    default: refuse(at, "opcode " + [op] {
        char t[8];
        std::snprintf(t, sizeof t, "0x%02X", op);
        return std::string(t);
    }() + " is not modelled");
    }
    const uint8_t op2 = next();
    if (op2 >= 0x20 && op2 <= 0x2F) {
        const int16_t rel = static_cast<int16_t>(next16());
        if (!condition(op2)) return 3;
        pc = static_cast<uint16_t>(pc + rel);
        return 4;
    }
    if (op2 <= 0x0D && op2 != 0x06 && op2 != 0x07) return move(op2, at);
    if (op2 == 0x0E || op2 == 0x0F) {
        if (op2 == 0x0E) b = a;
        else a = b;
        set_nz8(a);
        return 2;
    }
    char t[80];
    if (s12x_traps_on(op2)) {
        // The unimplemented-opcode trap: a program that runs into one has
        // lost its way.
        std::snprintf(t, sizeof t, "illegal opcode 0x18 0x%02X at 0x%04X", op2, at);
        throw ProgramFault(t);
    }
    std::snprintf(t, sizeof t, "0x18 0x%02X", op2);
    refuse(at, std::string("opcode ") + t + " is not modelled");
}

int CpuS12x::alu(uint8_t op, uint16_t at) {
    const int col = op & 0x0F;
    const bool row_b = op >= 0xC0, wide = col == 3 || col >= 0x0C;
    int cycles = 3;
    uint16_t m;
    switch ((op >> 4) & 3) {
    case 0:
        m = wide ? next16() : next();
        cycles = wide ? 2 : 1;
        break;
    case 1: m = wide ? read16(next()) : bus_.read(next()); break;
    case 2: {
        const uint16_t ea = indexed(at, false, cycles);
        m = wide ? read16(ea) : bus_.read(ea);
        break;
    }
    default: {
        const uint16_t ea = next16();
        m = wide ? read16(ea) : bus_.read(ea);
        break;
    }
    }
    const uint32_t carry = (ccr & CCR_C) ? 1 : 0;
    auto apply = [this](const Flags& f) {
        ccr = static_cast<uint8_t>((ccr & ~(CCR_N | CCR_Z | CCR_V | CCR_C)) | (f.n ? CCR_N : 0) | (f.z ? CCR_Z : 0) |
                                   (f.v ? CCR_V : 0) | (f.c ? CCR_C : 0));
    };
    uint8_t& acc = row_b ? b : a;
    switch (col) {
    case 0x0: { Flags f = sub(acc, m, 0, 8); apply(f); acc = static_cast<uint8_t>(f.result); break; }
    case 0x1: apply(sub(acc, m, 0, 8)); break;
    case 0x2: { Flags f = sub(acc, m, carry, 8); apply(f); acc = static_cast<uint8_t>(f.result); break; }
    case 0x3: { Flags f = row_b ? add(d(), m, 0, 16) : sub(d(), m, 0, 16); apply(f); set_d(f.result); break; }
    case 0x4: acc &= m; set_nz8(acc); break;
    case 0x5: set_nz8(static_cast<uint8_t>(acc & m)); break;
    case 0x6: acc = static_cast<uint8_t>(m); set_nz8(acc); break;
    case 0x8: acc ^= m; set_nz8(acc); break;
    case 0x9: case 0xB: {
        Flags f = add(acc, m, col == 0x9 ? carry : 0, 8);
        const bool h = ((acc ^ m ^ f.result) & 0x10) != 0;
        apply(f);
        ccr = static_cast<uint8_t>((ccr & ~CCR_H) | (h ? CCR_H : 0));
        acc = static_cast<uint8_t>(f.result);
        break;
    }
    case 0xA: acc |= m; set_nz8(acc); break;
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

int CpuS12x::move(uint8_t op2, uint16_t at) {
    const bool word = op2 <= 0x05;
    int ignored = 0;
    uint16_t value = 0, to = 0;
    auto take = [&](uint16_t from) { value = word ? read16(from) : bus_.read(from); };
    // The byte order of each form: the destination's postbyte comes first in
    // the #,idx and ext,idx forms.
    switch (op2 & 0x07) {
    case 0: to = indexed(at, true, ignored); value = word ? next16() : next(); break;
    case 1: to = indexed(at, true, ignored); take(next16()); break;
    case 2: take(indexed(at, true, ignored)); to = indexed(at, true, ignored); break;
    case 3: value = word ? next16() : next(); to = next16(); break;
    case 4: take(next16()); to = next16(); break;
    default: take(indexed(at, true, ignored)); to = next16(); break;
    }
    if (word) write16(to, value);
    else bus_.write(to, static_cast<uint8_t>(value));
    static const int cycles[2][6] = {{4, 5, 5, 4, 6, 5}, {4, 5, 5, 5, 6, 5}};
    return cycles[word][op2 & 0x07];
}

int CpuS12x::loop(uint16_t at) {
    const uint8_t lb = next();
    const uint8_t lo = next();
    if ((lb & 0x07) == 2 || (lb & 0x07) == 3 || (lb >> 5) >= 6 || (lb & 0x08)) {
        char t[48];
        std::snprintf(t, sizeof t, "loop primitive postbyte 0x%02X is not modelled", lb);
        refuse(at, t);
    }
    const int kind = lb >> 5;  // DBEQ DBNE TBEQ TBNE IBEQ IBNE
    const int delta = kind < 2 ? -1 : kind >= 4 ? 1 : 0;
    uint16_t value;
    switch (lb & 0x07) {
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

int CpuS12x::bit_branch(uint8_t op, uint16_t at) {
    int cycles = 4;
    uint16_t ea;
    if (op == 0x1E || op == 0x1F) {
        ea = next16();
        cycles = 5;
    } else if (op == 0x4E || op == 0x4F) {
        ea = next();
    } else {
        ea = indexed(at, false, cycles);
    }
    const uint8_t mask = next();
    const int8_t rel = static_cast<int8_t>(next());
    const uint8_t m = bus_.read(ea);
    const bool set_form = (op & 1) == 0;  // BRSET: every mask bit set; BRCLR: every one clear
    const bool taken = set_form ? (static_cast<uint8_t>(~m) & mask) == 0 : (m & mask) == 0;
    if (taken) pc = static_cast<uint16_t>(pc + rel);
    return cycles;
}

}  // namespace kv3sim
