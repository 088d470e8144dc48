// Skipping a test that cannot run here, with the reason. Where every test is
// expected to run (CI sets KV3_NO_SKIPS=1 after installing what they need), a
// skip would hide a missing install step, so it fails instead.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace kv3test {

inline bool skips_are_failures() {
    const char* v = std::getenv("KV3_NO_SKIPS");
    return v && *v && std::strcmp(v, "0") != 0;
}

}  // namespace kv3test

// KV3_SKIP("no such tool: " << name); returns from the test (or fixture set-up).
#define KV3_SKIP(message)                                                                 \
    do {                                                                                  \
        if (::kv3test::skips_are_failures()) {                                            \
            GTEST_FAIL() << "KV3_NO_SKIPS is set, but this test would skip: " << message; \
        } else {                                                                          \
            GTEST_SKIP() << message;                                                      \
        }                                                                                 \
    } while (0)
