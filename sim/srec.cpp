/*
 * Turns S-record text into records and places their bytes in the unit's memories. Files pass
 * through read_srecord_lines, which checks each record line with parse_srecord, and
 * read_srecord_file then parses the accepted lines into structures. place_records and data_bytes
 * both take types 1 to 3 and shift addresses through load_address, one writing to memory and the
 * other building a map.
 */
#include "sim/srec.h"

#include <fstream>

#include "sim/memory.h"

namespace kv3sim {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

int address_bytes(char type) {
    switch (type) {
    case '0': case '1': case '5': case '9': return 2;
    case '2': case '6': case '8': return 3;
    case '3': case '7': return 4;
    default: return -1;
    }
}

}  // namespace

// For example, S1050010AABB85 has count 5: two address bytes, two data bytes and the checksum. The
// bytes from the count to the last data byte sum to 0x17A, and the complement of the low byte 0x7A
// is 0x85.
bool parse_srecord(const std::string& raw, SRecord& record, std::string& error) {
    std::string line = raw;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ' ||
                             line.back() == '\t'))
        line.pop_back();
    if (line.size() < 4 || line[0] != 'S') {
        error = "not an S-record";
        return false;
    }
    int width = address_bytes(line[1]);
    if (width < 0) {
        error = std::string("unknown record type S") + line[1];
        return false;
    }
    std::vector<uint8_t> bytes;
    for (size_t i = 2; i + 1 < line.size(); i += 2) {
        int hi = hex_digit(line[i]), lo = hex_digit(line[i + 1]);
        if (hi < 0 || lo < 0) {
            error = "bad hexadecimal digit";
            return false;
        }
        bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    if (line.size() % 2 != 0) {
        error = "odd number of hexadecimal digits";
        return false;
    }
    // The four-character minimum above guarantees that this first byte exists.
    size_t count = bytes[0];
    if (bytes.size() != count + 1) {
        error = "count " + std::to_string(count) + " does not fit the line's length";
        return false;
    }
    // The count must cover the address and the checksum, or the data range taken below would run
    // backwards; an S1 record with count 3 is valid and carries no data.
    if (count < static_cast<size_t>(width) + 1) {
        error = "count too small for the address";
        return false;
    }
    unsigned sum = 0;
    for (size_t i = 0; i + 1 < bytes.size(); ++i) sum += bytes[i];
    if (static_cast<uint8_t>(~sum) != bytes.back()) {
        error = "bad checksum";
        return false;
    }
    // The record is written only after every check has passed, so a rejected line leaves it
    // untouched.
    record.type = line[1];
    record.address = 0;
    for (int i = 0; i < width; ++i) record.address = record.address << 8 | bytes[1 + static_cast<size_t>(i)];
    record.data.assign(bytes.begin() + 1 + width, bytes.end() - 1);
    return true;
}

bool read_srecord_lines(const std::string& path, std::vector<std::string>& lines, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot open " + path;
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        // Skipped lines count too, so the number in an error matches the file.
        ++number;
        if (line.empty() || line[0] != 'S') continue;
        SRecord record;
        std::string why;
        if (!parse_srecord(line, record, why)) {
            error = path + ":" + std::to_string(number) + ": " + why;
            return false;
        }
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        lines.push_back(line);
    }
    return true;
}

bool read_srecord_file(const std::string& path, std::vector<SRecord>& records, std::string& error) {
    std::vector<std::string> lines;
    if (!read_srecord_lines(path, lines, error)) return false;
    for (const std::string& line : lines) {
        SRecord record;
        std::string why;
        // The result can be ignored because read_srecord_lines has already accepted this same
        // text.
        parse_srecord(line, record, why);
        records.push_back(std::move(record));
    }
    return true;
}

// 0x8000 becomes 0x4000 and 0xBFFF becomes 0x7FFF, while 0xC000 stays. Callers pass a record's
// start address, which decides the shift for all its bytes.
uint32_t load_address(uint32_t address) {
    return address >= 0x8000 && address <= 0xBFFF ? address - 0x4000 : address;
}

int place_records(Memories& memories, const std::vector<SRecord>& records) {
    int refused = 0;
    for (const SRecord& r : records) {
        if (r.type != '1' && r.type != '2' && r.type != '3') continue;
        uint32_t a = load_address(r.address);
        // The whole range is tested before anything is written, so a refused record leaves no
        // bytes behind.
        bool into_monitor = false;
        for (size_t i = 0; i < r.data.size(); ++i)
            if (region_of(a + static_cast<uint32_t>(i)) == Region::MonitorArea) into_monitor = true;
        if (into_monitor) {
            ++refused;
            continue;
        }
        for (size_t i = 0; i < r.data.size(); ++i) memories.poke(a + static_cast<uint32_t>(i), r.data[i]);
    }
    return refused;
}

// Unlike place_records, this does not filter by region, so the map can hold monitor-area addresses
// that place_records refuses.
std::map<uint32_t, uint8_t> data_bytes(const std::vector<SRecord>& records) {
    std::map<uint32_t, uint8_t> bytes;
    for (const auto& rec : records) {
        if (rec.type < '1' || rec.type > '3') continue;
        const uint32_t at = load_address(rec.address);
        for (size_t k = 0; k < rec.data.size(); ++k) bytes[at + static_cast<uint32_t>(k)] = rec.data[k];
    }
    return bytes;
}

}  // namespace kv3sim
