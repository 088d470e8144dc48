// The S12X model's decoder against the GNU disassembler for the family
// (m68hc11-objdump -d -m m9s12x): for every instruction of the eraser's code,
// and for every opcode form there is, the same length, mnemonic and operands.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdio>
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
    std::string operands;
};

// The disassembler's operands in the decoder's notation: it writes some
// numbers twice prefixed ("0x0x56") and computes targets in 32 bits; the
// CPU's addresses have 16.
std::string normalised(std::string t) {
    // Symbols (" <crc_span+0x4>") are the listing's, not the instruction's.
    for (size_t at; (at = t.find(" <")) != std::string::npos;) {
        const size_t close = t.find('>', at);
        if (close == std::string::npos) break;
        t.erase(at, close - at + 1);
    }
    for (size_t at; (at = t.find("0x0x")) != std::string::npos;) t.erase(at, 2);
    std::string out;
    for (size_t i = 0; i < t.size();) {
        if (t.compare(i, 2, "0x") == 0) {
            size_t j = i + 2;
            while (j < t.size() && std::isxdigit(static_cast<unsigned char>(t[j]))) ++j;
            if (j - i - 2 > 4) {
                char v[16];
                std::snprintf(v, sizeof v, "0x%lx", std::stoul(t.substr(i + 2, j - i - 2), nullptr, 16) & 0xFFFF);
                out += v;
            } else {
                out += t.substr(i, j - i);
            }
            i = j;
        } else {
            out += t[i++];
        }
    }
    return out;
}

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
std::vector<Line> disassemble(const std::string& file, std::map<uint32_t, int>& lengths,
                              const std::string& options = "-d") {
    const std::string out = file + ".dis";
    const auto r = kv3test::run_process(
        "/bin/sh", {"-c", "m68hc11-objdump " + options + " -m m9s12x " + file + " > " + out});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<Line> lines;
    std::ifstream in(out);
    // "  c000:\t14 10       \tsei\t" and so on: address, bytes, mnemonic,
    // operands, split by tabs; a second line for the rest of a long
    // instruction's bytes has no mnemonic.
    for (std::string text; std::getline(in, text);) {
        const size_t colon = text.find(":\t");
        if (colon == std::string::npos) continue;
        const size_t t1 = colon + 1, t2 = text.find('\t', t1 + 1);
        if (t2 == std::string::npos) continue;
        const size_t t3 = text.find('\t', t2 + 1);
        Line l;
        char* end = nullptr;
        l.address = static_cast<uint32_t>(std::strtoul(text.c_str(), &end, 16));
        if (end != text.c_str() + colon) continue;
        std::istringstream bytes(text.substr(t1 + 1, t2 - t1 - 1));
        bool all_hex = true;
        for (std::string b; bytes >> b;) {
            all_hex = all_hex && b.size() == 2 && std::isxdigit(static_cast<unsigned char>(b[0])) &&
                      std::isxdigit(static_cast<unsigned char>(b[1]));
            if (all_hex) l.bytes.push_back(static_cast<uint8_t>(std::stoul(b, nullptr, 16)));
        }
        if (!all_hex || l.bytes.empty()) continue;
        l.mnemonic = text.substr(t2 + 1, t3 == std::string::npos ? std::string::npos : t3 - t2 - 1);
        while (!l.mnemonic.empty() && l.mnemonic.back() == ' ') l.mnemonic.pop_back();
        if (l.mnemonic.empty()) continue;
        if (t3 != std::string::npos) l.operands = normalised(text.substr(t3 + 1));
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
        const kv3sim::Decoded d =
            kv3sim::disassemble_s12x(&bytes[at], bytes.size() - at, static_cast<uint16_t>(l.address));
        if (!lengths.count(l.address)) break;  // the last line: no length known
        EXPECT_EQ(d.mnemonic, l.mnemonic) << std::hex << "at 0x" << l.address;
        EXPECT_EQ(d.operands, l.operands) << std::hex << "at 0x" << l.address << " " << l.mnemonic;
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

// Where the disassembler's own opcode table departs from the CPU's: it has
// GSTS extended at 0x18 0x6F, where the CPU has GSTS indexed, and no GSTS
// extended at 0x18 0x7F (the CPU's GSTAA..GSTS run 0x18 0x5A-0x5F direct,
// 0x6A-0x6F indexed, 0x7A-0x7F extended, as STAA..STS do on page 1).
bool cpu_departs(const std::vector<uint8_t>& bytes) {
    return bytes.size() >= 2 && bytes[0] == 0x18 && (bytes[1] == 0x6F || bytes[1] == 0x7F);
}

TEST_F(DecoderAgainstObjdump, EveryOpcodeForm) {
    // Every opcode of both pages with every value of the byte after it (the
    // postbyte of the indexed, loop, transfer and move forms), the operand
    // bytes after that varied; and the moves from one index to another with
    // every destination postbyte. Each pattern is followed by NOPs, on which
    // the disassembler finds its way again after any pattern.
    std::vector<std::vector<uint8_t>> patterns;
    for (int page = 0; page < 2; ++page)
        for (int op = 0; op < 256; ++op) {
            if (page == 0 && op == 0x18) continue;
            for (int v = 0; v < 256; ++v) {
                std::vector<uint8_t> p;
                if (page) p.push_back(0x18);
                p.push_back(static_cast<uint8_t>(op));
                p.push_back(static_cast<uint8_t>(v));
                for (int i = 0; i < 5; ++i) p.push_back(static_cast<uint8_t>(v * 37 + i * 91 + op + 0x55));
                patterns.push_back(p);
            }
        }
    for (int op2 : {0x02, 0x0A})
        for (int first : {0x00, 0x3F, 0xE5, 0xE9, 0xFB, 0xC2})
            for (int v = 0; v < 256; ++v) {
                const int extra = (first & 0xE0) != 0xE0 || (first & 0x04) ? 0 : (first & 0x02) ? 2 : 1;
                std::vector<uint8_t> p{0x18, static_cast<uint8_t>(op2), static_cast<uint8_t>(first)};
                for (int i = 0; i < extra; ++i) p.push_back(static_cast<uint8_t>(0x81 + i * 0x33));
                p.push_back(static_cast<uint8_t>(v));
                p.push_back(0x9C);
                p.push_back(0x4B);
                patterns.push_back(p);
            }
    std::vector<uint8_t> image;
    std::vector<uint32_t> starts;
    for (const auto& p : patterns) {
        starts.push_back(static_cast<uint32_t>(image.size()));
        image.insert(image.end(), p.begin(), p.end());
        image.insert(image.end(), 6, 0xA7);
    }
    const std::string file = dir.path + "/forms.bin";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                                 static_cast<std::streamsize>(image.size()));
    std::map<uint32_t, int> lengths;
    const auto lines = disassemble(file, lengths, "-D -b binary");
    std::map<uint32_t, const Line*> by_address;
    for (const Line& l : lines) by_address[l.address] = &l;
    int compared = 0, wrong = 0, departures = 0;
    for (size_t k = 0; k < patterns.size(); ++k) {
        const auto found = by_address.find(starts[k]);
        ASSERT_NE(found, by_address.end()) << "no instruction at pattern " << k;
        const Line& l = *found->second;
        const uint8_t* at = &image[starts[k]];
        const kv3sim::Decoded d = kv3sim::disassemble_s12x(at, image.size() - starts[k],
                                                           static_cast<uint16_t>(starts[k]));
        std::string bytes;
        for (uint8_t b : patterns[k]) {
            char t[4];
            std::snprintf(t, sizeof t, "%02x ", b);
            bytes += t;
        }
        if (cpu_departs(patterns[k])) {
            ++departures;
            continue;
        }
        ++compared;
        const bool unknown = l.mnemonic == ".byte";
        const int length = lengths.count(l.address) ? lengths.at(l.address) : 0;
        const bool same = unknown ? d.length == 0
                                  : d.length == length && l.mnemonic == d.mnemonic && l.operands == d.operands;
        if (!same && ++wrong <= 40)
            ADD_FAILURE() << bytes << ": objdump " << l.mnemonic << " " << l.operands << " (" << length
                          << " bytes), decoder " << d.mnemonic << " " << d.operands << " (" << d.length << " bytes)";
    }
    EXPECT_EQ(wrong, 0) << "of " << compared << " forms";
    EXPECT_EQ(departures, 2 * 256);
    EXPECT_EQ(compared, static_cast<int>(patterns.size()) - departures);
}

}  // namespace
