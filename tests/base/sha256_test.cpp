// SHA-256 against the standard's own examples and, for a file, against
// sha256sum, an implementation of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "support/process.h"
#include "support/sim_process.h"

using kv3::sha256_file;
using kv3::sha256_hex;

namespace {

// Passes the length explicitly, so the digest covers the whole string and needs no terminator.
std::string of(const std::string& text) {
    return sha256_hex(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(of(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Two blocks, the padding spilling into the second.
    EXPECT_EQ(of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // A million bytes are exactly 15625 blocks of 64, so the padding takes a block of its own.
    EXPECT_EQ(of(std::string(1000000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, FileAgreesWithSha256sum) {
    kv3test::TempDir dir;
    const std::string path = dir.file("data.bin");
    // Lengths around the block and buffer edges.
    for (size_t n : {0u, 55u, 56u, 64u, 65535u, 65536u, 200001u}) {
        SCOPED_TRACE(n);
        std::vector<uint8_t> bytes(n);
        // 131 * i alone repeats every 256 bytes; adding i >> 8 makes neighbouring runs differ
        // (byte 0 is 0, byte 256 is 1), so a swapped or repeated run changes the digest.
        for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 131 + (i >> 8));
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // An empty vector may hand out a null pointer, so nothing is written for length 0; fopen
        // has already made the empty file.
        if (n) ASSERT_EQ(std::fwrite(bytes.data(), 1, n, f), n);
        // Closed before hashing, since buffered bytes would otherwise be missing for both readers.
        std::fclose(f);
        std::string hex;
        ASSERT_TRUE(sha256_file(path, hex));
        const auto sum = kv3test::run_process("/usr/bin/sha256sum", {path});
        ASSERT_EQ(sum.status, 0) << sum.err;
        // sha256sum prints the file name after its 64 hex digits.
        EXPECT_EQ(hex, sum.out.substr(0, 64));
    }
    std::string hex;
    EXPECT_FALSE(sha256_file(dir.file("missing"), hex));
}

}  // namespace
