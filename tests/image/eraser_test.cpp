// The embedded eraser image: its record structure, its self-check CRC, its
// vectors and erase plan, that it is what the assembler makes of
// image/eraser.s, and loading it into the line store.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/settings.h"
#include "image/eraser.h"
#include "image/srecord.h"
#include "support/process.h"
#include "support/skip.h"

namespace {

constexpr uint32_t CODE_START = 0x7FC000;
constexpr uint32_t CODE_END = 0x7FC31D;  // inclusive
constexpr uint32_t VECTORS_START = 0x7FEF10;
constexpr uint32_t VECTORS_END = 0x7FEFFF;  // inclusive

// An S-record decoded independently of the loader's decoder.
struct Srec {
    char type = 0;
    uint32_t address = 0;
    std::vector<uint8_t> data;
    bool checksum_ok = false;
};

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;  // lower case is not what the generator writes
}

// Parses one line strictly: upper-case hex only, count matching the length.
bool parse_srec(const std::string& line, Srec& rec, std::string& why) {
    if (line.size() < 4 || line[0] != 'S') return why = "no S-record", false;
    std::vector<uint8_t> bytes;
    for (size_t i = 2; i < line.size(); i += 2) {
        if (i + 1 >= line.size()) return why = "odd number of hex digits", false;
        const int hi = hex_value(line[i]), lo = hex_value(line[i + 1]);
        if (hi < 0 || lo < 0) return why = "not an upper-case hex digit", false;
        bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    if (bytes[0] + 1u != bytes.size()) return why = "count does not match the length", false;
    rec.type = line[1];
    int width = 0;
    switch (rec.type) {
        case '0': case '1': case '9': width = 2; break;
        case '2': case '8': width = 3; break;
        default: return why = "unexpected record type", false;
    }
    if (bytes.size() < static_cast<size_t>(width) + 2) return why = "too short", false;
    rec.address = 0;
    for (int i = 0; i < width; ++i) rec.address = rec.address << 8 | bytes[1 + i];
    rec.data.assign(bytes.begin() + 1 + width, bytes.end() - 1);
    unsigned sum = 0;
    for (uint8_t b : bytes) sum += b;
    rec.checksum_ok = (sum & 0xFF) == 0xFF;
    return true;
}

std::vector<Srec> parse_image() {
    std::vector<Srec> recs;
    for (int i = 0; i < kv3::ERASER_LINES; ++i) {
        Srec rec;
        std::string why;
        EXPECT_TRUE(parse_srec(kv3::eraser[i], rec, why)) << "line " << i << ": " << why;
        recs.push_back(rec);
    }
    return recs;
}

// Global address -> byte, from the image's type-2 records.
std::map<uint32_t, uint8_t> image_bytes() {
    std::map<uint32_t, uint8_t> mem;
    for (const Srec& rec : parse_image())
        if (rec.type == '2')
            for (size_t k = 0; k < rec.data.size(); ++k) mem[rec.address + k] = rec.data[k];
    return mem;
}

uint16_t word_at(const std::map<uint32_t, uint8_t>& mem, uint32_t a) {
    return static_cast<uint16_t>(mem.at(a) << 8 | mem.at(a + 1));
}

// CRC-16, polynomial 0x1021, initial 0xFFFF, MSB first, bit by bit: an
// implementation independent of the program's table-driven one.
uint16_t crc16(const std::vector<uint8_t>& bytes) {
    uint16_t crc = 0xFFFF;
    for (uint8_t b : bytes) {
        crc ^= static_cast<uint16_t>(b << 8);
        for (int i = 0; i < 8; ++i)
            crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

TEST(EraserImage, RecordStructure) {
    ASSERT_EQ(kv3::ERASER_LINES, 67);
    const std::vector<Srec> recs = parse_image();
    ASSERT_EQ(recs.size(), 67u);
    for (int i = 0; i < 67; ++i) {
        const std::string line = kv3::eraser[i];
        EXPECT_LE(line.size(), 44u) << "line " << i;
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << "line " << i;
        EXPECT_TRUE(recs[i].checksum_ok) << "line " << i << ": " << line;
    }

    EXPECT_EQ(recs[0].type, '0');
    EXPECT_EQ(recs[0].address, 0u);
    EXPECT_EQ(std::string(recs[0].data.begin(), recs[0].data.end()), "eraser.s19");

    // Data records: ascending, contiguous within each of the two areas, 16
    // bytes each except the one that ends the code area.
    uint32_t next = CODE_START;
    size_t total = 0, short_records = 0;
    for (int i = 1; i <= 65; ++i) {
        const Srec& rec = recs[i];
        ASSERT_EQ(rec.type, '2') << "line " << i;
        if (next == CODE_END + 1) next = VECTORS_START;
        EXPECT_EQ(rec.address, next) << "line " << i;
        if (rec.data.size() != 16) {
            ++short_records;
            EXPECT_EQ(rec.data.size(), 14u) << "line " << i;
            EXPECT_EQ(rec.address + rec.data.size() - 1, CODE_END) << "line " << i;
        }
        next = rec.address + static_cast<uint32_t>(rec.data.size());
        total += rec.data.size();
    }
    EXPECT_EQ(next, VECTORS_END + 1);
    EXPECT_EQ(short_records, 1u);
    EXPECT_EQ(total, 1038u);

    EXPECT_EQ(recs[66].type, '8');
    EXPECT_EQ(recs[66].address, 0x00C000u);
    EXPECT_TRUE(recs[66].data.empty());
    EXPECT_STREQ(kv3::eraser[66], "S80400C0003B");
}

TEST(EraserImage, ParsesWithTheLoadersDecoder) {
    // What the programming step will see: every line a sound record, the
    // type-2 addresses above 0xFFFF so that no fold applies.
    testing::internal::CaptureStderr();
    for (int i = 0; i < kv3::ERASER_LINES; ++i) {
        kv3::Record rec;
        ASSERT_TRUE(kv3::decode_record(kv3::eraser[i], rec)) << "line " << i;
        EXPECT_TRUE(rec.checksum_ok) << "line " << i;
        EXPECT_EQ(rec.load_address, rec.address) << "line " << i;
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(EraserImage, SelfCheckCrcAndVectors) {
    const auto mem = image_bytes();
    // The program refuses its plan unless this CRC matches, so an image
    // edited by hand (or regenerated without the second pass) would only
    // erase its own sectors.
    std::vector<uint8_t> covered;
    for (uint32_t a = CODE_START; a < CODE_END - 1; ++a) covered.push_back(mem.at(a));
    for (uint32_t a = VECTORS_START; a <= VECTORS_END; ++a) covered.push_back(mem.at(a));
    EXPECT_EQ(word_at(mem, CODE_END - 1), crc16(covered));

    // Resets start the program; every other vector lands inside its code.
    EXPECT_EQ(word_at(mem, 0x7FEFFE), 0xC000);  // reset
    EXPECT_EQ(word_at(mem, 0x7FEFFC), 0xC000);  // clock monitor
    EXPECT_EQ(word_at(mem, 0x7FEFFA), 0xC000);  // COP
    for (uint32_t a = VECTORS_START; a < 0x7FEFFA; a += 2) {
        const uint16_t v = word_at(mem, a);
        EXPECT_GE(v, 0xC000) << std::hex << a;
        EXPECT_LE(v, 0xC31D) << std::hex << a;
    }
}

// ---- against the assembler -----------------------------------------------------

bool have_assembler() {
    return kv3test::run_process("/bin/sh", {"-c", "command -v m68hc11-as"}).status == 0;
}

struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/kv3-eraser-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { kv3test::run_process("/bin/rm", {"-rf", path}); }
};

std::vector<std::string> read_lines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class EraserSource : public testing::Test {
protected:
    void SetUp() override {
        if (!have_assembler())
            KV3_SKIP("m68hc11-as not installed (Debian package binutils-m68hc1x): "
                     "cannot rebuild the eraser from image/eraser.s");
        const auto r = kv3test::run_process("/bin/bash",
                                            {std::string(KV3_SOURCE_DIR) + "/tools/gen_eraser.sh",
                                             dir.path});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }

    // Symbol -> CPU address, from the linked program.
    std::map<std::string, uint32_t> symbols() {
        const auto r = kv3test::run_process("/bin/sh",
                                            {"-c", "m68hc11-nm " + dir.path + "/eraser.elf"});
        EXPECT_EQ(r.status, 0) << r.err;
        std::map<std::string, uint32_t> syms;
        std::istringstream in(r.out);
        std::string value, kind, name;
        while (in >> value >> kind >> name) syms[name] = std::stoul(value, nullptr, 16);
        return syms;
    }

    TempDir dir;
};

TEST_F(EraserSource, CommittedLinesAreWhatTheAssemblerMakes) {
    const auto built = read_lines(dir.path + "/eraser.s19");
    ASSERT_EQ(built.size(), 67u);
    for (int i = 0; i < 67; ++i)
        EXPECT_EQ(kv3::eraser[i], built[i]) << "line " << i
                                            << ": image/eraser.cpp is stale, run tools/gen_eraser.sh";
}

TEST_F(EraserSource, ErasePlanCoversEverySectorOutsideTheMonitorAndItself) {
    auto syms = symbols();
    ASSERT_TRUE(syms.count("plan") && syms.count("erase_own")) << "erase plan symbols missing";
    const auto mem = image_bytes();
    auto global = [](uint32_t cpu) { return 0x7F0000 + cpu; };

    // Entries: sector count (word), address bits 22-16 (byte), bits 15-0
    // (word); a zero count ends the plan. The program's own two sectors are
    // not in it: erase_own names them in its code and runs after the plan
    // (the order is checked by running the program on the processor model).
    std::vector<uint32_t> order;
    for (uint32_t e = global(syms["plan"]);; e += 5) {
        const uint16_t sectors = word_at(mem, e);
        if (sectors == 0) break;
        uint32_t a = static_cast<uint32_t>(mem.at(e + 2)) << 16 | word_at(mem, e + 3);
        for (uint16_t k = 0; k < sectors; ++k, a += 0x400) order.push_back(a);
        ASSERT_LT(order.size(), 2000u) << "runaway plan";
    }
    std::set<uint32_t> seen(order.begin(), order.end());
    EXPECT_EQ(seen.size(), order.size()) << "a sector is erased twice";
    EXPECT_EQ(order.size(), 1018u);
    for (uint32_t a : order) {
        EXPECT_EQ(a % 0x400, 0u) << std::hex << a;
        EXPECT_GE(a, 0x700000u) << std::hex << a;
        EXPECT_LT(a, 0x7FF000u) << std::hex << a;  // the monitor's 4 KB stay
    }
    EXPECT_FALSE(seen.count(0x7FEC00u) || seen.count(0x7FC000u));
    EXPECT_EQ(global(syms["start"]), CODE_START);
}

// ---- eraser_lines ----------------------------------------------------------------

struct EraserLines : testing::Test {
    void SetUp() override {
        saved_debug = kv3::debug;
        kv3::fileBuf = {"S1130000", "Qold.format", "P02"};
        kv3::count = 3;
        kv3::filesize = 1234;
        std::snprintf(kv3::s19format, sizeof kv3::s19format, "%s", "fmt");
        kv3::epage.fill(0);
        kv3::epage[2] = kv3::EPAGE_KEEP;
    }
    void TearDown() override {
        kv3::debug = saved_debug;
        kv3::fileBuf.clear();
        kv3::count = 0;
    }
    int saved_debug = 1;
};

// The eraser has its own store: the firmware file's lines, and all that was
// read with them, stay as they are for the programming pass after it.
TEST_F(EraserLines, HaveTheirOwnStoreAndLeaveTheFilesAlone) {
    for (int level : {3, 4}) {
        kv3::debug = level;
        testing::internal::CaptureStdout();
        const kv3::LineStore& lines = kv3::eraser_lines();
        const std::string out = testing::internal::GetCapturedStdout();

        ASSERT_EQ(lines.size(), 67u);
        std::string all;
        for (int i = 0; i < 67; ++i) {
            EXPECT_EQ(lines[i], kv3::eraser[i]);
            all += kv3::eraser[i];
        }
        // Lines are echoed as they are, with no line end added.
        EXPECT_EQ(out, level >= 4 ? all : "") << "debug " << level;
        EXPECT_EQ(kv3::fileBuf, (std::vector<std::string>{"S1130000", "Qold.format", "P02"}));
        EXPECT_EQ(kv3::count, 3);
        EXPECT_EQ(kv3::filesize, 1234);
        EXPECT_STREQ(kv3::s19format, "fmt");
        EXPECT_EQ(kv3::epage[2], kv3::EPAGE_KEEP);
    }
}

}  // namespace
