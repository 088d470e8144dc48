// The S-record reader: hex helpers, the record decoder with its checksum
// test, address fold and refusals, and read_s19 with its line ends,
// directive lines, debug echo and refusals of unusable lines and files.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "image_fixture.h"

using namespace kv3;
using kv3test::bytes;
using kv3test::capture;
using kv3test::ImageTest;
using kv3test::reset_image_state;
using kv3test::srec;

namespace {

// Tests the reader from the bottom up: hex helpers on short strings, decode_record on one line at
// a time, then read_s19 on files written to the test's folder. The decoder's table checks the
// fields and the exact message for each line. The file tests look at what a load leaves in the
// globals: fileBuf, count, filesize, s19format and epage. A load replaces the first three but
// changes the format and page marks only where the file has directives, so tests that load twice
// either reset in between or check that the old values stay.
TEST(HexHelpers, DecodeDigitsOfEitherCase) {
    EXPECT_EQ(hex2num("1F"), 0x1F);
    EXPECT_EQ(hex2num("0a"), 0x0A);
    EXPECT_EQ(hex2num("fF"), 0xFF);
    EXPECT_EQ(hex2num("90"), 0x90);

    EXPECT_EQ(extract_number("7F8000", 6), 0x7F8000);
    EXPECT_EQ(extract_number("7f8000", 6), 0x7F8000);
    EXPECT_EQ(extract_number("00700010", 8), 0x700010);
    // Eight F digits fill all 32 bits; the cast compares them as an unsigned value whatever the
    // sign of the result.
    EXPECT_EQ(static_cast<uint32_t>(extract_number("FFFFFFFF", 8)), 0xFFFFFFFFu);
    EXPECT_EQ(extract_number("1234", 2), 0x12);  // only n characters
    EXPECT_EQ(extract_number("12G4", 4), 0x12);  // stops at a non-digit
    EXPECT_EQ(extract_number("", 4), 0);         // and at the end of the text
    // Text without any digit gives 0, the same as a real zero, so a caller cannot tell the two
    // apart from the result.
    EXPECT_EQ(extract_number("xy", 2), 0);

    // Adds up the address bytes for the checksum: 0x7F + 0x80 + 0x00 = 0xFF.
    EXPECT_EQ(cs(0x7F8000), 0xFFu);
    // The sum is 0x114, so it is not cut to one byte here; extract_data below does return just the
    // low byte.
    EXPECT_EQ(cs(0x12345678), 0x12u + 0x34 + 0x56 + 0x78);

    uint8_t out[3] = {};
    // The third argument is the sum to start from, which lets the count and address bytes go in
    // ahead of the data.
    EXPECT_EQ(extract_data("0102ff", 3, 0x10, out), 0x12);  // 0x10 + 1 + 2 + 0xFF = 0x112
    EXPECT_EQ(out[0], 0x01);
    EXPECT_EQ(out[1], 0x02);
    EXPECT_EQ(out[2], 0xFF);
}

// One line and what decoding it must give. With ok false only the message is compared, so the
// fields between are mere fillers in those cases.
struct DecodeCase {
    const char* name;
    std::string line;
    bool ok;
    char type;
    // The address as written in the line, then the one to load at. They differ only for 0x8000 to
    // 0xBFFF, where the second is 0x4000 lower.
    uint32_t address, load_address;
    std::vector<uint8_t> data;
    // Separate from ok: a record with a wrong checksum is still decoded, with ok true and this
    // false.
    bool checksum_ok;
    // The complete error output with its line feed; empty means the line must pass or be skipped
    // without a word.
    std::string err;
};

// The case's name, for test names and failure messages.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

// Needs neither a folder nor a line store, so it does without ImageTest.
class Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, Line) {
    const DecodeCase& c = GetParam();
    Record rec;
    rec.length = -7;  // a refused line must not leave a usable-looking record behind
    bool ok = false;
    // The call runs inside capture so that its messages can be compared; the result comes out
    // through the reference.
    const auto o = capture([&] { ok = decode_record(c.line, rec); });
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
    // A refused line has no record to look at, so the test ends here for it.
    if (!c.ok) return;
    EXPECT_EQ(rec.type, c.type);
    EXPECT_EQ(rec.address, c.address);
    EXPECT_EQ(rec.load_address, c.load_address);
    // Must stop the test on failure: the next line builds a range from this length, and a wrong
    // one, such as the -7 set above, would reach outside the data.
    ASSERT_EQ(rec.length, static_cast<int>(c.data.size()));
    EXPECT_EQ(std::vector<uint8_t>(rec.data.begin(), rec.data.begin() + rec.length), c.data);
    EXPECT_EQ(rec.checksum_ok, c.checksum_ok);
}

// Count 0xFF is 255 bytes: 2 of address, 252 of data and 1 of checksum. The line has 514
// characters, far more than the 253 that read_s19 takes, so that limit belongs to the file reader
// and not to the decoder.
const std::string kLong = srec('1', 0x1000, bytes(252, 0));  // count 0xFF, the most data

// The checksum is the complement of the low byte of the sum of count, address and data. For
// S1060400AABBCCC4 the sum is 0x06 + 0x04 + 0x00 + 0xAA + 0xBB + 0xCC = 0x23B, and the complement
// of 0x3B is 0xC4. The smallest usable count is the address bytes plus one: 3 for S1 and 5 for S3,
// so S304 is refused. A count of ZZ is treated as too small as well. An expected checksum of zero
// appears in the message as 0000, without 0x.
INSTANTIATE_TEST_SUITE_P(
    Records, Decode,
    ::testing::Values(
        DecodeCase{"S9_end", "S9030000FC", true, '9', 0, 0, {}, true, ""},
        DecodeCase{"S0_header", srec('0', 0, {'h', 'i'}), true, '0', 0, 0, {'h', 'i'}, true, ""},
        DecodeCase{"S1_4chars", "S1060400AABBCCC4", true, '1', 0x0400, 0x0400, {0xAA, 0xBB, 0xCC},
                   true, ""},
        DecodeCase{"S2_6chars", srec('2', 0x7F8000, {1, 2, 3, 4}), true, '2', 0x7F8000, 0x7F8000,
                   {1, 2, 3, 4}, true, ""},
        DecodeCase{"S3_8chars", srec('3', 0x00700010, {9, 8}), true, '3', 0x700010, 0x700010,
                   {9, 8}, true, ""},
        DecodeCase{"S7_start", srec('7', 0x00001040, {}), true, '7', 0x1040, 0x1040, {}, true, ""},
        DecodeCase{"S8_start", "S804FFFFFFFE", true, '8', 0xFFFFFF, 0xFFFFFF, {}, true, ""},
        DecodeCase{"lower_case", "S1060400aabbccc4", true, '1', 0x0400, 0x0400, {0xAA, 0xBB, 0xCC},
                   true, ""},
        DecodeCase{"text_after_checksum", "S9030000FC  ", true, '9', 0, 0, {}, true, ""},
        DecodeCase{"largest_count", kLong, true, '1', 0x1000, 0x1000, bytes(252, 0), true, ""},
        // The fold lowers 0x8000-0xBFFF by 0x4000 and nothing else; the
        // checksum is over the address as written.
        DecodeCase{"fold_low_edge", srec('1', 0x8000, {1}), true, '1', 0x8000, 0x4000, {1}, true,
                   ""},
        DecodeCase{"fold_high_edge", srec('1', 0xBFFF, {1}), true, '1', 0xBFFF, 0x7FFF, {1}, true,
                   ""},
        DecodeCase{"below_fold", srec('1', 0x7FFF, {1}), true, '1', 0x7FFF, 0x7FFF, {1}, true, ""},
        DecodeCase{"above_fold", srec('1', 0xC000, {1}), true, '1', 0xC000, 0xC000, {1}, true, ""},
        DecodeCase{"S2_in_fold", srec('2', 0x009000, {1}), true, '2', 0x9000, 0x5000, {1}, true,
                   ""},
        DecodeCase{"S2_no_fold", srec('2', 0x7F8000, {1}), true, '2', 0x7F8000, 0x7F8000, {1},
                   true, ""},
        // A wrong checksum is reported and the record is used as read.
        DecodeCase{"checksum_plus_one", "S9030000FD", true, '9', 0, 0, {}, false,
                   "Invalid checksum, found 0xfd, expected 0xfc\n"},
        DecodeCase{"checksum_minus_one", "S1060400AABBCCC3", true, '1', 0x0400, 0x0400,
                   {0xAA, 0xBB, 0xCC}, false, "Invalid checksum, found 0xc3, expected 0xc4\n"},
        DecodeCase{"expected_zero", "S1040000FB01", true, '1', 0, 0, {0xFB}, false,
                   "Invalid checksum, found 0x01, expected 0000\n"},
        // Lines that are not records, and record counts: skipped quietly.
        DecodeCase{"empty", "", false, 0, 0, 0, {}, true, ""},
        DecodeCase{"directive", "Qabc", false, 0, 0, 0, {}, true, ""},
        DecodeCase{"lower_s", "s9030000FC", false, 0, 0, 0, {}, true, ""},
        DecodeCase{"S5_count", "S5030004F8", false, 0, 0, 0, {}, true, ""},
        DecodeCase{"S6_count", "S6040000010A", false, 0, 0, 0, {}, true, ""},
        // Lines the decoder cannot use: skipped with a message.
        DecodeCase{"S4", "S4030000FC", false, 0, 0, 0, {}, true,
                   "Skipping record, unknown type: S4030000FC\n"},
        DecodeCase{"S_letter", "Some text", false, 0, 0, 0, {}, true,
                   "Skipping record, unknown type: Some text\n"},
        DecodeCase{"mark_only", "S", false, 0, 0, 0, {}, true, "Skipping record, line too short: S\n"},
        DecodeCase{"no_address", "S10300", false, 0, 0, 0, {}, true,
                   "Skipping record, line too short: S10300\n"},
        DecodeCase{"no_checksum", "S1030000", false, 0, 0, 0, {}, true,
                   "Skipping record, line too short for its count: S1030000\n"},
        DecodeCase{"count_over_line", "S1FF0000AABB", false, 0, 0, 0, {}, true,
                   "Skipping record, line too short for its count: S1FF0000AABB\n"},
        DecodeCase{"count_too_small", "S1020000FD", false, 0, 0, 0, {}, true,
                   "Skipping record, count too small for its address: S1020000FD\n"},
        DecodeCase{"count_too_small_S3", "S304000000FB", false, 0, 0, 0, {}, true,
                   "Skipping record, count too small for its address: S304000000FB\n"},
        DecodeCase{"count_not_hex", "S1ZZ0000FC", false, 0, 0, 0, {}, true,
                   "Skipping record, count too small for its address: S1ZZ0000FC\n"}),
    [](const ::testing::TestParamInfo<DecodeCase>& i) { return std::string(i.param.name); });

// --- read_s19 ---

class ReadS19 : public ImageTest {};

// Records and directives are mixed to show the two figures apart: count takes in all five lines,
// filesize only the characters of the three records, 16 + 44 + 10 = 70.
TEST_F(ReadS19, SmallFileFillsStoreAndCounts) {
    const std::vector<std::string> recs = {srec('0', 0, {'h', 'd', 'r'}),
                                           srec('2', 0x7F8000, bytes(16)), "S9030000FC"};
    const auto path = write_file("a.s19", join({recs[0], "QV1.02", recs[1], "P03", recs[2]}));
    const auto o = load(path);
    // A load that returns leaves the status at -1; one that ends the run gives 1, as the test for
    // unreadable files expects.
    EXPECT_EQ(o.status, -1);
    EXPECT_EQ(o.out, "");  // nothing at debug 1
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(count, 5);
    EXPECT_EQ(filesize, static_cast<int32_t>(recs[0].size() + recs[1].size() + recs[2].size()));
    EXPECT_EQ(fileBuf, (std::vector<std::string>{recs[0], "QV1.02", recs[1], "P03", recs[2]}));
    // The format is the text between the Q and the first dot.
    EXPECT_STREQ(s19format, "V1");
    EXPECT_EQ(epage[3], EPAGE_KEEP);
}

TEST_F(ReadS19, LineEndsLfAndCrLfGiveTheSameStore) {
    // Includes an empty line and both kinds of directive, because a CR left on any of them would
    // show: as a stored "\r", in the format string or in the size.
    const std::vector<std::string> lines = {"S9030000FC", "", "Qfmt.x", "M1f", "S1060400AABBCCC4"};
    load(write_file("lf.s19", join(lines, "\n")));
    const auto lf_buf = fileBuf;
    const auto lf_count = count, lf_size = filesize;
    const std::string lf_format = s19format;
    const auto lf_pages = epage;

    // Without this the format and page mark of the first load would still be there, and the second
    // could miss both directives unnoticed.
    reset_image_state();
    load(write_file("crlf.s19", join(lines, "\r\n")));
    EXPECT_EQ(fileBuf, lf_buf);
    EXPECT_EQ(fileBuf, lines);
    EXPECT_EQ(count, lf_count);
    EXPECT_EQ(filesize, lf_size);
    EXPECT_EQ(s19format, lf_format);
    EXPECT_EQ(epage, lf_pages);

    // A last line without its line end; the line is cut at its last CR.
    reset_image_state();
    // In "ab\rcd\r\n" the last CR belongs to the line end and the inner one stays. In "ab\rcd\n"
    // the inner CR is the last one, so the line is cut to "ab".
    load(write_file("odd.s19", "S9030000FC\r\nab\rcd\r\nab\rcd\nS9030000FC"));
    EXPECT_EQ(fileBuf, (std::vector<std::string>{"S9030000FC", "ab\rcd", "ab", "S9030000FC"}));
    // 10 + 5 + 2 + 10 characters, without line ends. Lines that are not records count too, as long
    // as they are not directives.
    EXPECT_EQ(filesize, 27);
}

TEST_F(ReadS19, FormatStringFromQLine) {
    struct {
        const char* line;
        const char* format;
    } cases[] = {
        {"Qabc.def", "abc"},
        {"QABCDEFGHIJKLMNOPQRSTUVWXY", "ABCDEFGHIJKLMNOPQRS"},  // 25 characters: first 19
        {"Q0123456789012345678", "0123456789012345678"},        // exactly 19
        {"Q", ""},
        {"Q.abc", ""},
    };
    for (const auto& c : cases) {
        // Starts from a known text so that the cases expecting an empty format prove it was
        // overwritten and not merely never set.
        std::strcpy(s19format, "old");
        // The CR LF end also checks that no CR finds its way into the format when the line has no
        // dot.
        load(write_file("q.s19", std::string(c.line) + "\r\n"));
        EXPECT_STREQ(s19format, c.format) << c.line;
        EXPECT_EQ(count, 1) << c.line;
        EXPECT_EQ(filesize, 0) << c.line;
    }
    // A file without a 'Q' line leaves the string as it was.
    std::strcpy(s19format, "kept");
    // Only a Q line writes the string, so a format from an earlier file lives on until something
    // resets it.
    load(write_file("noq.s19", "S9030000FC\n"));
    EXPECT_STREQ(s19format, "kept");
    // Two 'Q' lines: the later one counts.
    load(write_file("twoq.s19", "Qfirst\nQsecond\n"));
    EXPECT_STREQ(s19format, "second");
}

TEST_F(ReadS19, PageMarks) {
    // Page numbers are two hex digits in either case, and text after them is ignored, as in "P1e
    // comment".
    const auto path =
        write_file("p.s19", join({"P1F", "M0a", "P05", "M05", "mM03", "P1e comment"}));
    const auto o = load(path);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(epage[0x1F], EPAGE_KEEP);
    EXPECT_EQ(epage[0x0A], EPAGE_KEEP_IF_MATCH);
    EXPECT_EQ(epage[0x05], EPAGE_KEEP_IF_MATCH);  // the later mark replaces the earlier
    EXPECT_EQ(epage[0x03], 0);                     // 'm' is no directive
    EXPECT_EQ(epage[0x1E], EPAGE_KEEP);
    EXPECT_EQ(count, 6);
    EXPECT_EQ(filesize, 4);  // only "mM03"
    // Pages beside the marked ones and a few others must be untouched, which catches a mark put
    // one page off.
    for (int p : {0, 1, 2, 4, 6, 0x10, 0x1D}) EXPECT_EQ(epage[p], 0) << p;

    // A load does not clear marks that its file does not set.
    load(write_file("none.s19", "S9030000FC\n"));
    // Marks add up over several loads. Code that wants only the new file's marks has to clear
    // epage first.
    EXPECT_EQ(epage[0x1F], EPAGE_KEEP);
    EXPECT_EQ(epage[0x0A], EPAGE_KEEP_IF_MATCH);
}

TEST_F(ReadS19, PageMarksOutsideTheDataPagesChangeNothing) {
    // 0x1F is accepted in the test above and 0x20 is the first page too many. "M1" is refused for
    // having one digit instead of being taken as page 1; P00 at the end shows that bad marks do
    // not stop the reading of later ones.
    const auto path = write_file("bad.s19", join({"P20", "MFF", "P", "M1", "P00"}));
    const auto o = load(path);
    EXPECT_EQ(o.err,
              "Ignoring page mark 'P20': page 0x20 is not a data page\n"
              "Ignoring page mark 'MFF': page 0xff is not a data page\n"
              "Ignoring page mark 'P': no page number\n"
              "Ignoring page mark 'M1': no page number\n");
    // Comparing the whole array shows that no refused mark landed on some other page.
    std::array<uint8_t, EPAGE_COUNT> want{};
    want[0] = EPAGE_KEEP;
    EXPECT_EQ(epage, want);
    EXPECT_EQ(count, 5);  // still directive lines: stored, not in filesize
    EXPECT_EQ(filesize, 0);
}

TEST_F(ReadS19, DebugFourEchoesLinesAndDirectives) {
    // Mixes the two line ends, since the echo must repeat each as it stands in the file while the
    // notices end in a plain line feed.
    const auto path = write_file("d.s19", "S9030000FC\r\nQab.c\nP1F\r\nM0a\n");
    debug = 4;
    const auto o = load(path);
    EXPECT_EQ(o.out,
              "S9030000FC\r\n"
              "Qab.c\n"
              "Data format string found in s19 = 'ab'\n"
              "P1F\r\n"
              "Preserving EPAGE 0x1f\n"
              "M0a\n"
              "Conditional preserve EPAGE 0x0a\n");
    EXPECT_EQ(o.err, "");

    // One level lower both the echo and the directive notices are gone, so 4 is where they begin.
    debug = 3;
    EXPECT_EQ(load(path).out, "");
}

TEST_F(ReadS19, LinesBeyond253CharactersAreSkippedWhole) {
    // Its count digits are 00, so the decoder could not use it. It is stored all the same: the
    // reader checks the length of a line but leaves decoding to later steps.
    const std::string max_line = "S1" + std::string(251, '0');  // 253 characters
    const std::string over = max_line + "0";                    // 254
    const std::string record = srec('2', 0x7F0000, bytes(200)); // 414, a sound record
    const std::string tail = "S9030000FC";
    for (const char* end : {"\n", "\r\n"}) {
        // Clears the first round's lines and figures, so the CR LF round is judged by its own
        // load.
        reset_image_state();
        // The last over-long line has no line end, which tests the limit at the end of the file
        // too. With CR LF the longest allowed line is still taken, so the CR is not part of the
        // 253.
        const auto path = write_file("long.s19", join({max_line, over, record, tail}, end) + over);
        const auto o = load(path);
        EXPECT_EQ(o.err, "Skipping line 2 of " + path + ": longer than 253 characters\n" +
                             "Skipping line 3 of " + path + ": longer than 253 characters\n" +
                             "Skipping line 5 of " + path + ": longer than 253 characters\n");
        EXPECT_EQ(fileBuf, (std::vector<std::string>{max_line, tail}));
        EXPECT_EQ(count, 2);
        // 253 + 10, the two lines kept; skipped ones add nothing.
        EXPECT_EQ(filesize, 263);
    }
    // A skipped line is not echoed at debug 4.
    debug = 4;
    const auto o = load(write_file("long4.s19", over + "\n" + tail + "\n"));
    EXPECT_EQ(o.out, tail + "\n");
}

TEST_F(ReadS19, NulByteEndsTheLineText) {
    // The length of 20 is given because the literal holds a NUL: 10 characters, the NUL, "junk"
    // and a line feed make 16, and "Qab" with its line feed 4. Only the rest of that line is
    // dropped; the next is read as usual.
    const auto path = write_file("nul.s19", std::string("S9030000FC\0junk\nQab\n", 20));
    load(path);
    EXPECT_EQ(fileBuf, (std::vector<std::string>{"S9030000FC", "Qab"}));
    EXPECT_EQ(filesize, 10);
    EXPECT_STREQ(s19format, "ab");
}

TEST_F(ReadS19, EachLoadReplacesTheStore) {
    load(write_file("one.s19", "S9030000FC\nS9030000FC\nS9030000FC\n"));
    ASSERT_EQ(count, 3);
    // A file with just a directive brings filesize from 30 down to 0, so the figure starts afresh
    // and is not added to.
    load(write_file("two.s19", "Qx\n"));
    EXPECT_EQ(fileBuf, std::vector<std::string>{"Qx"});
    EXPECT_EQ(count, 1);
    EXPECT_EQ(filesize, 0);
    // An empty file is no error for the reader: it leaves an empty store, with nothing kept from
    // the load before.
    load(write_file("empty.s19", ""));
    EXPECT_TRUE(fileBuf.empty());
    EXPECT_EQ(count, 0);

    load(write_file("three.s19", "S9030000FC\n"));
    free_s19();
    EXPECT_TRUE(fileBuf.empty());
    EXPECT_EQ(count, 0);
}

TEST_F(ReadS19, UnreadableFileStopsTheRun) {
    // The reader reports a missing file and a directory with the same message, where judge_s19 has
    // different words for them.
    for (const std::string& path : {dir_ + "/missing.s19", dir_}) {
        // Fills the store first, so the count of 0 below shows that the old lines are given up
        // before the run stops.
        load(write_file("before.s19", "S9030000FC\n"));
        const auto o = load(path);
        EXPECT_EQ(o.status, 1) << path;
        EXPECT_EQ(o.err, "Could not open s19 file: " + path + ", exiting...\n");
        EXPECT_EQ(o.out, "");  // nobody at the console: no wait for Enter
        EXPECT_EQ(count, 0);
    }
}

}  // namespace
