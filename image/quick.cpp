/*
 * Sizes the blocks and pieces of a program flash image, sums them with CRC-32, and clears or
 * counts the sector marks in pf_1k.
 */
#include "image/quick.h"

#include <cstring>

#include "image/flash_image.h"
#include "protocol/crc32.h"

namespace kv3 {

namespace {
constexpr uint32_t LAST_BLOCK_SIZE = 0xF000;
}

uint32_t quick_block_length(int b) {
    return b == QUICK_BLOCKS - 1 ? LAST_BLOCK_SIZE : QUICK_BLOCK_SIZE;
}

uint32_t quick_piece_length(int b, int q) {
    const uint32_t end = quick_block_length(b);
    const uint32_t start = q * QUICK_PIECE_SIZE;
    // Piece 3 of block 15 starts at 0xC000 and ends at 0xF000, so it gets 0x3000 bytes, not
    // 0x4000.
    return end - start < QUICK_PIECE_SIZE ? end - start : QUICK_PIECE_SIZE;
}

uint32_t image_range_crc(const uint8_t* image, int b, uint32_t offset, uint32_t length) {
    return Crc32_ComputeBuf(0, &image[b * QUICK_BLOCK_SIZE + offset], length);
}

void clear_sectors(int first, int n) {
    std::memset(&pf_1k[first], 0, n);
}

int count_marked_sectors() {
    int changed = 0;
    for (uint8_t flag : pf_1k)
        if (flag) ++changed;
    return changed;
}

}  // namespace kv3
