// --read FILE: the unit's data pages and used program flash into an S19 file
// that, flashed back with -f, gives the unit back as it was read.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace kv3 {

// The S19 text of a read: an S0 header, the data-format line when format is
// not empty, S2 records of 32 bytes for the 32 data pages (data, 32 KB) and
// for each program-flash sector whose entry in sectors is 1 (flash, 1 MB image
// from 0x700000), and an S8 end record.
std::string read_to_s19(const std::string& format, const uint8_t* data, const uint8_t* flash,
                        const std::vector<uint8_t>& sectors);

// Whether the firmware file in the line store is one a --read made: its S0
// header is the read's own.
bool firmware_made_by_read();

// The whole --read run; returns the exit status.
int read_unit_run();

}  // namespace kv3
