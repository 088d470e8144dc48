// Real-world S-record files from common S12/S12X toolchains (kept outside the
// repository, in the shared folder): the reader's figures, the image's marks
// and messages, the debug echo, and the image bytes against srec_cat's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "image/judge.h"
#include "image_fixture.h"
#include "support/process.h"
#include "tool_support.h"
#include "support/skip.h"

using namespace kv3;
using kv3test::ImageTest;

namespace {

struct Sample {
    const char* file;
    int32_t count, filesize;
    std::set<int> sectors, blocks;
    int warnings;  // records that draw the "Unexpected hi_ad" warning
    // Inclusive global ranges where the zero fill of short records leaves
    // 0x00 in the image and srec_cat's image holds erased flash. The
    // monitor's 4 KB hold nothing of the file in the image, fill or data.
    std::vector<std::pair<uint32_t, uint32_t>> fill;
    // Why the loader refuses to flash the file, one line each after its
    // name; empty for a file it takes.
    std::vector<std::string> refusals;
};

// The sample's file name, for test names and failure messages.
void PrintTo(const Sample& c, std::ostream* os) { *os << c.file; }

std::set<int> range(int first, int last) {
    std::set<int> s;
    for (int i = first; i <= last; ++i) s.insert(i);
    return s;
}

std::set<int> join(std::initializer_list<std::set<int>> parts) {
    std::set<int> s;
    for (const auto& p : parts) s.insert(p.begin(), p.end());
    return s;
}

const std::string kSamples = std::string(KV3_SHARED_DIR) + "/s19-samples";
const std::string kNoFlash = "holds no data for the ECU's program flash (0x700000-0x7fffff): ";

// The refusal of a record in the boot monitor's 4 KB, after the file's name.
std::string in_monitor_area(int line, const char* range) {
    return ", line " + std::to_string(line) + ": record at " + range +
           " writes into the boot monitor's protected area 0x7ff000-0x7fffff, which the monitor never lets a "
           "firmware write";
}

class Samples : public ImageTest, public ::testing::WithParamInterface<Sample> {};

TEST_P(Samples, ReadAndBuild) {
    const Sample& s = GetParam();
    if (!std::filesystem::is_directory(kSamples))
        KV3_SKIP("no real-world S-record samples at " << kSamples << ": test not run");
    const std::string path = kSamples + "/" + s.file;
    ASSERT_TRUE(std::filesystem::exists(path)) << path;

    // At debug 4 the echo is the file itself, byte for byte: these files hold
    // no directive lines and no line the reader refuses.
    debug = 4;
    const auto loaded = load(path);
    std::ifstream f(path, std::ios::binary);
    const std::string content{std::istreambuf_iterator<char>(f), {}};
    EXPECT_TRUE(loaded.out == content) << "debug 4 echo differs from " << s.file;
    EXPECT_EQ(loaded.err, "");
    EXPECT_EQ(count, s.count);
    EXPECT_EQ(filesize, s.filesize);

    // The first five warnings are shown, then one line counts them all.
    debug = 1;
    const auto built = kv3test::capture([] { readin_s19(); });
    EXPECT_EQ(built.out, "");
    // Each record the file puts into the boot monitor's 4 KB is named and
    // left out of the image (the file check refuses the file for them).
    std::istringstream all(built.err);
    std::string others, line;
    size_t left_out = 0;
    while (std::getline(all, line)) {
        if (line.rfind("Record at 0x", 0) == 0 &&
            line.find(" reaches into the boot monitor's area 0x7ff000-0x7fffff: ") != std::string::npos)
            ++left_out;
        else
            others += line + "\n";
    }
    EXPECT_EQ(left_out, static_cast<size_t>(std::count_if(s.refusals.begin(), s.refusals.end(), [](const std::string& r) {
                  return r.find("boot monitor's protected area") != std::string::npos;
              })))
        << built.err;
    std::istringstream err(others);
    int shown = 0;
    while (std::getline(err, line) && line.rfind("Unexpected hi_ad = 0x", 0) == 0) ++shown;
    EXPECT_EQ(shown, std::min(s.warnings, 5)) << built.err;
    if (s.warnings > 5) {
        EXPECT_EQ(line, std::to_string(s.warnings) +
                            " records lie wholly or partly outside the program flash and the data "
                            "pages (the first 5 shown above): those bytes are left out");
    }
    EXPECT_FALSE(std::getline(err, line)) << "unexpected message: " << line;

    EXPECT_EQ(kv3test::used_sectors(), s.sectors);
    EXPECT_EQ(kv3test::used_blocks(), s.blocks);
    for (uint32_t i = 0; i < DFLASH_SIZE; ++i) ASSERT_EQ(save_flash[i], 0) << i;

    if (s.sectors.empty()) {
        for (uint32_t i = 0; i < PFLASH_SIZE; ++i) ASSERT_EQ(pflash[i], 0xFF) << i;
        return;
    }
    const std::string tool = kv3test::find_program("srec_cat");
    if (tool.empty())
        KV3_SKIP("srec_cat not found (Debian package srecord): image bytes not cross-checked");
    const std::string bin = dir_ + "/sample.bin";
    const auto made = kv3test::run_process(tool, {path, "-Motorola", "-fill", "0xFF", "0x700000",
                                                  "0x800000", "-offset", "-0x700000", "-o", bin,
                                                  "-binary"});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::vector<uint8_t> image = kv3test::read_binary(bin);
    ASSERT_EQ(image.size(), PFLASH_SIZE);
    int differences = 0;
    for (uint32_t i = 0; i < PFLASH_SIZE; ++i) {
        const uint32_t a = PFLASH_BASE + i;
        bool in_fill = false;
        for (const auto& [first, last] : s.fill) in_fill |= a >= first && a <= last;
        if (in_fill) {
            EXPECT_EQ(pflash[i], 0x00) << std::hex << a;
            EXPECT_EQ(image[i], 0xFF) << std::hex << a;
        } else if (a >= MONITOR_AREA_BASE) {
            if (pflash[i] != 0xFF && ++differences <= 5)
                ADD_FAILURE() << std::hex << "0x" << a << ": 0x" << int(pflash[i]) << " in the monitor's area";
        } else if (pflash[i] != image[i] && ++differences <= 5) {
            ADD_FAILURE() << std::hex << "0x" << a << ": 0x" << int(pflash[i])
                          << " where srec_cat has 0x" << int(image[i]);
        }
    }
    EXPECT_EQ(differences, 0);
}

// The whole file judged before anything is sent: only the two files in global
// addresses place data in the program flash, and both are refused for their
// vectors in the boot monitor's 4 KB (a Kavrel-3's vectors are the monitor's
// pseudo-vectors below it); every other one is refused for placing nothing.
TEST_P(Samples, Verdict) {
    const Sample& s = GetParam();
    if (!std::filesystem::is_directory(kSamples))
        KV3_SKIP("no real-world S-record samples at " << kSamples << ": test not run");
    const std::string path = kSamples + "/" + s.file;
    const S19Verdict v = judge_s19(path.c_str());
    EXPECT_EQ(v.flashable, s.refusals.empty());
    std::vector<std::string> want;
    for (const std::string& r : s.refusals) want.push_back(path + r);
    EXPECT_EQ(v.problems, want);
    if (!v.flashable) return;
    // Read once and judged as it is read, the file is stored as the reader
    // alone stores it.
    read_s19(path.c_str());
    const std::vector<std::string> read(fileBuf.begin(), fileBuf.end());
    const int32_t read_size = filesize;
    EXPECT_TRUE(load_s19(path.c_str()).flashable);
    EXPECT_EQ(fileBuf, read);
    EXPECT_EQ(filesize, read_size);
    free_s19();
}

INSTANTIATE_TEST_SUITE_P(
    RealFiles, Samples,
    ::testing::Values(
        Sample{"mscandemo-Project.abs.glo", 388, 29324,
               join({range(514, 516), range(992, 1001), {1008}}), {8, 15}, 0,
               {{0x78114E, 0x78114F}, {0x7FC107, 0x7FC10F}},
               {in_monitor_area(11, "0x7ffff0-0x7ffff1"), in_monitor_area(12, "0x7ffffe-0x7fffff")}},
        // The same program in banked (PPAGE) addresses: nothing lands in flash.
        Sample{"mscandemo-Project.abs.s19", 388, 29302, {}, {}, 375, {},
               {" " + kNoFlash + "its data lies at 0x00c000-0xfea57e"}},
        Sample{"frtos12x-Project.abs.glo", 91, 6576, join({range(992, 994), {1008}}), {15},
               0,
               {{0x7F88A3, 0x7F88AF}, {0x7FC1E9, 0x7FC1EF}},
               {in_monitor_area(18, "0x7fff12-0x7fff13"), in_monitor_area(19, "0x7ffff0-0x7ffff1"), in_monitor_area(20, "0x7ffffe-0x7fffff")}},
        // A non-X part's banked addresses (PPAGE 0x30) and its low memory.
        Sample{"ucos12dg-uCOS-II_MC9S12DG256.s19", 542, 40670, {}, {}, 20, {},
               {" " + kNoFlash + "its data lies at 0x000400-0x30825c"}},
        // S1 records only: 16-bit addresses never reach the program flash.
        Sample{"dragon12lab-main.s19", 143, 5716, {}, {}, 0, {},
               {" " + kNoFlash + "its data lies at 0x001003-0x003e71"}},
        // Linear flash addresses of a small part.
        Sample{"aricalc-demo_RevA.flash.s28", 100, 13586, {}, {}, 98, {},
               {" " + kNoFlash + "its data lies at 0x03e000-0x03ffff"}},
        // S1 records in the 0x8000-0xBFFF window, folded down to 0x4000.
        Sample{"aricalc-demo_simhc12_pag.s19", 775, 57142, {}, {}, 0, {},
               {" " + kNoFlash + "its data lies at 0x004000-0x00ffff"}},
        // A PC program's sections.
        Sample{"bincopy-elf.s19", 68, 4872, {}, {}, 0, {},
               {" " + kNoFlash + "its data lies at 0x000318-0x00400f"}}),
    [](const ::testing::TestParamInfo<Sample>& i) {
        std::string n = i.param.file;
        for (char& c : n)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return n;
    });

}  // namespace
