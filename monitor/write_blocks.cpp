#include "monitor/write_blocks.h"

#include <cstring>

namespace kv3 {

int write_size = 0;

namespace {

// Blocks at 1..0x3FF are passed over unwritten while one at 0 is written: a
// record there must never ride along in a block that starts at 0.
constexpr uint32_t LOW_AREA_END = REGISTER_SPACE_END + 1;

}  // namespace

bool BlockJoiner::continues(uint32_t address, int length) const {
    if (block_.length == 0 || limit_ <= 0) return false;
    const uint32_t end = block_.address + static_cast<uint32_t>(block_.length);
    return address == end && address >= LOW_AREA_END && block_.length + length <= limit_ &&
           block_.address / JOIN_BOUNDARY == (address + static_cast<uint32_t>(length) - 1) / JOIN_BOUNDARY;
}

void BlockJoiner::add(uint32_t address, const uint8_t* data, int length, uint32_t line_chars) {
    if (length < 1 || length > WRITE_SIZE_MAX) return;
    if (!continues(address, length)) {
        flush();
        block_.address = address;
    }
    std::memcpy(block_.data.data() + block_.length, data, static_cast<size_t>(length));
    block_.length += length;
    block_.line_chars += line_chars;
    // A block that cannot grow goes out at once, so that without joining each
    // record is written before the next one is even looked at.
    const uint32_t end = block_.address + static_cast<uint32_t>(block_.length);
    if (limit_ <= 0 || block_.length >= limit_ || end % JOIN_BOUNDARY == 0) flush();
}

void BlockJoiner::flush() {
    if (block_.length == 0) return;
    emit_(block_);
    block_.length = 0;
    block_.line_chars = 0;
}

}  // namespace kv3
