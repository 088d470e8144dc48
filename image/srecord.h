// The S-record reader: the line store, directive lines and record decoding.
#pragma once
#include <array>
#include <cstdint>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/memory_map.h"

namespace kv3 {

constexpr uint8_t EPAGE_KEEP = 1;           // 'P' line: keep this data page
constexpr uint8_t EPAGE_KEEP_IF_MATCH = 2;  // 'M' line: keep it when the data formats match
constexpr int EPAGE_COUNT = DATA_PAGES;

// Lines held as the file's own text, one buffer for all of them: a firmware
// file of 2.5 MB takes little more than 2.5 MB, where a string per line would
// take half as much again. Each line is followed by a NUL in the buffer.
class LineStore {
public:
    using value_type = std::string_view;

    class const_iterator {
    public:
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;
        using reference = std::string_view;
        using pointer = void;
        using iterator_category = std::input_iterator_tag;
        const_iterator(const LineStore* s, size_t i) : store_(s), at_(i) {}
        std::string_view operator*() const { return (*store_)[at_]; }
        const_iterator& operator++() {
            ++at_;
            return *this;
        }
        bool operator==(const const_iterator& o) const { return at_ == o.at_; }
        bool operator!=(const const_iterator& o) const { return at_ != o.at_; }

    private:
        const LineStore* store_;
        size_t at_;
    };

    LineStore() = default;
    LineStore& operator=(const std::vector<std::string>& lines);

    size_t size() const { return starts_.size(); }
    bool empty() const { return starts_.empty(); }
    std::string_view operator[](size_t i) const {
        const size_t end = i + 1 < starts_.size() ? starts_[i + 1] - 1 : text_.size() - 1;
        return std::string_view(text_.data() + starts_[i], end - starts_[i]);
    }
    std::string_view back() const { return (*this)[size() - 1]; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }

    // Room for this many bytes of text before the buffer grows, and for as
    // many lines as that text can hold in firmware records (the pages of the
    // room are only touched as lines come).
    void reserve_text(size_t bytes) {
        text_.reserve(bytes);
        starts_.reserve(bytes / 11 + 1);
    }
    void push_back(std::string_view line);
    // Empties the store and gives its memory back.
    void clear();

private:
    std::string text_;
    std::vector<uint32_t> starts_;
};

bool operator==(const LineStore& a, const std::vector<std::string>& b);
bool operator==(const LineStore& a, const LineStore& b);

// fileBuf and count are written by read_s19/load_s19/free_s19 only: the
// eraser has a store of its own (image/eraser.h).
extern LineStore fileBuf;                 // every line of the source, line end removed
extern int32_t count;                     // lines in fileBuf
extern int32_t filesize;                  // summed length of the non-directive lines
extern char s19format[20];                // data-format string of the file's 'Q' line
extern std::array<uint8_t, EPAGE_COUNT> epage;  // page marks from 'P' and 'M' lines
// SHA-256 of the bytes fileBuf was read from (load_s19); empty when the store
// holds no file. The backup names the firmware by it, so it must describe the
// very bytes that are written, not the file as it may stand on disk later.
extern std::string s19sha256;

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
RecordFault parse_record(std::string_view line, Record& rec);

// Characters of the address field by record type (S5 and S6 included);
// -1 for a type this system does not know.
int address_width(char type);

// Decodes a stored line. Returns false for a line to be skipped: no 'S'
// (quietly), the record counts S5 and S6 (quietly), or, with a message on
// standard error, a type this system does not know, a count smaller than the
// address bytes plus one, or a line too short for its fields. A checksum
// mismatch prints its message and still returns true: the record is used as
// read. length is 0 to 252.
bool decode_record(std::string_view line, Record& rec);

// The longest line the reader stores, line end not counted; longer lines are
// skipped whole.
constexpr size_t S19_MAX_LINE = 253;

void read_s19(const char* path);

// One physical line of a file: its bytes up to the LF (not included), of
// which at most LINE_KEEP are kept, and its full length.
struct PhysicalLine {
    static constexpr size_t LINE_KEEP = 256;
    std::string text;
    size_t length = 0;     // bytes before the LF
    bool ended = false;    // an LF ended it (not the end of the file)
};
// Reads the next physical line; false at the end of the file. A non-empty
// watch is asked about every byte, in order: at the first byte it refuses,
// reading stops there, and false is returned with *bad set to that byte.
bool next_physical_line(std::FILE* f, PhysicalLine& line, const std::function<bool(int)>& watch, int* bad);

// Begins an empty line store for path, with room for about text_bytes.
void begin_line_store(size_t text_bytes);
// Stores one physical line as read_s19 does (number counts from 1). A line
// longer than the reader takes is skipped, with a message unless quiet.
void store_line(const char* path, int number, const PhysicalLine& line, bool quiet);
// Cuts a line at its last LF, then at its last CR: every stored line goes through this.
void remove_line_end(char* s);
void free_s19();

uint8_t hex2num(const char* p);
int32_t extract_number(const char* p, int n);
uint32_t cs(uint32_t address);
uint8_t extract_data(const char* p, int n, uint32_t sum, uint8_t* out);

// One record line of the given type ('0', '2', '8', ...) with its checksum
// and a line end: what the settings backup and --read write.
std::string format_record(char type, uint32_t address, const uint8_t* data, size_t n);

}  // namespace kv3
