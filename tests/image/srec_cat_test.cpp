// The flash image against an independent tool: srec_cat writes an S19 file
// of a few hundred KB of random data and turns the same file into a binary
// image; the loader's image must hold the same bytes in every sector it marks,
// and mark exactly the sectors the data touches.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "image_fixture.h"
#include "support/process.h"
#include "tool_support.h"
#include "support/skip.h"

using namespace kv3;
using kv3test::ImageTest;

namespace {

struct Range {
    uint32_t start, end;  // end excluded
};

// Odd starts make records straddle sector and block edges (0x7312F3 runs
// across the edge of blocks 3 and 4); every range ends on a 32-byte boundary
// so that no range ends in a short record, whose zero fill srec_cat does not
// know about.
const Range kRanges[] = {
    {0x700000, 0x720000}, {0x7312F3, 0x741300}, {0x7A0123, 0x7A8120},
    {0x7C0000, 0x7D0000}, {0x7FE000, 0x7FF000},
};

std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%X", v);
    return buf;
}

class SrecCat : public ImageTest, public ::testing::WithParamInterface<int> {};

TEST_P(SrecCat, ImageMatchesToolImage) {
    const std::string tool = kv3test::find_program("srec_cat");
    if (tool.empty())
        KV3_SKIP("srec_cat not found (Debian package srecord): image not cross-checked");
    const int per_record = GetParam();

    std::mt19937 rng(0x4B5633u + static_cast<unsigned>(per_record));
    std::vector<std::string> args;
    std::set<int> want_sectors;
    for (size_t i = 0; i < std::size(kRanges); ++i) {
        const Range& r = kRanges[i];
        std::string data(r.end - r.start, '\0');
        for (char& c : data) c = static_cast<char>(rng() & 0xFF);
        args.insert(args.end(), {write_file("part" + std::to_string(i) + ".bin", data), "-binary",
                                 "-offset", hex(r.start)});
        for (uint32_t s = (r.start - PFLASH_BASE) / 0x400;
             s <= (r.end - 1 - PFLASH_BASE) / 0x400; ++s)
            want_sectors.insert(static_cast<int>(s));
    }
    const std::string s19 = dir_ + "/random.s19";
    const std::string bin = dir_ + "/random.bin";
    args.insert(args.end(), {"-o", s19, "-Motorola", "-address-length=3",
                             "-obs=" + std::to_string(per_record)});
    auto made = kv3test::run_process(tool, args);
    ASSERT_EQ(made.status, 0) << made.err;
    made = kv3test::run_process(tool, {s19, "-Motorola", "-fill", "0xFF", "0x700000", "0x800000",
                                       "-offset", "-0x700000", "-o", bin, "-binary"});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::vector<uint8_t> image = kv3test::read_binary(bin);
    ASSERT_EQ(image.size(), PFLASH_SIZE);

    const auto loaded = load(s19);
    EXPECT_EQ(loaded.err, "");
    ASSERT_GT(count, 9000);
    const auto built = kv3test::capture([] { readin_s19(); });
    EXPECT_EQ(built.err, "");  // the S5 record count srec_cat writes is passed over quietly

    // The file must exercise what the test is about: records that straddle
    // a sector edge.
    int straddling = 0;
    for (const std::string_view line : fileBuf) {
        Record rec;
        if (!decode_record(line, rec) || rec.length == 0) continue;
        const uint32_t first = rec.load_address / 0x400;
        const uint32_t last = (rec.load_address + static_cast<uint32_t>(rec.length) - 1) / 0x400;
        if (first != last) ++straddling;
    }
    EXPECT_GT(straddling, 0);

    std::set<int> sectors;
    for (int s = 0; s < 1024; ++s) {
        if (!pf_1k[s]) continue;
        sectors.insert(s);
        EXPECT_EQ(std::memcmp(&pflash[s * 0x400u], &image[s * 0x400u], 0x400), 0)
            << "sector " << s << " differs from srec_cat's image";
    }
    EXPECT_EQ(sectors, want_sectors);
    // Outside the marked sectors the image is erased flash, as srec_cat's.
    EXPECT_TRUE(std::equal(pflash.begin(), pflash.end(), image.begin()));
    std::set<int> blocks;
    for (int b = 0; b < 16; ++b)
        if (pf_64k[b]) blocks.insert(b);
    EXPECT_EQ(blocks, (std::set<int>{0, 1, 3, 4, 10, 12, 15}));
}

INSTANTIATE_TEST_SUITE_P(DataBytesPerRecord, SrecCat, ::testing::Values(16, 32));

}  // namespace
