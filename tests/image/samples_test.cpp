// Real-world S-record files from common S12/S12X toolchains (kept outside the
// repository, in the shared folder): the reader's figures, the image's marks
// and messages, the debug echo, and the image bytes against srec_cat's.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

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
    std::map<unsigned, int> warnings;  // hi_ad -> number of "Unexpected hi_ad" lines
    // Inclusive global ranges where the zero fill of short records leaves
    // 0x00 in the image and srec_cat's image holds erased flash.
    std::vector<std::pair<uint32_t, uint32_t>> fill;
};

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

    debug = 1;
    const auto built = kv3test::capture([] { readin_s19(); });
    EXPECT_EQ(built.out, "");
    std::map<unsigned, int> warnings;
    std::istringstream err(built.err);
    for (std::string line; std::getline(err, line);) {
        unsigned hi = 0, lo = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "Unexpected hi_ad = 0x%x, lo_ad = 0x%x", &hi, &lo), 2)
            << "unexpected message: " << line;
        ++warnings[hi];
    }
    EXPECT_EQ(warnings, s.warnings);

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
        } else if (pflash[i] != image[i] && ++differences <= 5) {
            ADD_FAILURE() << std::hex << "0x" << a << ": 0x" << int(pflash[i])
                          << " where srec_cat has 0x" << int(image[i]);
        }
    }
    EXPECT_EQ(differences, 0);
}

INSTANTIATE_TEST_SUITE_P(
    RealFiles, Samples,
    ::testing::Values(
        Sample{"mscandemo-Project.abs.glo", 388, 29324,
               join({range(514, 516), range(992, 1001), {1008, 1023}}), {8, 15}, {},
               {{0x78114E, 0x78114F}, {0x7FC107, 0x7FC10F}, {0x7FFFF2, 0x7FFFFD}}},
        Sample{"mscandemo-Project.abs.s19", 388, 29302, {}, {}, {{0xE0, 75}, {0xFE, 300}}, {}},
        Sample{"frtos12x-Project.abs.glo", 91, 6576, join({range(992, 994), {1008, 1023}}), {15},
               {},
               {{0x7F88A3, 0x7F88AF}, {0x7FC1E9, 0x7FC1EF}, {0x7FFF14, 0x7FFF21},
                {0x7FFFF2, 0x7FFFFD}}},
        Sample{"ucos12dg-uCOS-II_MC9S12DG256.s19", 542, 40670, {}, {}, {{0x30, 20}}, {}},
        Sample{"dragon12lab-main.s19", 143, 5716, {}, {}, {}, {}},
        Sample{"aricalc-demo_RevA.flash.s28", 100, 13586, {}, {}, {{0x03, 98}}, {}},
        Sample{"aricalc-demo_simhc12_pag.s19", 775, 57142, {}, {}, {}, {}},
        Sample{"bincopy-elf.s19", 68, 4872, {}, {}, {}, {}}),
    [](const ::testing::TestParamInfo<Sample>& i) {
        std::string n = i.param.file;
        for (char& c : n)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return n;
    });

}  // namespace
