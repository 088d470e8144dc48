// Shared by the image tests: a clean line store and flash image per test, a
// private temporary folder for S19 files, output capture, and a small
// S-record encoder for building record lines with chosen checksums.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "driver/run_end.h"
#include "driver/settings.h"
#include "image/flash_image.h"
#include "image/srecord.h"

namespace kv3test {

struct Output {
    int status = -1;  // -1: returned normally, else the RunEnd status
    std::string out, err;
};

template <class F>
Output capture(F&& f) {
    Output o;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    try {
        f();
    } catch (const kv3::RunEnd& e) {
        o.status = e.status;
    }
    o.out = testing::internal::GetCapturedStdout();
    o.err = testing::internal::GetCapturedStderr();
    return o;
}

// A record line: type, address, data; the checksum is the right one plus delta.
inline std::string srec(char type, uint32_t address, const std::vector<uint8_t>& data,
                        int checksum_delta = 0) {
    const int width = (type == '2' || type == '8') ? 6 : (type == '3' || type == '7') ? 8 : 4;
    const int n = static_cast<int>(data.size());
    const int rec_count = width / 2 + n + 1;
    char buf[16];
    std::string s = "S";
    s += type;
    std::snprintf(buf, sizeof buf, "%02X", rec_count);
    s += buf;
    std::snprintf(buf, sizeof buf, "%0*X", width, address);
    s += buf;
    unsigned sum = static_cast<unsigned>(rec_count);
    for (int i = 0; i < width / 2; ++i) sum += (address >> (8 * i)) & 0xFF;
    for (uint8_t b : data) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        s += buf;
        sum += b;
    }
    std::snprintf(buf, sizeof buf, "%02X", (~sum + checksum_delta) & 0xFF);
    s += buf;
    return s;
}

// n bytes that differ from each other and from the erased value nearby.
inline std::vector<uint8_t> bytes(int n, uint8_t first = 0x10) {
    std::vector<uint8_t> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = static_cast<uint8_t>(first + i);
    return v;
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
    Output load(const std::string& path) {
        return capture([&] { kv3::read_s19(path.c_str()); });
    }

    // Puts the lines straight into the line store and builds the image.
    static Output build(const std::vector<std::string>& lines) {
        kv3::fileBuf = lines;
        kv3::count = static_cast<int32_t>(lines.size());
        return capture([] { kv3::readin_s19(); });
    }

    std::string dir_;
};

}  // namespace kv3test
