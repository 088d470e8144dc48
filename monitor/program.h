// Writing the line store into the flash through the monitor.
#pragma once
#include <array>
#include <cstdint>

#include "image/flash_image.h"
#include "image/srecord.h"

namespace kv3 {

extern int total_bytes;    // bytes of every block the monitor took
extern int failed_blocks;  // blocks whose exchange failed: the firmware has holes
// The data-page bytes (0x100000-0x107FFF) the monitor took since the last
// forget_data_page_writes, as they were sent: the file's records and the
// settings written back. What the check after the programming reads back.
extern std::array<uint8_t, DFLASH_SIZE> data_written;       // index: global address - 0x100000
extern std::array<uint8_t, DFLASH_SIZE> data_written_mask;  // 1: the byte at that index was written
void forget_data_page_writes();

// Writes the firmware file's lines (the line store), the progress bar
// measured against filesize.
void send_s12x();
// Writes other lines (the eraser's), the progress bar measured against
// progress_total characters.
void send_lines(const LineStore& lines, int32_t progress_total);
void send_block_s12x(unsigned address, const unsigned char* data, int length);

// The page-selection rule shared by programming and preservation.
bool page_selected(int page);

// Whether a full reflash with the default preservation (sensors, and tuning
// when the file's data format is the unit's) would write data-page bytes
// from the line store: records for 0x100000-0x10FFFF on pages it does not keep.
bool full_reflash_writes_data_pages(bool formats_match);

// The data pages (bit n: page n) the programming pass writes bytes into from
// the line store, as the run now selects what it holds back.
uint32_t data_pages_written_from_file();

// The data pages (bit n: page n) the line store's records put bytes into.
uint32_t data_pages_in_file();

// The firmware file's own data-page bytes, from the line store: present[k]
// is 1 where a record gives the byte at 0x100000 + k.
void file_data_bytes(std::array<uint8_t, DFLASH_SIZE>& bytes, std::array<uint8_t, DFLASH_SIZE>& present);

}  // namespace kv3
