// Writing the line store into the flash through the monitor.
#pragma once
#include <cstdint>

#include "image/srecord.h"

namespace kv3 {

extern int total_bytes;    // bytes of every block the monitor took
extern int failed_blocks;  // blocks whose exchange failed: the firmware has holes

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

}  // namespace kv3
