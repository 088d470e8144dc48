// Writing the line store into the flash through the monitor.
#pragma once
#include <cstdint>

namespace kv3 {

extern int total_bytes;    // bytes of every block the monitor took
extern int failed_blocks;  // blocks whose exchange failed: the firmware has holes

void send_s12x();
void send_block_s12x(unsigned address, const unsigned char* data, int length);

// The page-selection rule shared by programming and preservation.
bool page_selected(int page);

}  // namespace kv3
