// The pure part of the quick reflash: how the flash is cut into the ranges
// whose sums the firmware is asked for, the image's own sums over them, and
// which sectors are still marked as differing.
#pragma once
#include <cstdint>

#include "protocol/memory_map.h"

namespace kv3 {

constexpr int QUICK_BLOCKS = FLASH_BLOCKS;
constexpr uint32_t QUICK_BLOCK_SIZE = FLASH_BLOCK_SIZE;
constexpr uint32_t QUICK_PIECE_SIZE = 0x4000;
constexpr uint32_t QUICK_SECTOR_SIZE = FLASH_SECTOR_SIZE;
constexpr int SECTORS_PER_BLOCK = QUICK_BLOCK_SIZE / QUICK_SECTOR_SIZE;
constexpr int SECTORS_PER_PIECE = QUICK_PIECE_SIZE / QUICK_SECTOR_SIZE;
constexpr int PIECES_PER_BLOCK = QUICK_BLOCK_SIZE / QUICK_PIECE_SIZE;
// Beyond this many sectors a full erase and rewrite is the faster road.
constexpr int QUICK_SECTOR_LIMIT = 64;
constexpr uint8_t TABLE_BASE = 0x70;  // 'k' table number of block 0

// Bytes of block b that a sum covers: the top 4 KB of the last block hold
// the boot monitor, which no sum covers.
uint32_t quick_block_length(int b);

// Bytes of piece q (0-3) of block b.
uint32_t quick_piece_length(int b, int q);

// CRC-32 of an image of the program flash (PFLASH_SIZE bytes, such as
// pflash) over length bytes from offset in block b.
uint32_t image_range_crc(const uint8_t* image, int b, uint32_t offset, uint32_t length);

// Clears the sector marks of n sectors from first (they need no rewrite).
void clear_sectors(int first, int n);

// How many sectors are still marked in the sector map.
int count_marked_sectors();

}  // namespace kv3
