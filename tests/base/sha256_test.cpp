// SHA-256 against the standard's own examples and, for the firmware file as
// read, against sha256sum, an implementation of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "image/judge.h"
#include "image/srecord.h"
#include "support/process.h"
#include "support/sim_process.h"
#include "support/srec_build.h"

using kv3::sha256_hex;

namespace {

std::string of(const std::string& text) {
    return sha256_hex(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(of(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Two blocks, the padding spilling into the second.
    EXPECT_EQ(of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(of(std::string(1000000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// The backup names the firmware by the digest of the bytes the one read took
// in: it must be the file's digest as sha256sum gives it, whatever the length
// (around the hash's block edges) and line ends.
TEST(Sha256, TheReadsDigestAgreesWithSha256sum) {
    kv3test::TempDir dir;
    const std::string path = dir.file("fw.s19");
    for (size_t records : {1u, 2u, 3u, 40u, 3000u}) {
        for (const char* end : {"\n", "\r\n"}) {
            SCOPED_TRACE(std::to_string(records) + (end[0] == '\r' ? " CRLF" : " LF"));
            std::string text;
            for (size_t i = 0; i < records; ++i)
                text += kv3test::srec('2', 0x7C0000 + 16 * static_cast<uint32_t>(i),
                                      kv3test::ramp(16, static_cast<uint8_t>(i))) + end;
            text += kv3test::srec('8', 0x7C0000, {}) + end;
            FILE* f = std::fopen(path.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
            std::fclose(f);
            ASSERT_TRUE(kv3::load_s19(path.c_str()).flashable);
            const auto sum = kv3test::run_process("/usr/bin/sha256sum", {path});
            ASSERT_EQ(sum.status, 0) << sum.err;
            EXPECT_EQ(kv3::s19sha256, sum.out.substr(0, 64));
            // Piece by piece gives the same digest as all at once.
            kv3::Sha256 pieces;
            for (char c : text) {
                const uint8_t b = static_cast<uint8_t>(c);
                pieces.add(&b, 1);
            }
            EXPECT_EQ(pieces.finish(), kv3::s19sha256);
        }
    }
    kv3::free_s19();
    EXPECT_TRUE(kv3::s19sha256.empty()) << "no digest once the lines are released";
}

}  // namespace
