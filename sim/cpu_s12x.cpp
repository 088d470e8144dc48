// The S12X CPU model's opcode map: every opcode of page 1 and page 2 with its
// mnemonic and addressing mode, and the decoder that gives each
// instruction's length (and, for the disassembler check, its operands).
//
// Indexed postbytes (xb):
//   rr0nnnnn  5-bit constant offset from X, Y, SP, PC (rr 00-11)
//   rr1pnnnn  pre (p=0) or post (p=1) increment by 1-8 (nnnn 0-7) or
//             decrement by 8-1 (nnnn 8-F) of X, Y, SP (rr 00-10)
//   111rr0zs  9-bit offset (z=0, sign s), 16-bit offset (z=1, s=0) or
//             16-bit offset indirect (z=1, s=1)
//   111rr1aa  A, B or D as offset (aa 00-10), or [D,r] (aa 11)
// The executor is in cpu_s12x_exec.cpp.
#include "sim/cpu_s12x.h"

#include <cstdio>

namespace kv3sim {

namespace {

enum Mode : uint8_t {
    BAD, INH, IM8, IM16, DIR, EXT, IDX, REL8, REL16, LOOP, TFR,
    BS_D, BS_E, BS_X,  // BSET/BCLR/BTAS: operand, mask
    BR_D, BR_E, BR_X,  // BRSET/BRCLR: operand, mask, 8-bit offset
    CALL_E, CALL_X, TRAP,
    MV_IX, MV_EX, MV_XX, MV_IE, MV_EE, MV_XE,  // MOVB/MOVW: #,idx ext,idx idx,idx #,ext ext,ext idx,ext
};

struct Op {
    const char* name;
    Mode mode;
};

const char* const GRID_A[16] = {"suba", "cmpa", "sbca", "subd", "anda", "bita", "ldaa", nullptr,
                                "eora", "adca", "oraa", "adda", "cpd",  "cpy",  "cpx",  "cps"};
const char* const GRID_B[16] = {"subb", "cmpb", "sbcb", "addd", "andb", "bitb", "ldab", nullptr,
                                "eorb", "adcb", "orab", "addb", "ldd",  "ldy",  "ldx",  "lds"};
const char* const GRID_X[16] = {"subx", nullptr, "sbex", "sbed", "andx", "bitx", nullptr, nullptr,
                                "eorx", "adex",  "orx",  "addx", "cped", "cpey", "cpex", "cpes"};
const char* const GRID_Y[16] = {"suby", nullptr, "sbey", "aded", "andy", "bity", nullptr, nullptr,
                                "eory", "adey",  "ory",  "addy", nullptr, nullptr, nullptr, nullptr};
const char* const BRANCHES[16] = {"bra", "brn", "bhi", "bls", "bcc", "bcs", "bne", "beq",
                                  "bvc", "bvs", "bpl", "bmi", "bge", "blt", "bgt", "ble"};
const char* const LONG_BRANCHES[16] = {"lbra", "lbrn", "lbhi", "lbls", "lbcc", "lbcs", "lbne", "lbeq",
                                       "lbvc", "lbvs", "lbpl", "lbmi", "lbge", "lblt", "lbgt", "lble"};
const char* const RMW[10] = {"neg", "com", "inc", "dec", "lsr", "rol", "ror", "asr", "asl", "clr"};
const char* const RMW_A[9] = {"nega", "coma", "inca", "deca", "lsra", "rola", "rora", "asra", "asla"};
const char* const RMW_B[9] = {"negb", "comb", "incb", "decb", "lsrb", "rolb", "rorb", "asrb", "aslb"};
const char* const RMW_X[9] = {"negx", "comx", "incx", "decx", "lsrx", "rolx", "rorx", "asrx", "aslx"};
const char* const RMW_Y[9] = {"negy", "comy", "incy", "decy", "lsry", "roly", "rory", "asry", "asly"};
const char* const RMW_W[10] = {"negw", "comw", "incw", "decw", "lsrw", "rolw", "rorw", "asrw", "aslw", "clrw"};
const char* const STORES[6] = {"staa", "stab", "std", "sty", "stx", "sts"};
const char* const GSTORES[6] = {"gstaa", "gstab", "gstd", "gsty", "gstx", "gsts"};
const char* const GLOADS[4] = {"gldd", "gldy", "gldx", "glds"};
const char* const LOOPS[8] = {"dbeq", "dbne", "tbeq", "tbne", "ibeq", "ibne", "dbeq", "dbeq"};
const char* const REG_SRC[8] = {"A", "B", "CCR", "TMP3", "D", "X", "Y", "SP"};
const char* const REG_DST[8] = {"A", "B", "CCR", "TMP2", "D", "X", "Y", "SP"};
const char* const INDEX_REG[4] = {"X", "Y", "SP", "PC"};

struct Tables {
    Op page1[256];
    Op page2[256];
    Tables();
};

Tables::Tables() {
    for (Op& o : page1) o = {nullptr, BAD};
    for (Op& o : page2) o = {nullptr, BAD};
    auto p1 = [&](int op, const char* name, Mode mode) { page1[op] = {name, mode}; };
    auto p2 = [&](int op, const char* name, Mode mode) { page2[op] = {name, mode}; };
    const char* inherent1[] = {"bgnd", "mem", "iny", "dey"};
    for (int i = 0; i < 4; ++i) p1(i, inherent1[i], INH);
    p1(0x04, "dbeq", LOOP);
    p1(0x05, "jmp", IDX);
    p1(0x06, "jmp", EXT);
    p1(0x07, "bsr", REL8);
    p1(0x08, "inx", INH);
    p1(0x09, "dex", INH);
    p1(0x0A, "rtc", INH);
    p1(0x0B, "rti", INH);
    p1(0x0C, "bset", BS_X);
    p1(0x0D, "bclr", BS_X);
    p1(0x0E, "brset", BR_X);
    p1(0x0F, "brclr", BR_X);
    p1(0x10, "andcc", IM8);
    p1(0x11, "ediv", INH);
    p1(0x12, "mul", INH);
    p1(0x13, "emul", INH);
    p1(0x14, "orcc", IM8);
    p1(0x15, "jsr", IDX);
    p1(0x16, "jsr", EXT);
    p1(0x17, "jsr", DIR);
    p1(0x19, "leay", IDX);
    p1(0x1A, "leax", IDX);
    p1(0x1B, "leas", IDX);
    p1(0x1C, "bset", BS_E);
    p1(0x1D, "bclr", BS_E);
    p1(0x1E, "brset", BR_E);
    p1(0x1F, "brclr", BR_E);
    for (int i = 0; i < 16; ++i) p1(0x20 + i, BRANCHES[i], REL8);
    const char* stack[] = {"pulx", "puly", "pula", "pulb", "pshx", "pshy", "psha", "pshb",
                           "pulc", "pshc", "puld", "pshd", nullptr, "rts", "wai", "swi"};
    for (int i = 0; i < 16; ++i)
        if (stack[i]) p1(0x30 + i, stack[i], INH);
    for (int i = 0; i < 9; ++i) {
        p1(0x40 + i, RMW_A[i], INH);
        p1(0x50 + i, RMW_B[i], INH);
    }
    p1(0x49, "lsrd", INH);
    p1(0x59, "asld", INH);
    p1(0x4A, "call", CALL_E);
    p1(0x4B, "call", CALL_X);
    p1(0x4C, "bset", BS_D);
    p1(0x4D, "bclr", BS_D);
    p1(0x4E, "brset", BR_D);
    p1(0x4F, "brclr", BR_D);
    for (int i = 0; i < 6; ++i) {
        p1(0x5A + i, STORES[i], DIR);
        p1(0x6A + i, STORES[i], IDX);
        p1(0x7A + i, STORES[i], EXT);
    }
    for (int i = 0; i < 10; ++i) {
        p1(0x60 + i, RMW[i], IDX);
        p1(0x70 + i, RMW[i], EXT);
    }
    for (int col = 0; col < 16; ++col) {
        if (col == 7) continue;
        const bool wide = col == 3 || col >= 0x0C;
        p1(0x80 + col, GRID_A[col], wide ? IM16 : IM8);
        p1(0x90 + col, GRID_A[col], DIR);
        p1(0xA0 + col, GRID_A[col], IDX);
        p1(0xB0 + col, GRID_A[col], EXT);
        p1(0xC0 + col, GRID_B[col], wide ? IM16 : IM8);
        p1(0xD0 + col, GRID_B[col], DIR);
        p1(0xE0 + col, GRID_B[col], IDX);
        p1(0xF0 + col, GRID_B[col], EXT);
    }
    p1(0x87, "clra", INH);
    p1(0x97, "tsta", INH);
    p1(0xA7, "nop", INH);
    p1(0xB7, "tfr", TFR);
    p1(0xC7, "clrb", INH);
    p1(0xD7, "tstb", INH);
    p1(0xE7, "tst", IDX);
    p1(0xF7, "tst", EXT);

    const Mode moves[6] = {MV_IX, MV_EX, MV_XX, MV_IE, MV_EE, MV_XE};
    for (int i = 0; i < 6; ++i) {
        p2(0x00 + i, "movw", moves[i]);
        p2(0x08 + i, "movb", moves[i]);
    }
    p2(0x06, "aba", INH);
    p2(0x07, "daa", INH);
    p2(0x0E, "tab", INH);
    p2(0x0F, "tba", INH);
    const char* inherent2[] = {"idiv", "fdiv", nullptr, "emuls", "edivs", "idivs", "sba", "cba"};
    for (int i = 0; i < 8; ++i)
        if (inherent2[i]) p2(0x10 + i, inherent2[i], INH);
    p2(0x12, "emacs", EXT);
    const char* minmax[] = {"maxa", "mina", "emaxd", "emind", "maxm", "minm", "emaxm", "eminm"};
    for (int i = 0; i < 8; ++i) p2(0x18 + i, minmax[i], IDX);
    for (int i = 0; i < 16; ++i) p2(0x20 + i, LONG_BRANCHES[i], REL16);
    p2(0x35, "btas", BS_D);
    p2(0x36, "btas", BS_E);
    p2(0x37, "btas", BS_X);
    p2(0x38, "pulcw", INH);
    p2(0x39, "pshcw", INH);
    p2(0x3A, "rev", INH);
    p2(0x3B, "revw", INH);
    p2(0x3C, "wav", INH);
    p2(0x3D, "tbl", IDX);
    p2(0x3E, "stop", INH);
    p2(0x3F, "etbl", IDX);
    for (int i = 0; i < 9; ++i) {
        p2(0x40 + i, RMW_X[i], INH);
        p2(0x50 + i, RMW_Y[i], INH);
    }
    for (int i = 0; i < 10; ++i) {
        p2(0x60 + i, RMW_W[i], IDX);
        p2(0x70 + i, RMW_W[i], EXT);
    }
    for (int i = 0; i < 6; ++i) {
        p2(0x5A + i, GSTORES[i], DIR);
        p2(0x6A + i, GSTORES[i], IDX);
        p2(0x7A + i, GSTORES[i], EXT);
    }
    for (int col = 0; col < 16; ++col) {
        if (GRID_X[col]) {
            p2(0x80 + col, GRID_X[col], IM16);
            p2(0x90 + col, GRID_X[col], DIR);
            p2(0xA0 + col, GRID_X[col], IDX);
            p2(0xB0 + col, GRID_X[col], EXT);
        }
        if (GRID_Y[col]) {
            p2(0xC0 + col, GRID_Y[col], IM16);
            p2(0xD0 + col, GRID_Y[col], DIR);
            p2(0xE0 + col, GRID_Y[col], IDX);
            p2(0xF0 + col, GRID_Y[col], EXT);
        }
    }
    p2(0x87, "clrx", INH);
    p2(0x97, "tstx", INH);
    p2(0x96, "gldaa", DIR);
    p2(0xA6, "gldaa", IDX);
    p2(0xB6, "gldaa", EXT);
    p2(0xA7, "sys", INH);
    p2(0xC7, "clry", INH);
    p2(0xD7, "tsty", INH);
    p2(0xD6, "gldab", DIR);
    p2(0xE6, "gldab", IDX);
    p2(0xF6, "gldab", EXT);
    p2(0xE7, "tstw", IDX);
    p2(0xF7, "tstw", EXT);
    for (int i = 0; i < 4; ++i) {
        p2(0xDC + i, GLOADS[i], DIR);
        p2(0xEC + i, GLOADS[i], IDX);
        p2(0xFC + i, GLOADS[i], EXT);
    }
    for (int op2 = 0; op2 < 256; ++op2)
        if (s12x_traps_on(static_cast<uint8_t>(op2))) p2(op2, "trap", TRAP);
}

const Tables& tables() {
    static const Tables t;
    return t;
}

// Bytes an indexed postbyte brings after it.
int postbyte_extra(uint8_t xb) {
    if ((xb & 0xE0) != 0xE0) return 0;
    if (xb & 0x04) return 0;
    return (xb & 0x02) ? 2 : 1;
}

std::string hex(unsigned v) {
    char t[16];
    std::snprintf(t, sizeof t, "0x%x", v);
    return t;
}
std::string hex2(unsigned v) {
    char t[16];
    std::snprintf(t, sizeof t, "0x%02x", v);
    return t;
}


class Reader {
public:
    Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
    uint8_t at(size_t i) const { return i < n_ ? p_[i] : 0; }
    uint16_t at16(size_t i) const { return static_cast<uint16_t>(at(i) << 8 | at(i + 1)); }

private:
    const uint8_t* p_;
    size_t n_;
};

// The text of the indexed operand whose postbyte is at offset i of the
// instruction at `at`. A PC-relative offset counts from the address after
// the index bytes (for most instructions the next instruction's).
std::string index_text(const Reader& r, size_t i, uint16_t at) {
    const uint8_t xb = r.at(i);
    const uint16_t end = static_cast<uint16_t>(at + i + 1 + postbyte_extra(xb));
    const char* reg = INDEX_REG[xb >> 6];
    const bool pc_relative = (xb & 0x20) == 0 ? xb >> 6 == 3 : (xb & 0xE0) == 0xE0 && ((xb >> 3) & 3) == 3;
    auto pc_note = [&](int offset) {
        return pc_relative ? " {" + hex(static_cast<uint16_t>(end + offset)) + "}" : std::string();
    };
    if (!(xb & 0x20)) {
        const int offset = (xb & 0x10) ? (xb & 0x0F) - 16 : (xb & 0x0F);
        return hex(static_cast<uint16_t>(offset)) + "," + reg + pc_note(offset);
    }
    if ((xb & 0xE0) != 0xE0) {
        const int n = xb & 0x0F;
        const int amount = n < 8 ? n + 1 : 16 - n;
        const char* sign = n < 8 ? "+" : "-";
        if (xb & 0x10) return std::to_string(amount) + "," + reg + sign;
        return std::to_string(amount) + "," + sign + reg;
    }
    reg = INDEX_REG[(xb >> 3) & 3];
    if (xb & 0x04) {
        static const char* const ACC[4] = {"A", "B", "D", "[D"};
        return std::string(ACC[xb & 3]) + "," + reg + ((xb & 3) == 3 ? "]" : "");
    }
    if (!(xb & 0x02)) {
        const int offset = (xb & 0x01) ? r.at(i + 1) - 256 : r.at(i + 1);
        return hex(static_cast<uint16_t>(offset)) + "," + reg + pc_note(offset);
    }
    const uint16_t offset = r.at16(i + 1);
    if (xb & 0x01) return "[" + hex(offset) + "," + reg + "]";
    return hex(offset) + "," + reg + pc_note(offset);
}

std::string transfer_name(uint8_t pb, const char*& mnemonic) {
    const int s = (pb >> 4) & 7, d = pb & 7;
    const std::string regs = std::string(REG_SRC[s]) + "," + REG_DST[d];
    if (pb & 0x80) {
        mnemonic = pb == 0xC5 ? "xgdx" : pb == 0xC6 ? "xgdy" : "exg";
        return pb == 0xC5 || pb == 0xC6 ? "" : regs;
    }
    switch (pb) {
    case 0x02: mnemonic = "tap"; return "";
    case 0x20: mnemonic = "tpa"; return "";
    case 0x57: mnemonic = "txs"; return "";
    case 0x67: mnemonic = "tys"; return "";
    case 0x75: mnemonic = "tsx"; return "";
    case 0x76: mnemonic = "tsy"; return "";
    default: break;
    }
    mnemonic = (s <= 2 && d >= 3) || pb == 0x4D || pb == 0x4E ? "sex" : "tfr";
    return regs;
}

Decoded decode(const uint8_t* p, size_t n, uint16_t at, bool text) {
    const Reader r(p, n);
    const uint8_t op = r.at(0);
    const bool two = op == 0x18;
    const Op& o = two ? tables().page2[r.at(1)] : tables().page1[op];
    if (o.mode == BAD) return {};
    const size_t base = two ? 2 : 1;  // the first byte after the opcode
    auto xb_len = [&](size_t i) { return 1 + postbyte_extra(r.at(i)); };
    Decoded d;
    d.mnemonic = o.name;
    size_t len = base;
    switch (o.mode) {
    case BAD: break;
    case INH: break;
    case IM8: case DIR: case REL8: len += 1; break;
    case IM16: case EXT: len += 2; break;
    case REL16: len += 2; break;
    case IDX: len += xb_len(base); break;
    case LOOP: len += 2; break;
    case TFR: len += 1; break;
    case TRAP: break;
    case BS_D: len += 2; break;
    case BS_E: len += 3; break;
    case BS_X: len += xb_len(base) + 1; break;
    case BR_D: len += 3; break;
    case BR_E: len += 4; break;
    case BR_X: len += xb_len(base) + 2; break;
    case CALL_E: len += 3; break;
    case CALL_X: {
        // The indirect forms read the page from memory with the address.
        const uint8_t xb = r.at(base);
        const bool indirect = (xb & 0xE7) == 0xE7 || (xb & 0xE7) == 0xE3;
        len += xb_len(base) + (indirect ? 0 : 1);
        break;
    }
    case MV_IX: len += xb_len(base) + (op == 0x18 && r.at(1) <= 0x05 ? 2 : 1); break;
    case MV_EX: len += xb_len(base) + 2; break;
    case MV_XX: len += xb_len(base) + xb_len(base + xb_len(base)); break;
    case MV_IE: len += (r.at(1) <= 0x05 ? 2 : 1) + 2; break;
    case MV_EE: len += 4; break;
    case MV_XE: len += xb_len(base) + 2; break;
    }
    d.length = static_cast<int>(len);
    // The disassembler's own names for some forms.
    if (op == 0x10) {
        const uint8_t m = r.at(1);
        d.mnemonic = m == 0xEF ? "cli" : m == 0xFE ? "clc" : m == 0xFD ? "clv" : "andcc";
    } else if (op == 0x14) {
        const uint8_t m = r.at(1);
        d.mnemonic = m == 0x10 ? "sei" : m == 0x01 ? "sec" : m == 0x02 ? "sev" : "orcc";
    } else if (op == 0x1B && (r.at(1) == 0x81 || r.at(1) == 0x9F)) {
        d.mnemonic = r.at(1) == 0x81 ? "ins" : "des";
    } else if ((op == 0x1A && r.at(1) == 0xE5) || (op == 0x19 && r.at(1) == 0xED)) {
        d.mnemonic = op == 0x1A ? "abx" : "aby";  // LEAX B,X / LEAY B,Y
    } else if (op == 0x04) {
        d.mnemonic = LOOPS[r.at(1) >> 5];
    }
    std::string tfr_text;
    if (o.mode == TFR) tfr_text = transfer_name(r.at(1), d.mnemonic);
    if (!text) return d;
    // The names that stand for a whole instruction have no operands.
    static const char* const BARE[] = {"cli", "clc", "clv", "sei", "sec", "sev", "ins", "des", "abx", "aby"};
    for (const char* bare : BARE)
        if (std::string(d.mnemonic) == bare) return d;

    const uint16_t end = static_cast<uint16_t>(at + len);
    const bool word_move = two && r.at(1) <= 0x05;
    auto imm_move = [&](size_t i) { return "#" + hex(word_move ? r.at16(i) : r.at(i)); };
    std::string& t = d.operands;
    switch (o.mode) {
    case BAD: case INH: break;
    case IM8: t = "#" + hex(r.at(base)); break;
    case IM16: t = "#" + hex(r.at16(base)); break;
    case DIR: t = "*" + hex(r.at(base)); break;
    case EXT: t = hex(r.at16(base)); break;
    case IDX: t = index_text(r, base, at); break;
    case REL8: t = hex(static_cast<uint16_t>(end + static_cast<int8_t>(r.at(base)))); break;
    case REL16: t = hex(static_cast<uint16_t>(end + r.at16(base))); break;
    case LOOP: {
        const uint8_t lb = r.at(1);
        const int offset = (lb & 0x10) ? r.at(2) - 256 : r.at(2);
        t = std::string(REG_SRC[lb & 7]) + "," + hex(static_cast<uint16_t>(end + offset));
        break;
    }
    case TFR: t = tfr_text; break;
    case TRAP: t = "#" + hex(r.at(1)); break;
    case BS_D: t = "*" + hex(r.at(base)) + ", #" + hex2(r.at(base + 1)); break;
    case BS_E: t = hex(r.at16(base)) + ", #" + hex2(r.at(base + 2)); break;
    case BS_X: t = index_text(r, base, at) + ", #" + hex2(r.at(base + xb_len(base))); break;
    case BR_D:
        t = "*" + hex(r.at(base)) + ", #" + hex2(r.at(base + 1)) + ", " +
            hex(static_cast<uint16_t>(end + static_cast<int8_t>(r.at(base + 2))));
        break;
    case BR_E:
        t = hex(r.at16(base)) + ", #" + hex2(r.at(base + 2)) + ", " +
            hex(static_cast<uint16_t>(end + static_cast<int8_t>(r.at(base + 3))));
        break;
    case BR_X: {
        const size_t k = base + xb_len(base);
        t = index_text(r, base, at) + ", #" + hex2(r.at(k)) + ", " +
            hex(static_cast<uint16_t>(end + static_cast<int8_t>(r.at(k + 1))));
        break;
    }
    case CALL_E: {
        // The disassembler writes an address in the page window as if the
        // page's two low bits were its top ones, then address and page.
        const uint16_t address = r.at16(base);
        const uint8_t page = r.at(base + 2);
        const uint16_t shown = address >= 0x8000 && address < 0xC000
                                   ? static_cast<uint16_t>((address & 0x3FFF) | (page & 3) << 14)
                                   : address;
        t = hex(shown) + " {" + hex(address) + ", " + hex(page) + "}";
        break;
    }
    case CALL_X:
        t = index_text(r, base, at);
        if (len > base + xb_len(base)) t += ", " + hex(r.at(base + xb_len(base)));
        break;
    case MV_IX: t = imm_move(base + xb_len(base)) + ", " + index_text(r, base, at); break;
    case MV_EX: t = hex(r.at16(base + xb_len(base))) + ", " + index_text(r, base, at); break;
    case MV_XX: t = index_text(r, base, at) + ", " + index_text(r, base + xb_len(base), at); break;
    case MV_IE: t = imm_move(base) + ", " + hex(r.at16(base + (word_move ? 2 : 1))); break;
    case MV_EE: t = hex(r.at16(base)) + ", " + hex(r.at16(base + 2)); break;
    case MV_XE: t = index_text(r, base, at) + ", " + hex(r.at16(base + xb_len(base))); break;
    }
    return d;
}

}  // namespace

bool s12x_traps_on(uint8_t op2) {
    return (op2 >= 0x30 && op2 <= 0x34) || (op2 >= 0x49 && op2 <= 0x4F) || op2 == 0x59 ||
           (op2 >= 0x80 && (op2 & 0x0F) == 0x01) || op2 == 0x86 || op2 == 0xB7 || op2 == 0xC6 ||
           (op2 >= 0xCC && op2 <= 0xCF);
}

Decoded decode_s12x(const uint8_t* bytes, size_t n) { return decode(bytes, n, 0, false); }

Decoded disassemble_s12x(const uint8_t* bytes, size_t n, uint16_t at) { return decode(bytes, n, at, true); }

}  // namespace kv3sim
