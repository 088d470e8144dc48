// The flash image builder: placement by address class, zero fill, sector and
// block marks, line order, and records that reach past an edge. Each case
// states the whole expected image: every byte not named must be untouched.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "image_fixture.h"

using namespace kv3;
using kv3test::bytes;
using kv3test::ImageTest;
using kv3test::srec;

namespace {

// A run of bytes expected at a global address. The address alone decides which array the run is
// checked in, so a span should not straddle the two areas.
struct Span {
    uint32_t address;  // global: program flash or data pages
    std::vector<uint8_t> data;
};

// One row of the table: the lines fed to the builder and all that may result from them. Bytes
// outside the spans, marks outside the sets and text beyond the expected message make the case
// fail, so a row also states what must not happen.
struct ImageCase {
    const char* name;
    std::vector<std::string> lines;
    // Covers the zero fill as well as the records' data. Spans are laid down in order, so if two
    // overlapped the later one would win.
    std::vector<Span> spans;
    // Indices counted from 0x700000, in 1 KB sectors and 64 KB blocks. Data page records mark
    // neither, so those rows leave both sets empty.
    std::set<int> sectors, blocks;
    // Compared with the whole of standard error, line ends included; an empty string demands
    // silence.
    std::string err;
};

// The case's name, for test names and failure messages.
void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.name; }

std::vector<uint8_t> zeros(int n) {
    return std::vector<uint8_t>(static_cast<size_t>(n), 0x00);
}

// The checksum message for a line made with srec(..., delta).
std::string bad_checksum(const std::string& line, int delta) {
    // The checksum is the line's last two hex digits, so the line must have no line end after it.
    const unsigned found = std::stoul(line.substr(line.size() - 2), nullptr, 16);
    char buf[64];
    // The expected value is the found one with the delta taken off again, cut to a byte so that it
    // wraps: found 0x00 with delta 1 gives 0xff. For kBadChecksum the sum of count, address and
    // data is 0x20b, whose low byte inverted is 0xf4, so the line carries 0xf5 and the message
    // expects 0xf4.
    std::snprintf(buf, sizeof buf, "Invalid checksum, found 0x%02x, expected %#04x\n", found,
                  (found - delta) & 0xFF);
    return buf;
}

// Named because its row needs the same line twice, once as input and once to derive the message. A
// wrong checksum is reported, yet the data is still placed.
const std::string kBadChecksum = srec('2', 0x7F0000, bytes(16), 1);

// The parameter interface is mixed in separately because ImageTest already brings the gtest base
// class, and Rebuild below uses that fixture without parameters.
class Build : public ImageTest, public ::testing::WithParamInterface<ImageCase> {};

TEST_P(Build, Image) {
    const ImageCase& c = GetParam();
    debug = 5;  // the builder has nothing to say on standard output at any level
    const auto o = build(c.lines);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);

    // Program flash starts as 0xFF, which each build sets up itself. The data pages are expected
    // as zeros although a build does not clear them (see DataPagesAreNotClearedNorFilled), so
    // save_flash has to be zero already when a case begins.
    std::vector<uint8_t> want_flash(PFLASH_SIZE, 0xFF), want_pages(DFLASH_SIZE, 0x00);
    for (const Span& s : c.spans) {
        for (size_t k = 0; k < s.data.size(); ++k) {
            const uint32_t a = s.address + static_cast<uint32_t>(k);
            // Anything below the program flash is taken as a data page address. An address below
            // DFLASH_BASE wraps to a huge unsigned index, and at() then throws, so a mistyped span
            // fails the case and does not write outside the vectors.
            if (a >= PFLASH_BASE)
                want_flash.at(a - PFLASH_BASE) = s.data[k];
            else
                want_pages.at(a - DFLASH_BASE) = s.data[k];
        }
    }
    for (uint32_t i = 0; i < PFLASH_SIZE; ++i) {
        if (pflash[i] != want_flash[i]) {
            // Only the first difference is reported, since one misplaced record could otherwise
            // give a message per byte. The failure is not fatal, so the pages and the marks are
            // still checked. The casts to int make the bytes print as numbers, not characters.
            ADD_FAILURE() << std::hex << "pflash first differs at 0x" << PFLASH_BASE + i << ": 0x"
                          << int(pflash[i]) << " instead of 0x" << int(want_flash[i]);
            break;
        }
    }
    for (uint32_t i = 0; i < DFLASH_SIZE; ++i) {
        if (save_flash[i] != want_pages[i]) {
            ADD_FAILURE() << std::hex << "save_flash first differs at 0x" << DFLASH_BASE + i
                          << ": 0x" << int(save_flash[i]) << " instead of 0x" << int(want_pages[i]);
            break;
        }
    }
    EXPECT_EQ(kv3test::used_sectors(), c.sectors);
    EXPECT_EQ(kv3test::used_blocks(), c.blocks);
    // A mark is a flag and not a count: line_order puts three records into sector 992 and the mark
    // must still be 1.
    for (int s = 0; s < 1024; ++s) EXPECT_LE(pf_1k[s], 1);
    // Straight after a build the file's own sector map equals the working one; they part only when
    // a later step narrows pf_1k.
    EXPECT_EQ(file_1k, pf_1k);
}

// Each row gives name, lines, spans, sectors, blocks and messages. For s3_program_flash, 0x734400
// lies 0x34400 into the flash: divided by 0x400 that is sector 209, by 0x10000 block 3. A record
// under 16 bytes is filled with zeros to 16 counted from its own start, not to an aligned address:
// in fill_from_record_start, 3 bytes at 0x7F8005 leave 13 zeros from 0x7F8008 to 0x7F8014. Fill
// marks sectors as data does, so fill_crosses_sector expects 960 and 961.
INSTANTIATE_TEST_SUITE_P(
    Records, Build,
    ::testing::Values(
        ImageCase{"empty_store", {}, {}, {}, {}, ""},
        ImageCase{"no_records", {"Qfmt", "P01", "hello", ""}, {}, {}, {}, ""},
        ImageCase{"full_record", {srec('2', 0x7F0000, bytes(16))},
                  {{0x7F0000, bytes(16)}}, {960}, {15}, ""},
        ImageCase{"short_record_fill", {srec('2', 0x7F8000, bytes(4))},
                  {{0x7F8000, bytes(4)}, {0x7F8004, zeros(12)}}, {992}, {15}, ""},
        ImageCase{"fill_from_record_start", {srec('2', 0x7F8005, bytes(3))},
                  {{0x7F8005, bytes(3)}, {0x7F8008, zeros(13)}}, {992}, {15}, ""},
        ImageCase{"last_16_bytes", {srec('2', 0x7FEFF0, bytes(16))},
                  {{0x7FEFF0, bytes(16)}}, {1019}, {15}, ""},
        ImageCase{"first_byte", {srec('2', 0x700000, bytes(1))},
                  {{0x700000, bytes(1)}, {0x700001, zeros(15)}}, {0}, {0}, ""},
        ImageCase{"s3_program_flash", {srec('3', 0x00734400, bytes(16))},
                  {{0x734400, bytes(16)}}, {209}, {3}, ""},
        ImageCase{"low_class_silent",
                  {srec('1', 0xC000, bytes(16)), srec('2', 0x009000, bytes(16)),
                   srec('3', 0x0000FFF0, bytes(16)), srec('0', 0, {'h', 'd', 'r'})},
                  {}, {}, {}, ""},
        ImageCase{"unexpected_class", {srec('2', 0x200000, bytes(16))}, {}, {}, {},
                  "Unexpected hi_ad = 0x  20, lo_ad = 0x   0\n"},
        ImageCase{"below_program_flash", {srec('2', 0x6FFFF8, bytes(16))}, {}, {}, {},
                  "Unexpected hi_ad = 0x  6f, lo_ad = 0xfff8\n"},
        ImageCase{"data_page", {srec('2', 0x100400, bytes(16))},
                  {{0x100400, bytes(16)}}, {}, {}, ""},
        ImageCase{"start_records_silent",
                  {srec('8', 0x7F0000, {}), srec('8', 0x200000, {}), "S804FFFFFFFE",
                   srec('7', 0x12345678, {}), "S9030000FC", srec('0', 0x7000, {})},
                  {}, {}, {}, ""},
        ImageCase{"record_counts_silent", {"S5030004F8", "S6040000010A"}, {}, {}, {}, ""},
        // Later lines win over earlier data and earlier fill; a fill covers
        // no record's bytes, earlier or later.
        ImageCase{"line_order",
                  {srec('2', 0x7F8000, bytes(16, 0x40)), srec('2', 0x7F8008, bytes(4, 0x80)),
                   srec('2', 0x7F8016, bytes(2, 0xC0))},
                  {{0x7F8000, bytes(8, 0x40)},
                   {0x7F8008, bytes(4, 0x80)},
                   {0x7F800C, bytes(4, 0x4C)},
                   {0x7F8010, zeros(6)},
                   {0x7F8016, bytes(2, 0xC0)},
                   {0x7F8018, zeros(14)}},
                  {992}, {15}, ""},
        ImageCase{"bad_checksum_placed", {kBadChecksum},
                  {{0x7F0000, bytes(16)}}, {960}, {15}, bad_checksum(kBadChecksum, 1)},
        // Beyond the cases real firmware files hold.
        // The monitor's 4 KB at 0x7FF000-0x7FFFFF take nothing: neither a
        // short record's fill nor data, and none of its sectors is marked.
        ImageCase{"reset_vector_fill_stops_at_monitor", {srec('2', 0x7FEFFE, {0xC0, 0x00})},
                  {{0x7FEFFE, {0xC0, 0x00}}}, {1019}, {15}, ""},
        ImageCase{"short_fill_stops_at_monitor", {srec('2', 0x7FEFF4, bytes(4))},
                  {{0x7FEFF4, bytes(4)}, {0x7FEFF8, zeros(8)}}, {1019}, {15}, ""},
        ImageCase{"one_byte_before_monitor", {srec('2', 0x7FEFFF, bytes(1))},
                  {{0x7FEFFF, bytes(1)}}, {1019}, {15}, ""},
        ImageCase{"data_into_monitor", {srec('2', 0x7FEFF8, bytes(16))},
                  {{0x7FEFF8, bytes(8)}}, {1019}, {15},
                  "Record at 0x7feff8 reaches into the boot monitor's area 0x7ff000-0x7fffff: 8 bytes left out\n"},
        ImageCase{"vector_in_monitor", {srec('2', 0x7FFFFE, {0xC0, 0x00})}, {}, {}, {},
                  "Record at 0x7ffffe reaches into the boot monitor's area 0x7ff000-0x7fffff: 2 bytes left out\n"},
        ImageCase{"data_past_top", {srec('2', 0x7FFFF0, bytes(32))}, {}, {}, {},
                  "Record at 0x7ffff0 reaches into the boot monitor's area 0x7ff000-0x7fffff: 32 bytes left out\n"},
        ImageCase{"longest_past_top", {srec('3', 0x007FFF80, bytes(250))}, {}, {}, {},
                  "Record at 0x7fff80 reaches into the boot monitor's area 0x7ff000-0x7fffff: 250 bytes left out\n"},
        ImageCase{"crosses_sector", {srec('2', 0x7F03F8, bytes(16))},
                  {{0x7F03F8, bytes(16)}}, {960, 961}, {15}, ""},
        ImageCase{"crosses_block", {srec('2', 0x73FFF8, bytes(16))},
                  {{0x73FFF8, bytes(16)}}, {255, 256}, {3, 4}, ""},
        ImageCase{"longest_s2_record", {srec('2', 0x7403F0, bytes(251, 0))},
                  {{0x7403F0, bytes(251, 0)}}, {256, 257}, {4}, ""},
        ImageCase{"fill_crosses_sector", {srec('2', 0x7F03F8, bytes(2))},
                  {{0x7F03F8, bytes(2)}, {0x7F03FA, zeros(14)}}, {960, 961}, {15}, ""},
        ImageCase{"data_page_past_end", {srec('2', 0x107FF8, bytes(16))},
                  {{0x107FF8, bytes(8)}}, {}, {},
                  "Record at 0x107ff8 runs past 0x107fff: 8 bytes left out\n"},
        ImageCase{"data_page_gap", {srec('2', 0x108000, bytes(16)), srec('2', 0x10FFF8, bytes(8))},
                  {}, {}, {},
                  "Record at 0x108000 runs past 0x107fff: 16 bytes left out\n"
                  "Record at 0x10fff8 runs past 0x107fff: 8 bytes left out\n"},
        ImageCase{"address_bits_24_to_31",
                  {srec('3', 0x01700000, bytes(16)), srec('3', 0xFF7F1234, bytes(16)),
                   srec('3', 0x10100000, bytes(16))},
                  {}, {}, {},
                  "Unexpected hi_ad = 0x 170, lo_ad = 0x   0\n"
                  "Unexpected hi_ad = 0xff7f, lo_ad = 0x1234\n"
                  "Unexpected hi_ad = 0x1010, lo_ad = 0x   0\n"},
        // Past five warnings one line counts them all, both kinds together.
        ImageCase{"many_warnings_counted",
                  {srec('2', 0x200000, bytes(16)), srec('2', 0x200010, bytes(16)),
                   srec('2', 0x108000, bytes(16)), srec('2', 0x200020, bytes(16)),
                   srec('2', 0x200030, bytes(16)), srec('2', 0x200040, bytes(16)),
                   srec('2', 0x200050, bytes(16)), srec('2', 0x7F0000, bytes(16))},
                  {{0x7F0000, bytes(16)}}, {960}, {15},
                  "Unexpected hi_ad = 0x  20, lo_ad = 0x   0\n"
                  "Unexpected hi_ad = 0x  20, lo_ad = 0x  10\n"
                  "Record at 0x108000 runs past 0x107fff: 16 bytes left out\n"
                  "Unexpected hi_ad = 0x  20, lo_ad = 0x  20\n"
                  "Unexpected hi_ad = 0x  20, lo_ad = 0x  30\n"
                  "7 records lie wholly or partly outside the program flash and the data pages "
                  "(the first 5 shown above): those bytes are left out\n"},
        ImageCase{"malformed_skipped",
                  {"S4030000FC", "S1020000FD", "S2FF7F0000AA", srec('2', 0x7F0000, bytes(16))},
                  {{0x7F0000, bytes(16)}}, {960}, {15},
                  "Skipping record, unknown type: S4030000FC\n"
                  "Skipping record, count too small for its address: S1020000FD\n"
                  "Skipping record, line too short for its count: S2FF7F0000AA\n"}),
    [](const ::testing::TestParamInfo<ImageCase>& i) { return std::string(i.param.name); });

// For what a single table row cannot show: several builds in a row, and the arrays beside the
// image.
class Rebuild : public ImageTest {};

TEST_F(Rebuild, EachBuildStartsFromNothing) {
    build({srec('2', 0x700000, bytes(16)), srec('2', 0x7F8000, bytes(4))});
    // Proves that the first build did set the mark, so that finding it 0 later means it was
    // cleared.
    ASSERT_EQ(pf_1k[0], 1);

    // The second record shares sector 992 with the first build's short record but starts 8 bytes
    // later, so leftovers at 0x7F8000 to 0x7F8007 would stay visible.
    const std::vector<std::string> second = {srec('2', 0x734400, bytes(16)),
                                             srec('2', 0x7F8008, bytes(16))};
    build(second);
    // Copies, because the next build overwrites the globals they are compared with.
    const auto flash = pflash;
    const auto sectors = pf_1k;
    const auto blocks = pf_64k;
    EXPECT_EQ(pflash[0], 0xFF);
    EXPECT_EQ(pflash[0xF8000], 0xFF);  // the first build's record and fill are gone
    EXPECT_EQ(pflash[0xF8004], 0xFF);
    EXPECT_EQ(pf_1k[0], 0);
    EXPECT_EQ(pf_64k[0], 0);
    EXPECT_EQ(pf_1k[209], 1);
    EXPECT_EQ(pf_1k[992], 1);

    // The same lines over their own result must change nothing.
    build(second);
    EXPECT_TRUE(pflash == flash);
    EXPECT_EQ(pf_1k, sectors);
    EXPECT_EQ(pf_64k, blocks);
}

// The super-quick fallback builds twice: the second build tells the same.
TEST_F(Rebuild, WarningsAreCountedPerBuild) {
    std::vector<std::string> banked;
    // Six records are one more than the five warnings shown singly, just enough to bring out the
    // counting line.
    for (uint32_t k = 0; k < 6; ++k) banked.push_back(srec('2', 0xE08000 + 16 * k, bytes(16)));
    const auto first = build(banked);
    EXPECT_NE(first.err.find("6 records lie wholly or partly outside"), std::string::npos) << first.err;
    EXPECT_EQ(build(banked).err, first.err);
    // A count carried over from the twelve earlier warnings would suppress this one or add a
    // total.
    EXPECT_EQ(build({banked[0]}).err, "Unexpected hi_ad = 0x  e0, lo_ad = 0x8000\n");
}

// What a programming pass leaves: every record's own bytes in line order,
// never the zero fill. The image (what the quick reflash writes) fills a
// short record only where no record has bytes: a later short record's fill
// never covers an earlier record's data.
TEST_F(Rebuild, WrittenImageHoldsTheRecordsWithoutTheirFill) {
    // The 4-byte record comes later in the file, and its fill would run from 0x7F8004 to 0x7F800F,
    // right over the earlier record's data. The third record stands alone, so its fill does appear
    // in the image.
    build({srec('2', 0x7F8004, bytes(16, 0x40)), srec('2', 0x7F8000, bytes(4, 0x80)),
           srec('2', 0x7F8100, bytes(2, 0xC0))});
    std::vector<uint8_t> want(PFLASH_SIZE, 0xFF);
    for (int k = 0; k < 16; ++k) want[0xF8004 + k] = static_cast<uint8_t>(0x40 + k);
    for (int k = 0; k < 4; ++k) want[0xF8000 + k] = static_cast<uint8_t>(0x80 + k);
    want[0xF8100] = 0xC0;
    want[0xF8101] = 0xC1;
    // Compares the whole flash, so the 14 bytes after 0x7F8101 must still be 0xFF here, while
    // pflash holds zeros there.
    EXPECT_TRUE(std::equal(want.begin(), want.end(), pflash_written.begin()));
    // The 0x14 bytes are the two adjoining records, 4 and 16 bytes long.
    EXPECT_TRUE(std::equal(pflash.begin() + 0xF8000, pflash.begin() + 0xF8014, want.begin() + 0xF8000))
        << "a fill covered a record's bytes";
    // The fill's first and last byte, then the first byte past the 16 counted from 0x7F8100.
    EXPECT_EQ(pflash[0xF8102], 0x00);
    EXPECT_EQ(pflash[0xF810F], 0x00);
    EXPECT_EQ(pflash[0xF8110], 0xFF);
    // A fill first, data over it after: the data.
    build({srec('2', 0x7F8000, bytes(2, 0x80)), srec('2', 0x7F8008, bytes(4, 0x40))});
    // The first record's fill reaches from 0x7F8002 to 0x7F800F and the second record's four bytes
    // land in the middle of it, so zeros are expected on both sides of them.
    EXPECT_EQ(pflash[0xF8002], 0x00);
    EXPECT_EQ(pflash[0xF8008], 0x40);
    EXPECT_EQ(pflash[0xF800B], 0x43);
    EXPECT_EQ(pflash[0xF800C], 0x00);

    // The file's sectors stay when the working map is narrowed.
    pf_1k.fill(0);
    // file_1k is a copy and not a view of pf_1k, so clearing the working map leaves it alone.
    EXPECT_EQ(file_1k[992], 1);
    build({srec('2', 0x700000, bytes(16))});
    // The next build replaces the file's map; it does not add to the old one.
    EXPECT_EQ(file_1k[992], 0);
    EXPECT_EQ(file_1k[0], 1);
}

TEST_F(Rebuild, DataPagesAreNotClearedNorFilled) {
    // A pattern that is neither 0x00 nor 0xFF, so that a clear, an erase value or a zero fill
    // would each show.
    save_flash.fill(0xAA);
    build({srec('2', 0x100000, bytes(4))});
    EXPECT_EQ(save_flash[0], 0x10);
    EXPECT_EQ(save_flash[3], 0x13);
    // The same 4 bytes in program flash would be followed by 12 zeros; here the old contents must
    // remain from the fifth byte to the end of the pages.
    for (uint32_t i = 4; i < DFLASH_SIZE; ++i) ASSERT_EQ(save_flash[i], 0xAA) << i;
}

}  // namespace
