// The virtual ECU's own S-record reader, kept apart from the loader's so that
// each checks the other: start images ("old firmware already in the unit").
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kv3sim {

class Memories;

struct SRecord {
    char type = 0;          // '0' .. '9'
    uint32_t address = 0;   // as written in the record
    std::vector<uint8_t> data;
};

// Parses one line (line end and trailing blanks allowed). Returns false with a
// reason for anything that is not a well-formed record with a sound checksum.
bool parse_srecord(const std::string& line, SRecord& record, std::string& error);

// Reads the data records of a file. Lines that do not begin with 'S' (the
// firmware files' directive lines, blank lines) are passed over; a malformed
// record fails the whole file, naming its line.
bool read_srecord_file(const std::string& path, std::vector<SRecord>& records, std::string& error);

// The same walk, keeping the record lines as text (line ends removed).
bool read_srecord_lines(const std::string& path, std::vector<std::string>& lines, std::string& error);

// Where the monitor puts a record's bytes: the loader folds 0x8000-0xBFFF down
// by 0x4000 before it sends them, and so does this.
uint32_t load_address(uint32_t address);

// The data bytes of the records by load address, later records winning: what
// a file asks to be in the unit (type 1-3 records only).
std::map<uint32_t, uint8_t> data_bytes(const std::vector<SRecord>& records);

// Writes records into a unit as a programmer would have: program flash and data
// pages get the bytes, other addresses are RAM and are skipped. Records that
// reach into the monitor's area are skipped too; each such record is counted.
int place_records(Memories& memories, const std::vector<SRecord>& records);

}  // namespace kv3sim
