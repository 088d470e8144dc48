// The firmware file check: what makes a file unflashable, the lines that say
// so, and the files it must let through.
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <string>
#include <vector>

#include "image/judge.h"
#include "image_fixture.h"

using namespace kv3;
using kv3test::bytes;
using kv3test::ImageTest;
using kv3test::srec;

namespace {

// A row of the table below. The test writes content to a file, has judge_s19 read it, and compares
// the verdict's problem list with problems in full, order included. Adding a case therefore takes
// no new test code, just a row whose messages match word for word.
struct JudgeCase {
    const char* name;
    // Held as a std::string so that zero bytes survive. The elf and nul_in_records rows pass an
    // explicit length for the same reason, since a plain literal would end at its first zero.
    std::string content;
    // Expected lines, "F" standing for the file's path; none: flashable.
    std::vector<std::string> problems;
};

// The case's name, for test names and failure messages.
void PrintTo(const JudgeCase& c, std::ostream* os) { *os << c.name; }

// Covers 0x7F8000-0x7F800F with the values 0x10 to 0x1F, so the byte at offset n is 0x10 + n. The
// overlap cases lean on this: 0x7F8007 holds 0x17, which is why a 0xEE there is the first
// difference. As text the record is 44 characters, the base for the cases that cut it with substr.
const std::string kFlash = srec('2', 0x7F8000, bytes(16));
// Starts at the byte right after kFlash, so the two touch without overlapping and can stand in one
// file without a problem or a warning.
const std::string kFlash2 = srec('2', 0x7F8010, bytes(16));
// Carries no data: count 3 for two address bytes and the checksum, and 0xFC is the complement of
// their sum, 0x03.
const std::string kEnd = "S9030000FC";
// Stops after the colon; each case adds the reason, either the address range where the data does
// lie or that there are no data records.
const std::string kNoFlash = "F holds no data for the ECU's program flash (0x700000-0x7fffff): ";

// Puts the line end after the last line too, so a case for a file without a final line end has to
// pass the bare record. The table calls this outside any fixture, where ImageTest's protected join
// cannot be reached.
std::string lines(const std::vector<std::string>& ls, const std::string& end = "\n") {
    std::string s;
    for (const auto& l : ls) s += l + end;
    return s;
}

// The refusal of a record in the boot monitor's 4 KB.
std::string in_monitor_area(int line, const char* range) {
    // The range names the record's first and last byte, both included: 16 bytes at 0x7FFFF0 give
    // 0x7ffff0-0x7fffff. A record that merely reaches into the area is refused with its whole
    // range, as with 0x7feff8-0x7ff007, whose first 8 bytes lie below it.
    return "F, line " + std::to_string(line) + ": record at " + range +
           " writes into the boot monitor's protected area 0x7ff000-0x7fffff, which the monitor never lets a "
           "firmware write";
}

// A record with its checksum one off.
std::string bad_sum(uint32_t address) {
    // The count, address and data stay well formed, so the checksum is the one thing wrong and no
    // damaged-line message comes with it.
    return srec('2', address, bytes(16), 1);
}

// Joins the fixture's fresh state and private folder with one table row per test, so no case sees
// the file or the globals of another.
class Judge : public ImageTest, public ::testing::WithParamInterface<JudgeCase> {};

// Judges one file and checks the whole verdict: silence on both streams, the exact messages, the
// flashable flag and the warnings.
TEST_P(Judge, File) {
    const JudgeCase& c = GetParam();
    const std::string path = write_file("fw.s19", c.content);
    S19Verdict v;
    // The verdict leaves the lambda through the captured reference, because capture returns the
    // printed output instead.
    const auto o = kv3test::capture([&] { v = judge_s19(path.c_str()); });
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "") << "the check itself prints nothing";
    std::vector<std::string> want;
    // Works on a copy, since the parameter is const, and replaces the first 'F' alone; later ones,
    // as in "ELF", stay. Each expected message must therefore begin with the placeholder. One with
    // no 'F' at all would make replace throw, because find returns npos.
    for (std::string p : c.problems) want.push_back(p.replace(p.find('F'), 1, path));
    // Comparing whole vectors also catches an extra message, a missing one or a changed order.
    EXPECT_EQ(v.problems, want);
    // Ties the flag to the list: a file is flashable exactly when nothing was found against it.
    EXPECT_EQ(v.flashable, c.problems.empty());
    // Holds for refused files too. many_checksums and repeat_then_overlap both repeat kFlash
    // unchanged, yet no repeat warning is expected beside their problems.
    EXPECT_TRUE(v.warnings.empty());
}

// "S2" and the count take 4 characters, and 3 address, 120 data and 1 checksum bytes take 248,
// which makes 252; the space brings it to 253. This is the longest line let through, trailing
// blanks included. One more space gives 254 and is refused. The CR of a CRLF line end is not
// counted, as longest_line shows.
const std::string k253 = srec('2', 0x7F8000, bytes(120)) + " ";  // 253 characters

// The cast to unsigned char is needed because tolower is undefined for negative values other than
// EOF. The case that uses this keeps "S2" out of it, so the hex digits change and the record mark
// stays upper case.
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
        // Records that overlap with different data: the unit would hold
        // whichever came last, or a flash byte written twice.
        JudgeCase{"overlap", lines({kFlash, srec('2', 0x7F8008, bytes(16)), kEnd}),
                  {"F, lines 1 and 2: records overlap with different data at 0x7f8008"}},
        JudgeCase{"overlap_differs_late",
                  lines({srec('2', 0x7F8004, {0x14, 0x15, 0x16, 0xEE}), kEnd, kFlash}),
                  {"F, lines 1 and 3: records overlap with different data at 0x7f8007"}},
        // The same bytes again first: the conflict is with the record that
        // reaches furthest.
        JudgeCase{"repeat_then_overlap", lines({kFlash, kFlash, srec('2', 0x7F800F, {0x00})}),
                  {"F, lines 1 and 3: records overlap with different data at 0x7f800f"}},
        // 0x8000 in a 16-bit record is folded down to 0x4000, where the S2
        // record lies.
        JudgeCase{"folded_overlap", lines({kFlash, srec('1', 0x8000, bytes(4)), srec('2', 0x004002, {0x99})}),
                  {"F, lines 2 and 3: records overlap with different data at 0x004002"}},
        JudgeCase{"data_page_overlap",
                  lines({kFlash, srec('2', 0x100400, bytes(16)), srec('2', 0x100400, bytes(16, 0x20))}),
                  {"F, lines 2 and 3: records overlap with different data at 0x100400"}},
        JudgeCase{"many_overlaps",
                  lines({kFlash, srec('2', 0x7F8000, {1}), srec('2', 0x7F8001, {1}), srec('2', 0x7F8002, {1}),
                         srec('2', 0x7F8003, {1}), srec('2', 0x7F8004, {1}), srec('2', 0x7F8005, {1}),
                         srec('2', 0x7F8006, {1})}),
                  {"F, lines 1 and 2: records overlap with different data at 0x7f8000",
                   "F, lines 1 and 3: records overlap with different data at 0x7f8001",
                   "F, lines 1 and 4: records overlap with different data at 0x7f8002",
                   "F, lines 1 and 5: records overlap with different data at 0x7f8003",
                   "F, lines 1 and 6: records overlap with different data at 0x7f8004",
                   "F: 7 overlaps with different data in all"}},
        // Records where the unit cannot take them, against its memory map.
        JudgeCase{"monitor_area", lines({kFlash, srec('2', 0x7FFFF0, bytes(16)), kEnd}),
                  {in_monitor_area(2, "0x7ffff0-0x7fffff")}},
        JudgeCase{"into_monitor_area", lines({kFlash, srec('2', 0x7FEFF8, bytes(16))}),
                  {in_monitor_area(2, "0x7feff8-0x7ff007")}},
        JudgeCase{"into_flash_from_below", lines({kFlash, srec('2', 0x6FFFF8, bytes(16))}),
                  {"F, line 2: record at 0x6ffff8-0x700007 runs into the program flash at 0x700000 from addresses "
                   "below it, where nothing can be written"}},
        JudgeCase{"past_the_data_pages", lines({kFlash, srec('2', 0x107FF8, bytes(16))}),
                  {"F, line 2: record at 0x107ff8-0x108007 runs past the end of the data pages at 0x108000, where "
                   "nothing can be written"}},
        JudgeCase{"into_the_data_pages", lines({kFlash, srec('2', 0x0FFFF8, bytes(16))}),
                  {"F, line 2: record at 0x0ffff8-0x100007 runs into the data pages at 0x100000 from addresses "
                   "below them, where nothing can be written"}},
        // A record across a data-page edge: refused where the two pages'
        // marks differ, whichever line comes first.
        JudgeCase{"page_edge_kept_and_not", lines({"P02", kFlash, srec('2', 0x1007F8, bytes(16))}),
                  {"F, line 3: record at 0x1007f8-0x100807 crosses the edge of data pages 1 and 2 at 0x100800, "
                   "which a run may not keep alike (page 1: written from the file; page 2: kept ('P'))"}},
        JudgeCase{"page_edge_mark_after", lines({kFlash, srec('2', 0x100BF8, bytes(16)), "P02", "M03"}),
                  {"F, line 2: record at 0x100bf8-0x100c07 crosses the edge of data pages 2 and 3 at 0x100c00, "
                   "which a run may not keep alike (page 2: kept ('P'); page 3: kept when the data formats "
                   "match ('M'))"}},
        JudgeCase{"page_edge_into_port_states", lines({"P1E", kFlash, srec('2', 0x107BF8, bytes(16))}),
                  {"F, line 3: record at 0x107bf8-0x107c07 crosses the edge of data pages 30 and 31 at 0x107c00, "
                   "which a run may not keep alike (page 30: kept ('P'); page 31: written from the file)"}},
        JudgeCase{"page_edge_alike", lines({"P01", "P02", kFlash, srec('2', 0x1007F8, bytes(16)),
                                            srec('2', 0x100FF8, bytes(16))}),
                  {}},
        JudgeCase{"many_misplaced",
                  lines({kFlash, srec('2', 0x7FF000, {1}), srec('2', 0x7FF100, {1}), srec('2', 0x7FF200, {1}),
                         srec('2', 0x7FF300, {1}), srec('2', 0x7FF400, {1}), srec('2', 0x7FF500, {1})}),
                  {in_monitor_area(2, "0x7ff000-0x7ff000"),
                   in_monitor_area(3, "0x7ff100-0x7ff100"),
                   in_monitor_area(4, "0x7ff200-0x7ff200"),
                   in_monitor_area(5, "0x7ff300-0x7ff300"),
                   in_monitor_area(6, "0x7ff400-0x7ff400"),
                   "F: 6 records in all lie where they cannot be written as they stand"}},
        // Register space is never written: records there are not compared.
        JudgeCase{"register_space", lines({kFlash, srec('1', 0x0010, {1}), srec('1', 0x0010, {2})}), {}},
        JudgeCase{"adjacent", lines({kFlash, kFlash2, srec('2', 0x7F7FF0, bytes(16))}), {}},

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

// For tests that need several files or look at the global store. It is a class of its own because
// Judge expects a parameter, which TEST_F does not supply.
class JudgeFile : public ImageTest {};

// Paths that cannot be read as a file come back as an ordinary verdict with one problem, so a
// caller handles them like a bad file.
TEST_F(JudgeFile, MissingFileAndDirectory) {
    const std::string missing = dir_ + "/none.s19";
    S19Verdict v = judge_s19(missing.c_str());
    EXPECT_FALSE(v.flashable);
    EXPECT_EQ(v.problems, std::vector<std::string>{missing + " cannot be opened: No such file or directory"});
    // The error number is kept beside the text, so the cause can be told without parsing the
    // message.
    EXPECT_EQ(v.open_error, ENOENT);

    // Linux lets a directory be opened for reading, so a failed open would not catch this; the
    // message shows that the file's type is checked.
    v = judge_s19(dir_.c_str());
    EXPECT_FALSE(v.flashable);
    EXPECT_EQ(v.problems, std::vector<std::string>{dir_ + " is not a regular file: it is a directory"});
}

// The check reads the file on its own: the line store, the format string and
// the page marks are the reader's business.
TEST_F(JudgeFile, LeavesTheLineStoreAlone) {
    // Holds a format line and a page mark besides the record, so there is something for each of
    // the globals checked below to pick up by mistake.
    const std::string path = write_file("fw.s19", lines({"QKV3-x", "P03", kFlash}));
    // Seeded with a line that is not in the file, so both clearing the store and loading into it
    // would show.
    fileBuf = {"kept"};
    count = 1;
    EXPECT_TRUE(judge_s19(path.c_str()).flashable);
    EXPECT_EQ(fileBuf, std::vector<std::string>{"kept"});
    EXPECT_EQ(count, 1);
    EXPECT_STREQ(s19format, "");
    // The entry for the file's P03 line; SetUp left it at 0.
    EXPECT_EQ(epage[3], 0);
}

// Identical repeats are written as they stand: one warning counts them.
TEST_F(JudgeFile, IdenticalRepeatsAreCountedInOneWarning) {
    const std::string path = write_file(
        "fw.s19", lines({kFlash, kFlash2, kFlash, srec('2', 0x7F8004, {0x14, 0x15}), kFlash2, kEnd}));
    const S19Verdict v = judge_s19(path.c_str());
    EXPECT_TRUE(v.flashable);
    EXPECT_TRUE(v.problems.empty());
    EXPECT_EQ(v.warnings, std::vector<std::string>{"Warning: " + path +
                                                   ": 3 records repeat earlier records' bytes with the same data; "
                                                   "written as they stand"});
}

// All the program flash and the data pages take is 1 MB + 32 KB of record
// data; a file with more is not one image, whatever its records repeat.
TEST_F(JudgeFile, MoreRecordDataThanFlashAndDataPagesIsRefused) {
    // Every record goes to the same address with matching bytes, so the repeats raise no overlap
    // problem. The size limit thus counts the bytes carried by the records, not the distinct
    // addresses they fill.
    const std::string full = srec('2', 0x700000, bytes(120));
    // 9011 x 120 is 1081320, and these 24 bytes bring it to 1081344, exactly the limit, which must
    // still pass.
    const std::string tail = srec('2', 0x700000, bytes(24));  // 9011 x 120 + 24 = 1 MB + 32 KB
    std::string at_limit;
    for (int i = 0; i < 9011; ++i) at_limit += full + "\n";
    at_limit += tail + "\n";
    const std::string path = write_file("at_limit.s19", at_limit);
    S19Verdict v = load_s19(path.c_str());
    // The message prints the first problem if the file is refused, and the empty check keeps it
    // from indexing an empty list when it is not.
    EXPECT_TRUE(v.flashable) << (v.problems.empty() ? "" : v.problems[0]);
    // One stored line per record: 9011 full ones and the tail.
    EXPECT_EQ(fileBuf.size(), 9012u);

    // One byte over the limit. Its value 0x10 equals the first byte of the other records, so size
    // is the one thing that can be wrong.
    const std::string over = write_file("over.s19", at_limit + srec('2', 0x700000, {0x10}) + "\n");
    v = load_s19(over.c_str());
    EXPECT_FALSE(v.flashable);
    EXPECT_EQ(v.problems, std::vector<std::string>{over + " holds 1081345 bytes of record data: more than the "
                                                          "ECU's program flash and data pages take together "
                                                          "(1081344 bytes)"});
    // The store held 9012 lines from the load before, so a refusal must clear old contents as well
    // as keep the new file out.
    EXPECT_TRUE(fileBuf.empty()) << "a refused file is not held";
    EXPECT_EQ(count, 0);
}

// One read stores exactly what the reader stores on its own, and leaves a
// refused file out of the store.
TEST_F(JudgeFile, LoadStoresWhatTheReaderStores) {
    // Each file tries something the two readers could treat differently: marks, blank lines and
    // notes; CRLF with trailing blanks and a final Ctrl-Z; the longest line; and no line end at
    // all. All must be flashable, or load_s19 would store nothing to compare.
    const std::vector<std::string> files = {
        lines({"QKV3-format-1.00", "P02", "M0a", srec('0', 0, {'f', 'w'}), kFlash, "", "  ", "; note", kFlash2,
               "S5030002FA", kEnd}),
        lines({kFlash + " \t", "QKV3-x.y", kFlash2, kEnd}, "\r\n") + "\x1a",
        lines({k253, kEnd}, "\r\n"),
        kFlash,
    };
    // Each round reads the file with read_s19, takes copies of the globals, then loads the same
    // file with load_s19 and compares.
    for (size_t i = 0; i < files.size(); ++i) {
        // Adds the file's index to any failure, since the checks are the same for all of them.
        SCOPED_TRACE(i);
        const std::string path = write_file("fw" + std::to_string(i) + ".s19", files[i]);
        // Format and marks are cleared by hand before each read. Most of the files set no marks,
        // and leftovers from an earlier one would blur the comparison.
        s19format[0] = '\0';
        epage.fill(0);
        read_s19(path.c_str());
        // Copies are needed because load_s19 writes to the same globals.
        const std::vector<std::string> read(fileBuf.begin(), fileBuf.end());
        const int32_t read_count = count, read_size = filesize;
        // Made a std::string because s19format is a char array; the later comparison is then by
        // content and not by address.
        const std::string read_format = s19format;
        const auto read_marks = epage;

        // Cleared again so that load_s19 has to set the format and marks itself and cannot pass on
        // what read_s19 left.
        s19format[0] = '\0';
        epage.fill(0);
        const auto o = kv3test::capture([&] { EXPECT_TRUE(load_s19(path.c_str()).flashable); });
        EXPECT_EQ(o.err, "");
        // The store still holds the first read's lines when load_s19 starts, so appending instead
        // of replacing would show up here as a doubled list.
        EXPECT_EQ(fileBuf, read);
        EXPECT_EQ(count, read_count);
        EXPECT_EQ(filesize, read_size);
        EXPECT_EQ(s19format, read_format);
        EXPECT_EQ(epage, read_marks);
    }
    const std::string bad = write_file("bad.s19", lines({kFlash, "S2ZZ"}));
    EXPECT_FALSE(load_s19(bad.c_str()).flashable);
    EXPECT_TRUE(fileBuf.empty());
}

}  // namespace
