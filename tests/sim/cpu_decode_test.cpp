// The S12X model's decoder against the GNU disassembler for the family
// (m68hc11-objdump -d -m m9s12x): for every instruction of the eraser's code,
// and of a listing of the forms the model runs, the same length and mnemonic.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "sim/cpu_s12x.h"
#include "support/process.h"
#include "support/skip.h"

namespace {

struct Line {
    uint32_t address;
    std::vector<uint8_t> bytes;  // as far as the first line shows them
    std::string mnemonic;
};

struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/kv3-decode-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { kv3test::run_process("/bin/rm", {"-rf", path}); }
};

bool have_binutils() {
    return kv3test::run_process("/bin/sh", {"-c", "command -v m68hc11-as && command -v m68hc11-objdump"}).status == 0;
}

// The instruction lines of a disassembly: "  c000:\t14 10       \tsei" (long
// instructions go on over a second line that has no mnemonic). Instruction
// lengths come from the next instruction's address.
std::vector<Line> disassemble(const std::string& file, std::map<uint32_t, int>& lengths) {
    const auto r = kv3test::run_process("/bin/sh", {"-c", "m68hc11-objdump -d -m m9s12x " + file});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<Line> lines;
    const std::regex re(R"(^\s*([0-9a-f]+):\t([0-9a-f ]+)\t([a-z]+))");
    std::istringstream in(r.out);
    for (std::string text; std::getline(in, text);) {
        std::smatch m;
        if (!std::regex_search(text, m, re)) continue;
        Line l;
        l.address = static_cast<uint32_t>(std::stoul(m[1], nullptr, 16));
        std::istringstream bytes(m[2]);
        for (std::string b; bytes >> b;) l.bytes.push_back(static_cast<uint8_t>(std::stoul(b, nullptr, 16)));
        l.mnemonic = m[3];
        lines.push_back(l);
    }
    for (size_t i = 0; i + 1 < lines.size(); ++i)
        lengths[lines[i].address] = static_cast<int>(lines[i + 1].address - lines[i].address);
    return lines;
}

std::vector<uint8_t> section_bytes(const std::string& elf, const std::string& dir) {
    const std::string out = dir + "/text.bin";
    const auto r = kv3test::run_process("/bin/sh", {"-c", "m68hc11-objcopy -O binary -j .text " + elf + " " + out});
    EXPECT_EQ(r.status, 0) << r.err;
    std::ifstream in(out, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Compares every instruction from `from` up to `to` (CPU addresses, the
// section starting at `base`). Returns how many were compared.
int compare(const std::vector<Line>& lines, const std::map<uint32_t, int>& lengths, const std::vector<uint8_t>& bytes,
            uint32_t base, uint32_t from, uint32_t to) {
    int compared = 0;
    for (const Line& l : lines) {
        if (l.address < from || l.address >= to) continue;
        const size_t at = l.address - base;
        const kv3sim::Decoded d = kv3sim::decode_s12x(&bytes[at], bytes.size() - at);
        if (!lengths.count(l.address)) break;  // the last line: no length known
        EXPECT_EQ(d.mnemonic, l.mnemonic) << std::hex << "at 0x" << l.address;
        EXPECT_EQ(d.length, lengths.at(l.address)) << std::hex << "at 0x" << l.address << " " << l.mnemonic;
        ++compared;
    }
    return compared;
}

class DecoderAgainstObjdump : public testing::Test {
protected:
    void SetUp() override {
        if (!have_binutils())
            KV3_SKIP("m68hc11-as / m68hc11-objdump not installed (Debian package binutils-m68hc1x)");
    }
    TempDir dir;
};

TEST_F(DecoderAgainstObjdump, EveryInstructionOfTheEraser) {
    const auto built = kv3test::run_process("/bin/bash", {std::string(KV3_SOURCE_DIR) + "/tools/gen_eraser.sh", dir.path});
    ASSERT_EQ(built.status, 0) << built.err;
    const std::string elf = dir.path + "/eraser.elf";
    // The code ends where the erase plan (data) begins.
    const auto nm = kv3test::run_process("/bin/sh", {"-c", "m68hc11-nm " + elf + " | grep ' t plan$'"});
    ASSERT_EQ(nm.status, 0) << nm.err;
    const uint32_t plan = static_cast<uint32_t>(std::stoul(nm.out.substr(0, 8), nullptr, 16));
    std::map<uint32_t, int> lengths;
    const auto lines = disassemble(elf, lengths);
    const auto bytes = section_bytes(elf, dir.path);
    ASSERT_GT(bytes.size(), plan - 0xC000u);
    const int n = compare(lines, lengths, bytes, 0xC000, 0xC000, plan);
    EXPECT_GT(n, 100);
}

TEST_F(DecoderAgainstObjdump, EveryFormTheModelRuns) {
    std::ofstream(dir.path + "/forms.s") << R"(
        .sect .text
top:    sei
        cli
        orcc #0x03
        andcc #0xfe
        ins
        des
        leas 3,sp
        leax 0x400,x
        leay -200,y
        bra top
        brn top
        bhi top
        bls top
        bcc top
        bcs top
        bne top
        beq top
        bvc top
        bvs top
        bpl top
        bmi top
        bge top
        blt top
        bgt top
        ble top
        lbra top
        lbne top
        dbeq a,top
        dbne y,top
        ibne x,top
        tbeq d,top
        tbne sp,top
        lsrd
        asld
        tba
        tab
        clra
        clrb
        inca
        deca
        incb
        decb
        bgnd
        pshx
        pula
        rts
        ldaa [d,x]
        ldaa [0x100,y]
        ldab 200,x
        ldd -200,sp
        ldx a,x
        ldy b,y
        cpx d,sp
        eora 1,x+
        eora 1,sp+
        staa 3,-x
        std 8,y+
        sty 0x3000
        stx 0x20
        sts 4,sp
        subd #1
        addd 0x10
        adca #1
        sbcb #1
        cps #1
        cpd 0x2000
        orab 0x2000
        bita #0x30
        anda 2,x
        inc 0x102
        dec 0,sp
        clr 0x102
        clr 1,x
near:   brset 0x100,#0x80,near
        brclr 4,x,#1,near
        jmp 0x2022
        jmp 0,x
        jmp [d,x]
        bsr near
        movb #1,0x3c
        movb #3,1,-sp
        movb 0x2000,2,x
        movb 1,x+,1,y+
        movb 0x2000,0x2001
        movb 2,x,0x2000
        movw #0x8000,0x380
        movw #1,2,-sp
        movw 0x2000,0,x
        movw 2,x+,2,y+
        movw 0x2000,0x2002
        movw 0,x,0x2000
        nop
)";
    const std::string obj = dir.path + "/forms.o";
    const auto as = kv3test::run_process("/bin/sh", {"-c", "m68hc11-as -mm9s12x -o " + obj + " " + dir.path + "/forms.s"});
    ASSERT_EQ(as.status, 0) << as.err;
    std::map<uint32_t, int> lengths;
    const auto lines = disassemble(obj, lengths);
    const auto bytes = section_bytes(obj, dir.path);
    ASSERT_FALSE(lines.empty());
    // All but the closing NOP, which the model does not run (it only ends the
    // listing, so that the last form has a length).
    const int n = compare(lines, lengths, bytes, 0, 0, lines.back().address);
    EXPECT_EQ(n, static_cast<int>(lines.size()) - 1);
    EXPECT_EQ(kv3sim::decode_s12x(&bytes[lines.back().address], 1).length, 0);
}

}  // namespace
