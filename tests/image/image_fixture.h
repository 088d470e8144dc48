// Shared by the image tests: a clean line store and flash image per test, a
// private temporary folder for S19 files, and loading lines or files with the
// output captured. Record lines come from support/srec_build.h.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "base/settings.h"
#include "image/flash_image.h"
#include "image/srecord.h"
#include "support/capture.h"
#include "support/srec_build.h"

namespace kv3test {

// n bytes that differ from each other and from the erased value nearby.
inline std::vector<uint8_t> bytes(int n, uint8_t first = 0x10) {
    return ramp(static_cast<size_t>(n), first);
}

// The sectors and 64 KB blocks the image marks as used.
inline std::set<int> used_sectors() {
    std::set<int> s;
    for (int i = 0; i < 1024; ++i)
        if (kv3::pf_1k[i]) s.insert(i);
    return s;
}
inline std::set<int> used_blocks() {
    std::set<int> b;
    for (int i = 0; i < 16; ++i)
        if (kv3::pf_64k[i]) b.insert(i);
    return b;
}

inline void reset_image_state() {
    kv3::free_s19();
    kv3::count = 0;
    kv3::filesize = 0;
    kv3::s19format[0] = '\0';
    kv3::epage.fill(0);
    kv3::pflash.fill(0xFF);
    kv3::pf_64k.fill(0);
    kv3::pf_1k.fill(0);
    kv3::save_flash.fill(0);
    kv3::debug = 1;
    kv3::interactive = 0;
}

class ImageTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_image_state();
        char tmpl[] = "/tmp/kv3image.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        reset_image_state();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Writes content byte for byte and returns the path.
    std::string write_file(const std::string& name, const std::string& content) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    // Joins lines with the given line end, the last one included.
    static std::string join(const std::vector<std::string>& lines, const std::string& end = "\n") {
        std::string s;
        for (const auto& l : lines) s += l + end;
        return s;
    }

    // Reads the file into the line store, collecting the output.
    Outcome load(const std::string& path) {
        return capture([&] { kv3::read_s19(path.c_str()); });
    }

    // Puts the lines straight into the line store and builds the image.
    static Outcome build(const std::vector<std::string>& lines) {
        kv3::fileBuf = lines;
        kv3::count = static_cast<int32_t>(lines.size());
        return capture([] { kv3::readin_s19(); });
    }

    std::string dir_;
};

}  // namespace kv3test
