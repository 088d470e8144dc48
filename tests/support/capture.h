// Runs a piece of the loader with both output streams captured and reports
// how the run would have ended.
#pragma once
#include <cstdio>
#include <gtest/gtest.h>

#include <string>

#include "base/run_end.h"

namespace kv3test {

struct Outcome {
    int status = -1;  // -1: the call returned; otherwise the RunEnd status
    std::string out;
    std::string err;
};

template <class F>
Outcome capture(F&& f) {
    Outcome o;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    try {
        f();
    } catch (const kv3::RunEnd& end) {
        o.status = end.status;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    o.out = testing::internal::GetCapturedStdout();
    o.err = testing::internal::GetCapturedStderr();
    return o;
}

}  // namespace kv3test
