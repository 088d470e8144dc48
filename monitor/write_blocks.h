// Joining records into long C_WRITEX blocks. Every block is one stop-and-wait
// exchange, so on a line with a slow turn-around (a USB adapter) fewer, longer
// blocks save most of the time. A joined block never crosses a 1 KB boundary:
// flash sectors and data pages are both 1 KB, so the rules that look at a
// block's first byte (the page held back for preservation, the skipped low
// area) decide for every byte of it exactly as they would record by record.
#pragma once
#include <array>
#include <cstdint>
#include <functional>

#include "protocol/memory_map.h"

namespace kv3 {

constexpr int WRITE_SIZE_MIN = 16;
constexpr int WRITE_SIZE_MAX = 256;  // the C_WRITEX length byte holds length - 1
constexpr uint32_t JOIN_BOUNDARY = FLASH_SECTOR_SIZE;
static_assert(FLASH_SECTOR_SIZE == DATA_PAGE_SIZE, "one boundary for sectors and pages");

// --write-size: the largest block to build from records (16-256);
// WRITE_SIZE_RECORDS ("records"): each record goes out as it stands; 0: not
// given, the line's turnaround chooses (monitor/write_pace).
constexpr int WRITE_SIZE_RECORDS = -1;
extern int write_size;

struct WriteBlock {
    uint32_t address = 0;
    int length = 0;
    std::array<uint8_t, WRITE_SIZE_MAX> data{};
    uint32_t line_chars = 0;  // characters of the record lines it came from (progress bar)
};

// Collects consecutive records and hands out the blocks they make, in order.
class BlockJoiner {
public:
    using Emit = std::function<void(const WriteBlock&)>;
    BlockJoiner(int limit, Emit emit) : limit_(limit), emit_(std::move(emit)) {}

    // A record of length bytes (1 to 256) at address, from a line of
    // line_chars characters. A record that does not continue the block being
    // built ends it; a record longer than the limit goes out as it stands.
    void add(uint32_t address, const uint8_t* data, int length, uint32_t line_chars);
    // Hands out the block being built, if any.
    void flush();

private:
    bool continues(uint32_t address, int length) const;

    int limit_;
    Emit emit_;
    WriteBlock block_;
};

}  // namespace kv3
