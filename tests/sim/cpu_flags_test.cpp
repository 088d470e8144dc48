// The S12X model's results and condition codes, one instruction at a time,
// against values worked out by hand from the CPU reference's definitions of
// each flag (the formulas are at the top of sim/cpu_s12x_exec.cpp; each row
// here says why its flags are what they are).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/cpu_s12x.h"

namespace {

using kv3sim::CpuS12x;

// 64 KB of plain memory: what the program reads is what the case put there.
class FlatBus final : public kv3sim::CpuBus {
public:
    uint8_t mem[0x10000] = {};
    uint8_t fetch(uint16_t a) override { return mem[a]; }
    uint8_t read(uint16_t a) override { return mem[a]; }
    void write(uint16_t a, uint8_t v) override { mem[a] = v; }
    uint8_t read_global(uint32_t a) override { return mem[a & 0xFFFF]; }
    void write_global(uint32_t a, uint8_t v) override { mem[a & 0xFFFF] = v; }
};

// "NZVC" and "H" letters: the flags set; the others are clear.
uint8_t flags(const std::string& f) {
    uint8_t c = 0;
    for (char ch : f) {
        switch (ch) {
        case 'H': c |= kv3sim::CCR_H; break;
        case 'N': c |= kv3sim::CCR_N; break;
        case 'Z': c |= kv3sim::CCR_Z; break;
        case 'V': c |= kv3sim::CCR_V; break;
        case 'C': c |= kv3sim::CCR_C; break;
        default: ADD_FAILURE() << "flag letter " << ch; break;
        }
    }
    return c;
}

struct Regs {
    uint8_t a, b;
    uint16_t x, y;
};

struct Case {
    const char* what;
    std::vector<uint8_t> code;  // at 0x1000
    Regs in;
    const char* ccr_in;
    Regs out;
    const char* ccr_out;
    std::vector<uint8_t> data = {};      // at 0x2000
    std::vector<uint8_t> data_out = {};  // what 0x2000 on holds afterwards, where it matters
};

constexpr uint8_t KEEP = 0xD0;  // S, X, I: set as out of reset, untouched by these

TEST(CpuFlags, ResultsAndConditionCodesFollowTheReference) {
    const Case cases[] = {
        // ADD: V = A7&M7&~R7 | ~A7&~M7&R7, C = A7&M7 | M7&~R7 | ~R7&A7, H the same at bit 3.
        {"adda 7F+01: signed overflow, carry out of bit 3", {0x8B, 0x01}, {0x7F, 0, 0, 0}, "", {0x80, 0, 0, 0}, "HNV"},
        {"adda FF+01: carry out, zero", {0x8B, 0x01}, {0xFF, 0, 0, 0}, "", {0x00, 0, 0, 0}, "HZC"},
        {"adda 80+80: both negative, zero", {0x8B, 0x80}, {0x80, 0, 0, 0}, "", {0x00, 0, 0, 0}, "ZVC"},
        {"adda 12+34: nothing", {0x8B, 0x34}, {0x12, 0, 0, 0}, "NZVC", {0x46, 0, 0, 0}, ""},
        {"adda 0F+01: half carry only", {0x8B, 0x01}, {0x0F, 0, 0, 0}, "", {0x10, 0, 0, 0}, "H"},
        {"adca 7F+00+C", {0x89, 0x00}, {0x7F, 0, 0, 0}, "C", {0x80, 0, 0, 0}, "HNV"},
        {"addb extended 01+FF", {0xFB, 0x20, 0x00}, {0, 0x01, 0, 0}, "", {0, 0x00, 0, 0}, "HZC", {0xFF}},
        // SUB: V = A7&~M7&~R7 | ~A7&M7&R7, C = ~A7&M7 | M7&R7 | R7&~A7.
        {"suba 00-01: borrow", {0x80, 0x01}, {0x00, 0, 0, 0}, "", {0xFF, 0, 0, 0}, "NC"},
        {"suba 80-01: signed overflow", {0x80, 0x01}, {0x80, 0, 0, 0}, "", {0x7F, 0, 0, 0}, "V"},
        {"suba 7F-FF: overflow and borrow", {0x80, 0xFF}, {0x7F, 0, 0, 0}, "", {0x80, 0, 0, 0}, "NVC"},
        {"suba 05-05: zero", {0x80, 0x05}, {0x05, 0, 0, 0}, "NVC", {0x00, 0, 0, 0}, "Z"},
        {"sbca 00-00-C", {0x82, 0x00}, {0x00, 0, 0, 0}, "C", {0xFF, 0, 0, 0}, "NC"},
        {"cmpa 10 with 20: A kept", {0x81, 0x20}, {0x10, 0, 0, 0}, "", {0x10, 0, 0, 0}, "NC"},
        {"subd 8000-0001", {0x83, 0x00, 0x01}, {0x80, 0x00, 0, 0}, "", {0x7F, 0xFF, 0, 0}, "V"},
        {"addd FFFF+0001", {0xC3, 0x00, 0x01}, {0xFF, 0xFF, 0, 0}, "", {0x00, 0x00, 0, 0}, "ZC"},
        {"addd 7FFF+0001", {0xC3, 0x00, 0x01}, {0x7F, 0xFF, 0, 0}, "", {0x80, 0x00, 0, 0}, "NV"},
        {"cpd equal", {0x8C, 0x12, 0x34}, {0x12, 0x34, 0, 0}, "NVC", {0x12, 0x34, 0, 0}, "Z"},
        {"cpx 0000 with 0001", {0x8E, 0x00, 0x01}, {0, 0, 0x0000, 0}, "", {0, 0, 0x0000, 0}, "NC"},
        {"cpy indexed", {0xAD, 0x00}, {0, 0, 0x2000, 0x0100}, "", {0, 0, 0x2000, 0x0100}, "Z", {0x01, 0x00}},
        // Logic and loads: V = 0, C kept.
        {"anda F0&0F", {0x84, 0x0F}, {0xF0, 0, 0, 0}, "VC", {0x00, 0, 0, 0}, "ZC"},
        {"oraa 80|01", {0x8A, 0x01}, {0x80, 0, 0, 0}, "V", {0x81, 0, 0, 0}, "N"},
        {"eora FF^FF", {0x88, 0xFF}, {0xFF, 0, 0, 0}, "N", {0x00, 0, 0, 0}, "Z"},
        {"bita: A kept", {0x85, 0x80}, {0x80, 0, 0, 0}, "Z", {0x80, 0, 0, 0}, "N"},
        {"ldaa #0", {0x86, 0x00}, {0x55, 0, 0, 0}, "NVC", {0x00, 0, 0, 0}, "ZC"},
        {"ldx extended", {0xFE, 0x20, 0x00}, {0, 0, 0, 0}, "", {0, 0, 0x8001, 0}, "N", {0x80, 0x01}},
        // TST, CLR: V = 0, C = 0. COM: C = 1. NEG: V if 80, C if not 0.
        {"tsta 80", {0x97}, {0x80, 0, 0, 0}, "VC", {0x80, 0, 0, 0}, "N"},
        {"clra", {0x87}, {0x80, 0, 0, 0}, "NVC", {0x00, 0, 0, 0}, "Z"},
        {"coma 55", {0x41}, {0x55, 0, 0, 0}, "V", {0xAA, 0, 0, 0}, "NC"},
        {"nega 80", {0x40}, {0x80, 0, 0, 0}, "", {0x80, 0, 0, 0}, "NVC"},
        {"nega 00", {0x40}, {0x00, 0, 0, 0}, "NVC", {0x00, 0, 0, 0}, "Z"},
        {"nega 01", {0x40}, {0x01, 0, 0, 0}, "", {0xFF, 0, 0, 0}, "NC"},
        // INC/DEC: V at 80/7F, C kept.
        {"inca 7F", {0x42}, {0x7F, 0, 0, 0}, "C", {0x80, 0, 0, 0}, "NVC"},
        {"inca FF", {0x42}, {0xFF, 0, 0, 0}, "", {0x00, 0, 0, 0}, "Z"},
        {"deca 80", {0x43}, {0x80, 0, 0, 0}, "", {0x7F, 0, 0, 0}, "V"},
        {"decb 01", {0x53}, {0, 0x01, 0, 0}, "C", {0, 0x00, 0, 0}, "ZC"},
        {"inc memory 7F", {0x72, 0x20, 0x00}, {0, 0, 0, 0}, "C", {0, 0, 0, 0}, "NVC", {0x7F}, {0x80}},
        // Shifts: C the bit out, V = N ^ C.
        {"asla 80", {0x48}, {0x80, 0, 0, 0}, "", {0x00, 0, 0, 0}, "ZVC"},
        {"asla 40", {0x48}, {0x40, 0, 0, 0}, "C", {0x80, 0, 0, 0}, "NV"},
        {"lsra 01", {0x44}, {0x01, 0, 0, 0}, "N", {0x00, 0, 0, 0}, "ZVC"},
        {"asra 81", {0x47}, {0x81, 0, 0, 0}, "", {0xC0, 0, 0, 0}, "NC"},
        {"rola 80 with C", {0x45}, {0x80, 0, 0, 0}, "C", {0x01, 0, 0, 0}, "VC"},
        {"rora 01 with C", {0x46}, {0x01, 0, 0, 0}, "C", {0x80, 0, 0, 0}, "NC"},
        {"lsrd 0001", {0x49}, {0x00, 0x01, 0, 0}, "", {0x00, 0x00, 0, 0}, "ZVC"},
        {"asld 8000", {0x59}, {0x80, 0x00, 0, 0}, "", {0x00, 0x00, 0, 0}, "ZVC"},
        // Accumulator to accumulator.
        {"aba 08+08: half carry", {0x18, 0x06}, {0x08, 0x08, 0, 0}, "", {0x10, 0x08, 0, 0}, "H"},
        {"sba 00-01", {0x18, 0x16}, {0x00, 0x01, 0, 0}, "", {0xFF, 0x01, 0, 0}, "NC"},
        {"cba equal", {0x18, 0x17}, {0x33, 0x33, 0, 0}, "", {0x33, 0x33, 0, 0}, "Z"},
        // DAA after an addition: 09+08 = 11 with H; 9A needs 66 and carries.
        {"daa 11 with H", {0x18, 0x07}, {0x11, 0, 0, 0}, "H", {0x17, 0, 0, 0}, "H"},
        {"daa 9A", {0x18, 0x07}, {0x9A, 0, 0, 0}, "", {0x00, 0, 0, 0}, "ZC"},
        // Multiply and divide.
        {"mul 10*10: C is bit 7 of B", {0x12}, {0x10, 0x10, 0, 0}, "C", {0x01, 0x00, 0, 0}, ""},
        {"mul 0F*0F", {0x12}, {0x0F, 0x0F, 0, 0}, "", {0x00, 0xE1, 0, 0}, "C"},
        {"emul FFFF*FFFF", {0x13}, {0xFF, 0xFF, 0, 0xFFFF}, "", {0x00, 0x01, 0, 0xFFFE}, "N"},
        {"emul 8000*0002", {0x13}, {0x80, 0x00, 0, 0x0002}, "", {0x00, 0x00, 0, 0x0001}, ""},
        {"emuls -1*2", {0x18, 0x13}, {0xFF, 0xFF, 0, 0x0002}, "", {0xFF, 0xFE, 0, 0xFFFF}, "NC"},
        {"idiv 100/7", {0x18, 0x10}, {0x00, 100, 7, 0}, "ZVC", {0x00, 2, 14, 0}, ""},
        {"idiv by zero", {0x18, 0x10}, {0x00, 100, 0, 0}, "", {0x00, 100, 0xFFFF, 0}, "C"},
        {"ediv 10000/2", {0x11}, {0x00, 0x00, 2, 0x0001}, "", {0x00, 0x00, 2, 0x8000}, "N"},
        {"ediv 20000/1 overflows", {0x11}, {0x00, 0x00, 1, 0x0002}, "", {0x00, 0x00, 1, 0x0002}, "V"},
        {"fdiv 1/2", {0x18, 0x11}, {0x00, 0x01, 2, 0}, "", {0x00, 0x00, 0x8000, 0}, ""},
        {"fdiv 2/1 overflows", {0x18, 0x11}, {0x00, 0x02, 1, 0}, "", {0x00, 0x02, 0xFFFF, 0}, "V"},
        {"idivs -7/2", {0x18, 0x15}, {0xFF, 0xF9, 2, 0}, "", {0xFF, 0xFF, 0xFFFD, 0}, "N"},
        {"idivs 8000/FFFF overflows", {0x18, 0x15}, {0x80, 0x00, 0xFFFF, 0}, "", {0x80, 0x00, 0xFFFF, 0}, "V"},
        {"edivs -7/2", {0x18, 0x14}, {0xFF, 0xF9, 2, 0xFFFF}, "", {0xFF, 0xFF, 2, 0xFFFD}, "N"},
        // The X and Y forms; the chained ones keep Z only if it was set.
        {"addx 7FFF+1", {0x18, 0x8B, 0x00, 0x01}, {0, 0, 0x7FFF, 0}, "", {0, 0, 0x8000, 0}, "NV"},
        {"subx 0-1", {0x18, 0x80, 0x00, 0x01}, {0, 0, 0x0000, 0}, "", {0, 0, 0xFFFF, 0}, "NC"},
        {"adex FFFF+0+C with Z", {0x18, 0x89, 0x00, 0x00}, {0, 0, 0xFFFF, 0}, "ZC", {0, 0, 0x0000, 0}, "ZC"},
        {"adex FFFF+0+C without Z", {0x18, 0x89, 0x00, 0x00}, {0, 0, 0xFFFF, 0}, "C", {0, 0, 0x0000, 0}, "C"},
        {"sbed 5-5 with Z", {0x18, 0x83, 0x00, 0x05}, {0x00, 0x05, 0, 0}, "Z", {0x00, 0x00, 0, 0}, "Z"},
        {"sbed 5-5 without Z", {0x18, 0x83, 0x00, 0x05}, {0x00, 0x05, 0, 0}, "", {0x00, 0x00, 0, 0}, ""},
        {"aded 7FFF+0+C", {0x18, 0xC3, 0x00, 0x00}, {0x7F, 0xFF, 0, 0}, "C", {0x80, 0x00, 0, 0}, "NV"},
        {"cped equal but for the borrow", {0x18, 0x8C, 0x10, 0x00}, {0x10, 0x00, 0, 0}, "ZC", {0x10, 0x00, 0, 0}, "NC"},
        {"andy", {0x18, 0xC4, 0x0F, 0x0F}, {0, 0, 0, 0xF0F0}, "V", {0, 0, 0, 0x0000}, "Z"},
        {"negx 8000", {0x18, 0x40}, {0, 0, 0x8000, 0}, "", {0, 0, 0x8000, 0}, "NVC"},
        {"incy 7FFF", {0x18, 0x52}, {0, 0, 0, 0x7FFF}, "C", {0, 0, 0, 0x8000}, "NVC"},
        {"aslx 8000", {0x18, 0x48}, {0, 0, 0x8000, 0}, "", {0, 0, 0x0000, 0}, "ZVC"},
        {"rory 0001 with C", {0x18, 0x56}, {0, 0, 0, 0x0001}, "C", {0, 0, 0, 0x8000}, "NC"},
        {"tstx 0", {0x18, 0x97}, {0, 0, 0, 0}, "NVC", {0, 0, 0, 0}, "Z"},
        {"clry", {0x18, 0xC7}, {0, 0, 0, 0x1234}, "NVC", {0, 0, 0, 0}, "Z"},
        {"decw memory 8000", {0x18, 0x73, 0x20, 0x00}, {0, 0, 0, 0}, "", {0, 0, 0, 0}, "V", {0x80, 0x00}, {0x7F, 0xFF}},
        // MAX/MIN: the flags of A-M (D-M), the larger or smaller kept.
        {"maxa 10 with 20", {0x18, 0x18, 0x00}, {0x10, 0, 0x2000, 0}, "", {0x20, 0, 0x2000, 0}, "NC", {0x20}},
        {"mina 10 with 20", {0x18, 0x19, 0x00}, {0x10, 0, 0x2000, 0}, "", {0x10, 0, 0x2000, 0}, "NC", {0x20}},
        {"emind 0100 with 0050", {0x18, 0x1B, 0x00}, {0x01, 0x00, 0x2000, 0}, "", {0x00, 0x50, 0x2000, 0}, "",
         {0x00, 0x50}},
        // INX/DEX/INY/DEY: only Z.
        {"inx FFFF", {0x08}, {0, 0, 0xFFFF, 0}, "NVC", {0, 0, 0x0000, 0}, "ZNVC"},
        {"dey 0001", {0x03}, {0, 0, 0, 0x0001}, "", {0, 0, 0, 0x0000}, "Z"},
        // Transfers: 8 to 16 bits sign-extends; an exchange zero-extends.
        {"tfr a,x 80", {0xB7, 0x05}, {0x80, 0, 0, 0}, "", {0x80, 0, 0xFF80, 0}, ""},
        {"exg a,x", {0xB7, 0x85}, {0x12, 0, 0x3456, 0}, "", {0x56, 0, 0x0012, 0}, ""},
        {"xgdy", {0xB7, 0xC6}, {0x12, 0x34, 0, 0xABCD}, "", {0xAB, 0xCD, 0, 0x1234}, ""},
        {"sex d,y", {0xB7, 0x4E}, {0x80, 0x00, 0, 0x1234}, "", {0x80, 0x00, 0, 0xFFFF}, ""},
        // Table lookup: 10 + 80/256 of (30-10).
        {"tbl halfway", {0x18, 0x3D, 0x00}, {0, 0x80, 0x2000, 0}, "", {0x20, 0x80, 0x2000, 0}, "", {0x10, 0x30}},
        // Bit test and set: the flags of M & mask, then the bits set.
        {"btas", {0x18, 0x36, 0x20, 0x00, 0x81}, {0, 0, 0, 0}, "Z", {0, 0, 0, 0}, "N", {0x80}, {0x81}},
        {"bclr", {0x1D, 0x20, 0x00, 0x81}, {0, 0, 0, 0}, "V", {0, 0, 0, 0}, "Z", {0x81}, {0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FlatBus bus;
        for (size_t i = 0; i < c.code.size(); ++i) bus.mem[0x1000 + i] = c.code[i];
        for (size_t i = 0; i < c.data.size(); ++i) bus.mem[0x2000 + i] = c.data[i];
        CpuS12x cpu(bus);
        cpu.reset(0x1000);
        cpu.a = c.in.a;
        cpu.b = c.in.b;
        cpu.x = c.in.x;
        cpu.y = c.in.y;
        cpu.sp = 0x3000;
        cpu.ccr = static_cast<uint8_t>(KEEP | flags(c.ccr_in));
        cpu.step();
        EXPECT_EQ(cpu.pc, 0x1000 + c.code.size());
        EXPECT_EQ(cpu.a, c.out.a);
        EXPECT_EQ(cpu.b, c.out.b);
        EXPECT_EQ(cpu.x, c.out.x);
        EXPECT_EQ(cpu.y, c.out.y);
        EXPECT_EQ(static_cast<int>(cpu.ccr), static_cast<int>(KEEP | flags(c.ccr_out)));
        for (size_t i = 0; i < c.data_out.size(); ++i) EXPECT_EQ(bus.mem[0x2000 + i], c.data_out[i]) << i;
    }
}

}  // namespace

namespace {

TEST(CpuFlags, AddressingModesAndCallsReachWhatTheyName) {
    struct Program {
        const char* what;
        std::vector<uint8_t> code;  // at 0x1000
        uint8_t a;                  // A afterwards
        uint16_t x;                 // X afterwards
        uint8_t ppage;              // PPAGE afterwards
    } programs[] = {
        // LDAA 2,PC: PC-relative from the next instruction, 0x1002 + 2;
        // BRA over the byte.
        {"5-bit PC-relative", {0xA6, 0xC2, 0x20, 0x01, 0x5A}, 0x5A, 0x2000, 0xFE},
        // LDAA 1,X+ twice: post-increment.
        {"post-increment", {0xA6, 0x30, 0xA6, 0x30}, 0x22, 0x2002, 0xFE},
        // LDAA 2,+X: pre-increment.
        {"pre-increment", {0xA6, 0x21}, 0x20, 0x2002, 0xFE},
        // LDD #2; LDAA [D,X]: the word at X+2 (0x2010) points at 0x77.
        {"[D,X] indirect", {0xCC, 0x00, 0x02, 0xA6, 0xE7}, 0x77, 0x2000, 0xFE},
        // LDAA [4,X] ([n16,X]): the word at 0x2004 points at 0x2010.
        {"[n16,X] indirect", {0xA6, 0xE3, 0x00, 0x04}, 0x77, 0x2000, 0xFE},
        // CALL 0x1100 page 0x30, there LDAA #0x30 and RTC: back with PPAGE.
        {"CALL and RTC", {0x4A, 0x11, 0x00, 0x30}, 0x30, 0x2000, 0xFE},
        // MOVB #0x0F,GPAGE; GLDAA 0xE000: global 0x0FE000.
        {"GLDAA through GPAGE", {0x18, 0x0B, 0x0F, 0x00, 0x10, 0x18, 0xB6, 0xE0, 0x00}, 0x42, 0x2000, 0xFE},
        // MOVB 7,PC,$2000: a PC-relative source in a move counts from after
        // its postbyte (0x1003 + 7); LDAA $2000; BRA over the byte.
        {"PC-relative move", {0x18, 0x0D, 0xC7, 0x20, 0x00, 0xB6, 0x20, 0x00, 0x20, 0x01, 0x99}, 0x99, 0x2000, 0xFE},
        // DBNE X counts down to zero.
        {"DBNE loop", {0xCE, 0x00, 0x05, 0x42, 0x04, 0x35, 0xFC}, 5, 0x0000, 0xFE},
    };
    for (const Program& p : programs) {
        SCOPED_TRACE(p.what);
        class Bus final : public kv3sim::CpuBus {
        public:
            uint8_t mem[0x10000] = {};
            uint32_t last_global = 0;
            kv3sim::CpuS12x* cpu = nullptr;
            uint8_t fetch(uint16_t a) override { return mem[a]; }
            uint8_t read(uint16_t a) override { return mem[a]; }
            void write(uint16_t a, uint8_t v) override {
                if (a == 0x0010) cpu->gpage = v;  // GPAGE
                mem[a] = v;
            }
            uint8_t read_global(uint32_t a) override {
                last_global = a;
                return a == 0x0FE000 ? 0x42 : 0;
            }
            void write_global(uint32_t, uint8_t) override {}
        } bus;
        CpuS12x cpu(bus);
        bus.cpu = &cpu;
        for (size_t i = 0; i < p.code.size(); ++i) bus.mem[0x1000 + i] = p.code[i];
        // 0x2000: 11 22, then the words 0x2010 (at 0x2002, for [D,X]) and
        // 0x2010 (at 0x2004, for [4,X]); 0x2010 holds 0x77.
        const uint8_t data[] = {0x11, 0x22, 0x20, 0x10, 0x20, 0x10};
        for (size_t i = 0; i < sizeof data; ++i) bus.mem[0x2000 + i] = data[i];
        bus.mem[0x2010] = 0x77;
        const uint8_t called[] = {0x86, 0x30, 0x0A};  // LDAA #0x30; RTC
        for (size_t i = 0; i < sizeof called; ++i) bus.mem[0x1100 + i] = called[i];
        cpu.reset(0x1000);
        cpu.x = 0x2000;
        cpu.sp = 0x3000;
        uint8_t ppage_in_call = 0;
        for (int n = 0; n < 50 && cpu.pc != 0x1000 + p.code.size(); ++n) {
            cpu.step();
            if (cpu.pc == 0x1100) ppage_in_call = cpu.ppage;
        }
        EXPECT_EQ(cpu.pc, 0x1000 + p.code.size());
        EXPECT_EQ(cpu.a, p.a);
        EXPECT_EQ(cpu.x, p.x);
        EXPECT_EQ(cpu.ppage, p.ppage);
        EXPECT_EQ(cpu.sp, 0x3000);
        if (std::string(p.what) == "CALL and RTC") {
            EXPECT_EQ(ppage_in_call, 0x30);
        }
        if (std::string(p.what) == "GLDAA through GPAGE") {
            EXPECT_EQ(bus.last_global, 0x0FE000u);
        }
    }
}

}  // namespace
