// Whether a firmware file can be flashed at all, judged whole before the ECU
// is touched: a unit erased and then given nothing, or half a file, no longer
// starts its engine.
#pragma once
#include <string>
#include <vector>

namespace kv3 {

struct S19Verdict {
    bool flashable = true;
    // What is wrong, one line each without line end, each naming the file.
    std::vector<std::string> problems;
};

// Reads the file once, quietly, and refuses it when it is empty, is not text,
// holds no S-record, has a damaged line (a record that does not decode, a
// character that is not a hex digit, a line longer than the reader takes) or a
// record whose checksum does not fit, or places no data in the program flash.
// Lines that are not records (directives, blank or other text) are left to
// the reader, which stores them and passes over them.
S19Verdict judge_s19(const char* path);

}  // namespace kv3
