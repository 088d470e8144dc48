// The firmware file check: what makes a file unflashable, the lines that say
// so, and the files it must let through.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "image/judge.h"
#include "image_fixture.h"

using namespace kv3;
using kv3test::bytes;
using kv3test::ImageTest;
using kv3test::srec;

namespace {

struct JudgeCase {
    const char* name;
    std::string content;
    // Expected lines, "F" standing for the file's path; none: flashable.
    std::vector<std::string> problems;
};

// The case's name, for test names and failure messages.
void PrintTo(const JudgeCase& c, std::ostream* os) { *os << c.name; }

const std::string kFlash = srec('2', 0x7F8000, bytes(16));
const std::string kFlash2 = srec('2', 0x7F8010, bytes(16));
const std::string kEnd = "S9030000FC";
const std::string kNoFlash = "F holds no data for the ECU's program flash (0x700000-0x7fffff): ";

std::string lines(const std::vector<std::string>& ls, const std::string& end = "\n") {
    std::string s;
    for (const auto& l : ls) s += l + end;
    return s;
}

// A record with its checksum one off.
std::string bad_sum(uint32_t address) {
    return srec('2', address, bytes(16), 1);
}

class Judge : public ImageTest, public ::testing::WithParamInterface<JudgeCase> {};

TEST_P(Judge, File) {
    const JudgeCase& c = GetParam();
    const std::string path = write_file("fw.s19", c.content);
    S19Verdict v;
    const auto o = kv3test::capture([&] { v = judge_s19(path.c_str()); });
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "") << "the check itself prints nothing";
    std::vector<std::string> want;
    for (std::string p : c.problems) want.push_back(p.replace(p.find('F'), 1, path));
    EXPECT_EQ(v.problems, want);
    EXPECT_EQ(v.flashable, c.problems.empty());
}

const std::string k253 = srec('2', 0x7F8000, bytes(120)) + " ";  // 253 characters

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Files, Judge,
    ::testing::Values(
        // What a firmware file holds besides records is let through.
        JudgeCase{"sound", lines({"QKV3-format-1.00", "P02", "M04", srec('0', 0, {'f', 'w'}), kFlash,
                                  "", "  ", "; built by hand", kFlash2, "S5030002FA", kEnd}),
                  {}},
        JudgeCase{"crlf_padding_ctrl_z", lines({kFlash + " \t", kFlash2, kEnd}, "\r\n") + "\x1a", {}},
        JudgeCase{"lower_case_hex", lines({"S2" + lower(kFlash.substr(2))}), {}},
        JudgeCase{"longest_line", lines({k253, kEnd}, "\r\n"), {}},
        JudgeCase{"no_final_line_end", kFlash, {}},

        // Not a firmware file at all.
        JudgeCase{"empty", "", {"F is empty"}},
        JudgeCase{"blank", "\n  \r\n\n", {"F holds no S-records"}},
        JudgeCase{"prose", "This is the firmware.\nFlash it.\n", {"F holds no S-records"}},
        JudgeCase{"intel_hex", "\n:10010000214601360121470136007EFE09D2190140\n:00000001FF\n",
                  {"F holds no S-records (it looks like Intel HEX)"}},
        JudgeCase{"elf", std::string("\x7f" "ELF\x02\x01\x01\0\0\0\0\0", 12) + std::string(52, '\0'),
                  {"F is not a text file: it looks like an ELF executable"}},
        JudgeCase{"nul_in_records", kFlash + "\n" + std::string("S2\0", 3) + "\n",
                  {"F is not a text file: byte 0x00 on line 2"}},
        JudgeCase{"binary", "\x89PNG\r\n\x1a\n\x01\x02", {"F is not a text file: byte 0x01 on line 3"}},

        // Damaged lines, each named with its number.
        JudgeCase{"unknown_type", lines({kFlash, "S4030000FC", kEnd}),
                  {"F, line 2: unknown record type S4"}},
        JudgeCase{"s_and_a_letter", lines({"Some notes", kFlash}), {"F, line 1: unknown record type So"}},
        JudgeCase{"mark_only", lines({kFlash, "S"}), {"F, line 2: record cut short before the end of its address"}},
        JudgeCase{"non_hex", lines({kFlash, "S2147F8000G01112131415161718191A1B1C1D1E1F0E"}),
                  {"F, line 2: 'G' is not a hex digit"}},
        JudgeCase{"space_inside", lines({kFlash.substr(0, 20) + " " + kFlash.substr(21)}),
                  {"F, line 1: ' ' is not a hex digit"}},
        JudgeCase{"truncated", lines({kFlash, kFlash2.substr(0, 30), kEnd}),
                  {"F, line 2: record cut short: shorter than its count says"}},
        JudgeCase{"no_address", lines({kFlash, "S20300"}),
                  {"F, line 2: record cut short before the end of its address"}},
        JudgeCase{"count_too_small", lines({kFlash, "S1020000FD"}),
                  {"F, line 2: record count too small for its address"}},
        JudgeCase{"longer_than_count", lines({kFlash + "00", kEnd}),
                  {"F, line 1: record longer than its count says"}},
        JudgeCase{"over_long", lines({kFlash, k253 + " ", kEnd}), {"F, line 2: longer than 253 characters"}},
        JudgeCase{"over_long_crlf", lines({kFlash, k253 + " "}, "\r\n"), {"F, line 2: longer than 253 characters"}},
        JudgeCase{"bad_count_record", lines({kFlash, "S503000AFA"}),
                  {"F: 1 record with a wrong checksum, at line 2"}},
        JudgeCase{"many_damaged",
                  lines({kFlash, "S4", "S4", "S1", "S2ZZ", "S1020000FD", "S30800", "S4", kEnd}),
                  {"F, line 2: unknown record type S4", "F, line 3: unknown record type S4",
                   "F, line 4: record cut short before the end of its address",
                   "F, line 5: 'Z' is not a hex digit", "F, line 6: record count too small for its address",
                   "F: 7 damaged lines in all"}},

        // Checksums: the first lines named, then the count.
        JudgeCase{"one_checksum", lines({kFlash, bad_sum(0x7F8010), kEnd}),
                  {"F: 1 record with a wrong checksum, at line 2"}},
        JudgeCase{"many_checksums",
                  lines({kFlash, bad_sum(0x7F8010), bad_sum(0x7F8020), kFlash, bad_sum(0x7F8030),
                         bad_sum(0x7F8040), bad_sum(0x7F8050), bad_sum(0x7F8060), bad_sum(0x7F8070),
                         "S9030000FD"}),
                  {"F: 8 records with a wrong checksum, at lines 2, 3, 5, 6, 7 and 3 more"}},

        // Sound records, but nothing for the program flash.
        JudgeCase{"banked", lines({srec('2', 0xE08000, bytes(32)), srec('2', 0xFEA000, bytes(16)), kEnd}),
                  {kNoFlash + "its data lies at 0xe08000-0xfea00f"}},
        JudgeCase{"s3_high", lines({srec('3', 0x08000000, bytes(16)), srec('7', 0x08000000, {})}),
                  {kNoFlash + "its data lies at 0x8000000-0x800000f"}},
        JudgeCase{"folded_s1", lines({srec('1', 0x8000, bytes(16)), srec('1', 0xC000, bytes(16))}),
                  {kNoFlash + "its data lies at 0x004000-0x00c00f"}},
        JudgeCase{"data_pages_only", lines({srec('2', 0x100400, bytes(16)), kEnd}),
                  {kNoFlash + "its data lies at 0x100400-0x10040f"}},
        JudgeCase{"header_only", lines({srec('0', 0, {'h', 'd', 'r'}), srec('8', 0x7F8000, {})}),
                  {kNoFlash + "it holds no data records"}},
        // Problems of every kind are told together.
        JudgeCase{"banked_and_damaged",
                  lines({srec('2', 0xE08000, bytes(16)), bad_sum(0xE08010), "S2FF00"}),
                  {"F, line 3: record cut short before the end of its address",
                   "F: 1 record with a wrong checksum, at line 2",
                   kNoFlash + "its data lies at 0xe08000-0xe0801f"}},
        // A file whose every record is damaged is not also said to hold no data.
        JudgeCase{"only_damaged", lines({"S4", "S2ZZ"}),
                  {"F, line 1: unknown record type S4", "F, line 2: 'Z' is not a hex digit"}}),
    [](const ::testing::TestParamInfo<JudgeCase>& i) { return std::string(i.param.name); });

class JudgeFile : public ImageTest {};

TEST_F(JudgeFile, MissingFileAndDirectory) {
    const std::string missing = dir_ + "/none.s19";
    S19Verdict v = judge_s19(missing.c_str());
    EXPECT_FALSE(v.flashable);
    EXPECT_EQ(v.problems, std::vector<std::string>{missing + " cannot be opened"});

    v = judge_s19(dir_.c_str());
    EXPECT_FALSE(v.flashable);
    EXPECT_EQ(v.problems, std::vector<std::string>{dir_ + " could not be read"});
}

// The check reads the file on its own: the line store, the format string and
// the page marks are the reader's business.
TEST_F(JudgeFile, LeavesTheLineStoreAlone) {
    const std::string path = write_file("fw.s19", lines({"QKV3-x", "P03", kFlash}));
    fileBuf = {"kept"};
    count = 1;
    EXPECT_TRUE(judge_s19(path.c_str()).flashable);
    EXPECT_EQ(fileBuf, std::vector<std::string>{"kept"});
    EXPECT_EQ(count, 1);
    EXPECT_STREQ(s19format, "");
    EXPECT_EQ(epage[3], 0);
}

}  // namespace
