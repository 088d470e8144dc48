// Whether a firmware file can be flashed at all, judged whole before the ECU
// is touched: a unit erased and then given nothing, or half a file, no longer
// starts its engine.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/memory_map.h"

namespace kv3 {

struct S19Verdict {
    bool flashable = true;
    // What is wrong, one line each without line end, each naming the file.
    std::vector<std::string> problems;
    // Said about a file that is flashed all the same, one line each.
    std::vector<std::string> warnings;
    // Why the file did not open (an errno value); 0 when it did.
    int open_error = 0;
};

// All the record data one image can place: the program flash and the data pages.
constexpr uint64_t RECORD_DATA_LIMIT = PFLASH_SIZE + DFLASH_SIZE;
// A firmware file is a few MB of text at most; one far larger is no firmware
// file, and is not read into memory.
constexpr uint64_t FIRMWARE_FILE_LIMIT = 64u << 20;

// Reads the file once, quietly, and refuses it when it does not open, is not a
// regular file (a FIFO would block the run, a device never ends), is larger
// than FIRMWARE_FILE_LIMIT, is empty, is not text, holds no S-record, has a
// damaged line (a record that does not decode, a character that is not a hex
// digit, a line longer than the reader takes) or a record whose checksum does
// not fit, holds more record data than RECORD_DATA_LIMIT, has records that
// overlap with different data, or places no data in the program flash.
// Records that repeat earlier bytes with the same data draw one warning.
// Lines that are not records (directives, blank or other text) are left to
// the reader, which stores them and passes over them. The line store, the
// format string and the page marks are left alone.
S19Verdict judge_s19(const char* path);

// The same check, made while the reader stores the file (image/srecord.h):
// the file is opened and read once, and what was judged is what the line
// store holds. A file refused leaves the line store empty.
S19Verdict load_s19(const char* path);

}  // namespace kv3
