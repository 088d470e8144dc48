// The embedded eraser's data records as the loader writes them, read with the
// virtual ECU's own S-record parser: what tests put into a unit's flash to
// run the eraser on the processor model.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "image/eraser.h"
#include "sim/srec.h"

namespace kv3test {

// KV3_ERASER_S19, when set, names another build of the eraser to use
// instead (tools/eraser_mutants.sh runs the eraser tests on broken ones).
inline std::vector<kv3sim::SRecord> eraser_records() {
    std::vector<std::string> lines(std::begin(kv3::eraser), std::end(kv3::eraser));
    if (const char* other = std::getenv("KV3_ERASER_S19")) {
        lines.clear();
        std::ifstream in(other);
        EXPECT_TRUE(in.good()) << "KV3_ERASER_S19=" << other << " cannot be read";
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    std::vector<kv3sim::SRecord> records;
    for (const std::string& line : lines) {
        kv3sim::SRecord r;
        std::string why;
        EXPECT_TRUE(kv3sim::parse_srecord(line, r, why)) << line << ": " << why;
        if (r.type == '2') records.push_back(r);
    }
    return records;
}

}  // namespace kv3test
