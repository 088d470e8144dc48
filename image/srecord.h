// The S-record reader: the line store, directive lines and record decoding.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kv3 {

constexpr uint8_t EPAGE_KEEP = 1;           // 'P' line: keep this data page
constexpr uint8_t EPAGE_KEEP_IF_MATCH = 2;  // 'M' line: keep it when the data formats match
constexpr int EPAGE_COUNT = 32;

// fileBuf and count are written by read_s19/free_s19 here and by read_eraser (image/eraser.h).
extern std::vector<std::string> fileBuf;  // every line of the source, line end removed
extern int32_t count;                     // lines in fileBuf
extern int32_t filesize;                  // summed length of the non-directive lines
extern char s19format[20];                // data-format string of the file's 'Q' line
extern std::array<uint8_t, EPAGE_COUNT> epage;  // page marks from 'P' and 'M' lines

// One decoded record line. Every walk over the line store decodes through
// decode_record, so checksum test and address fold live in one place.
struct Record {
    char type = 0;               // '0' .. '9'
    uint32_t address = 0;        // as written in the record
    uint32_t load_address = 0;   // 0x8000-0xBFFF folded down by 0x4000
    int length = 0;              // data bytes
    std::array<uint8_t, 256> data{};
    bool checksum_ok = true;
    uint8_t checksum = 0;           // the record's checksum field
    uint8_t expected_checksum = 0;  // what its count, address and data add up to
};

// Why an 'S' line does not decode. count_record: S5 and S6, which decode
// (their count in the address field) but carry nothing to place.
enum class RecordFault { none, count_record, unknown_type, too_short, count_too_small, short_for_count };

// Decodes an 'S' line without a word: the checksum test sets checksum_ok and
// leaves the message to the caller. rec is filled for none and count_record
// only. The firmware file check and decode_record share it.
RecordFault parse_record(const std::string& line, Record& rec);

// Characters of the address field by record type (S5 and S6 included);
// -1 for a type this system does not know.
int address_width(char type);

// Decodes a stored line. Returns false for a line to be skipped: no 'S'
// (quietly), the record counts S5 and S6 (quietly), or, with a message on
// standard error, a type this system does not know, a count smaller than the
// address bytes plus one, or a line too short for its fields. A checksum
// mismatch prints its message and still returns true: the record is used as
// read. length is 0 to 252.
bool decode_record(const std::string& line, Record& rec);

// The longest line the reader stores, line end not counted; longer lines are
// skipped whole.
constexpr size_t S19_MAX_LINE = 253;

void read_s19(const char* path);
// Cuts a line at its last LF, then at its last CR: every stored line goes through this.
void remove_line_end(char* s);
void free_s19();

uint8_t hex2num(const char* p);
int32_t extract_number(const char* p, int n);
uint32_t cs(uint32_t address);
uint8_t extract_data(const char* p, int n, uint32_t sum, uint8_t* out);

}  // namespace kv3
