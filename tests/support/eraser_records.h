// The embedded eraser's data records as the loader writes them, read with the
// virtual ECU's own S-record parser: what tests put into a unit's flash to
// run the eraser on the processor model.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/eraser.h"
#include "sim/srec.h"

namespace kv3test {

inline std::vector<kv3sim::SRecord> eraser_records() {
    std::vector<kv3sim::SRecord> records;
    for (const char* line : kv3::eraser) {
        kv3sim::SRecord r;
        std::string why;
        EXPECT_TRUE(kv3sim::parse_srecord(line, r, why)) << line << ": " << why;
        if (r.type == '2') records.push_back(r);
    }
    return records;
}

}  // namespace kv3test
